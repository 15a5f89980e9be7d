#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "dma/ring.h"
#include "gif/gif.h"
#include "gpu/gpu.h"
#include "gs/capture.h"
#include "gs/gs.h"
#include "gs/state.h"
#include "gs/transfer.h"

// The render side of threaded GS rendering: the window thread executes what the emulation thread
// posted, and hands each displayed frame to the front end.
namespace ps2::gs {

namespace {

constexpr u64 kRenderRingBytes = 0x2000000;
constexpr u32 kFramesAhead = 2;
constexpr u32 kRecordsPerClockLook = 8;

// posted belongs to the emulation thread; shown is raised by the render side (fetch_add, acq_rel)
// and waited on by the emulation thread, whose loads acquire it.
u32 posted = 0;
std::atomic<u32> shown{0};

using Clock = std::chrono::steady_clock;

// Every record but a displayed frame; kinds meant for the VU worker, and unknown ones, do nothing.
void execute(const hw::GsRingHeader& h, const u8* payload) {
    switch (h.kind) {
    case hw::kRecordGifData: return gif::execute(h.argument0, payload, static_cast<u32>(h.argument1));
    case hw::kRecordGifReset: return gif::reset_render();
    case hw::kRecordGsReset: return reset_renderer();
    case hw::kRecordGsSoftReset: return soft_reset_renderer();
    case hw::kRecordVsyncFlush:
        gpu::flush();
        return capture_vblank(static_cast<u32>(h.argument0) | u64{static_cast<u32>(h.argument1)} << 32);
    case hw::kRecordReadback: return execute_readback(payload, h.length, static_cast<u32>(h.argument0));
    case hw::kRecordGsSnapshot: return save_state_on_render_thread(payload, h.length);
    case hw::kRecordReadbackRefresh: return refresh_readback(payload, h.length, static_cast<u32>(h.argument0));
    case hw::kRecordGsEndOfRun: return dump_stats_on_render_thread();
    default: return;
    }
}

}  // namespace

void enable_render_ring() {
    if (!hw::render_ring_active()) hw::gs_ring_allocate(hw::render_ring(), kRenderRingBytes);
}

u32 post_display() {
    if (!hw::render_ring_active()) return 0;
    const DisplayRegs d = display_registers();
    // A frame the ring did not take is never shown: counting it would throttle for ever.
    if (!hw::gs_ring_post(hw::kRecordDisplayedFrame, 0, 0, &d, sizeof d)) return posted - frames_shown();
    ++posted;
    for (u32 seen = shown.load(std::memory_order_acquire); posted - seen > kFramesAhead;
         seen = shown.load(std::memory_order_acquire)) {
        hw::wait_on_value(shown, seen);
    }
    return posted - shown.load(std::memory_order_acquire);
}

u32 frames_shown() { return shown.load(std::memory_order_acquire); }

s32 drain_render_ring(const DisplayCallback& on_display, double budget_ms) {
    hw::thread_kind() = hw::kRenderThread;
    hw::GsRing& ring = hw::render_ring();
    hw::GsRingHeader h{};
    const u8* payload = nullptr;
    if (!hw::gs_ring_peek(ring, h, payload)) return 0;
    const Clock::time_point start = Clock::now();
    for (u32 count = 1;; ++count) {
        if (count % kRecordsPerClockLook == 0 &&
            std::chrono::duration<double, std::milli>(Clock::now() - start).count() > budget_ms) {
            return 2;
        }
        if (h.kind == hw::kRecordDisplayedFrame) {
            DisplayRegs d{};
            std::memcpy(&d, payload, std::min<std::size_t>(sizeof d, h.length));
            if (on_display) on_display(d);
            hw::gs_ring_pop(ring, h);
            shown.fetch_add(1, std::memory_order_acq_rel);
            hw::wake_all(shown);
            return 1;
        }
        execute(h, payload);
        hw::gs_ring_pop(ring, h);
        if (!hw::gs_ring_peek(ring, h, payload)) return 0;
    }
}

}  // namespace ps2::gs
