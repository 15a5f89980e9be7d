#include "ee/dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/registry.h"
#include "ee/unit.h"
#include "frontend/run_options.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
using namespace ps2::ee;

constexpr u32 kUnitSize = 0x4000;
enum : u32 { kS0 = 16, kS1 = 17 };

// What the test units saw.
struct Trace {
    u32 calls = 0;
    u32 max_depth = 0;
    u32 last_entry = 0;
    u32 unwound = 0;  // host calls that came back in the host-stack units
    void note(u32 entry, u32 depth) {
        ++calls;
        last_entry = entry;
        if (depth > max_depth) max_depth = depth;
    }
} trace;

template <u32 Start, u32... Pcs>
struct EntryMap {
    u16 slots[kUnitSize / 4] = {};
    constexpr EntryMap() {
        u16 n = 0;
        ((slots[(Pcs - Start) / 4] = ++n), ...);
    }
};

// chain:   0x00100000  beq s0, zero, out; nop
//          0x00100008  addiu s0, s0, -1
//          0x0010000C  jal chain; nop
//          0x00100014  addiu s1, s1, 1; j 0x1010; nop
// out:     0x00100020  jr ra; nop
constexpr u32 kChain = 0x00100000;
constexpr u32 kChainReturn = 0x00100014;
constexpr u32 kChainOut = 0x00100020;
constexpr u32 kChainPc[] = {kChain, kChainReturn, kChainOut};
constexpr EntryMap<kChain, kChain, kChainReturn, kChainOut> kChainEntries;

void unit_chain(Cpu* c, u32 entry, u32 depth) {
    if (entry - 1 >= 3) return bad_unit_entry(c, kChain);
    if (stack_exhausted(c, kChainPc[entry - 1])) return;
    trace.note(entry, depth);
    switch (entry) {
    case 1: goto e1;
    case 2: goto e2;
    default: goto e3;
    }
e1:
    c->budget -= 2;
    if (c->gpr[kS0].ud[0] == 0) goto e3;
    set_gpr32(c, kS0, gpr32(c, kS0) - 1);
    c->budget -= 3;
    set_gpr32(c, kRa, kChainReturn);
    if (depth > 191) {
        c->pc = kChain;
        return;
    }
    unit_chain(c, 1, depth + 1);
    if (c->pc != kChainReturn) return;
e2:
    set_gpr32(c, kS1, gpr32(c, kS1) + 1);
    c->budget -= 3;
    c->pc = 0x1010;
    return dispatch(c, 0, depth);
e3:
    c->budget -= 2;
    c->pc = gpr32(c, kRa);
}

// Two units that jump into each other for ever, through calls the compiler did not turn into tail
// calls: ping calls pong's function directly, pong jumps back through the dispatcher.
constexpr u32 kPingUnit = 0x00104000;
constexpr u32 kPing = 0x00104008;  // the unit's first word has no entry
constexpr u32 kPongUnit = 0x0010C000;
constexpr u32 kPong = 0x0010C000;
constexpr EntryMap<kPingUnit, kPing> kPingEntries;
constexpr EntryMap<kPongUnit, kPong> kPongEntries;

void unit_pong(Cpu* c, u32 entry, u32 depth);

void unit_ping(Cpu* c, u32 entry, u32 depth) {
    if (entry - 1 >= 1) return bad_unit_entry(c, kPingUnit);
    if (stack_exhausted(c, kPing)) return;
    c->budget -= 1;
    unit_pong(c, 1, depth);
    ++trace.unwound;
}

void unit_pong(Cpu* c, u32 entry, u32 depth) {
    if (entry - 1 >= 1) return bad_unit_entry(c, kPongUnit);
    if (stack_exhausted(c, kPong)) return;
    c->budget -= 1;
    c->pc = kPing;
    dispatch(c, 0, depth);
    ++trace.unwound;
}

// The second executable's single unit: counts and returns to ra.
constexpr u32 kOther = 0x00200000;
constexpr EntryMap<kOther, kOther> kOtherEntries;

