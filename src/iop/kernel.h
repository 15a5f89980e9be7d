#pragma once
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "iop/cpu.h"

namespace ps2::iop {

// Runs the IOP for that many EE cycles: one IOP cycle per eight, the remainder carried to the next call.
void run(u64 ee_cycles);
u64 cycles();

extern u64 cycle_count;
extern u64 target_cycles;
extern u64 ee_remainder;  // 0-7

// IOP guest failures end the running thread and never stop the machine.
void fault(const char* reason);
u32 fetch_fault(u32 address);

}  // namespace ps2::iop

namespace ps2::iop::kernel {

// --- threads ---------------------------------------------------------------

enum ThreadStatus : s32 {
    kRun = 1,
    kReady = 2,
    kWait = 4,
    kSuspend = 8,
    kWaitSuspend = 12,
    kDormant = 16,
};

struct Thread {
    s32 id = 0;
    s32 status = kDormant;
    s32 priority = 0;
    s32 initial_priority = 0;
    u32 entry = 0;
    u32 stack = 0;
    u32 stack_size = 0;
    u32 gp = 0;
    u32 attr = 0;
    u32 option = 0;
    s32 wakeup_count = 0;
    s32 wait_kind = 0;
    s32 wait_value = 0;
    u64 ready_stamp = 0;
    Cpu saved{};
    u32 rpc_queue = 0;
    u32 rpc_request = 0;
    u32 event_pattern = 0;
    u32 event_mode = 0;
    u32 event_result_address = 0;
    u32 message_result_address = 0;
    bool intr_suspended = false;
    std::function<void()> exit_function;
    // Goes up at every block and every start, so a waiter entry taken for one wait cannot release a later one.
    u32 wait_serial = 0;
};

extern std::map<s32, Thread> threads;
extern s32 current_id;
extern bool reschedule_requested;
extern u64 ready_counter;
extern s32 next_thread_id;
extern u32 thread_return_stub;

Thread* current_thread();
Thread* find_thread(s32 id);
// The new thread's id, or kNoMemory (and no thread) when its stack cannot be allocated.
constexpr s32 kNoMemory = -400;
s32 create_thread(u32 entry, u32 stack_size, u32 priority, u32 gp, u32 attr, u32 option);
Thread* start_thread(s32 id, u32 a0, u32 a1);
bool delete_thread(s32 id);
void block_current(Cpu& registers, s32 wait_kind, s32 wait_value);
void release_wait(Thread* thread, u32 result);
// For waiter lists: releases the thread only while it is still in the wait the serial was taken in.
bool release_if_waiting(s32 id, u32 wait_serial, u32 result);
// The thread of a waiter entry while it is still in the wait the serial was taken in; null otherwise.
Thread* waiting_thread(s32 id, u32 wait_serial);
void make_ready(Thread* thread);
void request_reschedule();
void reschedule();
// The body of the native stub a thread's entry function returns into; also thbase's ExitThread.
void thread_return(Cpu& c);
// Moves the exit function out of the record and runs it, if there is one.
void run_exit_function(Thread* thread);
// For a thread ended before it could return: its exit function reports result -1.
void fail_exit_function(Thread* thread);
bool is_idle();
// Catching the IOP up changes nothing but its clock: no thread, no event, no reschedule request and
// no raised interrupt line, so one long catch-up ends exactly as many short ones would.
bool is_quiet();
// End-of-run status of the IOP threads.
void dump();

// --- timed events, interrupts, the run loop --------------------------------

struct EventArgs {
    s32 kind = 0;
    u32 word[4] = {0, 0, 0, 0};  // words 1-4 are word[0]-word[3]
};

struct Event {
    u64 due = 0;
    u64 sequence = 0;
    EventArgs args;
    std::function<void()> function;
};

using EventHandler = void (*)(EventArgs*);
// The kinds of IOP timed events, one table for every device: snapshots store events by kind, so the
// numbers stay as they are.
constexpr s32 kEventHardTimer = 1;       // thbase and timrman: a hardware timer's compare
constexpr s32 kEventAlarm = 2;           // thbase: SetAlarm
constexpr s32 kEventDeferredDelete = 3;  // thbase: ExitDeleteThread's clean-up
constexpr s32 kEventDelay = 4;           // thbase: DelayThread's wake-up
constexpr s32 kEventSpu2Mix = 5;         // SPU2 mixing tick
constexpr s32 kEventDmaComplete = 6;     // IOP DMA channel done
constexpr s32 kEventCdRead = 7;          // cdvdman: sceCdRead done
constexpr s32 kEventFsvRead = 8;         // CD/DVD file server: N read into EE RAM
constexpr s32 kEventFsvDone = 9;         // CD/DVD file server: completion only
constexpr s32 kEventFsvDvdRead = 10;     // CD/DVD file server: N read into IOP RAM
constexpr s32 kEventSifDmaDone = 11;     // SIF: an IOP-to-EE transfer done
constexpr s32 kEventSifReply = 12;       // SIF: a native server's answer
constexpr s32 kEventCdSeek = 13;         // cdvdman: sceCdSeek done
constexpr s32 kEventKinds = 14;

extern std::vector<Event> event_heap;  // std::push_heap order: earliest (due, sequence) on top
extern u64 event_sequence;
extern EventHandler event_handlers[kEventKinds];

u64 us_to_cycles(u64 microseconds);
void schedule_event(u64 due, const EventArgs& args);
void schedule_call(u64 due, std::function<void()> function);
void set_event_handler(s32 kind, EventHandler handler);
void clear_events();

struct IntrHandler {
    u32 handler = 0;
    u32 argument = 0;
    u32 mode = 0;
};
extern std::map<u32, IntrHandler> interrupt_handlers;

void deliver_interrupts();
void register_interrupt(u32 line, u32 handler, u32 argument, u32 mode);
void release_interrupt(u32 line);
void enable_interrupt(u32 line, bool on);
void set_intr_suspended(bool on);
bool intr_suspended();

// --- nested guest calls ----------------------------------------------------

extern s32 guest_call_depth;
extern bool guest_call_returned;
extern u32 guest_return_stub;
constexpr s32 kGuestCallLevels = 4;  // the 4 KiB stacks between 0x1B000 and 0x1F000
constexpr s64 kGuestCallLimit = 50'000'000;

// The cycles that nested calls ran beyond the first 512 of each since the process started. A handler as
// short as most are stays at one point of the clock; the run loop charges the rest of the calls it made
// to the IOP clock, so one that runs long takes the time it used.
extern u64 guest_call_cycles;

u32 guest_call(u32 function, u32 a0, u32 a1, u32 a2, u32 a3);
inline bool in_guest_call() { return guest_call_depth > 0; }

// Tested around every IOP instruction; both flags are nearly always clear, so one branch serves.
inline bool should_yield() {
    return (reschedule_requested | guest_call_returned) && (reschedule_requested || guest_call_depth > 0);
}

// --- native exports --------------------------------------------------------

using HleBody = std::function<void(Cpu&)>;
struct HleExport {
    std::string library;
    u32 number = 0;
    HleBody body;
};

constexpr u32 kHleTrap = 0xFC000000;

extern std::vector<HleExport> hle_exports;
extern std::map<std::pair<std::string, u32>, s32> hle_ids;
extern std::map<std::string, u32> native_libraries;
extern std::map<std::string, u32> guest_libraries;
struct NativeStub {
    u32 address;
    s32 id;
};
extern std::vector<NativeStub> native_stubs;
extern std::set<std::pair<std::string, u32>> missing_reported;

s32 define_export(const std::string& library, u32 number, HleBody body);
void register_native_library(const std::string& library, u32 version);
void register_library(const std::string& library, u32 table_address);
u32 make_native_stub(HleBody body);
s32 hle_id_for(const std::string& library, u32 number);
void call_hle(Cpu& c, u32 id);
void log_hle_call(const std::string& library, const std::string& name, const Cpu& c);
bool library_known(const std::string& library);

// --- memory ----------------------------------------------------------------

constexpr u32 kUserBase = 0x20000;
constexpr u32 kUserTop = 0x200000;
constexpr u32 kKernelAreaBase = 0x1000;
constexpr u32 kKernelAreaLimit = 0x1B000;

extern std::map<u32, u32> allocations;  // address -> size, both multiples of 256
extern u32 kernel_area_next;

// Modes: 0 lowest fit (also any other value), 1 highest fit, 2 at the given address. 0 when there is no room.
u32 alloc(u32 size, s32 mode, u32 address);
void free(u32 address);
u32 total_free_memory();
u32 max_free_memory();
u32 kernel_alloc(u32 size);

// --- boot ------------------------------------------------------------------

extern bool trace_iop;
extern bool trace_iop_hle;

void set_trace(bool iop_trace, bool hle_trace);
// The IOP hardware reset, then the kernel boot.
void reset();
void boot();
// The IOP side of each vertical-blank edge.
void vblank_edge(bool start);

// Puts an event into the heap with the due time and sequence it carries (a snapshot load).
void insert_event(Event e);

}  // namespace ps2::iop::kernel
