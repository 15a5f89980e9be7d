/*
 * Passes records between threads through byte rings, each with one producer and one consumer.
 * gs_ring_push waits for room, copies header and payload in and publishes them by moving
 * write_position; the consumer calls gs_ring_wait, then gs_ring_peek, uses the payload in place
 * and frees it with gs_ring_pop. Positions grow without being reduced and are taken modulo the
 * capacity to find a byte, so equal positions mean an empty ring. Time spent blocked is added to a
 * counter for the calling thread's kind.
 */
#include "dma/ring.h"

#include <chrono>
#include <cstring>

#include "common/log.h"
#include "platform/address_wait.h"

namespace ps2::hw {

namespace {

GsRing render;
GsRing worker;
// Zero is also kEmulationThread, so a thread that does not set its kind posts and is charged as
// the emulation thread.
thread_local s32 kind_word = 0;
std::atomic<u64> stall_counters[3];

using Clock = std::chrono::steady_clock;

constexpr u64 kHeaderBytes = sizeof(GsRingHeader);

// The length is widened before 15 is added, so one near 4 GiB cannot wrap to a tiny size. A length
// of 20 gives 16 + 32 = 48 bytes, a length of 0 just the header's 16.
constexpr u64 record_bytes(u32 length) { return kHeaderBytes + ((static_cast<u64>(length) + 15) & ~u64{15}); }

bool ring_empty(const GsRing& ring) {
    const u64 r = ring.read_position.load(std::memory_order_relaxed);
    return r == ring.write_position.load(std::memory_order_acquire);
}

// Charges the time from its making to its end to the calling thread's kind, also when the wait is
// left by an exception.
class StallCharge {
public:
    StallCharge() : start_(Clock::now()) {}
    ~StallCharge() {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
        add_stall_us(thread_kind(), static_cast<u64>(us));
    }
    Clock::time_point start() const { return start_; }
    StallCharge(const StallCharge&) = delete;
    StallCharge& operator=(const StallCharge&) = delete;

private:
    Clock::time_point start_;
};

// The producer's and notify's half of the consumer's wait: raise the count, then wake it if it sleeps.
void announce(GsRing& ring) {
    ring.write_counter.fetch_add(1, std::memory_order_seq_cst);
    if (ring.consumer_waiting.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard lock(ring.mutex);
    ring.signal.notify_all();
}

}  // namespace

GsRing& render_ring() { return render; }
GsRing& worker_ring() { return worker; }
bool render_ring_active() { return render.buffer != nullptr; }
bool worker_ring_active() { return worker.buffer != nullptr; }

void gs_ring_allocate(GsRing& ring, u64 bytes) {
    // Records and the wrap marker are whole multiples of 16, so the capacity must be one too.
    bytes &= ~u64{15};
    delete[] ring.buffer;
    ring.buffer = bytes != 0 ? new u8[bytes]() : nullptr;
    ring.capacity = bytes;
    ring.write_position.store(0, std::memory_order_relaxed);
    ring.read_position.store(0, std::memory_order_relaxed);
    ring.read_seen = 0;
    ring.write_seen = 0;
    ring.write_counter.store(0, std::memory_order_relaxed);
    ring.read_counter.store(0, std::memory_order_relaxed);
    ring.consumer_waiting.store(0, std::memory_order_relaxed);
    ring.producer_waiting.store(0, std::memory_order_relaxed);
}

s32& thread_kind() { return kind_word; }

// The kind must not be 0: gs_ring_peek would take the record for a wrap marker and skip to the end
// of the buffer.
bool gs_ring_push(GsRing& ring, s32 kind, s32 argument0, s32 argument1, const void* payload, u32 length) {
    if (ring.buffer == nullptr) return false;
    const u64 capacity = ring.capacity;
    const u64 size = record_bytes(length);
    if (size > capacity) {
        const u32 shown = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(size);
        log("[ring] record of %u bytes does not fit a ring of %llu bytes\n", shown,
            static_cast<unsigned long long>(capacity));
        return false;
    }
    u64 w = ring.write_position.load(std::memory_order_relaxed);
    const u64 offset = w % capacity;
    // A record that ends exactly at the capacity stays where it is. With capacity 64, w = 48 and
    // size 48, start becomes 48 + 64 - 48 = 64, and the room test then needs read_seen to be at
    // least 48, because the skipped tail counts as used.
    const u64 start = offset + size > capacity ? w + capacity - offset : w;
    auto fits = [&] { return start + size - ring.read_seen <= capacity; };
    while (!fits()) {
        // The counter is read before the position, so a pop that lands between the two changes the
        // counter and prevents the sleep below. The other way round it would be missed, and the
        // producer could sleep although there is room.
        const u32 seen = ring.read_counter.load(std::memory_order_acquire);
        ring.read_seen = ring.read_position.load(std::memory_order_acquire);
        if (fits()) break;
        ring.producer_waiting.store(1, std::memory_order_seq_cst);
        if (ring.read_counter.load(std::memory_order_seq_cst) == seen) {
            StallCharge charge;
            platform::wait_while_equal(ring.read_counter, seen);
        }
        ring.producer_waiting.store(0, std::memory_order_relaxed);
    }
    if (start != w) {
        // The tail is a non-zero multiple of 16 here, so a whole header fits. It is written only
        // once there is room, since the consumer may still be reading these bytes.
        std::memset(ring.buffer + offset, 0, kHeaderBytes);
        w = start;
    }
    u8* at = ring.buffer + w % capacity;
    const GsRingHeader header{kind, length, argument0, argument1};
    std::memcpy(at, &header, kHeaderBytes);
    if (length != 0) {
        if (payload != nullptr) {
            std::memcpy(at + kHeaderBytes, payload, length);
        } else {
            std::memset(at + kHeaderBytes, 0, length);
        }
    }
    // One store publishes marker, header and payload together, so the consumer never sees a marker
    // without the record behind it.
    ring.write_position.store(w + size, std::memory_order_release);
    announce(ring);
    return true;
}

bool gs_ring_post(s32 kind, s32 argument0, s32 argument1, const void* payload, u32 length) {
    // A ring allows one producer, so while the worker ring is active the emulation thread keeps
    // off the render ring and leaves it to the worker.
    GsRing& ring = thread_kind() == kEmulationThread && worker_ring_active() ? worker : render;
    return gs_ring_push(ring, kind, argument0, argument1, payload, length);
}

bool gs_ring_peek(GsRing& ring, GsRingHeader& header, const u8*& payload) {
    if (ring.buffer == nullptr) return false;
    const u64 capacity = ring.capacity;
    u64 r = ring.read_position.load(std::memory_order_relaxed);
    if (r == ring.write_seen) ring.write_seen = ring.write_position.load(std::memory_order_acquire);
    const u64 w = ring.write_seen;
    while (r != w) {
        const u64 offset = r % capacity;
        std::memcpy(&header, ring.buffer + offset, kHeaderBytes);
        if (header.kind != 0) {
            payload = ring.buffer + offset + kHeaderBytes;
            return true;
        }
        // Moves to the next multiple of the capacity, where the record behind the marker starts:
        // with capacity 64, 48 becomes 64. The position is stored so that gs_ring_pop counts from
        // the record and not from the marker.
        r += capacity - offset;
        ring.read_position.store(r, std::memory_order_release);
    }
    return false;
}

// Needs the header as gs_ring_peek filled it in, since its length decides how far the position
// moves. The payload pointer is dead afterwards, as the producer may overwrite those bytes.
void gs_ring_pop(GsRing& ring, const GsRingHeader& header) {
    if (ring.buffer == nullptr) return;
    // Never past what was written: a read position ahead of the producer would leave it no room ever.
    u64 r = ring.read_position.load(std::memory_order_relaxed) + record_bytes(header.length);
    if (r > ring.write_seen) r = ring.write_seen;
    ring.read_position.store(r, std::memory_order_release);
    ring.read_counter.fetch_add(1, std::memory_order_seq_cst);
    if (ring.producer_waiting.load(std::memory_order_seq_cst) != 0) platform::wake_all(ring.read_counter);
}

void gs_ring_wait(GsRing& ring, s32 milliseconds) {
    const u32 seen = ring.write_counter.load(std::memory_order_acquire);
    ring.consumer_waiting.store(1, std::memory_order_seq_cst);
    auto arrived = [&] {
        // A record pushed before the counter was read leaves it equal to seen, so the ring itself
        // is checked too.
        return ring.write_counter.load(std::memory_order_seq_cst) != seen || !ring_empty(ring);
    };
    if (arrived()) {
        ring.consumer_waiting.store(0, std::memory_order_relaxed);
        return;
    }
    {
        StallCharge charge;
        std::unique_lock lock(ring.mutex);
        if (milliseconds < 0) {
            ring.signal.wait(lock, arrived);
        } else {
            ring.signal.wait_until(lock, charge.start() + std::chrono::milliseconds(milliseconds), arrived);
        }
    }
    ring.consumer_waiting.store(0, std::memory_order_relaxed);
}

void gs_ring_notify(GsRing& ring) { announce(ring); }

void wait_on_value(const std::atomic<u32>& word, u32 value) {
    if (word.load(std::memory_order_acquire) != value) return;
    StallCharge charge;
    platform::wait_while_equal(word, value);
}

void wake_all(std::atomic<u32>& word) { platform::wake_all(word); }

u64 stall_us(s32 kind) {
    if (kind < kEmulationThread || kind > kRenderThread) return 0;
    return stall_counters[kind].load(std::memory_order_relaxed);
}

double stall_ms(s32 kind) { return static_cast<double>(stall_us(kind)) / 1000.0; }

void add_stall_us(s32 kind, u64 microseconds) {
    // thread_kind hands out a writable reference, so the kind is checked before it indexes the
    // three counters; others are dropped.
    if (kind < kEmulationThread || kind > kRenderThread) return;
    stall_counters[kind].fetch_add(microseconds, std::memory_order_relaxed);
}

}  // namespace ps2::hw
