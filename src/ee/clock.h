#pragma once
#include <functional>
#include <string>
#include <vector>

#include "common/types.h"

namespace ps2::ee {
struct Cpu;
}

namespace ps2::hw {

// The whole machine keeps time in EE cycles (294.912 MHz).
extern u64 clock_base;    // cycle at which the current slice began
extern u64 slice_length;  // cycles granted to the current slice
extern u64 iop_clock;     // EE cycle up to which the IOP has run

constexpr u64 kNever = ~u64{0};  // due time of a parked event
constexpr s32 kMaxSlice = 20000;

// The events the scheduler keeps. Snapshots store the ids, so each keeps its number.
enum EventId : s32 {
    kFrameEvent = 0,           // ps2::vblank, once per displayed field
    kVblankEndEvent = 1,       // 22 scan lines after vertical-blank start
    kTimerEvent = 2,           // EE timer n is kTimerEvent + n, n = 0-3
    kAlarmEvent = 17,          // EE kernel alarm n is kAlarmEvent + n, n = 1-63
    kIopVblankEndEvent = 101,  // 22 scan lines after the frame event
};

struct EventName {
    s32 first;
    s32 count;
    const char* name;
};
inline constexpr EventName kEventNames[] = {
    {kFrameEvent, 1, "frame"},
    {kVblankEndEvent, 1, "vertical-blank end"},
    {kTimerEvent, 4, "EE timer"},
    {kAlarmEvent + 1, 63, "kernel alarm"},
    {kIopVblankEndEvent, 1, "IOP vertical-blank end"},
};
// The name of an event id, or null for an id that no event of this machine has.
const char* event_name(s32 id);

struct Event {
    s32 id;
    u64 due;
    std::function<void()> action;
};
// Unsorted, at most one event per id; a handful of entries, so linear scans serve.
extern std::vector<Event> events;

u64 cycle_now();
u32 cycles_per_scanline();
void set_slice(ee::Cpu& context, s32 cycles);
void schedule_event(s32 id, u64 due, std::function<void()> action);
u64 event_time(s32 id);
// Earliest due time in the list, kNever when there is none.
u64 next_event_time();
// Length of a new slice starting now: at most 20000 cycles, at least 1, never past the next event.
s32 budget_until_next_event();
void run_due_events();
// After a snapshot load: throws, with the reason, when an event or the IOP clock could never run
// as saved (an unknown id, an id twice, a time absurdly far from the clock).
void check_loaded_events();

}  // namespace ps2::hw

namespace ps2 {

void shorten_slice();
void sync_iop();

// Stops the machine; the first call prints "[ee] halted: ...", every call replaces the reason.
// Safe to call from the window thread while the emulation thread polls.
void halt(const std::string& reason);
bool halted();
std::string halt_reason();

// Rebuilds an event's action from its id after a snapshot load.
std::function<void()> event_action(s32 id, u64 due);

}  // namespace ps2

namespace ps2::ee {

// Called when the budget dropped below zero; true tells translated code to leave for the run loop.
bool slice_expired(Cpu& context);

}  // namespace ps2::ee
