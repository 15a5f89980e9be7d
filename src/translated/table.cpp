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

// One slot per guest word of the unit; entry numbers rise with the address.
constexpr u32 kUnitSize = 0x4000;
struct EntryMap {
    u16 slots[kUnitSize / 4] = {};
    constexpr EntryMap() {
        for (u32 i = 0; i < 4; ++i) slots[(kDemoEntryPc[i] - kDemoStart) / 4] = static_cast<u16>(i + 1);
    }
};
constexpr EntryMap kDemoEntries;

const UnitInfo kUnits[] = {
    {kDemoStart, kUnitSize, unit_00300000, kDemoEntries.slots},
};
constexpr u32 kUnitCount = sizeof kUnits / sizeof kUnits[0];

}  // namespace

void register_translated_executables() {
    register_boot_executable(kUnits, kUnitCount);
    register_executable(kDiscName, kUnits, kUnitCount);
}

void register_translated_vu1_programs() { vu::register_programs(nullptr, 0); }
