#include "frontend/sound.h"

#include <SDL.h>

#include <atomic>
#include <utility>

#include "frontend/run_options.h"

namespace ps2 {

namespace {

SDL_AudioDeviceID device = 0;
u64 timer_deadline = 0;
std::atomic<double> pacing_total_ms{0.0};
// Set by every block of sound and cleared by each paced frame: a frame that brought no sound (the
// SPU2 has not started mixing) cannot be paced by the queue, which then stays empty.
std::atomic<bool> sound_since_pace{false};

void add_pacing_time(u64 start) {
    double elapsed = static_cast<double>(SDL_GetPerformanceCounter() - start) * 1000.0 /
                     static_cast<double>(SDL_GetPerformanceFrequency());
    pacing_total_ms.exchange(pacing_total_ms.load(std::memory_order_relaxed) + elapsed);
}

void pace_by_queue() {
    while (SDL_GetQueuedAudioSize(device) >= kPaceQueueBytes) SDL_Delay(1);
}

void pace_by_timer() {
    u64 frequency = SDL_GetPerformanceFrequency();
    u64 period = frequency / (options.pal ? 50 : 60);
    u64 wait = timer_pace(timer_deadline, SDL_GetPerformanceCounter(), period);
    if (wait != 0) SDL_Delay(static_cast<u32>(wait * 1000 / frequency));
}

// Adds the paced time on every way out, exceptions included.
struct PacingTimer {
    u64 start = SDL_GetPerformanceCounter();
    ~PacingTimer() { add_pacing_time(start); }
};

}  // namespace

bool open_audio() {
    // Sound that cannot start (no sound card, an audio driver SDL lacks) leaves the run silent and
    // timer-paced rather than ending it.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    SDL_AudioSpec want{};
    want.freq = 48000;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.samples = 1024;
    want.callback = nullptr;
    SDL_AudioSpec have{};
    device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) return false;
    SDL_PauseAudioDevice(device, 0);
    set_audio_output(queue_audio);
    return true;
}

void set_audio_output(spu2::AudioSink sink) { spu2::set_audio_sink(std::move(sink)); }

void queue_audio(const s16* samples, u64 frames) {
    sound_since_pace.store(true, std::memory_order_relaxed);
    if (device == 0 || SDL_GetQueuedAudioSize(device) >= kDropQueueBytes) return;
    SDL_QueueAudio(device, samples, static_cast<u32>(frames * 4));
}

u32 queued_audio_bytes() { return device == 0 ? 0 : SDL_GetQueuedAudioSize(device); }

u64 timer_pace(u64& deadline, u64 now, u64 period) {
    // Signed: a frame that arrives before its deadline (a delay that woke early) waits the longer,
    // instead of reading as a whole period late and restarting the cadence.
    s64 since = static_cast<s64>(now - deadline);
    if (deadline != 0 && since < static_cast<s64>(period)) {
        deadline += period;
        return static_cast<u64>(static_cast<s64>(period) - since);
    }
    deadline = now;
    return 0;
}

void pace_frame() {
    PacingTimer timer;
    if (device != 0 && sound_since_pace.exchange(false, std::memory_order_relaxed)) {
        pace_by_queue();
    } else {
        pace_by_timer();
    }
}

double pacing_wait_ms() { return pacing_total_ms.load(std::memory_order_relaxed); }

}  // namespace ps2
