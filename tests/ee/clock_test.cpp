/*
 * Checks the emulated clock, the event scheduler that runs on it, and the halt state. The time is
 * not stored but derived as clock_base + slice_length - budget, so a test sets those three globals
 * together to choose a moment. Events wait in hw::events until run_due_events finds their time
 * reached, and budget_until_next_event turns the earliest remaining time into the length of the
 * next slice. slice_expired joins these steps and reports whether the machine has halted. Because
 * this state is global, the tests reset the machine before they set a time or schedule anything.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ee/clock.h"
#include "ee/cpu.h"
#include "frontend/run_options.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// Puts the clock at `now` in the middle of a slice whose budget has run 7 cycles over.
void set_now(u64 now) {
    // The three values cancel out: (now - 20007) + 20000 + 7 = now. For a `now` below 20007 the
    // unsigned subtraction wraps, and the later additions wrap it back, so small times such as 100
    // work too.
    hw::clock_base = now - 20007;
    hw::slice_length = 20000;
    ee::cpu.budget = -7;
}

// Elapsed time is slice_length - budget, so a negative budget adds cycles: 1000 + 200 + 5 = 1205.
TEST(Clock, CycleNowCountsABudgetOverrunAsElapsedTime) {
    test::reset_machine();
    hw::clock_base = 1000;
    hw::slice_length = 200;
    ee::cpu.budget = 50;
    EXPECT_EQ(hw::cycle_now(), 1150u);
    ee::cpu.budget = 0;
    EXPECT_EQ(hw::cycle_now(), 1200u);
    ee::cpu.budget = -5;
    EXPECT_EQ(hw::cycle_now(), 1205u);
    hw::clock_base = 0x100000000ull;
    hw::slice_length = 20000;
    // The most negative s32. Its magnitude does not fit in 32 bits, so cycle_now must widen the
    // budget before subtracting it to reach the expected sum.
    ee::cpu.budget = -2147483647 - 1;
    EXPECT_EQ(hw::cycle_now(), 0x100000000ull + 20000 + 2147483648ull);
}

TEST(Clock, SetSliceKeepsTheTime) {
    test::reset_machine();
    set_now(5'000'000);
    // Opening a slice must first fold the elapsed cycles into clock_base. Replacing only the
    // length and the budget would move the time.
    hw::set_slice(ee::cpu, 300);
    EXPECT_EQ(hw::cycle_now(), 5'000'000u);
    EXPECT_EQ(hw::clock_base, 5'000'000u);
    EXPECT_EQ(hw::slice_length, 300u);
    EXPECT_EQ(ee::cpu.budget, 300);
    ee::cpu.budget = 0;
    EXPECT_EQ(hw::cycle_now(), 5'000'300u);
}

TEST(Clock, CyclesPerScanline) {
    test::reset_machine();
    options.pal = 1;
    EXPECT_EQ(hw::cycles_per_scanline(), 18874u);
    options.pal = 0;
    EXPECT_EQ(hw::cycles_per_scanline(), 18724u);
}

// A slice is cut to 64 cycles only when more than 64 remain, so 65 is shortened and 64 is not.
// Cutting rebases the clock: with 5000 left, now is 1,000,000 + 15,000, which becomes clock_base
// while length and budget both become 64.
TEST(Clock, ShortenSlice) {
    const struct {
        s32 budget;
        bool shortened;
    } cases[] = {{5000, true}, {65, true}, {64, false}, {10, false}, {-3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        test::reset_machine();
        hw::clock_base = 1'000'000;
        hw::slice_length = 20000;
        ee::cpu.budget = c.budget;
        const u64 now = hw::cycle_now();
        shorten_slice();
        EXPECT_EQ(hw::cycle_now(), now);
        if (c.shortened) {
            EXPECT_EQ(ee::cpu.budget, 64);
            EXPECT_EQ(hw::slice_length, 64u);
            EXPECT_EQ(hw::clock_base, now);
        } else {
            EXPECT_EQ(ee::cpu.budget, c.budget);
            EXPECT_EQ(hw::slice_length, 20000u);
            EXPECT_EQ(hw::clock_base, 1'000'000u);
        }
    }
    // The next give-back comes 64 cycles later.
    test::reset_machine();
    set_now(1'000'000);
    // Changing the budget alone moves the time: 979,993 + 20,000 - 5,000 = 994,993. That is why
    // `now` is read back here and not taken from the argument of set_now.
    ee::cpu.budget = 5000;
    const u64 now = hw::cycle_now();
    shorten_slice();
    ee::cpu.budget = 0;
    EXPECT_EQ(hw::cycle_now(), now + 64);
}

// Events run by time first and by order of scheduling second, up to and including the current
// time. Id 5 at 400 therefore goes first although it was added after 2, 3 and 4.
TEST(Scheduler, EqualTimesRunInSchedulingOrderAndReschedulingMovesBehind) {
    test::reset_machine();
    set_now(1000);
    std::vector<int> ran;
    // Each action carries its own number by value, so `ran` shows which action ran and not just
    // which id: 20 is the second action given to id 2.
    auto note = [&ran](int id) { return [&ran, id] { ran.push_back(id); }; };
    hw::schedule_event(2, 1000, note(2));
    hw::schedule_event(3, 1000, note(3));
    hw::schedule_event(4, 1000, note(4));
    hw::schedule_event(5, 400, note(5));
    hw::schedule_event(2, 1000, note(20));  // replaces id 2 and moves it behind 3 and 4
    hw::schedule_event(6, 1001, note(6));   // one cycle too late
    EXPECT_EQ(hw::events.size(), 5u);
    hw::run_due_events();
    EXPECT_EQ(ran, (std::vector<int>{5, 3, 4, 20}));
    ASSERT_EQ(hw::events.size(), 1u);
    EXPECT_EQ(hw::events[0].id, 6);
}

// Actions change the event list while run_due_events is working through it. The next due event has
// to be looked up afresh after each action, and the entry being run must not take its own
// replacement with it when it leaves the list.
TEST(Scheduler, ActionsMaySchedule) {
    test::reset_machine();
    set_now(1000);
    std::vector<std::string> ran;
    hw::schedule_event(7, 900, [&ran] {
        ran.push_back("first");
        // Due now: runs in the same call, after the event already due at 950.
        hw::schedule_event(8, 1000, [&ran] { ran.push_back("scheduled now"); });
        // Its own id again, later: stays for a following call.
        hw::schedule_event(7, 1500, [&ran] { ran.push_back("own id later"); });
    });
    hw::schedule_event(9, 950, [&ran] {
        ran.push_back("second");
        // Past: due at once, ahead of the event scheduled at 1000 because its time is earlier.
        hw::schedule_event(10, 10, [&ran] { ran.push_back("scheduled in the past"); });
    });
    hw::run_due_events();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "scheduled in the past", "scheduled now"}));
    ASSERT_EQ(hw::events.size(), 1u);
    EXPECT_EQ(hw::event_time(7), 1500u);

    set_now(1500);
    hw::run_due_events();
    EXPECT_EQ(ran.back(), "own id later");
    EXPECT_TRUE(hw::events.empty());
}

TEST(Scheduler, ParkedEventsNeverRun) {
    test::reset_machine();
    bool ran = false;
    hw::schedule_event(3, hw::kNever, [&ran] { ran = true; });
    // A clock this close to the top of the u64 range still must not reach a parked event.
    set_now(0xFFFFFFFFFFFF0000ull);
    hw::run_due_events();
    EXPECT_FALSE(ran);
    EXPECT_EQ(hw::next_event_time(), hw::kNever);
}

// An id holds one time, the one scheduled last, and kNever stands for an id that is not scheduled
// or has already run.
TEST(Scheduler, EventTime) {
    test::reset_machine();
    set_now(100);
    EXPECT_EQ(hw::event_time(2), hw::kNever);
    hw::schedule_event(2, 5000, [] {});
    hw::schedule_event(3, 50, [] {});
    hw::schedule_event(2, 6000, [] {});
    EXPECT_EQ(hw::event_time(2), 6000u);
    EXPECT_EQ(hw::event_time(3), 50u);
    EXPECT_EQ(hw::next_event_time(), 50u);
    hw::run_due_events();
    EXPECT_EQ(hw::event_time(3), hw::kNever);
    EXPECT_EQ(hw::next_event_time(), 6000u);
}

TEST(Scheduler, RunDueEventsCatchesTheIopUp) {
    test::reset_machine();
    set_now(80'000);
    hw::iop_clock = 16'000;
    // The event list is empty here, so the catch-up does not depend on an event being due.
    hw::run_due_events();
    EXPECT_EQ(hw::iop_clock, 80'000u);
    // An IOP ahead of the EE clock is left alone.
    hw::iop_clock = 90'000;
    sync_iop();
    EXPECT_EQ(hw::iop_clock, 90'000u);
}

// The budget is the distance to the earliest event, clamped to 1..20000. An event 500 cycles in
// the past gives 1, not a wrapped unsigned difference, and parked events count as no event.
TEST(Budget, NextSliceIsBetweenOneAnd20000AndNeverPassesTheNextEvent) {
    const u64 now = 1'000'000;
    const struct {
        const char* what;
        std::vector<u64> due;
        s32 budget;
    } cases[] = {
        {"empty list", {}, 20000},
        {"only parked events", {hw::kNever, hw::kNever}, 20000},
        {"already past", {now - 500}, 1},
        {"due now", {now}, 1},
        {"one cycle ahead", {now + 1}, 1},
        {"two cycles ahead", {now + 2}, 2},
        {"parked and near", {hw::kNever, now + 300}, 300},
        {"earliest wins", {now + 9000, now + 19999}, 9000},
        {"exactly the cap", {now + 20000}, 20000},
        {"beyond the cap", {now + 5'000'000}, 20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::reset_machine();
        set_now(now);
        // The index serves as the id, so equal times in one row stay separate events instead of
        // replacing each other.
        for (std::size_t i = 0; i < c.due.size(); ++i) hw::schedule_event(static_cast<s32>(i), c.due[i], [] {});
        EXPECT_EQ(hw::budget_until_next_event(), c.budget);
    }
}

TEST(Budget, SliceExpiredRunsDueEventsAndOpensTheNextSlice) {
    test::reset_machine();
    set_now(1'000'000);
    int ran = 0;
    hw::schedule_event(2, 999'000, [&ran] { ++ran; });
    hw::schedule_event(3, 1'000'300, [&ran] { ++ran; });
    EXPECT_EQ(ee::slice_expired(ee::cpu), halted());
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(hw::cycle_now(), 1'000'000u);
    EXPECT_EQ(hw::clock_base, 1'000'000u);
    // The overdue event has gone, so the one at 1,000,300 sets the slice: 300 cycles from
    // 1,000,000.
    EXPECT_EQ(hw::slice_length, 300u);
    EXPECT_EQ(ee::cpu.budget, 300);

    // An action that leaves only parked events behind gives a full slice.
    ee::cpu.budget = 0;
    // Reuses id 3 to replace the counting action at the same time. With the budget at 0 the clock
    // reads 1,000,300, so it is due in the next call.
    hw::schedule_event(3, 1'000'300, [] { hw::schedule_event(4, hw::kNever, [] {}); });
    ee::slice_expired(ee::cpu);
    EXPECT_EQ(ee::cpu.budget, 20000);
    EXPECT_EQ(hw::clock_base, 1'000'300u);
    EXPECT_EQ(hw::slice_length, 20000u);
}

TEST(Halt, FirstCallPrintsLaterCallsReplaceTheReason) {
    test::reset_machine();
    // Must exist before the first halt call, whose message it collects.
    test::StderrCapture capture;
    EXPECT_FALSE(halted());
    halt("frame limit reached");
    EXPECT_TRUE(halted());
    EXPECT_EQ(halt_reason(), "frame limit reached");
    halt("window closed");
    EXPECT_TRUE(halted());
    EXPECT_EQ(halt_reason(), "window closed");
    EXPECT_EQ(capture.text(), "[ee] halted: frame limit reached\n");
    // A halted machine leaves translated code at its next check.
    set_now(1000);
    EXPECT_TRUE(ee::slice_expired(ee::cpu));
}

TEST(Scheduler, RebuiltActionsAreAlwaysCallable) {
    test::reset_machine();
    set_now(1000);
    options.pal = 1;
    for (s32 id : {-1, 1, 2, 5, 6, 16, 17, 18, 40, 100, 101, 102}) {
        SCOPED_TRACE(id);
        std::function<void()> action = event_action(id, 5000);
        // An assertion that stops the test, because calling an empty std::function throws.
        ASSERT_TRUE(static_cast<bool>(action));
        action();
    }
    // Id 0 is the frame event, which schedules the next frame one PAL frame period later.
    event_action(0, 1000)();
    EXPECT_EQ(hw::event_time(0), 1000u + 0x5A0000);
}

}  // namespace
