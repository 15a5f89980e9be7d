/*
 * Exercises the byte ring that hands records from a producing thread to a consuming one. A push
 * stores a 16-byte header with its payload and advances write_position. The consumer peeks, reads
 * the payload in place and then pops, which advances read_position and frees room for a blocked
 * producer. Tests get their rings through OwnRing and set thread_kind, because a thread's kind
 * decides which stall counter its waits are charged to and which ring its posts reach. The
 * threaded tests use sleeps and wide time limits, so that a slow machine does not fail them.
 */
#include "dma/ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "frontend/host.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
using namespace ps2::hw;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A ring of its own for one test; the buffer goes when the test ends.
struct OwnRing {
    // Can also take over a ring that lives elsewhere, such as the global render and worker rings.
    // A size of zero leaves the ring inactive.
    explicit OwnRing(u64 bytes, GsRing& use) : ring(use) { gs_ring_allocate(ring, bytes); }
    // Passing local before it is constructed is fine because only a reference is bound. By the
    // time the other constructor's body allocates, local exists, which relies on it being
    // initialised before that body runs.
    explicit OwnRing(u64 bytes) : OwnRing(bytes, local) {}
    // Allocating zero bytes gives up the buffer and makes the ring inactive again. Threads that
    // use the ring must have been joined by then.
    ~OwnRing() { gs_ring_allocate(ring, 0); }
    GsRing local;
    GsRing& ring;
};

// Sets the calling thread's kind for a scope.
struct KindScope {
    // The old kind is restored on every way out of the scope, including the early return of a
    // failed ASSERT.
    explicit KindScope(s32 kind) : saved(thread_kind()) { thread_kind() = kind; }
    ~KindScope() { thread_kind() = saved; }
    s32 saved;
};

// Reads the buffer directly instead of peeking, so a test can check where a header was stored
// without moving the read position.
GsRingHeader header_at(const GsRing& ring, u64 offset) {
    GsRingHeader h{};
    std::memcpy(&h, ring.buffer + offset, sizeof h);
    return h;
}

