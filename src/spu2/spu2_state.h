#pragma once
// The sound processor's state, shared by the files of this device only (registers, mixer, snapshot and dumps).
#include <cstdio>
#include <string>

#include "spu2/spu2.h"

namespace ps2::spu2 {

struct DmaRecord {
    u32 address;     // IOP RAM byte address
    u32 bytes_left;
    s32 channel;     // IOP DMA channel to complete, or negative for none
};

// Stream transfers a core holds at once; a real channel has one in flight, so this is ample.
constexpr u32 kDmaQueueLength = 32;

struct Core {
    Voice voices[kVoices] = {};
    u16 attr = 0;
    u16 admas = 0;
    u32 irqa = 0x800;
    u32 tsa = 0;
    u16 mvol[2] = {0x3FFF, 0x3FFF};
    u16 bvol[2] = {0x7FFF, 0x7FFF};
    u16 avol[2] = {0x7FFF, 0x7FFF};
    u16 evol[2] = {0, 0};
    bool irq_flag = false;
    s16 ring[kRingFrames][2] = {};
    u32 ring_read = 0;
    u32 ring_fill = 0;
    DmaRecord queue[kDmaQueueLength] = {};  // a fixed ring, so the tick's pump never allocates
    u32 queue_head = 0;
    u32 queue_count = 0;
    u16 shadow[512] = {};
};

extern u16 sound_ram[kRamWords];
extern Core cores[2];
extern u8 block_flags[2][kVoices][2];  // loop-end bit of the blocks in buffers A and B
extern u16 spdif_output, spdif_mode, spdif_media;
extern s32 statx_countdown[2];
extern u64 tick_due;
extern bool tick_started;
extern AudioSink audio_sink;

void key_on(Core& c, u32 mask);
void pump_adma(int core);
// Every field back to its power-on value, sound RAM and the capture aside.
void reset_state();
// Empties the sound capture and sets its switch again.
void restart_capture();
// Appends one tick's output to the sound capture when it is on.
void capture_frames(const s16* frames);

}  // namespace ps2::spu2
