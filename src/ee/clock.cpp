/*
 * Keeps the machine's time and runs events when they fall due. Time is not stored but derived from
 * the start of the current slice, its length and the budget the CPU has left, so those three must
 * change together. When a slice runs out, slice_expired catches the IOP up, runs the due events,
 * sizes the next slice to end no later than the next event and tells the caller whether to leave
 * translated code. The halt flag and its reason are shared between threads.
 */
#include "ee/clock.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "common/log.h"
#include "ee/cpu.h"
#include "ee/hw/hw.h"
#include "ee/kernel/kernel.h"
#include "ee/run_loop.h"
#include "frontend/run_options.h"
#include "iop/kernel.h"
#include "sif/sif.h"
#include "state/snapshot.h"

namespace ps2::hw {

u64 clock_base = 0;
u64 slice_length = 0;
u64 iop_clock = 0;
std::vector<Event> events;

namespace {

// Far beyond any time the machine schedules (a timer or an alarm is at most about 2^31 cycles away),
// and near enough that the clock can never wrap on the way.
constexpr u64 kFarCycles = u64{1} << 36;

bool far_apart(u64 a, u64 b) { return (a > b ? a - b : b - a) > kFarCycles; }

std::string cycles_text(u64 cycles) { return std::to_string(cycles); }

// Index of the earliest event; on equal times the one scheduled longest ago (earliest in the list).
std::size_t earliest_event() {
    std::size_t best = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (best == events.size() || events[i].due < events[best].due) best = i;
    }
    return best;
}

}  // namespace

// With base 1000, slice 500 and budget 200 the time is 1300; with budget -8 it is 1508, because
// the sign-extended value makes the subtraction add 8.
u64 cycle_now() {
    // A budget overrun (negative budget) counts as elapsed time.
    return clock_base + slice_length - static_cast<u64>(static_cast<s64>(ee::cpu.budget));
}

// The division drops the fraction: 11796480 / 625 gives 18874 cycles for PAL, 9830400 / 525 gives
// 18724 otherwise.
u32 cycles_per_scanline() { return options.pal ? 0xB40000u / 625u : 0x960000u / 525u; }

void set_slice(ee::Cpu& context, s32 cycles) {
    // Must come first, since cycle_now still needs the old length and budget. Afterwards length
    // and budget are equal, so the time reads the same as before; this holds only when context is
    // ee::cpu.
    clock_base = cycle_now();
    slice_length = static_cast<u64>(cycles);
    context.budget = cycles;
}

void schedule_event(s32 id, u64 due, std::function<void()> action) {
    // Scheduling a pending id replaces it, and the new entry goes to the end of the list, behind
    // others with the same due time.
    std::erase_if(events, [id](const Event& e) { return e.id == id; });
    events.push_back({id, due, std::move(action)});
}

u64 event_time(s32 id) {
    for (const Event& e : events) {
        if (e.id == id) return e.due;
    }
    return kNever;
}

u64 next_event_time() {
    std::size_t i = earliest_event();
    return i == events.size() ? kNever : events[i].due;
}

s32 budget_until_next_event() {
    u64 next = next_event_time();
    if (next == kNever) return kMaxSlice;
    u64 now = cycle_now();
    u64 d = next > now ? next - now : 0;
    // An overdue event gives d = 0 and still a slice of 1 cycle. One 5000 cycles away gives 5000,
    // one 30000 away is cut to 20000.
    if (d < 2) return 1;
    return d >= static_cast<u64>(kMaxSlice) ? kMaxSlice : static_cast<s32>(d);
}

const char* event_name(s32 id) {
    for (const EventName& e : kEventNames) {
        // Ids 2 to 5 find "EE timer"; 17 finds nothing, because the alarm range starts at
        // kAlarmEvent + 1.
        if (id >= e.first && id - e.first < e.count) return e.name;
    }
    return nullptr;
}

void check_loaded_events() {
    const u64 now = cycle_now();
    std::set<s32> seen;
    for (const Event& e : events) {
        const char* name = event_name(e.id);
        if (name == nullptr) throw std::runtime_error("an EE event has the unknown id " + std::to_string(e.id));
        const std::string what = std::string("the EE ") + name + " event (id " + std::to_string(e.id) + ")";
        if (!seen.insert(e.id).second) throw std::runtime_error(what + " is pending twice");
        if (e.due != kNever && far_apart(e.due, now)) {
            throw std::runtime_error(what + " is due at cycle " + cycles_text(e.due) + ", far from the clock at " +
                                     cycles_text(now));
        }
    }
    if (far_apart(iop_clock, now)) {
        throw std::runtime_error("the IOP was caught up to cycle " + cycles_text(iop_clock) + ", far from the clock at " +
                                 cycles_text(now));
    }
}

void run_due_events() {
    sync_iop();
    while (true) {
        std::size_t i = earliest_event();
        if (i == events.size() || events[i].due > cycle_now()) break;
        // The action is moved out and its entry erased before the call, since it may schedule
        // events, even its own id, and so change the list. For the same reason each pass searches
        // the list again and reads the clock anew.
        std::function<void()> action = std::move(events[i].action);
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
        action();
    }
}

}  // namespace ps2::hw

namespace ps2 {

namespace {

std::atomic<bool> halted_flag{false};
std::mutex halt_mutex;  // guards the reason, written by either thread
std::string halt_text;

}  // namespace

void shorten_slice() {
    // A budget of 64 or less, also a negative one, stays as it is, because setting 64 would
    // lengthen the slice.
    if (ee::cpu.budget <= 64) return;
    hw::set_slice(ee::cpu, 64);
}

void sync_iop() {
    u64 now = hw::cycle_now();
    // The test keeps the unsigned difference from wrapping; the pump below runs even when no
    // cycles have passed.
    if (now > hw::iop_clock) {
        iop::run(now - hw::iop_clock);
        hw::iop_clock = now;
    }
    sif::pump();
}

void halt(const std::string& reason) {
    std::lock_guard lock(halt_mutex);
    if (!halted_flag.load(std::memory_order_relaxed)) log("[ee] halted: %s\n", reason.c_str());
    // Stored before the flag is set, so a thread that sees halted() return true finds a reason in
    // place.
    halt_text = reason;
    halted_flag.store(true, std::memory_order_release);
}

bool halted() { return halted_flag.load(std::memory_order_acquire); }

std::string halt_reason() {
    std::lock_guard lock(halt_mutex);
    return halt_text;
}

std::function<void()> event_action(s32 id, u64 due) {
    // Must be tested before the alarms: 101 is also at least kAlarmEvent and would otherwise be
    // taken for alarm 84.
    if (id == hw::kIopVblankEndEvent) return iop_vblank_end;
    if (id == hw::kFrameEvent) return vblank;
    if (id >= hw::kAlarmEvent) return kernel::alarm_action(id - hw::kAlarmEvent);
    return hw::event_action(id, due);
}

}  // namespace ps2

namespace ps2::ee {

bool slice_expired(Cpu& context) {
    hw::run_due_events();
    s32 budget = hw::budget_until_next_event();
    // The budget above and this base both need the old slice's values, so length and budget are
    // replaced only afterwards. The new slice is set up before the exit tests, which keeps the
    // clock right when the caller leaves.
    hw::clock_base = hw::cycle_now();
    hw::slice_length = static_cast<u64>(budget);
    context.budget = budget;
    if (halted() || save_state_due || state::request_waiting()) return true;
    return kernel::interrupt_pending();
}

}  // namespace ps2::ee
