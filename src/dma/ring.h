#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/types.h"

namespace ps2::hw {

// Work that crosses threads: two single-producer, single-consumer byte rings. The render ring feeds
// the thread that owns the GS; the worker ring feeds the VU worker, which forwards what it does not
// execute to the render ring, so the render side sees every record in the order it was made.
//
// Memory order, for every cross-thread word below:
// - write_position is stored by the producer with release after the record's bytes and loaded by
//   the consumer with acquire before it reads them; read_position likewise the other way round, so
//   the producer never overwrites bytes the consumer still reads. read_seen and write_seen are
//   plain copies private to the producer and the consumer.
// - write_counter and read_counter are raised with fetch_add (seq_cst) and only ever compared for
//   change; they are the words the waits sleep on.
// - consumer_waiting and producer_waiting are set and cleared (seq_cst stores) only by the side
//   that sleeps, and only read (seq_cst) by the side that wakes it, right after it raised its
//   counter; the sleeper reads that counter again (seq_cst) after setting its flag. In the single
//   order of seq_cst operations one of the two comes first: either the waker sees the flag and
//   pays for the wake-up, or the sleeper sees the new count and does not sleep. So neither side
//   locks anything unless the other announced that it sleeps. The waker must not clear the flag:
//   a wake-up that arrives late, after the sleeper already took that record and went to sleep
//   again, would leave the new sleep unannounced and the next record would wake no one.
// - the sleeping consumer checks write_counter and the positions under mutex, and a waker locks
//   mutex before it notifies, so a record pushed between the check and the sleep is not missed.
// - gs_ring_allocate stores everything relaxed: it runs before the threads that use the ring start.
struct GsRing {
    u8* buffer = nullptr;  // none until allocated: a ring without a buffer is inactive
    u64 capacity = 0;
    alignas(64) std::atomic<u64> write_position{0};  // bytes ever appended; offset = position mod capacity
    u64 read_seen = 0;  // the producer's last look at read_position, so a push with room reads no shared line
    alignas(64) std::atomic<u64> read_position{0};  // bytes ever consumed
    u64 write_seen = 0;  // the consumer's last look at write_position, likewise for a peek
    alignas(64) std::atomic<u32> write_counter{0};  // +1 per record appended and per notify
    std::atomic<u32> read_counter{0};  // +1 per record consumed
    std::atomic<u32> consumer_waiting{0};
    std::atomic<u32> producer_waiting{0};
    std::mutex mutex;  // only the consumer's wait and the wake-ups of a waiting consumer take it
    std::condition_variable signal;
};

// The 16 bytes before every record's payload; kind 0 marks the wrap to offset 0.
struct GsRingHeader {
    s32 kind;
    u32 length;
    s32 argument0;
    s32 argument1;
};
static_assert(sizeof(GsRingHeader) == 16);

// Record kinds.
enum RingRecord : s32 {
    kRecordGifData = 1,
    kRecordGifReset = 2,
    kRecordGsReset = 3,
    kRecordGsSoftReset = 4,
    kRecordVsyncFlush = 5,
    kRecordDisplayedFrame = 6,
    kRecordReadback = 7,
    kRecordVif1Fifo = 8,
    kRecordVif1Register = 9,
    kRecordVu1Reset = 10,
    kRecordGsSnapshot = 11,
    kRecordWorkerFence = 12,
    kRecordReadbackRefresh = 13,
    kRecordPath2Idle = 14,
    kRecordGsEndOfRun = 15,
};

// Thread kinds: which ring a post goes to and which stall counter a wait is charged to.
enum ThreadKind : s32 { kEmulationThread = 0, kWorkerThread = 1, kRenderThread = 2 };

GsRing& render_ring();
GsRing& worker_ring();
bool render_ring_active();
bool worker_ring_active();

// Gives the ring a new zero-filled buffer of that size (a multiple of 16; any rest is dropped), frees
// the old one and starts positions and counters at zero; a size of 0 leaves the ring inactive.
// Called once per ring before the threads that use it start.
void gs_ring_allocate(GsRing& ring, u64 bytes);

// The calling thread's kind word (0 until the thread sets it).
s32& thread_kind();

// Producer side: appends one record; blocks while the ring is full. A record that can never fit is
// refused with a log line and false, never a producer blocked for ever; an inactive ring refuses
// every record. A record takes 16 bytes plus its length rounded up to 16, and never wraps: when it
// would pass the end, a zero header (kind 0) fills the end and the record starts at offset 0.
bool gs_ring_push(GsRing& ring, s32 kind, s32 argument0, s32 argument1, const void* payload, u32 length);
// The worker ring when the caller is the emulation thread and the worker ring is active, else the
// render ring.
bool gs_ring_post(s32 kind, s32 argument0, s32 argument1, const void* payload, u32 length);

// Consumer side: the next record's header and a pointer to its payload, valid until it is popped;
// false when the ring is empty.
bool gs_ring_peek(GsRing& ring, GsRingHeader& header, const u8*& payload);
void gs_ring_pop(GsRing& ring, const GsRingHeader& header);
// Returns when a record is present, a notify arrives, or the time-out passes (negative: none).
void gs_ring_wait(GsRing& ring, s32 milliseconds);
void gs_ring_notify(GsRing& ring);

// Synchronous requests: the requester reads the counter, posts its record and waits while the
// counter still holds what it read; the consumer raises it and wakes everyone on it.
void wait_on_value(const std::atomic<u32>& word, u32 value);
void wake_all(std::atomic<u32>& word);

// Microseconds threads of each kind spent blocked in the waits above.
u64 stall_us(s32 kind);
double stall_ms(s32 kind);
// Adds blocked time measured elsewhere (the frame throttle) to a kind's counter.
void add_stall_us(s32 kind, u64 microseconds);

}  // namespace ps2::hw