bool all_zero(const u8* p, u64 n) {
    for (u64 i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Pops whatever the ring holds; the number of records.
int drain(GsRing& ring) {
    int n = 0;
    GsRingHeader h{};
    const u8* payload = nullptr;
    // Peek steps over wrap markers by itself, so the count covers real records.
    while (gs_ring_peek(ring, h, payload)) {
        gs_ring_pop(ring, h);
        ++n;
    }
    return n;
}

TEST(RingLayout, RecordTakesHeaderAndPayloadRoundedTo16) {
    // The size is 16 for the header plus the payload rounded up to 16: a length of 17 takes 16 +
    // 32 = 48 bytes.
    struct Case {
        u32 length;
        u64 bytes;
    } cases[] = {{0, 16}, {1, 32}, {15, 32}, {16, 32}, {17, 48}, {70000, 70016}, {70001, 70032}};
    for (const Case& c : cases) {
        OwnRing own(1 << 20);
        std::vector<u8> payload(c.length, 0x5A);
        ASSERT_TRUE(gs_ring_push(own.ring, kRecordGifData, 7, 8, payload.data(), c.length));
        EXPECT_EQ(own.ring.write_position.load(), c.bytes) << "length " << c.length;
        GsRingHeader h{};
        const u8* p = nullptr;
        ASSERT_TRUE(gs_ring_peek(own.ring, h, p));
        EXPECT_EQ(p, own.ring.buffer + 16);
        gs_ring_pop(own.ring, h);
        EXPECT_EQ(own.ring.read_position.load(), c.bytes);
    }
}

// A ring of 128 bytes whose first record (already consumed) left the write offset at `before`; the
// bytes start as 0xEE so a marker shows as written zeros.
TEST(RingLayout, RecordsNeverSplitAcrossTheEnd) {
    // Row one: the first record takes 16 + 64 = 80 bytes and the second 48, which ends exactly at
    // 128. One byte more needs 64 bytes where 48 are left, so a zero header goes to offset 80 and
    // the record starts at position 128, offset 0, and ends at 192. Positions keep counting up; an
    // offset is the position modulo the capacity.
    struct Case {
        const char* name;
        u32 first_length;  // consumed before the record under test
        u32 length;
        bool marker;  // a zero header at the first record's end
        u64 offset;  // where the record's header lands
        u64 write_after;
    } cases[] = {
        {"exact fit at the end", 64, 32, false, 80, 128},
        {"one byte more wraps", 64, 33, true, 0, 192},
        {"empty record fills the last 16 bytes", 96, 0, false, 112, 128},
        {"empty record after an exact fit", 112, 0, false, 0, 144},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnRing own(128);
        GsRing& ring = own.ring;
        std::memset(ring.buffer, 0xEE, 128);
        ASSERT_TRUE(gs_ring_push(ring, kRecordGsReset, 0, 0, nullptr, c.first_length));
        // The first record has to be consumed before the next push. With the read position still
        // at 0, a record ending at 192 would not fit 128 bytes and the push would wait with nobody
        // to pop.
        ASSERT_EQ(drain(ring), 1);
        const u64 first_end = ring.write_position.load();

        std::vector<u8> payload(c.length);
        for (u32 i = 0; i < c.length; ++i) payload[i] = static_cast<u8>(i + 1);
        ASSERT_TRUE(gs_ring_push(ring, kRecordReadback, -3, 99, payload.data(), c.length));
        EXPECT_EQ(ring.write_position.load(), c.write_after);

        const u64 first_offset = first_end % 128;
        if (c.marker) {
            EXPECT_TRUE(all_zero(ring.buffer + first_offset, 16));
            // The rest of the end stays as it was: only the header is written.
            EXPECT_EQ(ring.buffer[first_offset + 16], 0xEE);
        }
        const GsRingHeader h = header_at(ring, c.offset);
        EXPECT_EQ(h.kind, kRecordReadback);
        EXPECT_EQ(h.length, c.length);
        EXPECT_EQ(h.argument0, -3);
        EXPECT_EQ(h.argument1, 99);
        const u8* stored = ring.buffer + c.offset + 16;
        EXPECT_EQ(std::vector<u8>(stored, stored + c.length), payload);

        GsRingHeader seen{};
        const u8* p = nullptr;
        ASSERT_TRUE(gs_ring_peek(ring, seen, p));
        EXPECT_EQ(seen.kind, kRecordReadback);
        EXPECT_EQ(p, ring.buffer + c.offset + 16);
        // Peek moved past the marker to the next multiple of the capacity; the record stays.
        EXPECT_EQ(ring.read_position.load(), c.marker ? 128u : first_end);
        ASSERT_TRUE(gs_ring_peek(ring, seen, p));
        EXPECT_EQ(p, ring.buffer + c.offset + 16);
        gs_ring_pop(ring, seen);
        // The record is left in place by both peeks, and the pop is what moves the read position
        // behind it.
        EXPECT_EQ(ring.read_position.load(), c.write_after);
        EXPECT_FALSE(gs_ring_peek(ring, seen, p));
    }
}

TEST(RingPush, RefusesRecordsThatCannotGoIn) {
    // A length of 240 needs 256 bytes and just fits, while 241 is rounded up and needs 272. The
    // largest length guards the arithmetic: rounded up in 32 bits it would become 0 and seem to
    // fit. An inactive ring refuses without printing.
    struct Case {
        const char* name;
        u64 capacity;  // 0: an inactive ring
        u32 length;
        bool accepted;
        const char* line;
    } cases[] = {
        {"fills the whole ring", 256, 240, true, ""},
        {"one byte over the ring", 256, 241, false, "[ring] record of 272 bytes does not fit a ring of 256 bytes\n"},
        {"largest length", 256, 0xFFFFFFFFu, false,
         "[ring] record of 4294967295 bytes does not fit a ring of 256 bytes\n"},
        {"inactive ring", 0, 0, false, ""},
    };
    std::vector<u8> payload(256, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnRing own(c.capacity);
        test::StderrCapture capture;
        // A too-large length never reaches the copy, so the small payload array is enough.
        const bool pushed = gs_ring_push(own.ring, kRecordGifData, 0, 0, payload.data(), c.length);
        EXPECT_EQ(pushed, c.accepted);
        EXPECT_EQ(capture.text(), c.line);
        // Adding 16 to the length is enough here because the accepted length, 240, is already a
        // multiple of 16.
        EXPECT_EQ(own.ring.write_position.load(), c.accepted ? 16u + c.length : 0u);
    }
}

TEST(RingPush, FullRingBlocksItsProducerUntilAPopFreesRoom) {
    OwnRing own(256);
    GsRing& ring = own.ring;
    // Each record takes 64 bytes, so four of them fill the 256 bytes exactly.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(gs_ring_push(ring, kRecordGifData, i, 0, nullptr, 48));
    ASSERT_EQ(ring.write_position.load(), 256u);

    // The stall counters are shared by the whole process, so both are compared as differences.
    const u64 worker_before = stall_us(kWorkerThread);
    const u64 render_before = stall_us(kRenderThread);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        thread_kind() = kWorkerThread;
        gs_ring_push(ring, kRecordGifData, 4, 0, nullptr, 48);
        done = true;
    });
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(done.load());

    GsRingHeader h{};
    const u8* p = nullptr;
    ASSERT_TRUE(gs_ring_peek(ring, h, p));
    EXPECT_EQ(h.argument0, 0);
    gs_ring_pop(ring, h);
    producer.join();
    EXPECT_TRUE(done.load());
    // The thread starts somewhat after the 60 ms sleep begins, so 40 ms is asked for instead of
    // the full time. The render counter must not move, because the producer waited as a worker.
    EXPECT_GE(stall_us(kWorkerThread) - worker_before, 40000u);
    EXPECT_EQ(stall_us(kRenderThread), render_before);

    // The record pushed by the blocked thread comes last, so the wait did not disturb the order.
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(gs_ring_peek(ring, h, p));
        EXPECT_EQ(h.argument0, i);
        gs_ring_pop(ring, h);
    }
    EXPECT_FALSE(gs_ring_peek(ring, h, p));
}

