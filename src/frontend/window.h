#pragma once
#include <functional>
#include <vector>

#include "common/types.h"

struct SDL_Window;

// SDL, the key map, the window, the audio device and the controllers; false when SDL cannot be
// initialised or the window cannot be created.
bool open_window(bool fullscreen);
// Runs the emulation under the window: on its own thread (never returns, ends the process with the
// run's code) or, in single-thread mode, on this one (returns the run's code).
int run_window(std::function<int()> run);

namespace ps2 {

SDL_Window* main_window();

struct DisplayBounds {
    s32 x = 0;
    s32 y = 0;
    s32 w = 0;
    s32 h = 0;
};
// The display to open the window on: PS2_DISPLAY_RANK "k/n" picks the k-th display from the left
// (then from the top) when there are n; else PS2_DISPLAY names an index; else display 0.
s32 choose_display(const char* rank_text, const char* index_text, const std::vector<DisplayBounds>& displays);

struct WindowSize {
    s32 width;
    s32 height;
};
// aspect x 720 by 720, or PS2_WINDOW_SIZE "WxH" (at least 320x240), shrunk to fit the display's
// usable area when one is known (usable width or height 0: unknown).
WindowSize window_size(float aspect, const char* size_text, s32 usable_width, s32 usable_height);

// The SDL 2D renderer on the window (accelerated, else software), cleared to black; false when neither
// can be made.
bool create_sdl_presenter();
// Shows a frame of RGBA words (red in the low byte), letterboxed to the display aspect.
void present_sdl_frame(const u32* pixels, u32 width, u32 height);

// Frame callbacks: threaded (hand-off and pacing on the emulation thread) and single-thread.
void threaded_frame();
void single_thread_frame();
// Whether PS2_ONE_THREAD, PS2_TIME or --frames-dir keep the whole run on one thread.
bool single_thread_mode();

}  // namespace ps2
