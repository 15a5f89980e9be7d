/*
 * Models the IOP's hardware timers on the kernel's cycle count and event queue. arm_hard_timer
 * schedules an expiry compare counts ahead; hard_timer_expired then raises the timer interrupt or
 * calls the guest's handler, and re-arms or stops the timer. Scheduled events stay in the queue:
 * arming advances generation, and an expiry that carries an older one is ignored. The counter is
 * not stored but computed from timer_base.
 */
#include <algorithm>

#include "iop/bus.h"
#include "iop/native.h"
#include "iop/thbase.h"

namespace ps2::iop::kernel {

std::map<u32, HardTimer> hard_timers;
// The cycle at which a timer's count was, or would have been, 0.
std::map<u32, u64> timer_base;
u32 timer_id_counter = 1;

namespace {

constexpr u32 kInterruptModeBits = 0x30;
constexpr u32 kRepeatBit = 0x40;
constexpr u32 kExpiredBit = 0x800;

// IOP cycles per timer count.
u64 timer_tick(const HardTimer& t) {
    if (t.source & 4) return kHblankTick;
    return t.prescale == 0 ? 1 : t.prescale;
}

// Most exports make the record of an id they have not seen, with the defaults of a fresh timer.
HardTimer& timer(u32 id) {
    auto [it, added] = hard_timers.try_emplace(id);
    if (added) it->second.id = id;
    return it->second;
}

// Still the timer the expiry was armed for: not stopped and not re-armed since.
bool still_armed(u32 id, u64 generation) {
    auto it = hard_timers.find(id);
    return it != hard_timers.end() && it->second.running && it->second.generation == generation;
}

void set_mode(Cpu& c) {
    const u32 id = c.gpr[kA0];
    HardTimer& t = timer(id);
    t.mode = c.gpr[kA1];
    t.interrupt_mode = t.running = (c.gpr[kA1] & kInterruptModeBits) != 0;
    timer_base[id] = cycles();
    if (t.running) {
        arm_hard_timer(id);
    } else {
        // Makes an expiry already queued stale, so it stays dead even if the timer is started
        // again.
        ++t.generation;
    }
    c.gpr[kV0] = 0;
}

void set_counter(Cpu& c) {
    const u32 id = c.gpr[kA0];
    auto it = hard_timers.find(id);
    if (it != hard_timers.end()) {
        const u64 now = cycles();
        // Moves the zero point back: at cycle 10000 with a tick of 8, setting 100 gives base 9200,
        // and (10000 - 9200) / 8 reads 100. Close to cycle 0 the base stops at 0 and the count
        // reads lower. A queued expiry is not moved.
        const u64 back = static_cast<u64>(c.gpr[kA1]) * timer_tick(it->second);
        timer_base[id] = now - std::min(back, now);
    }
    c.gpr[kV0] = 0;
}

void get_counter(Cpu& c) {
    const u32 id = c.gpr[kA0];
    auto it = hard_timers.find(id);
    if (it == hard_timers.end()) {
        c.gpr[kV0] = 0;
        return;
    }
    const u64 now = cycles();
    // A timer with no base yet starts counting at this read, which gives 0. Whether the timer is
    // running plays no part.
    const u64 base = timer_base.try_emplace(id, now).first->second;
    c.gpr[kV0] = static_cast<u32>((now - std::min(base, now)) / timer_tick(it->second));
}

}  // namespace

void arm_hard_timer(u32 id) {
    HardTimer& t = timer(id);
    ++t.generation;
    // generation has advanced by now, so an earlier expiry no longer counts even when nothing new
    // is scheduled.
    if (!t.running || (t.handler == 0 && !t.interrupt_mode) || t.compare == 0) return;
    EventArgs args;
    args.kind = kEventHardTimer;
    args.word[0] = id;
    args.word[1] = static_cast<u32>(t.generation);
    args.word[2] = static_cast<u32>(t.generation >> 32);
    // The delay comes from compare alone, not from timer_base: compare 1000 at a tick of 8 asks
    // for 8000 cycles.
    schedule_event(due_after(static_cast<u64>(t.compare) * timer_tick(t)), args);
}

void hard_timer_expired(EventArgs* args) {
    const u32 id = args->word[0];
    const u64 generation = args->word[1] | static_cast<u64>(args->word[2]) << 32;
    if (!still_armed(id, generation)) return;
    HardTimer& t = hard_timers.at(id);
    if (t.interrupt_mode) {
        t.status |= kExpiredBit;
        raise_interrupt(kTimerInterruptLine);
        // If the timer was stopped or re-armed during raise_interrupt, that newer state stands.
        if (!still_armed(id, generation)) return;
        if (t.mode & kRepeatBit) {
            arm_hard_timer(id);
        } else {
            t.running = false;
        }
        return;
    }
    if (t.handler == 0) return;
    // The handler may stop or re-arm its own timer; then its answer is not used.
    const u32 next = guest_call(t.handler, t.argument, 0, 0, 0);
    if (!still_armed(id, generation)) return;
    HardTimer& after = hard_timers.at(id);
    // A nonzero answer becomes the next compare, counted from this new arming; 0 ends the timer.
    if (next != 0) {
        after.compare = next;
        arm_hard_timer(id);
    } else {
        after.running = false;
    }
}

void install_timrman() {
    hard_timers.clear();
    timer_base.clear();
    timer_id_counter = 1;

    const char* lib = "timrman";
    register_native_library(lib, 0x101);
    def(lib, 4, "AllocHardTimer", [](Cpu& c) {
        const u32 id = timer_id_counter++;
        HardTimer& t = timer(id);
        t.source = c.gpr[kA0];
        t.prescale = c.gpr[kA2] == 0 ? 1 : c.gpr[kA2];
        c.gpr[kV0] = id;
    });
    def(lib, 5, "ReferHardTimer", [](Cpu& c) { c.gpr[kV0] = 1; });
    def(lib, 6, "FreeHardTimer", [](Cpu& c) { c.gpr[kV0] = 0; });
    def(lib, 7, "SetTimerMode", set_mode);
    def(lib, 8, "GetTimerStatus", [](Cpu& c) {
        HardTimer& t = timer(c.gpr[kA0]);
        // Reading also clears the expiry: with mode 0x50 and status 0x800 the first read gives
        // 0x850 and the next 0x50.
        c.gpr[kV0] = t.status | t.mode;
        t.status = 0;
    });
    def(lib, 9, "SetTimerCounter", set_counter);
    def(lib, 10, "GetTimerCounter", get_counter);
    def(lib, 11, "SetTimerCompare", [](Cpu& c) {
        HardTimer& t = timer(c.gpr[kA0]);
        t.compare = c.gpr[kA1];
        // Without interrupt mode a queued expiry keeps the due time it was armed with.
        if (t.running && t.interrupt_mode) arm_hard_timer(c.gpr[kA0]);
        c.gpr[kV0] = 0;
    });
    def(lib, 16, "GetHardTimerIntrCode", [](Cpu& c) { c.gpr[kV0] = kTimerInterruptLine; });
    def(lib, 20, "SetTimerHandler", [](Cpu& c) {
        HardTimer& t = timer(c.gpr[kA0]);
        t.compare = c.gpr[kA1];
        t.handler = c.gpr[kA2];
        t.argument = c.gpr[kA3];
        if (t.running) arm_hard_timer(c.gpr[kA0]);
        c.gpr[kV0] = 0;
    });
    def(lib, 22, "SetupHardTimer", [](Cpu& c) {
        HardTimer& t = timer(c.gpr[kA0]);
        t.source = c.gpr[kA1];
        t.prescale = c.gpr[kA3];
        c.gpr[kV0] = 0;
    });
    def(lib, 23, "StartHardTimer", [](Cpu& c) {
        HardTimer& t = timer(c.gpr[kA0]);
        // running must be set before arming, because arm_hard_timer schedules nothing for a
        // stopped timer.
        t.running = true;
        timer_base[c.gpr[kA0]] = cycles();
        arm_hard_timer(c.gpr[kA0]);
        c.gpr[kV0] = 0;
    });
    def(lib, 24, "StopHardTimer", [](Cpu& c) {
        HardTimer& t = timer(c.gpr[kA0]);
        t.running = false;
        ++t.generation;
        c.gpr[kV0] = 0;
    });
}

}  // namespace ps2::iop::kernel