TEST(RingWait, TimedWaitReturnsAfterTheTimeOrOnARecord) {
    OwnRing own(4096);
    GsRing& ring = own.ring;
    KindScope kind(kRenderThread);

    const u64 before = stall_us(kRenderThread);
    Clock::time_point start = Clock::now();
    gs_ring_wait(ring, 40);
    const double empty_ms = ms_since(start);
    // The lower limit is a millisecond under the requested 40 to allow for rounding, the upper one
    // is wide to allow for a busy machine.
    EXPECT_GE(empty_ms, 39.0);
    EXPECT_LT(empty_ms, 2000.0);
    EXPECT_GE(stall_us(kRenderThread) - before, 39000u);

    // A record arriving during the wait ends it early.
    start = Clock::now();
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        gs_ring_push(ring, kRecordVsyncFlush, 0, 0, nullptr, 0);
    });
    // The time-out is 10 seconds, so coming back within 5 shows that the record ended the wait and
    // not the clock.
    gs_ring_wait(ring, 10000);
    EXPECT_LT(ms_since(start), 5000.0);
    producer.join();

    // A record already there: no wait at all, and nothing charged.
    const u64 charged = stall_us(kRenderThread);
    start = Clock::now();
    gs_ring_wait(ring, 10000);
    EXPECT_LT(ms_since(start), 5000.0);
    EXPECT_EQ(stall_us(kRenderThread), charged);
    EXPECT_EQ(drain(ring), 1);
}

