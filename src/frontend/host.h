#pragma once
#include <functional>
#include <vector>

#include "common/types.h"

namespace ps2 {

// The front end's way to the renderer, the frame hand-off between the emulation and window threads,
// and the statistics the title shows.

bool read_display(std::vector<u32>& pixels, u32& width, u32& height);

// Emulation side, once per frame: reads the displayed picture, hands the frame to the window thread
// and blocks while more than two handed frames are not yet shown.
void post_frame();
// Window side: shows the next handed frame, if any. The title callback runs first; then, when a
// present callback is given, the picture handed with the latest frame goes to it. Returns 0 when no frame
// waits, 1 when one was shown (the budget in milliseconds bounds the work of one call).
using PresentCallback = std::function<void(const u32* pixels, u32 width, u32 height)>;
int render_pending(bool webgpu, const PresentCallback& present, const std::function<void()>& title, double budget_ms);
// Sleeps until a frame is handed over, wake_window is called, or the time-out passes.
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
