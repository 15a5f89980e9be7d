#pragma once
// Tables of the natively provided thread, vertical-blank, hard-timer, DMA-manager and heap libraries.
// All of them are plain data so a snapshot can move them as they are.
#include <map>
#include <set>
#include <vector>

#include "common/types.h"
#include "iop/kernel.h"
#include "iop/objects.h"

namespace ps2::iop::kernel {

// --- thbase ----------------------------------------------------------------

struct Alarm {
    u32 handler = 0;
    u32 argument = 0;
    bool active = false;
};

extern std::map<u64, Alarm> alarms;
extern u64 alarm_id_counter;
extern u64 rotation_counter;

constexpr u64 kRotationBase = u64{1} << 40;  // above every ordinary ready stamp

// The thread parameter block CreateThread reads, as word offsets in IOP memory.
namespace thread_param {
constexpr u32 kAttr = 0, kOption = 4, kEntry = 8, kStackSize = 12, kPriority = 16;
}

constexpr s32 kWaitSleep = 1;
constexpr s32 kWaitDelay = 2;
constexpr s32 kWaitVblank = 7;

// The IOP cycle that lies delay cycles from now; a delay too large to add stays at the end of time
// instead of wrapping into the past.
inline u64 due_after(u64 delay) {
    const u64 now = ps2::iop::cycles();
    return delay > ~u64{0} - now ? ~u64{0} : now + delay;
}

// Handlers of the event kinds 1-4.
void hard_timer_expired(EventArgs* args);
void alarm_expired(EventArgs* args);
void deferred_delete(EventArgs* args);
void delay_expired(EventArgs* args);

// --- vblank ----------------------------------------------------------------

struct VblankHandler {
    u32 edge = 0;  // 0 the start edge, any other value the end edge
    u32 handler = 0;
    u32 argument = 0;
};

extern std::vector<VblankHandler> vblank_handlers;
// In arrival order; an entry left by a wait that ended otherwise is stale and releases nothing.
extern std::vector<Waiter> vblank_start_waiters;
extern std::vector<Waiter> vblank_end_waiters;

// The waiters, then the handlers, of one edge.
void wake_vblank_edge(bool start);
void call_vblank_handlers(bool start);

// --- timrman ---------------------------------------------------------------

struct HardTimer {
    u32 id = 0;
    u32 compare = 0;
    u32 handler = 0;
    u32 argument = 0;
    u32 source = 1;  // bit 2: the horizontal-blank clock
    u32 prescale = 1;
    u32 mode = 0;
    u32 status = 0;  // bit 11: expired in interrupt mode
    bool running = false;
    bool interrupt_mode = false;
    u64 generation = 0;  // an expiry armed with another generation is void
};

extern std::map<u32, HardTimer> hard_timers;
extern std::map<u32, u64> timer_base;  // the IOP cycle at which the timer's counter was 0
extern u32 timer_id_counter;

constexpr u32 kTimerInterruptLine = 14;
constexpr u64 kHblankTick = 2343;

void arm_hard_timer(u32 id);

// --- dmacman ---------------------------------------------------------------

constexpr u32 kSliceChannels = 16;
// Direction of each channel as sceSetSliceDMA last set it; kept across IOP boots.
extern u32 slice_directions[kSliceChannels];

// --- heaplib ---------------------------------------------------------------

// The addresses of the blocks allocated through one heap, ascending.
using Heap = std::set<u32>;
// Heap handle -> its blocks.
extern std::map<u32, Heap> heaps;

// A block freed by any route leaves whichever heap listed it: the memory may go to another owner, and a
// later DeleteHeap must not free it from under that owner.
void forget_heap_block(u32 address);

}  // namespace ps2::iop::kernel
