#include "frontend/host.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "common/env.h"
#include "dma/ring.h"
#include "frontend/run_options.h"
#include "gs/gs.h"
#include "platform/address_wait.h"

namespace ps2 {

namespace {

constexpr u32 kFramesAhead = 2;

std::atomic<u32> posted{0};
std::atomic<u32> shown{0};
// Raised by every hand-off and wake-up; the window's idle wait sleeps until it moves.
std::mutex work_mutex;
std::condition_variable work_signal;
u64 work_count = 0;

// The picture of the latest handed frame. Until displayed frames travel through the render ring, the
// GS belongs to the emulation thread, so that thread reads the picture and the window only shows the
// copy: the window thread never reads GS memory the emulation thread is drawing into.
std::mutex handed_mutex;
std::vector<u32> handed_pixels;
u32 handed_width = 0;
u32 handed_height = 0;
bool handed_picture = false;

void hand_over_picture() {
    static std::vector<u32> pixels;
    u32 width = 0;
    u32 height = 0;
    const bool shown_picture = gs::compose_current_display(pixels, width, height);
    std::lock_guard lock(handed_mutex);
    handed_picture = shown_picture;
    if (!shown_picture) return;
    handed_pixels.swap(pixels);
    handed_width = width;
    handed_height = height;
}

// The latest handed picture, if one came since the last call.
bool take_picture(std::vector<u32>& pixels, u32& width, u32& height) {
    std::lock_guard lock(handed_mutex);
    if (!handed_picture) return false;
    handed_picture = false;
    pixels.swap(handed_pixels);
    width = handed_width;
    height = handed_height;
    return true;
}

std::atomic<s32> option_bits{0};

using Clock = std::chrono::steady_clock;

void charge_stall(s32 kind, Clock::time_point since) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
    hw::add_stall_us(kind, static_cast<u64>(us));
}

}  // namespace

bool read_display(std::vector<u32>& pixels, u32& width, u32& height) {
    return gs::read_current_display(pixels, width, height);
}

void post_frame() {
    hand_over_picture();
    u32 mine = posted.fetch_add(1, std::memory_order_acq_rel) + 1;
    wake_window();
    Clock::time_point start = Clock::now();
    bool waited = false;
    for (u32 seen = shown.load(std::memory_order_acquire); mine - seen > kFramesAhead;
         seen = shown.load(std::memory_order_acquire)) {
        waited = true;
        platform::wait_while_equal(shown, seen);
    }
    if (waited) charge_stall(0, start);
}

int render_pending(bool webgpu, const PresentCallback& present, const std::function<void()>& title, double) {
    u32 next = shown.load(std::memory_order_acquire);
    if (next == posted.load(std::memory_order_acquire)) return 0;
    if (title) title();
    if (!webgpu && present) {
        static std::vector<u32> pixels;
        u32 width = 0;
        u32 height = 0;
        if (take_picture(pixels, width, height)) present(pixels.data(), width, height);
    }
    shown.store(next + 1, std::memory_order_release);
    platform::wake_all(shown);
    return 1;
}

void wait_for_gs_work(s32 milliseconds) {
    Clock::time_point start = Clock::now();
    std::unique_lock lock(work_mutex);
    u64 seen = work_count;
    if (shown.load(std::memory_order_acquire) == posted.load(std::memory_order_acquire)) {
        work_signal.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return work_count != seen; });
    }
    lock.unlock();
    charge_stall(2, start);
}

void wake_window() {
    {
        std::lock_guard lock(work_mutex);
        ++work_count;
    }
    work_signal.notify_all();
}

u32 frames_shown() { return shown.load(std::memory_order_acquire); }

void drain_vu_thread() {
    // VIF1 and VU1 run on the emulation thread: there is no worker to wait for.
}

float compute_display_aspect(const char* aspect_text, bool widescreen) {
    float w = 0.0f;
    float h = 0.0f;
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

double vu_idle_ms() {
    // No VU worker thread runs, so it never idles.
    return 0.0;
}

u64 primitives_drawn() { return gs::primitive_count(); }

}  // namespace ps2
