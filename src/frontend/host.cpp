/*
 * Connects the window code to the renderer. Most functions pass straight through to the gs and hw
 * layers; render_pending does more, turning each displayed frame taken from the render ring into a
 * title update and, if needed, a composed picture.
 */
#include "frontend/host.h"

#include <atomic>
#include <cstdio>

#include "common/env.h"
#include "dma/ring.h"
#include "frontend/run_options.h"
#include "gs/gs.h"

namespace ps2 {

namespace {

// Relaxed access is enough for a lone value: a reader gets a whole set of bits, but no other data
// is ordered by it.
std::atomic<s32> option_bits{0};

}  // namespace

bool read_display(std::vector<u32>& pixels, u32& width, u32& height) {
    return gs::read_current_display(pixels, width, height);
}

void post_frame() { gs::post_display(); }

int render_pending(bool webgpu, const PresentCallback& present, const std::function<void()>& title, double budget_ms) {
    // Kept between calls to reuse its storage. The pointer given to present is therefore good only
    // until the next frame is composed, and two threads must not run this at once.
    static std::vector<u32> pixels;
    auto on_display = [&](const gs::DisplayRegs& d) {
        if (title) title();
        // The GPU presenter draws the frame itself once it exists; the SDL presenter gets the picture.
        if (webgpu || !present) return;
        u32 width = 0;
        u32 height = 0;
        if (gs::compose_display(d, pixels, width, height)) present(pixels.data(), width, height);
    };
    return gs::drain_render_ring(on_display, budget_ms);
}

void wait_for_gs_work(s32 milliseconds) {
    // The window thread is the render thread: its idle time is the render kind's.
    hw::thread_kind() = hw::kRenderThread;
    hw::gs_ring_wait(hw::render_ring(), milliseconds);
}

void wake_window() { hw::gs_ring_notify(hw::render_ring()); }

u32 frames_shown() { return gs::frames_shown(); }

float compute_display_aspect(const char* aspect_text, bool widescreen) {
    float w = 0.0f;
    float h = 0.0f;
    // Both numbers must convert: "16/9" yields just one and takes the default.
    if (aspect_text != nullptr && std::sscanf(aspect_text, "%f:%f", &w, &h) == 2 && w > 0.0f && h > 0.0f) {
        float aspect = w / h;
        if (aspect >= 1.0f && aspect <= 4.0f) return aspect;
    }
    return widescreen ? 16.0f / 9.0f : 4.0f / 3.0f;
}

float display_aspect() {
    static const float aspect = compute_display_aspect(env_text("PS2_ASPECT"), options.widescreen != 0);
    return aspect;
}

s32 present_options() { return option_bits.load(std::memory_order_relaxed); }
void set_present_options(s32 bits) { option_bits.store(bits, std::memory_order_relaxed); }

double wait_time_ms(s32 kind) { return hw::stall_ms(kind); }

u64 primitives_drawn() { return gs::primitive_count(); }

}  // namespace ps2
