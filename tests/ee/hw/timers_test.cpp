/*
 * Checks the four EE timers against an exact cycle clock: when their compare and overflow events
 * fall due, which flags and interrupt causes these set, and what the guest reads in between. A
 * test programs a timer through its registers, moves the clock with at() or run_timer_event(),
 * then looks at the registers and at the next due cycle. Timer n uses event n + 2 and raises cause
 * n + 9.
 */
#include <gtest/gtest.h>

#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/hw/hw.h"
#include "ee/memory.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

constexpr u32 count_reg(u32 n) { return 0x10000000 + 0x800 * n; }
constexpr u32 mode_reg(u32 n) { return count_reg(n) + 0x10; }
constexpr u32 comp_reg(u32 n) { return count_reg(n) + 0x20; }
constexpr u32 hold_reg(u32 n) { return count_reg(n) + 0x30; }

// The slice and budget are zeroed along with the base, so the timers see exactly this cycle as the
// present, with no part of a slice added.
void at(u64 cycle) {
    hw::clock_base = cycle;
    hw::slice_length = 0;
    ee::cpu.budget = 0;
}

// Moves the clock to the timer's next event and runs it.
u64 run_timer_event(u32 n) {
    const u64 due = hw::event_time(static_cast<s32>(n) + 2);
    at(due);
    hw::run_due_events();
    // The cycle is saved before the event runs, since running it can schedule the timer's next one
    // in the same place.
    return due;
}

TEST(Timers, CompareThenOverflowWithTheClockDividedByTwo) {
    test::reset_machine();
    at(1000);
    ee::write32(comp_reg(0), 0x100);
    ee::write32(count_reg(0), 0);
    // 0x380 is count enable, compare and overflow interrupts, clock / 2. The match at count 0x100
    // is therefore 0x200 cycles away.
    ee::write32(mode_reg(0), 0x380);
    EXPECT_EQ(hw::event_time(2), 1000u + 0x200);
    hw::enable_intc(9, true);
    run_timer_event(0);
    EXPECT_EQ(ee::read32(mode_reg(0)), 0x780u);
    EXPECT_EQ(hw::i_stat, 1u << 9);
    EXPECT_EQ(hw::event_time(2), 1000u + 2 * 0x10000);  // 0xFF00 counts later: the overflow
    // Cleared so that the same bit seen below proves a second interrupt, this time from the
    // overflow.
    hw::i_stat = 0;
    run_timer_event(0);
    EXPECT_EQ(ee::read32(mode_reg(0)), 0xF80u);
    EXPECT_EQ(hw::i_stat, 1u << 9);
    EXPECT_EQ(ee::read32(count_reg(0)), 0u);
}

TEST(Timers, ZretWithCompareZeroMatchesEvery0x10000CountsAndNeverOverflows) {
    test::reset_machine();
    ee::write32(comp_reg(1), 0);
    ee::write32(mode_reg(1), 0x3C0);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(hw::event_time(3), static_cast<u64>(i) * 2 * 0x10000);
        run_timer_event(1);
        // Only the compare flag 0x400 is set; the overflow flag 0x800 stays clear although 0x3C0
        // enables that interrupt as well.
        EXPECT_EQ(hw::timers[1].mode & 0xC00, 0x400u);
    }
}

TEST(Timers, ZretRestartsTheCountAtTheComparePoint) {
    test::reset_machine();
    ee::write32(comp_reg(2), 0x40);
    ee::write32(mode_reg(2), 0x1C1);  // ZRET, CUE, CMPE, /32
    const u64 first = run_timer_event(2);
    EXPECT_EQ(first, 0x40u * 32);
    EXPECT_EQ(ee::read32(count_reg(2)), 0u);
    // 0x40 counts of 32 cycles are 0x800. As the count restarted at 0, the next match comes at
    // 0x1000, not after a full 16-bit wrap.
    EXPECT_EQ(hw::event_time(4), 2 * first);
}

TEST(Timers, ModeWritesClearFlagsWithOnesAndKeepTheCount) {
    test::reset_machine();
    // Set directly in the timer, because ones written to the flag bits through the register would
    // clear them.
    hw::timers[0].mode = 0xC80;
    at(0x1000);
    hw::set_timer_count(0, 0x20);
    ee::write32(mode_reg(0), 0x480);  // clears EQUF, keeps OVFF; bits 12-31 dropped
    EXPECT_EQ(hw::timers[0].mode, 0x880u);
    ee::write32(mode_reg(0), 0xFFFF0081);  // clock /32 from here, flags kept
    EXPECT_EQ(hw::timers[0].mode, 0x881u);
    EXPECT_EQ(ee::read32(count_reg(0)), 0x20u);
    at(0x1000 + 32 * 5);
    EXPECT_EQ(ee::read32(count_reg(0)), 0x25u);
    // CUE cleared: the count holds.
    ee::write32(mode_reg(0), 0x001);
    at(0x9000);
    EXPECT_EQ(ee::read32(count_reg(0)), 0x25u);
    EXPECT_EQ(hw::event_time(2), hw::kNever);
}

TEST(Timers, AnOverdueEventShowsTheCountJustBeforeIt) {
    test::reset_machine();
    ee::write32(comp_reg(0), 0x10);
    ee::write32(mode_reg(0), 0x180);  // CUE, CMPE, /2: due at 0x20
    at(0x30);                         // past it, the event has not run
    // At cycle 0x30 the raw count is 0x18, past the compare of 0x10. The guest is shown 0xF until
    // the event has run, so it doesn't see the match passed with the flag still clear.
    EXPECT_EQ(ee::read32(count_reg(0)), 0xFu);
    EXPECT_EQ(hw::timer_now(0), 0x18u);
}

TEST(Timers, RegistersReadBackAndIgnoreTheLowAddressBits) {
    test::reset_machine();
    // Offsets within the 16-byte step reach the same register, and values are cut to 16 bits:
    // 0x12345 becomes 0x2345.
    ee::write32(comp_reg(3) + 4, 0x12345);
    ee::write32(hold_reg(3) + 8, 0xABCDE);
    EXPECT_EQ(ee::read32(comp_reg(3)), 0x2345u);
    EXPECT_EQ(ee::read32(hold_reg(3) + 0xC), 0xBCDEu);
    EXPECT_EQ(ee::read32(mode_reg(3)), 0x183u);
    EXPECT_TRUE(hw::io_values.empty());
}

TEST(Timers, ScanLineClockAndRebuiltEvents) {
    test::reset_machine();
    ee::write32(comp_reg(3), 2);
    ee::write32(mode_reg(3), 0x183);
    EXPECT_EQ(hw::event_time(5), 2ull * hw::cycles_per_scanline());
    // A snapshot load rebuilds the body from the id and due cycle.
    const u64 due = hw::event_time(5);
    // Replaces the pending event with one rebuilt from its id and cycle; cause 12 below shows that
    // it still acts for timer 3.
    hw::schedule_event(5, due, hw::event_action(5, due));
    hw::enable_intc(12, true);
    run_timer_event(3);
    EXPECT_EQ(hw::i_stat, 1u << 12);
}

}  // namespace
