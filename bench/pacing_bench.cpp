// Frame pacing figures: the interval between frames paced by the timer (PAL and NTSC), and by the sound
// queue with a frame of sound per frame (set SDL_AUDIODRIVER to pick the device; dummy or disk run
// without sound hardware).
#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "frontend/run_options.h"
#include "frontend/sound.h"

namespace {

using Clock = std::chrono::steady_clock;

void report(const char* what, const std::vector<double>& ms) {
    double sum = 0.0;
    for (double m : ms) sum += m;
    auto [low, high] = std::minmax_element(ms.begin(), ms.end());
    std::printf("%-28s %zu frames: mean %.2f ms (%.2f Hz), min %.2f ms, max %.2f ms\n", what, ms.size(),
                sum / static_cast<double>(ms.size()), 1000.0 * static_cast<double>(ms.size()) / sum, *low, *high);
}

std::vector<double> pace(int frames, bool with_sound) {
    std::vector<ps2::s16> sound(960 * 2);  // 20 ms of silence
    std::vector<double> intervals;
    Clock::time_point last = Clock::now();
    for (int i = 0; i <= frames; ++i) {
        if (with_sound) ps2::queue_audio(sound.data(), 960);
        ps2::pace_frame();
        Clock::time_point now = Clock::now();
        if (i > 0) intervals.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    }
    return intervals;
}

}  // namespace

int main() {
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO) != 0) {
        std::printf("SDL: %s\n", SDL_GetError());
        return 1;
    }
    ps2::options.pal = 1;
    report("timer, PAL", pace(100, false));
    ps2::options.pal = 0;
    report("timer, NTSC", pace(120, false));
    if (!ps2::open_audio()) {
        std::printf("no audio device: %s\n", SDL_GetError());
        return 0;
    }
    ps2::options.pal = 1;
    report("sound queue, 20 ms a frame", pace(150, true));
    std::printf("pacing wait total %.0f ms\n", ps2::pacing_wait_ms());
    return 0;
}