TEST(RingWait, UntimedWaitReturnsOnlyOnARecordOrANotify) {
    struct Case {
        const char* name;
        bool notify;  // else a record
    } cases[] = {{"record", false}, {"notify", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnRing own(4096);
        GsRing& ring = own.ring;
        std::atomic<bool> returned{false};
        std::thread consumer([&] {
            thread_kind() = kRenderThread;
            // A negative time means no time-out, so something has to wake this thread.
            gs_ring_wait(ring, -1);
            returned = true;
        });
        std::this_thread::sleep_for(60ms);
        EXPECT_FALSE(returned.load());
        if (c.notify) {
            gs_ring_notify(ring);
        } else {
            gs_ring_push(ring, kRecordVsyncFlush, 0, 0, nullptr, 0);
        }
        consumer.join();
        EXPECT_TRUE(returned.load());
        // A notify ends the wait with the ring still empty. Consumers therefore have to peek again
        // after a wait instead of assuming there is a record.
        EXPECT_EQ(drain(ring), c.notify ? 0 : 1);
    }
}

TEST(RingPost, GoesToTheRingOfTheCallersKind) {
    // The emulation thread's posts go to the worker ring when it is active and otherwise to the
    // render ring. Posts from the worker and render threads go to the render ring in every row.
    struct Case {
        s32 kind;
        bool worker_active;
        bool to_worker;
    } cases[] = {
        {kEmulationThread, true, true},
        {kEmulationThread, false, false},
        {kWorkerThread, true, false},
        {kWorkerThread, false, false},
        {kRenderThread, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " worker " << c.worker_active);
        OwnRing render(4096, render_ring());
        OwnRing worker(c.worker_active ? 4096 : 0, worker_ring());
        EXPECT_TRUE(render_ring_active());
        EXPECT_EQ(worker_ring_active(), c.worker_active);
        KindScope kind(c.kind);
        ASSERT_TRUE(gs_ring_post(kRecordGsSoftReset, 1, 2, nullptr, 0));
        EXPECT_EQ(drain(worker_ring()), c.to_worker ? 1 : 0);
        EXPECT_EQ(drain(render_ring()), c.to_worker ? 0 : 1);
    }
    // Both global rings are inactive again, because the OwnRing objects of the last round have
    // released them.
    EXPECT_FALSE(render_ring_active());
    EXPECT_FALSE(worker_ring_active());
    EXPECT_FALSE(gs_ring_post(kRecordGsSoftReset, 0, 0, nullptr, 0));  // nothing to post to
}

// The same seeded stream on both sides: a record's kind, arguments and payload.
struct RecordStream {
    explicit RecordStream(u32 seed) : random(seed) {}
    void next(s32& kind, u32& length, std::vector<u8>& payload) {
        // Kinds run from 1 to 14. Zero is left out because an all-zero header is the marker that
        // sends the consumer back to the buffer's start.
        kind = static_cast<s32>(random() % 14) + 1;
        // Half small records, half up to about 70000 bytes, so the small ring wraps and fills often.
        length = random() % 2 ? random() % 64 : random() % 70001;
        payload.resize(length);
        for (u8& b : payload) b = static_cast<u8>(random());
    }
    std::minstd_rand random;
};

// Every step multiplies the sum so far, so the result depends on the order of the bytes as well as
// their values. Feeding the data in several pieces gives the same sum as feeding it at once.
u64 mix(u64 sum, const u8* p, u64 n) {
    for (u64 i = 0; i < n; ++i) sum = (sum ^ p[i]) * 0x100000001B3ull;
    return sum;
}

TEST(RingStress, RandomRecordsArriveWholeAndInOrder) {
    constexpr int kRecords = 1500;
    OwnRing own(256 << 10);
    GsRing& ring = own.ring;
    u64 produced = 0xCBF29CE484222325ull;
    // Both sums must start from the same value. The consumer thread updates its sum and its
    // counters without locks, and the test reads them after the join.
    u64 consumed = produced;
    int received = 0;
    int out_of_order = 0;
    std::thread consumer([&] {
        thread_kind() = kRenderThread;
        GsRingHeader h{};
        const u8* p = nullptr;
        while (received < kRecords) {
            if (!gs_ring_peek(ring, h, p)) {
                gs_ring_wait(ring, 50);
                continue;
            }
            if (h.argument0 != received) ++out_of_order;
            // The header is hashed as received, so a damaged kind, length or argument shows up
            // just as damaged payload does.
            consumed = mix(consumed, reinterpret_cast<const u8*>(&h), sizeof h);
            consumed = mix(consumed, p, h.length);
            gs_ring_pop(ring, h);
            ++received;
        }
    });
    RecordStream stream(12345);
    std::vector<u8> payload;
    for (int i = 0; i < kRecords; ++i) {
        s32 kind = 0;
        u32 length = 0;
        stream.next(kind, length, payload);
        const GsRingHeader h{kind, length, i, static_cast<s32>(~length)};
        produced = mix(produced, reinterpret_cast<const u8*>(&h), sizeof h);
        produced = mix(produced, payload.data(), length);
        // Blocks whenever the consumer falls behind, since 256 KiB holds just a few of the largest
        // records.
        ASSERT_TRUE(gs_ring_push(ring, kind, i, h.argument1, payload.data(), length));
    }
    consumer.join();
    EXPECT_EQ(received, kRecords);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(consumed, produced);
    EXPECT_EQ(ring.read_position.load(), ring.write_position.load());
    // The records average roughly 17,500 bytes, so 1500 of them come to about 26 million bytes,
    // near 100 times the capacity. The limit of 40 leaves room for variation.
    EXPECT_GT(ring.write_position.load(), 40 * ring.capacity);  // it went round many times
}

// A consumer right behind its producer often takes a record and goes back to sleep before the push
// that made it has finished its wake-up, and a producer on a tiny ring likewise sleeps again before
// the pop that let it go has finished: such a late wake-up must not leave the sleeper unwakeable.
// Neither side has a time-out to hide a lost wake-up; the test thread watches for progress and, when
// none comes, counts it and wakes both sides by hand.
TEST(RingStress, UntimedWaitsNeverMissAWakeUp) {
    // The first row uses empty records in a large ring, so that the consumer keeps running dry. In
    // the second a record takes 64 bytes and four fill the ring, so the producer has to wait as
    // well.
    struct Case {
        const char* name;
        u64 ring_bytes;
        u32 length;
        int records;
    } cases[] = {
        {"consumer asleep on an empty ring", 1 << 20, 0, 4000000},
        {"both sides asleep in turn", 256, 48, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnRing own(c.ring_bytes);
        GsRing& ring = own.ring;
        std::atomic<int> received{0};
        std::atomic<bool> producer_done{false};
        std::thread consumer([&] {
            GsRingHeader h{};
            const u8* p = nullptr;
            // Relaxed order is enough because this counter reports progress and carries no data;
            // the ring orders the records itself.
            while (received.load(std::memory_order_relaxed) < c.records) {
                if (!gs_ring_peek(ring, h, p)) {
                    gs_ring_wait(ring, -1);
                    continue;
                }
                gs_ring_pop(ring, h);
                received.fetch_add(1, std::memory_order_relaxed);
            }
        });
        std::thread producer([&] {
            for (int i = 0; i < c.records; ++i) gs_ring_push(ring, kRecordGifData, i, 0, nullptr, c.length);
            producer_done = true;
        });
        int stuck = 0;
        int last = -1;
        Clock::time_point since = Clock::now();
        // Both conditions are needed: the last record can be received while the producer is still
        // inside its last push.
        while (received.load() < c.records || !producer_done.load()) {
            std::this_thread::sleep_for(20ms);
            const int now = received.load();
            if (now != last) {
                last = now;
                since = Clock::now();
            } else if (ms_since(since) > 2000.0) {
                ++stuck;
                {
                    // The watcher cannot tell which side is asleep, so it wakes those waiting on
                    // the ring's signal and those waiting on its read counter. This lets the test
                    // end with a failure instead of hanging.
                    std::lock_guard lock(ring.mutex);
                    ring.signal.notify_all();
                }
                wake_all(ring.read_counter);
                since = Clock::now();
            }
        }
        producer.join();
        consumer.join();
        EXPECT_EQ(stuck, 0);
    }
}

TEST(RingSync, RequestWaitsUntilTheConsumerRaisesTheCounter) {
    constexpr u32 kRequests = 200;
    OwnRing own(4096);
    GsRing& ring = own.ring;
    std::atomic<u32> fence{0};
    std::thread consumer([&] {
        thread_kind() = kWorkerThread;
        GsRingHeader h{};
        const u8* p = nullptr;
        for (;;) {
            if (!gs_ring_peek(ring, h, p)) {
                gs_ring_wait(ring, -1);
                continue;
            }
            const s32 kind = h.kind;
            // The pop comes before the counter is raised, so the requester finds its record
            // already gone when it goes on.
            gs_ring_pop(ring, h);
            if (kind != kRecordWorkerFence) return;
            // The value has to change before the wake-up. The other way round, the requester could
            // wake, see the old value and go back to sleep with no further wake-up coming.
            fence.fetch_add(1, std::memory_order_acq_rel);
            wake_all(fence);
        }
    });
    for (u32 i = 0; i < kRequests; ++i) {
        // Must be read before the push. The consumer may raise the counter right away, and a value
        // read after that would make the requester wait for a change that does not come.
        const u32 seen = fence.load(std::memory_order_acquire);
        ASSERT_TRUE(gs_ring_push(ring, kRecordWorkerFence, 0, 0, nullptr, 0));
        while (fence.load(std::memory_order_acquire) == seen) wait_on_value(fence, seen);
        ASSERT_EQ(fence.load(), i + 1);
    }
    // Any kind other than the fence ends the consumer's loop.
    gs_ring_push(ring, kRecordGsReset, 0, 0, nullptr, 0);
    consumer.join();

    // A word that already moved does not block.
    const Clock::time_point start = Clock::now();
    // The counter stands at 200 and the expected value is 199, so the call has to return without a
    // wake-up.
    wait_on_value(fence, kRequests - 1);
    EXPECT_LT(ms_since(start), 5000.0);
}

TEST(RingSync, WaitOnValueChargesTheWaitersKind) {
    std::atomic<u32> word{3};
    const u64 before = stall_us(kWorkerThread);
    std::thread waiter([&] {
        thread_kind() = kWorkerThread;
        wait_on_value(word, 3);
    });
    std::this_thread::sleep_for(60ms);
    // The new value is stored before the wake-up, so the waiter finds it changed and leaves.
    word.store(4, std::memory_order_release);
    wake_all(word);
    waiter.join();
    EXPECT_GE(stall_us(kWorkerThread) - before, 40000u);
}

// The title's figures read the same counters the waits raise.
TEST(RingStall, OneCounterPerKind) {
    for (s32 kind : {kEmulationThread, kWorkerThread, kRenderThread}) {
        SCOPED_TRACE(kind);
        const u64 before = stall_us(kind);
        const double title_before = wait_time_ms(kind);
        // 1500 microseconds must show up as 1500 in the raw counter and as 1.5 in the millisecond
        // readings. Earlier tests have already charged time here, hence the differences.
        add_stall_us(kind, 1500);
        EXPECT_EQ(stall_us(kind) - before, 1500u);
        EXPECT_DOUBLE_EQ(stall_ms(kind), static_cast<double>(before + 1500) / 1000.0);
        EXPECT_NEAR(wait_time_ms(kind) - title_before, 1.5, 1e-9);
    }
    // The values just outside the kinds at either end, and one far beyond, must be ignored on
    // writing and read as zero.
    for (s32 kind : {-1, 3, 1000}) {
        add_stall_us(kind, 1500);  // no such kind: nothing to count
        EXPECT_EQ(stall_us(kind), 0u);
        EXPECT_EQ(wait_time_ms(kind), 0.0);
    }
}

}  // namespace
