/*
 * Measures speed and load about once a second and shows them in the window title and the log.
 * update_title counts its calls as frames and takes a sample, and format_title turns the
 * difference from the previous sample into rates. Samples and counters sit in one static without a
 * lock, so calls must not overlap.
 */
#include "frontend/title.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/env.h"
#include "common/log.h"
#include "frontend/host.h"
#include "frontend/sound.h"
#include "frontend/window.h"
#include "gpu/gpu.h"
#include "platform/process_stats.h"
#include "vu/programs.h"

namespace ps2 {

namespace {

constexpr std::size_t kTitleBytes = 256;

std::string title_text = "tidewright";
bool title_stats = true;

struct UpdateState {
    u64 last_counter = 0;
    u64 calls = 0;
    s32 updates = 0;
    TitleSample last;
} meter;

// Times and interpreted runs are totals that format_title compares with the earlier sample; RAM
// and queued audio are momentary values, shown as they stand.
TitleSample take_sample() {
    TitleSample s;
    s.cpu_seconds = platform::process_cpu_seconds();
    s.gpu_ms = gpu::busy_ms();
    s.emu_idle_ms = wait_time_ms(0) + pacing_wait_ms();
    s.vu_idle_ms = vu_idle_ms();
    s.gs_idle_ms = wait_time_ms(2);
    s.vu1_interpreted = vu::interpreted_runs();
    s.ram_mb = platform::resident_memory_mb();
    s.audio_ms = static_cast<double>(queued_audio_bytes()) / static_cast<double>(kAudioBytesPerMs);
    return s;
}

}  // namespace

TitleText format_title(const std::string& window_title, double elapsed, u64 calls, const TitleSample& last,
                       const TitleSample& now) {
    // Milliseconds over seconds, as a percentage: 500 ms in 2 s gives 500 / 20 = 25.
    auto share = [&](double now_ms, double last_ms) { return (now_ms - last_ms) / (10.0 * elapsed); };
    char text[kTitleBytes];
    int n = std::snprintf(text, sizeof text,
                          "%s  %.1f fps  CPU %.0f%%  GPU %.0f%%  idle emu %.0f%% vu %.0f%% gs %.0f%%  RAM %.0f MB  audio %.0f ms",
                          window_title.c_str(), static_cast<double>(calls) / elapsed,
                          100.0 * (now.cpu_seconds - last.cpu_seconds) / elapsed, share(now.gpu_ms, last.gpu_ms),
                          share(now.emu_idle_ms, last.emu_idle_ms), share(now.vu_idle_ms, last.vu_idle_ms),
                          share(now.gs_idle_ms, last.gs_idle_ms), now.ram_mb, now.audio_ms);
    // snprintf returns the length the whole text would need, so a cut text is clamped to 255. The
    // append below then has room for its terminator alone.
    std::size_t used = n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1);
    if (now.vu1_interpreted > last.vu1_interpreted) {
        std::snprintf(text + used, sizeof text - used, "  vu1 interpreted %.0f/s",
                      static_cast<double>(now.vu1_interpreted - last.vu1_interpreted) / elapsed);
    }
    TitleText out;
    out.title = text;
    // The figures follow the window title and its two spaces; a title too long to leave room for
    // them gives an empty figures text rather than a cut name.
    std::size_t figures = window_title.size() + 2;
    out.speed = figures < out.title.size() ? out.title.substr(figures) : std::string();
    return out;
}

void read_title_settings() {
    const char* text = env_text("PS2_WINDOW_TITLE");
    if (text != nullptr && *text != '\0') title_text = text;
    // A value that is not a number reads as 0. Turning this off leaves the log line on.
    if (const char* stats = env_text("PS2_TITLE_STATS")) title_stats = std::atoi(stats) != 0;
}

const std::string& window_title() { return title_text; }

void update_title() {
    u64 now = SDL_GetPerformanceCounter();
    // The first call only sets the baseline: elapsed is then 0 and it returns below, already
    // counted as a frame.
    if (meter.last_counter == 0) {
        meter.last_counter = now;
        meter.last = take_sample();
    }
    ++meter.calls;
    double elapsed = static_cast<double>(now - meter.last_counter) / static_cast<double>(SDL_GetPerformanceFrequency());
    // This also keeps format_title from dividing by an elapsed time of zero.
    if (elapsed < 1.0) return;
    TitleSample current = take_sample();
    TitleText text = format_title(title_text, elapsed, meter.calls, meter.last, current);
    if (SDL_Window* w = main_window()) SDL_SetWindowTitle(w, title_stats ? text.title.c_str() : title_text.c_str());
    if (++meter.updates > 4) {
        meter.updates = 0;
        log("[speed] %s\n", text.speed.c_str());
    }
    // The sample just shown becomes the next baseline, so the intervals join without a gap.
    meter.last = current;
    meter.last_counter = now;
    meter.calls = 0;
}

}  // namespace ps2
