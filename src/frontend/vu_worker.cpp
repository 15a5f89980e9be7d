#include "frontend/vu_worker.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "dma/ring.h"
#include "frontend/host.h"
#include "gif/gif.h"
#include "vif/vif.h"
#include "vu/registers.h"

namespace ps2 {

namespace {

constexpr u64 kWorkerRingBytes = u64{32} << 20;
constexpr s32 kIdleWaitMs = 50;

// Raised by the worker for every fence record; the emulation thread waits on it.
std::atomic<u32> fences_done{0};
// Written by the worker loop only.
std::atomic<double> idle_ms{0.0};

using Clock = std::chrono::steady_clock;

void forward(const hw::GsRingHeader& h, const u8* payload) {
    hw::gs_ring_push(hw::render_ring(), h.kind, h.argument0, h.argument1, payload, h.length);
}

void execute(const hw::GsRingHeader& h, const u8* payload) {
    switch (h.kind) {
        case hw::kRecordGifData: gif::transfer(h.argument0, payload, static_cast<u32>(h.argument1)); return;
        case hw::kRecordGifReset:
            gif::reset_worker();
            return forward(h, payload);
        case hw::kRecordVif1Fifo: vif::write_fifo(1, payload, static_cast<u32>(h.argument0)); return;
        case hw::kRecordVif1Register:
            vif::write_register(1, static_cast<u32>(h.argument0), static_cast<u32>(h.argument1));
            return;
        case hw::kRecordVu1Reset:
            vif::reset_worker_vif1();
            vu::reset_vu1();
            return;
        case hw::kRecordWorkerFence:
            fences_done.fetch_add(1, std::memory_order_release);
            hw::wake_all(fences_done);
            return;
        case hw::kRecordPath2Idle: gif::path2_idle(); return;
        default: return forward(h, payload);
    }
}

}  // namespace

void enable_vu_queue() {
    if (!hw::worker_ring_active()) hw::gs_ring_allocate(hw::worker_ring(), kWorkerRingBytes);
}

void run_vu_worker(const std::atomic<bool>& stop) {
    hw::thread_kind() = hw::kWorkerThread;
    hw::GsRing& ring = hw::worker_ring();
    hw::GsRingHeader header{};
    const u8* payload = nullptr;
    while (!stop.load(std::memory_order_acquire)) {
        while (hw::gs_ring_peek(ring, header, payload)) {
            execute(header, payload);
            hw::gs_ring_pop(ring, header);
        }
        const Clock::time_point start = Clock::now();
        hw::gs_ring_wait(ring, kIdleWaitMs);
        const double waited = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        idle_ms.store(idle_ms.load(std::memory_order_relaxed) + waited, std::memory_order_relaxed);
    }
}

void vu_thread_main() {
    static const std::atomic<bool> never{false};
    run_vu_worker(never);
}

void drain_vu_thread() {
    if (!hw::worker_ring_active() || hw::thread_kind() == hw::kWorkerThread) return;
    hw::GsRing& ring = hw::worker_ring();
    // The worker pops a record only after it executed it, so a ring it emptied is already a fence:
    // EE accesses to VU1 memory in a row pay for the round trip once.
    const bool quiet = ring.read_position.load(std::memory_order_acquire) ==
                       ring.write_position.load(std::memory_order_relaxed);
    if (!quiet) {
        const u32 seen = fences_done.load(std::memory_order_acquire);
        hw::gs_ring_push(ring, hw::kRecordWorkerFence, 0, 0, nullptr, 0);
        while (fences_done.load(std::memory_order_acquire) == seen) hw::wait_on_value(fences_done, seen);
    }
    // Both copies of VIF1 saw the same words in the same order; a difference is a fault of this
    // program, and a debug build stops at the fence that shows it.
    if (!vif::copies_agree()) {
#ifndef NDEBUG
        std::abort();
#endif
    }
}

double vu_idle_ms() { return idle_ms.load(std::memory_order_relaxed); }

}  // namespace ps2