void unit_other(Cpu* c, u32 entry, u32 depth) {
    if (entry - 1 >= 1) return bad_unit_entry(c, kOther);
    trace.note(entry + 100, depth);
    c->pc = gpr32(c, kRa);
}

// Out of address order on purpose; slot 2 (0x00108000) stays empty.
const UnitInfo kBootUnits[] = {
    {kPongUnit, kUnitSize, unit_pong, kPongEntries.slots},
    {kChain, kUnitSize, unit_chain, kChainEntries.slots},
    {kPingUnit, kUnitSize, unit_ping, kPingEntries.slots},
};
const UnitInfo kOtherUnits[] = {{kOther, kUnitSize, unit_other, kOtherEntries.slots}};

void register_tables() {
    static const bool done = [] {
        register_boot_executable(kBootUnits, 3);
        register_executable("BOOT_000.01", kBootUnits, 3);
        register_executable("OTHER.ELF", kOtherUnits, 1);
        register_executable("OTHER.ELF", kBootUnits, 3);  // never found: the first entry of a name wins
        return true;
    }();
    (void)done;
}

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The fallback switch is decided at its first use; these tests need it off.
        unsetenv("PS2_INTERP");
        test::reset_machine();
        register_tables();
        ASSERT_TRUE(switch_executable(""));
        trace = {};
        misses = test::temp_path("misses.txt");
        options.misses_path = misses;
        cpu.budget = 1000;
        cpu.gpr[kRa].ud[0] = 0x1010;
    }
    std::string misses;
};

struct Lookup {
    u32 pc;
    const UnitInfo* unit;  // nullptr: no translated code
    u32 entry;
};

void expect_lookups(const std::vector<Lookup>& cases) {
    for (const Lookup& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pc);
        UnitHit hit;
        ASSERT_EQ(find_unit(c.pc, hit), c.unit != nullptr);
        EXPECT_EQ(has_translated_code(c.pc), c.unit != nullptr);
        if (c.unit == nullptr) continue;
        EXPECT_EQ(hit.unit->start, c.unit->start);
        EXPECT_EQ(hit.unit->function, c.unit->function);
        EXPECT_EQ(hit.entry, c.entry);
    }
}

TEST(Registry, NothingIsFoundBeforeATableIsRegistered) {
    UnitHit hit;
    for (u32 pc : {0u, 1u, 0x00100000u, 0xFFFFFFFCu}) EXPECT_FALSE(find_unit(pc, hit)) << pc;
    EXPECT_EQ(current_executable(), "");
}

TEST_F(Dispatch, LookupFollowsTheSlotsOfTheSortedTable) {
    const UnitInfo* chain = &kBootUnits[1];
    const UnitInfo* ping = &kBootUnits[2];
    const UnitInfo* pong = &kBootUnits[0];
    expect_lookups({
        {0x000FFFFC, nullptr, 0},  // below the base
        {0x00000000, nullptr, 0},
        {0x00100000, chain, 1},
        {0x00100002, chain, 1},  // bit 1: the word it lies in
        {0x00100003, chain, 1},
        {0x00100004, nullptr, 0},  // a word without an entry
        {0x00100014, chain, 2},
        {0x00100020, chain, 3},
        {0x00103FFC, nullptr, 0},
        {0x00104000, nullptr, 0},
        {0x00104008, ping, 1},
        {0x0010400A, ping, 1},
        {0x00108000, nullptr, 0},  // empty slot
        {0x0010BFFC, nullptr, 0},
        {0x0010C000, pong, 1},
        {0x00110000, nullptr, 0},  // past the last slot
        {0xFFFFFFFC, nullptr, 0},
    });
}

