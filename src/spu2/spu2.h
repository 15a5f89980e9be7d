#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::spu2 {

constexpr u32 kRamWords = 0x100000;
constexpr u32 kAddressMask = kRamWords - 1;
constexpr int kVoices = 24;
constexpr u64 kTickCycles = 0x6000;  // IOP cycles per mixing tick: 1500 ticks a second
constexpr int kTickFrames = 32;
constexpr u32 kRingFrames = 512;
constexpr s32 kIrqLine = 9;

// One voice. The snapshot stores this image byte for byte, so the layout is fixed.
struct Voice {
    u16 voll, volr, pitch, adsr1, adsr2, reserved0;
    s32 sweep_left, volx_left, sweep_right, volx_right;
    u32 ssa, lsax, next_block, block_a, block_b;
    u8 loop_set, key_on, end, reserved1;
    s32 phase, rate_counter, level;
    s16 window[56];  // buffer A (block A's 28 samples) followed by buffer B
    s32 history1, history2;
    u32 position;  // in buffer A, 0x1000 per sample
};
static_assert(sizeof(Voice) == 188);
static_assert(offsetof(Voice, sweep_left) == 12 && offsetof(Voice, ssa) == 28 && offsetof(Voice, loop_set) == 48);
static_assert(offsetof(Voice, phase) == 52 && offsetof(Voice, window) == 64 && offsetof(Voice, history1) == 176);
static_assert(offsetof(Voice, position) == 184);

enum Phase : s32 { kOff = 0, kAttack = 1, kDecay = 2, kSustain = 3, kRelease = 4 };

// Where mixed sound goes: interleaved signed 16-bit stereo frames and their count (48000 per emulated
// second), called on the emulation thread from the mixing tick.
using AudioSink = std::function<void(const s16* frames, u64 count)>;
// Replaces the installed sink; an empty one means no output.
void set_audio_sink(AudioSink sink);

// The 2 MiB sound RAM.
u16* ram();
// One status line per voice still sounding or with its end flag set, both cores.
void trace_voices();
// The register block at 0x1F900000 (2 KiB), as the IOP bus hands it over; width 1, 2 or 4.
u32 read(u32 address, u32 width);
void write(u32 address, u32 value, u32 width);
void reset();
// An IOP DMA transfer into (direction 1) or out of a core; channel is completed through an IOP event of
// kind 6, or not at all when negative.
void dma_write(u32 core, u32 madr, u32 words, u32 direction, s32 channel);
// Drops the core's queued stream transfers (the guest cleared the channel's busy bit).
void clear_dma_queue(u32 core);
// The sound played since the last reset as a 48 kHz 16-bit stereo WAV file.
void write_wav(const std::string& path);

// The IOP event of kind 5: 32 frames of both cores, then the next tick on the fixed grid.
void mix_tick();
// Raises line 9 for each armed core whose IRQA lies in the count words from address.
void check_irq(u32 address, u32 count);
// Decodes one 28-sample block at a word address with the history {newest, older}; answers the header.
u16 decode_block(u32 address, s16* out, s32 history[2]);

// What the tests and the trace look at.
const Voice& voice(int core, int n);
u32 ring_fill(int core);
u32 dma_queue_length(int core);
u64 next_tick_due();

// The "spu2" snapshot section.
void save_state(state::Stream& s);

}  // namespace ps2::spu2
