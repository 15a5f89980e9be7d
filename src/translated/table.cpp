// The translated-code table of this build: hand-written translations of the programs in guest/,
// under the same contract as the translation tool's output. A game build replaces this folder.
#include "ee/registry.h"
#include "ee/unit.h"
#include "vu/programs.h"

namespace {

using namespace ps2;
using namespace ps2::ee;

// The boot executable's file name on the disc that comes with this table.
constexpr const char* kDiscName = "DEMO_000.01";

constexpr u32 kDemoStart = 0x00300000;
constexpr u32 kDemoLoop = 0x00300010;
constexpr u32 kDemoReturn = 0x00300018;
constexpr u32 kDemoAdd = 0x00300038;
constexpr u32 kDemoEntryPc[] = {kDemoStart, kDemoLoop, kDemoReturn, kDemoAdd};

enum : u32 { kS0 = 16, kS1 = 17, kS2 = 18 };

// guest/ee/demo.S
void unit_00300000(Cpu* c, u32 entry, u32 depth) {
    if (entry - 1 >= 4) return bad_unit_entry(c, kDemoStart);
    if (stack_exhausted(c, kDemoEntryPc[entry - 1])) return;
    switch (entry) {
    case 1: goto e1;
    case 2: goto e2;
    case 3: goto e3;
    default: goto e4;
    }
e1:
    set_gpr32(c, kSp, 0x00200000);
    set_gpr32(c, kS0, 0);
    set_gpr32(c, kS1, 1);
    set_gpr32(c, kS2, 101);
    c->budget -= 4;
e2:  // jal add_s1; nop
    c->budget -= 2;
    set_gpr32(c, kRa, kDemoReturn);
    if (depth >= kMaxCallDepth) {
        c->pc = kDemoAdd;
        return;
    }
    unit_00300000(c, 4, depth + 1);
    if (c->pc != kDemoReturn) return;
e3:  // addiu s1, s1, 1; bne s1, s2, loop; nop
    set_gpr32(c, kS1, gpr32(c, kS1) + 1);
    c->budget -= 3;
    if (c->gpr[kS1].ud[0] != c->gpr[kS2].ud[0]) {
        if (leave_at(c, kDemoLoop)) return;
        goto e2;
    }
    // lui $11, 0x18; sw s0, 0($11); addiu $12, zero, 0x1010; jr $12; nop
    set_gpr32(c, 11, 0x00180000);
    store32(gpr32(c, 11), c->gpr[kS0].ud[0]);
    set_gpr32(c, 12, 0x1010);
    c->budget -= 5;
    c->pc = gpr32(c, 12);
    return dispatch(c, 0, depth);
e4:  // jr ra; addu s0, s0, s1 (the delay slot runs first)
    set_gpr32(c, kS0, gpr32(c, kS0) + gpr32(c, kS1));
    c->budget -= 2;
    c->pc = gpr32(c, kRa);
}

constexpr u32 kCameraUnit = 0x001C8000;
constexpr u32 kCameraStart = 0x001C9000;
constexpr u32 kCameraProjection = 0x001C9420;  // where the game's camera hook is probed
constexpr u32 kCameraEntryPc[] = {kCameraStart, kCameraProjection};

// guest/ee/camera.S
void unit_001C8000(Cpu* c, u32 entry, u32 depth) {
    if (entry - 1 >= 2) return bad_unit_entry(c, kCameraUnit);
    if (stack_exhausted(c, kCameraEntryPc[entry - 1])) return;
    if (entry == 2) goto e2;
    // lui/ori a0; lui $8; mtc1 $8, $f13; lui/ori $9; lui $10; sw $9, -0x7364($10); j projection; nop
    set_gpr32(c, 4, 0x005E2950);
    set_gpr32(c, 8, 0x3FC00000);
    c->fpr[13] = gpr32(c, 8);
    set_gpr32(c, 9, 0xC3D55555);
    set_gpr32(c, 10, 0x00370000);
    store32(gpr32(c, 10) - 0x7364, gpr32(c, 9));
    c->budget -= 10;
e2:  // lui $11, 0x18; swc1 $f13, 0($11); addiu $12, zero, 0x1010; jr $12; nop
    probe(c, kCameraProjection);
    set_gpr32(c, 11, 0x00180000);
    store32(gpr32(c, 11), c->fpr[13]);
    set_gpr32(c, 12, 0x1010);
    c->budget -= 5;
    c->pc = gpr32(c, 12);
    return dispatch(c, 0, depth);
}

// One slot per guest word of a unit; entry numbers rise with the address.
constexpr u32 kUnitSize = 0x4000;
template <u32 Start, u32 Count>
struct EntryMap {
    u16 slots[kUnitSize / 4] = {};
    constexpr explicit EntryMap(const u32 (&pcs)[Count]) {
        for (u32 i = 0; i < Count; ++i) slots[(pcs[i] - Start) / 4] = static_cast<u16>(i + 1);
    }
};
constexpr EntryMap<kCameraUnit, 2> kCameraEntries(kCameraEntryPc);
constexpr EntryMap<kDemoStart, 4> kDemoEntries(kDemoEntryPc);

// In address order; every start lies a whole number of units from the first.
const UnitInfo kUnits[] = {
    {kCameraUnit, kUnitSize, unit_001C8000, kCameraEntries.slots},
    {kDemoStart, kUnitSize, unit_00300000, kDemoEntries.slots},
};
constexpr u32 kUnitCount = sizeof kUnits / sizeof kUnits[0];

}  // namespace

void register_translated_executables() {
    register_boot_executable(kUnits, kUnitCount);
    register_executable(kDiscName, kUnits, kUnitCount);
}

void register_translated_vu1_programs() { vu::register_programs(nullptr, 0); }