TEST_F(Dispatch, SwitchExecutable) {
    const UnitInfo* chain = &kBootUnits[1];
    const UnitInfo* other = &kOtherUnits[0];

    ASSERT_TRUE(switch_executable("OTHER.ELF"));
    EXPECT_EQ(current_executable(), "OTHER.ELF");
    expect_lookups({{kOther, other, 1}, {kChain, nullptr, 0}, {0x001FFFFC, nullptr, 0}, {0x00204000, nullptr, 0}});

    // Unknown names (case matters) change nothing: table, name and recorded misses stay.
    record_miss(0xabc0);
    for (const char* name : {"other.elf", "OTHER.EL", "MISSING.ELF", "OTHER.ELF;1"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(switch_executable(name));
        EXPECT_EQ(current_executable(), "OTHER.ELF");
        expect_lookups({{kOther, other, 1}, {kChain, nullptr, 0}});
    }
    record_miss(0xabc0);
    EXPECT_EQ(test::read_text(misses), "OTHER.ELF:abc0\n");

    // The boot table filed under a name: the name stays empty.
    ASSERT_TRUE(switch_executable("BOOT_000.01"));
    EXPECT_EQ(current_executable(), "");
    expect_lookups({{kChain, chain, 1}, {kOther, nullptr, 0}});

    ASSERT_TRUE(switch_executable("OTHER.ELF"));
    ASSERT_TRUE(switch_executable(""));
    EXPECT_EQ(current_executable(), "");
    expect_lookups({{kChain, chain, 1}, {kOther, nullptr, 0}});
}

TEST_F(Dispatch, HostReturnAddressesAndLeaveMarksReturnAtOnce) {
    for (u32 pc : {0x1000u, 0x1001u, 0x1010u, 0x1011u, kChain | 1, kOther | 1, 0x00100005u}) {
        SCOPED_TRACE(testing::Message() << std::hex << pc);
        cpu.pc = pc;
        dispatch(&cpu, 0, 0);
        EXPECT_EQ(cpu.pc, pc);
        EXPECT_EQ(trace.calls, 0u);
    }
    EXPECT_FALSE(halted());
    EXPECT_EQ(test::read_text(misses), "");
}

TEST(InterpreterRange, ParsesTwoHexNumbers) {
    const struct {
        const char* text;
        u32 lo;
        u32 hi;
    } cases[] = {
        {nullptr, 0, 0},
        {"", 0, 0},
        {"1c9000,1ca000", 0x1c9000, 0x1ca000},
        {"1C9000,1CA000", 0x1c9000, 0x1ca000},
        {"0x100000,0x200000", 0x100000, 0x200000},
        {"1c9000", 0x1c9000, 0},  // a single value: hi stays 0 and the range wraps
        {"1c9000,", 0x1c9000, 0},
        {"zz", 0, 0},
        {",1ca000", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        InterpRange r = parse_interp_range(c.text);
        EXPECT_EQ(r.lo, c.lo);
        EXPECT_EQ(r.hi, c.hi);
    }
    // What the dispatcher's unsigned test makes of the wrapped range: everything from lo upward.
    InterpRange r = parse_interp_range("1c9000");
    for (u32 pc : {0x1c9000u, 0x1ca000u, 0x02000000u, 0xFFFFFFFFu}) EXPECT_LT(pc - r.lo, r.hi - r.lo) << pc;
    EXPECT_FALSE(0x1c8ffcu - r.lo < r.hi - r.lo);
}

TEST(InterpreterSwitch, OnUnlessExactlyZeroUnsetFollowsLearn) {
    const struct {
        const char* text;
        bool learn;
        bool on;
    } cases[] = {
        {nullptr, false, false}, {nullptr, true, true}, {"0", true, false}, {"0", false, false},
        {"00", false, true},     {"", false, true},     {"1", false, true}, {"0 ", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.text ? c.text : "(unset)") << " learn " << c.learn);
        EXPECT_EQ(parse_interp_switch(c.text, c.learn), c.on);
    }
}

TEST_F(Dispatch, CallsNestUpTo192ThenLeaveWithThePcAtTheCallee) {
    set_host_stack_base();  // as the run loop does: the guard must leave room for the whole chain
    cpu.gpr[kS0].ud[0] = 250;
    cpu.pc = kChain;
    dispatch(&cpu, 0, 0);
    EXPECT_EQ(trace.max_depth, kMaxCallDepth);
    EXPECT_EQ(trace.calls, kMaxCallDepth + 1);
    EXPECT_EQ(cpu.pc, kChain);  // even: the run loop dispatches the callee afresh
    EXPECT_EQ(cpu.gpr[kS0].ud[0], 250u - 193u);
    EXPECT_EQ(cpu.gpr[kS1].ud[0], 0u);

    // The run loop's next dispatch finishes the chain. The innermost call returns to 0x00100014, which
    // jumps to 0x1010; every caller then sees a pc other than its return address and returns.
    trace = {};
    dispatch(&cpu, 0, 0);
    EXPECT_EQ(trace.max_depth, 57u);
    EXPECT_EQ(cpu.gpr[kS0].ud[0], 0u);
    EXPECT_EQ(cpu.gpr[kS1].ud[0], 1u);
    EXPECT_EQ(cpu.pc, 0x1010u);
    EXPECT_FALSE(halted());
}

TEST_F(Dispatch, JumpToStoresTheTargetAndDispatchesBelowTheLimit) {
    jump_to(&cpu, kChainOut, kMaxCallDepth);
    EXPECT_EQ(cpu.pc, kChainOut);
    EXPECT_EQ(trace.calls, 0u);

    cpu.gpr[kRa].ud[0] = 0x00100014;
    jump_to(&cpu, kChainOut, kMaxCallDepth - 1);
    EXPECT_EQ(trace.calls, 1u);
    EXPECT_EQ(trace.last_entry, 3u);
    EXPECT_EQ(trace.max_depth, kMaxCallDepth - 1);
    EXPECT_EQ(cpu.pc, 0x00100014u);  // out: jr ra
}

TEST_F(Dispatch, MissesAreRecordedOncePerPcAndExecutable) {
    std::vector<std::string> learned;
    options.miss_callback = [&learned](const std::string& text) { learned.push_back(text); };
    for (u32 pc : {0x0010ABC0u, 0x0010ABC0u, 0x1234u, 0x0010ABC0u, 0xFFFFFFFCu}) record_miss(pc);
    EXPECT_EQ(test::read_text(misses), "10abc0\n1234\nfffffffc\n");

    // Another table: recorded again, under the executable's name.
    ASSERT_TRUE(switch_executable("OTHER.ELF"));
    record_miss(0x0010ABC0);
    record_miss(0x0010ABC0);
    // The boot table under its disc name: plain pcs again, and the set starts empty.
    ASSERT_TRUE(switch_executable("BOOT_000.01"));
    record_miss(0x0010ABC0);
    const std::string expected = "10abc0\n1234\nfffffffc\nOTHER.ELF:10abc0\n10abc0\n";
    EXPECT_EQ(test::read_text(misses), expected);
    EXPECT_EQ(learned,
              (std::vector<std::string>{"10abc0", "1234", "fffffffc", "OTHER.ELF:10abc0", "10abc0"}));

    // Without a path only the learn sink hears of it.
    options.misses_path.clear();
    record_miss(0x2000);
    EXPECT_EQ(learned.back(), "2000");
    EXPECT_EQ(test::read_text(misses), expected);
}

u32 hook_seen = 0;
void hook_first(Cpu*, u32) { hook_seen = 1; }
void hook_second(Cpu* c, u32 pc) {
    hook_seen = 2;
    set_gpr32(c, 2, pc);
}

TEST_F(Dispatch, ProbeRunsTheLastHookOrPrintsTheArguments) {
    register_hook(0x001C9420, hook_first);
    register_hook(0x001C9420, hook_second);
    test::StderrCapture capture;
    probe(&cpu, 0x001C9420);
    EXPECT_EQ(hook_seen, 2u);
    EXPECT_EQ(cpu.gpr[2].ud[0], 0x001C9420u);

    const u32 regs[][2] = {{4, 0xA0}, {5, 0xA1}, {6, 0xA2}, {7, 0xFFFFFFA3}, {31, 0x00100014}, {2, 0x12345678}};
    for (const auto& r : regs) set_gpr32(&cpu, r[0], r[1]);
    register_hook(0x001C9430, nullptr);
    probe(&cpu, 0x001C9430);  // registered but null
    probe(&cpu, 0x00200000);  // never registered
    EXPECT_EQ(capture.text(),
              "[probe] 0x001C9430 a0 000000A0 a1 000000A1 a2 000000A2 a3 FFFFFFA3 ra 00100014 v0 12345678\n"
              "[probe] 0x00200000 a0 000000A0 a1 000000A1 a2 000000A2 a3 FFFFFFA3 ra 00100014 v0 12345678\n");
}

TEST_F(Dispatch, CallsThatAreNotTailCallsEndAtTheStackGuardAndResume) {
    set_host_stack_base();
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        trace = {};
        cpu.pc = kPing;
        dispatch(&cpu, 0, 0);
        ASSERT_EQ(cpu.pc & 1, 1u);
        EXPECT_TRUE((cpu.pc & ~1u) == kPing || (cpu.pc & ~1u) == kPong) << std::hex << cpu.pc;
        // Every host call came back, and the guard left room for the deepest legal guest call chain.
        EXPECT_GT(trace.unwound, 2 * kMaxCallDepth);
        EXPECT_FALSE(halted());
        cpu.pc &= ~1u;  // as the run loop does before it dispatches again
    }
}

