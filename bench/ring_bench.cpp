// Command ring figures: a producer and a consumer thread over a 32 MiB ring, records per second and
// payload gigabytes per second for several payload sizes (the consumer reads a word of each payload),
// with the share of the time each side spent blocked, and the time of one synchronous request (post
// a record, the consumer raises a counter and wakes the producer waiting on it). Least, median and
// most of several rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "dma/ring.h"

namespace {

using namespace ps2;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr u64 kRingBytes = 0x2000000;

struct Spread {
    double least, median, most;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One round of `count` records of `length` bytes; the seconds from the first push to the last pop.
double stream_round(hw::GsRing& ring, u32 length, u64 count, u64& sink) {
    std::vector<u8> payload(length, 0x11);
    std::thread consumer([&] {
        hw::thread_kind() = hw::kRenderThread;
        hw::GsRingHeader h{};
        const u8* p = nullptr;
        u64 sum = 0;
        for (u64 seen = 0; seen < count;) {
            if (!hw::gs_ring_peek(ring, h, p)) {
                hw::gs_ring_wait(ring, 50);
                continue;
            }
            u32 word = 0;
            std::memcpy(&word, p + (h.length / 2 & ~3u), sizeof word);
            sum += word;
            hw::gs_ring_pop(ring, h);
            ++seen;
        }
        sink += sum;
    });
    const Clock::time_point start = Clock::now();
    for (u64 i = 0; i < count; ++i) hw::gs_ring_push(ring, hw::kRecordGifData, 0, 0, payload.data(), length);
    consumer.join();
    return seconds_since(start);
}

// Microseconds per synchronous request, over `count` requests.
double round_trip_round(hw::GsRing& ring, u32 count) {
    std::atomic<u32> done{0};
    std::thread consumer([&] {
        hw::GsRingHeader h{};
        const u8* p = nullptr;
        for (u32 served = 0; served < count;) {
            if (!hw::gs_ring_peek(ring, h, p)) {
                hw::gs_ring_wait(ring, 50);
                continue;
            }
            hw::gs_ring_pop(ring, h);
            done.fetch_add(1, std::memory_order_acq_rel);
            hw::wake_all(done);
            ++served;
        }
    });
    const Clock::time_point start = Clock::now();
    for (u32 i = 0; i < count; ++i) {
        const u32 seen = done.load(std::memory_order_acquire);
        hw::gs_ring_push(ring, hw::kRecordWorkerFence, 0, 0, nullptr, 0);
        while (done.load(std::memory_order_acquire) == seen) hw::wait_on_value(done, seen);
    }
    const double us = seconds_since(start) * 1e6 / count;
    consumer.join();
    return us;
}

}  // namespace

int main() {
    hw::GsRing ring;
    hw::gs_ring_allocate(ring, kRingBytes);
    u64 sink = 0;
    std::printf("%d rounds over a %llu MiB ring: least / median / most\n", kRounds,
                static_cast<unsigned long long>(kRingBytes >> 20));
    for (u32 length : {16u, 256u, 4096u, 65536u}) {
        // About 256 MiB of payload a round, at most 4 million records.
        const u64 count = std::min<u64>(4000000, (u64{256} << 20) / length);
        std::vector<double> records, gigabytes;
        const u64 blocked_before = hw::stall_us(hw::kEmulationThread);
        const u64 asleep_before = hw::stall_us(hw::kRenderThread);
        double total_s = 0;
        for (int r = 0; r < kRounds; ++r) {
            const double s = stream_round(ring, length, count, sink);
            total_s += s;
            records.push_back(static_cast<double>(count) / s);
            gigabytes.push_back(static_cast<double>(count) * length / s / 1e9);
        }
        const Spread rs = spread(records);
        const Spread gs = spread(gigabytes);
        std::printf("payload %6u B: %7.2f / %7.2f / %7.2f M records/s, %6.2f / %6.2f / %6.2f GB/s\n", length,
                    rs.least / 1e6, rs.median / 1e6, rs.most / 1e6, gs.least, gs.median, gs.most);
        // Where the time went: the producer blocked on a full ring, the consumer asleep on an empty one.
        const double us = total_s * 1e6;
        std::printf("%16s producer blocked %4.1f%%, consumer asleep %4.1f%% of the time\n", "",
                    100.0 * static_cast<double>(hw::stall_us(hw::kEmulationThread) - blocked_before) / us,
                    100.0 * static_cast<double>(hw::stall_us(hw::kRenderThread) - asleep_before) / us);
    }
    std::vector<double> trips;
    for (int r = 0; r < kRounds; ++r) trips.push_back(round_trip_round(ring, 20000));
    const Spread ts = spread(trips);
    std::printf("synchronous request: %.2f / %.2f / %.2f us\n", ts.least, ts.median, ts.most);
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
    hw::gs_ring_allocate(ring, 0);
    return 0;
}
