// The four EE timers: COUNT, MODE, COMP and HOLD, counted from the EE clock and driven by scheduler
// events 2-5 at their compare and overflow points.
#include "ee/clock.h"
#include "ee/hw/hw.h"

namespace ps2::hw {

Timer timers[4];

namespace {

constexpr u32 kTimerCauseBase = 9;

u64 divisor(const Timer& t) {
    switch (t.mode & kTimerClock) {
    case 0: return 2;
    case 1: return 32;
    case 2: return 512;
    default: return cycles_per_scanline();
    }
}

u32 running_count(const Timer& t, u64 at) { return static_cast<u32>(((at - t.base) / divisor(t)) & 0xFFFF); }

}  // namespace

u32 timer_now(u32 n) {
    const Timer& t = timers[n & 3];
    if ((t.mode & kTimerCue) == 0) return t.held;
    return running_count(t, cycle_now());
}

u32 timer_count(u32 n) {
    n &= 3;
    const Timer& t = timers[n];
    const u64 now = cycle_now();
    const u64 due = event_time(kTimerEvent + static_cast<s32>(n));
    if (due > now) return timer_now(n);
    // The event that sets the flags has not run yet: show the count just before its point.
    return static_cast<u32>(((due - t.base - 1) / divisor(t)) & 0xFFFF);
}

void set_timer_count(u32 n, u32 value) {
    Timer& t = timers[n & 3];
    t.held = value & 0xFFFF;
    t.base = cycle_now() - static_cast<u64>(t.held) * divisor(t);
}

void timer_schedule(u32 n) {
    n &= 3;
    Timer& t = timers[n];
    const s32 id = kTimerEvent + static_cast<s32>(n);
    const bool compare_on = (t.mode & kTimerCmpe) != 0;
    const bool overflow_on = (t.mode & kTimerOvfe) != 0;
    if ((t.mode & kTimerCue) == 0 || (!compare_on && !overflow_on)) {
        schedule_event(id, kNever, [] {});
        return;
    }
    const u64 d = divisor(t);
    const u64 elapsed = (cycle_now() - t.base) / d;
    const u32 c = static_cast<u32>(elapsed & 0xFFFF);
    u32 to_compare = (t.compare - c) & 0xFFFF;
    if (to_compare == 0) to_compare = 0x10000;
    const u32 to_overflow = 0x10000 - c;
    u32 k = compare_on ? to_compare : to_overflow;
    if (compare_on && overflow_on && to_overflow < k) k = to_overflow;
    const u64 due = t.base + d * (elapsed + k);
    schedule_event(id, due, [n, due] { timer_event(n, due); });
}

void timer_event(u32 n, u64 due) {
    n &= 3;
    Timer& t = timers[n];
    if ((t.mode & kTimerCue) == 0) return;
    const u32 c = running_count(t, due);
    if (c == (t.compare & 0xFFFF)) {
        t.mode |= kTimerEquf;
        if (t.mode & kTimerCmpe) raise_intc(kTimerCauseBase + n);
        if (t.mode & kTimerZret) t.base = due;
    }
    // A ZRET match at 0 restarts the count there, so it never wraps.
    if (c == 0 && !((t.mode & kTimerZret) && (t.compare & 0xFFFF) == 0)) {
        t.mode |= kTimerOvff;
        if (t.mode & kTimerOvfe) raise_intc(kTimerCauseBase + n);
    }
    timer_schedule(n);
}

}  // namespace ps2::hw
