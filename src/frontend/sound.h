#pragma once
#include "common/types.h"
#include "spu2/spu2.h"

namespace ps2 {

// The sound format of the audio device: 48000 Hz, signed 16-bit, stereo; 192 bytes per millisecond.
constexpr u32 kAudioBytesPerMs = 192;
// Frames wait while this much sound (80 ms) or more is queued.
constexpr u32 kPaceQueueBytes = 15361;
// Sound beyond about 500 ms of queue is dropped block by block.
constexpr u32 kDropQueueBytes = 96001;

// Opens the default output device (queued, no callback) and installs the sound output into the SPU2;
// false when no device opens, and the run is silent.
bool open_audio();
// Hands the sound output to the SPU2, replacing the one it had.
void set_audio_output(spu2::AudioSink sink);
// The SPU2's sound output.
void queue_audio(const s16* samples, u64 frames);
// Bytes queued on the device; 0 without one.
u32 queued_audio_bytes();

// Waits until the next frame may start: on the sound queue, or on a 50/60 Hz timer.
void pace_frame();
// The time spent in pace_frame since start, in milliseconds.
double pacing_wait_ms();

// One step of the timer cadence in performance-counter ticks: returns the ticks to wait before the
// frame that arrives at now, and moves the deadline. A late frame restarts the cadence.
u64 timer_pace(u64& deadline, u64 now, u64 period);

}  // namespace ps2