// The tests that halt come last, so that a run of the whole program in one process passes too.

TEST_F(Dispatch, MissingCodeWithTheFallbackOffStopsWithARegisterDump) {
    for (u32 r = 1; r < 32; ++r) cpu.gpr[r].ud[0] = 0xFFFF000000000000ull | (r * 0x01010101u);
    cpu.pc = 0x00100004;
    std::string text;
    {
        test::StderrCapture capture;
        dispatch(&cpu, 0, 0);
        text = capture.text();
    }
    EXPECT_FALSE(interpreter_fallback());
    // The dump comes before the halt's own line.
    EXPECT_EQ(text,
              "[ee] no translated code at 0x00100004 (ra 0x1F1F1F1F)\n"
              "[ee]   r1  01010101 02020202 03030303 04040404\n"
              "[ee]   r5  05050505 06060606 07070707 08080808\n"
              "[ee]   r9  09090909 0A0A0A0A 0B0B0B0B 0C0C0C0C\n"
              "[ee]   r13 0D0D0D0D 0E0E0E0E 0F0F0F0F 10101010\n"
              "[ee]   r17 11111111 12121212 13131313 14141414\n"
              "[ee]   r21 15151515 16161616 17171717 18181818\n"
              "[ee]   r25 19191919 1A1A1A1A 1B1B1B1B 1C1C1C1C\n"
              "[ee]   r29 1D1D1D1D 1E1E1E1E 1F1F1F1F 00000000\n"
              "[ee] halted: missing code at 0x00100004 (ra 0x1F1F1F1F)\n");
    EXPECT_TRUE(halted());
    EXPECT_EQ(halt_reason(), "missing code at 0x00100004 (ra 0x1F1F1F1F)");
    EXPECT_EQ(cpu.pc, 0x00100005u);
    EXPECT_EQ(trace.calls, 0u);

    // Reached again: stopped again, recorded once.
    cpu.pc = 0x00100004;
    {
        test::StderrCapture capture;
        dispatch(&cpu, 0, 0);
    }
    EXPECT_EQ(cpu.pc, 0x00100005u);
    EXPECT_EQ(test::read_text(misses), "100004\n");
}

TEST_F(Dispatch, BadEntryNumbersHalt) {
    for (u32 entry : {0u, 4u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(entry);
        cpu.pc = 0x00100014;
        test::StderrCapture capture;
        unit_chain(&cpu, entry, 0);
        EXPECT_NE(capture.text().find("[ee] bad entry into unit 0x00100000 for pc 0x00100014\n"), std::string::npos);
        EXPECT_EQ(cpu.pc, 0x00100015u);
        EXPECT_EQ(trace.calls, 0u);
        EXPECT_TRUE(halted());
        EXPECT_EQ(halt_reason(), "bad entry");
    }
}

}  // namespace
