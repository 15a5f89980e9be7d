#pragma once
#include <string>

#include "common/types.h"

namespace ps2 {

// The readings behind one title update.
struct TitleSample {
    double cpu_seconds = 0.0;
    double gpu_ms = 0.0;
    double emu_idle_ms = 0.0;
    double vu_idle_ms = 0.0;
    double gs_idle_ms = 0.0;
    u64 vu1_interpreted = 0;
    double ram_mb = 0.0;
    double audio_ms = 0.0;
};

struct TitleText {
    std::string title;   // the whole window title
    std::string speed;   // the figures alone, for the "[speed]" line
};

// The title of an update over `elapsed` seconds with `calls` frames, from the last and current readings;
// at most 255 characters, however long the window title is.
TitleText format_title(const std::string& window_title, double elapsed, u64 calls, const TitleSample& last,
                       const TitleSample& now);

// Reads the title settings (PS2_WINDOW_TITLE, PS2_TITLE_STATS); called once by open_window.
void read_title_settings();
const std::string& window_title();
// Once a second: the figures into the window title, and every fifth time into the log.
void update_title();

}  // namespace ps2
