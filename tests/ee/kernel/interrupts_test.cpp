/*
 * Checks how the kernel stores interrupt handlers and alarms and how it runs them. A test boots a
 * new machine, gives guest addresses C++ bodies, adds and enables handlers through syscalls,
 * raises a cause in the hardware model and calls kernel::deliver_interrupts, which runs the
 * bodies. What ran is read back from the shared order list or from a vector the body captures. The
 * order of steps counts: fresh() clears the bodies, so they are set after it, and a due alarm
 * passes through hw::run_due_events before delivery can run it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ee/hw/hw.h"
#include "ee/kernel/kernel.h"
#include "ee/kernel/kernel_fixture.h"
#include "ee/store.h"

namespace {

using namespace kernel_test;

// Handlers at code(n) note "n" into the order list when they run; their v0 is the value in results.
std::vector<u32> order;
// A handler without an entry here returns 0, which lets the rest of its list run; a negative value
// ends the list.
std::map<u32, s32> results;
// The bodies read results when they run, so a test may fill it after this call. count() is asked
// first because results[n] would insert a missing key. No body moves the pc, so guest_unit does
// the return to ra.
void noting_handlers(u32 count) {
    for (u32 n = 0; n < count; ++n) {
        bodies()[code(n)] = [n](ee::Cpu& c) {
            order.push_back(n);
            c.gpr[2].sd[0] = results.count(n) ? results[n] : 0;
        };
    }
}

// boot() empties bodies(), so noting_handlers has to come after this call or nothing would be
// noted.
void fresh() {
    boot();
    order.clear();
    results.clear();
}

TEST(HandlerLists, NextPlacesTheNewHandler) {
    const struct {
        const char* what;
        s32 next;  // -1 end, 0 front, else the id to go before (ids 1-3 exist)
        std::vector<u32> order;
    } cases[] = {
        {"append", -1, {0, 1, 2, 3}},
        {"front", 0, {3, 0, 1, 2}},
        {"before id 2", 2, {0, 3, 1, 2}},
        {"missing id goes last", 77, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        noting_handlers(4);
        for (u32 n = 0; n < 3; ++n) EXPECT_EQ(sys(16, 2, code(n), 0xFFFFFFFF, 0), static_cast<s32>(n + 1));
        // Ids start at 1 but the noted numbers at 0, so going before id 2 means going before
        // code(1), which gives 0, 3, 1, 2. The new id is 4 wherever the handler lands, also when
        // next names no handler.
        EXPECT_EQ(sys(16, 2, code(3), static_cast<u32>(c.next), 0), 4);
        sys(20, 2);
        hw::raise_intc(2);
        kernel::deliver_interrupts(ee::cpu);
        EXPECT_EQ(order, c.order);
    }
}

TEST(HandlerLists, RemovingCountsWhatIsLeftForTheCause) {
    fresh();
    sys(16, 2, code(0), 0xFFFFFFFF, 0);  // id 1
    sys(16, 2, code(1), 0xFFFFFFFF, 0);  // id 2
    sys(16, 3, code(2), 0xFFFFFFFF, 0);  // id 3
    EXPECT_EQ(sys(18, 5, code(3), 0xFFFFFFFF, 0), 4);  // one counter for both lists
    EXPECT_EQ(sys(17, 2, 1), 1);
    // An unknown id is no error: the result is still the number left for cause 2, which is id 2
    // alone.
    EXPECT_EQ(sys(17, 2, 99), 1);
    EXPECT_EQ(sys(17, 2, 3), 1);  // an id of another cause goes too
    EXPECT_EQ(sys(17, 3, 3), 0);
    EXPECT_EQ(sys(19, 5, 4), 0);
    EXPECT_TRUE(kernel::dmac_handlers.empty());
}

TEST(Delivery, ANegativeResultEndsTheListForThisInterrupt) {
    fresh();
    noting_handlers(2);
    results[0] = -1;
    sys(16, 2, code(0), 0xFFFFFFFF, 0);
    sys(16, 2, code(1), 0xFFFFFFFF, 0);
    sys(20, 2);
    hw::raise_intc(2);
    kernel::deliver_interrupts(ee::cpu);
    // code(1) sits on the same enabled cause, but the -1 from code(0) keeps it from running.
    EXPECT_EQ(order, (std::vector<u32>{0}));
}

TEST(Delivery, DmaChannelsGoFirstThenLowerCauses) {
    fresh();
    noting_handlers(3);
    // Handlers are added, and causes raised, in the reverse of the expected order, so neither
    // order can produce 0, 1, 2 by itself.
    sys(16, 3, code(2), 0xFFFFFFFF, 0);
    sys(16, 2, code(1), 0xFFFFFFFF, 0);
    sys(18, 5, code(0), 0xFFFFFFFF, 0);
    sys(20, 2);
    sys(20, 3);
    sys(22, 5);
    hw::raise_intc(3);
    hw::raise_intc(2);
    hw::raise_dmac(5);
    kernel::deliver_interrupts(ee::cpu);
    EXPECT_EQ(order, (std::vector<u32>{0, 1, 2}));
    EXPECT_EQ(hw::intc_pending() | hw::dmac_pending(), 0u);
}

TEST(Delivery, HandlersSeeTheirArgumentsOnTheHandlerStack) {
    fresh();
    ee::cpu.gpr[ee::kGp].ud[0] = 0x00170000;
    std::vector<u32> seen;
    bodies()[code(0)] = [&](ee::Cpu& c) {
        for (u32 r : {4u, 5u, 6u, 7u, 28u, 29u, 31u}) seen.push_back(c.gpr[r].uw[0]);
        seen.push_back(c.cop0[ee::kCop0Status]);
        seen.push_back(kernel::in_interrupt() ? 1 : 0);
        c.gpr[16].ud[0] = 0xBAD;  // clobbered registers come back
    };
    sys(16, 9, code(0), 0xFFFFFFFF, 0xAB);
    sys(20, 9);
    // Set after the syscalls because sys() overwrites the pc. Delivery must bring both values
    // back, although the body writes register 16.
    ee::cpu.gpr[16].ud[0] = 0x16;
    ee::cpu.pc = 0x00100040;
    hw::raise_intc(9);
    kernel::deliver_interrupts(ee::cpu);
    // In order: the cause, the argument given with the handler, two zeros, the interrupted code's
    // gp, the handler's sp and ra, Status, and in_interrupt(). Status goes from 0x70010C01 to
    // 0x70000C02: bits 16 and 0 are cleared and EXL, bit 1, is set.
    EXPECT_EQ(seen, (std::vector<u32>{9, 0xAB, 0, 0, 0x00170000, 0x80000, 0x1000, 0x70000C02, 1}));
    EXPECT_EQ(ee::cpu.gpr[16].ud[0], 0x16u);
    EXPECT_EQ(ee::cpu.pc, 0x00100040u);
    EXPECT_EQ(ee::cpu.cop0[ee::kCop0Status], 0x70010C01u);
    EXPECT_FALSE(kernel::in_interrupt());
}

TEST(Delivery, NestedHandlersEachGetAStackOfTheirOwn) {
    fresh();
    std::vector<u32> stacks;
    // The interrupt handler calls syscall 0x3B, whose handler calls 0x3C, whose handler calls 0x3D.
    for (u32 level = 0; level < 4; ++level) {
        bodies()[code(level)] = [&stacks, level](ee::Cpu& c) {
            stacks.push_back(c.gpr[ee::kSp].uw[0]);
            if (level < 3) {
                // sys() moves the pc away from this body's entry, so guest_unit will not return to
                // ra for it. The body keeps ra from before the nested call and jumps there itself.
                const u32 ra = c.gpr[ee::kRa].uw[0];
                sys(static_cast<s32>(0x3B + level));
                c.gpr[ee::kRa].ud[0] = ra;
                c.pc = ra;
            }
        };
    }
    // Level 1 answers 0x3B, level 2 0x3C and level 3 0x3D, matching the number called by the body
    // one level above.
    for (u32 level = 1; level < 4; ++level) sys(116, 0x3B + level - 1, code(level));
    sys(16, 2, code(0), 0xFFFFFFFF, 0);
    sys(20, 2);
    hw::raise_intc(2);
    kernel::deliver_interrupts(ee::cpu);
    // Each level starts 0x4000 bytes below the one that called it.
    EXPECT_EQ(stacks, (std::vector<u32>{0x80000, 0x7C000, 0x78000, 0x74000}));
    EXPECT_TRUE(kernel::handler_stack.empty());
}

TEST(Delivery, AHandlerThatCallsItselfStopsAtTheNestingLimit) {
    fresh();
    u32 calls = 0;
    bodies()[code(0)] = [&calls](ee::Cpu& c) {
        ++calls;
        const u32 ra = c.gpr[ee::kRa].uw[0];
        sys(0x3B);
        c.pc = ra;
    };
    // Makes code(0) the handler of the very syscall it calls, so only the nesting limit ends the
    // recursion.
    sys(116, 0x3B, code(0));
    test::StderrCapture capture;
    EXPECT_EQ(sys(0x3B), -1);
    // Exactly this many bodies run before a call is refused. The body never writes v0, so the -1
    // above is not a value it chose.
    EXPECT_EQ(calls, kernel::kMaxHandlerNesting);
    EXPECT_NE(capture.text().find("[kernel] handler 0x00200000 not called: handlers nested too deep"), std::string::npos);
    EXPECT_FALSE(kernel::in_interrupt());
}

TEST(Delivery, AHandlerThatGoesIdleHasEnded) {
    fresh();
    // Moving the pc keeps guest_unit from returning to ra. Delivery still takes the handler as
    // finished, puts the interrupted pc back and reports it on stderr.
    bodies()[code(0)] = [](ee::Cpu& c) { c.pc = kernel::kIdle; };
    sys(16, 2, code(0), 0xFFFFFFFF, 0);
    sys(20, 2);
    ee::cpu.pc = 0x00100040;
    hw::raise_intc(2);
    test::StderrCapture capture;
    kernel::deliver_interrupts(ee::cpu);
    EXPECT_EQ(ee::cpu.pc, 0x00100040u);
    EXPECT_NE(capture.text().find("went to the idle address"), std::string::npos);
}

TEST(Delivery, ClearedEnableBitsKeepCausesPendingButAlarmsStillCome) {
    fresh();
    noting_handlers(2);
    sys(16, 2, code(0), 0xFFFFFFFF, 0);
    sys(20, 2);
    EXPECT_GT(sys(24, 0, code(1), 0), 0);  // SetAlarm of 0 lines: due now
    ee::cpu.cop0[ee::kCop0Status] &= ~0x10000u;  // DI
    hw::raise_intc(2);
    // Moves the due alarm to the fired list; delivery runs it from there even with the enable bit
    // cleared.
    hw::run_due_events();
    kernel::deliver_interrupts(ee::cpu);
    EXPECT_EQ(order, (std::vector<u32>{1}));
    // Cause 2 is still raised: bit 2, so the value is 4.
    EXPECT_EQ(hw::intc_pending(), 4u);
}

TEST(InterruptPending, TheTestsInOrder) {
    const struct {
        const char* what;
        bool in_handler, reschedule, fired, deliverable, raised;
        bool pending;
    } cases[] = {
        {"nothing", false, false, false, true, false, false},
        {"inside a handler nothing counts", true, true, true, true, true, false},
        {"a switch is due", false, true, false, false, false, true},
        {"an alarm fired", false, false, true, false, false, true},
        {"a raised cause, deliverable", false, false, false, true, true, true},
        {"a raised cause, not deliverable", false, false, false, false, true, false},
    };
    // The rows for a due switch and a fired alarm set EXL and still expect true, so only raised
    // causes depend on being deliverable. The handler row turns every other reason on and still
    // expects false.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        kernel::in_handler = c.in_handler;
        kernel::reschedule_pending = c.reschedule;
        if (c.fired) kernel::fired_alarms.push_back(1);
        if (!c.deliverable) ee::cpu.cop0[ee::kCop0Status] |= 2;  // EXL
        hw::enable_intc(2, true);
        if (c.raised) hw::raise_intc(2);
        // Cleared again just before the check, so that nothing done since boot can make a switch
        // the reason for a true result.
        if (!c.reschedule) kernel::reschedule_pending = false;
        EXPECT_EQ(kernel::interrupt_pending(), c.pending);
        kernel::in_handler = false;
    }
}

TEST(Alarms, DeliveredOnceWithIdScanLineAndArgument) {
    fresh();
    std::vector<u32> seen;
    bodies()[code(0)] = [&seen](ee::Cpu& c) {
        for (u32 r : {4u, 5u, 6u, 7u}) seen.push_back(c.gpr[r].uw[0]);
    };
    const u32 line = hw::cycles_per_scanline();
    const s64 id = sys(24, 0x10064, code(0), 0x5A);  // 100 lines: only the low 16 bits count
    ASSERT_EQ(id, 1);
    const u64 due = hw::event_time(17 + 1);
    EXPECT_EQ(due, hw::cycle_now() + 100ull * line);
    // Jumps to the due cycle; the slice and budget are zeroed so that no part of an unfinished
    // slice shifts the time.
    hw::clock_base = due;
    hw::slice_length = 0;
    ee::cpu.budget = 0;
    hw::run_due_events();
    EXPECT_TRUE(kernel::interrupt_pending());
    kernel::deliver_interrupts(ee::cpu);
    // The handler gets the alarm id, the due time counted in scan lines, its argument and 0. The
    // record is gone after delivery.
    EXPECT_EQ(seen, (std::vector<u32>{1, static_cast<u32>(due / line), 0x5A, 0}));
    EXPECT_TRUE(kernel::alarms.empty());
    EXPECT_TRUE(kernel::reschedule_pending || kernel::current_thread_id == 1);
}

TEST(Alarms, AReleasedAlarmNeverRunsAndItsIdDoesNotFireEarlyAgain) {
    fresh();
    noting_handlers(2);
    ASSERT_EQ(sys(24, 0, code(0), 0), 1);
    hw::run_due_events();  // fired, not yet delivered
    ASSERT_EQ(kernel::fired_alarms.size(), 1u);
    EXPECT_EQ(sys(25, 1), 0);
    // The same id again, 50 lines away: the earlier firing must not deliver it now.
    ASSERT_EQ(sys(24, 50, code(1), 0), 1);
    // Neither body may run: the alarm of code(0) was released and that of code(1) is 50 lines
    // away, so its record stays.
    kernel::deliver_interrupts(ee::cpu);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(kernel::alarms.count(1), 1u);
}

TEST(Alarms, SixtyThreeAtMost) {
    fresh();
    for (s32 id = 1; id <= 63; ++id) ASSERT_EQ(sys(30, 10, code(0), 0), id);
    EXPECT_EQ(sys(30, 10, code(0), 0), -1);
    sys(31, 5);
    // Id 5 is the only free one of 1 to 63, so it is given out again.
    EXPECT_EQ(sys(254, 10, code(0), 0), 5);  // the other numbers of SetAlarm
    EXPECT_EQ(sys(255, 5), 0);
    EXPECT_EQ(kernel::alarms.count(5), 0u);
}

TEST(VSyncFlag, OneCallGivesOneUpdate) {
    fresh();
    // The 7s are markers that show which words an update writes.
    test::put_words(0x9000, {7, 7, 7});
    sys(115, 0x9000, 0x9008);
    kernel::vsync_flag_update();
    EXPECT_EQ(test::word_at(0x9000), 1u);
    EXPECT_EQ(test::word_at(0x9008), static_cast<u32>(hw::gs_csr()));
    // The first update used up the request, so the marker put back here must survive the second.
    test::put_words(0x9000, {7});
    kernel::vsync_flag_update();
    EXPECT_EQ(test::word_at(0x9000), 7u);
    // A flag address alone leaves the CSR word alone.
    sys(115, 0x70000010, 0);
    kernel::vsync_flag_update();
    EXPECT_EQ(ee::load_sized<u32>(0x70000010), 1u);
}

}  // namespace
