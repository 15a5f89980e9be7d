#pragma once
#include <functional>
#include <vector>

#include "common/types.h"

namespace ps2::gpu {
struct WindowDescription;
}

namespace ps2 {

// The front end's way to the renderer, the frame hand-off between the emulation and window threads,
// and the statistics the title shows.

bool read_display(std::vector<u32>& pixels, u32& width, u32& height);
// The GS's setup before the threads start, and the GPU presenter: a WebGPU surface on the window
// (true when it now presents there), its size in pixels, and a frame of the current registers.
void init_gs();
bool init_gpu_presenter(const gpu::WindowDescription& window);
void resize_presenter(s32 width, s32 height);
bool present_gpu_frame();

// Threaded rendering. Emulation side, once per frame: posts the displayed frame to the render ring
// and blocks while more than two posted frames are not yet shown.
void post_frame();
// Window side: executes the GS work the emulation thread posted, up to the next displayed frame. For
// that frame the title callback runs first; then, when a present callback is given, the composed
// picture goes to it. Returns 0 when the ring ran empty, 1 when a frame was shown, 2 when the budget
// in milliseconds ran out.
using PresentCallback = std::function<void(const u32* pixels, u32 width, u32 height)>;
int render_pending(bool webgpu, const PresentCallback& present, const std::function<void()>& title, double budget_ms);
// Sleeps until GS work is posted, wake_window is called, or the time-out passes.
void wait_for_gs_work(s32 milliseconds);
void wake_window();
// Frames shown since start.
u32 frames_shown();

// Returns when the VU worker has executed everything posted to it; at once without a worker.
void drain_vu_thread();

// The display aspect ratio: PS2_ASPECT "w:h" within [1, 4], else 16:9 with --widescreen, else 4:3.
float compute_display_aspect(const char* aspect_text, bool widescreen);
float display_aspect();
// Presentation option bits of the GPU presenter (bit 0: edge anti-aliasing).
s32 present_options();
void set_present_options(s32 bits);

// Time threads of a kind (0 emulation, 1 VU worker, 2 render) spent blocked, in milliseconds.
double wait_time_ms(s32 kind);
double vu_idle_ms();
u64 primitives_drawn();

}  // namespace ps2
