#pragma once
#include <string>

#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::spu2 {

constexpr u32 kRamWords = 0x100000;

// The 2 MiB sound RAM.
u16* ram();
// One status line per active voice of both cores.
void trace_voices();
// The register block at 0x1F900000 (2 KiB), as the IOP bus hands it over; width 1, 2 or 4.
u32 read(u32 address, u32 width);
void write(u32 address, u32 value, u32 width);
void reset();
// An IOP DMA transfer into (direction 1) or out of a core; it completes through an IOP event of kind 6.
void dma_write(u32 core, u32 madr, u32 words, u32 direction, u32 channel);
// Drops the core's pending DMA input (the guest cleared the channel's busy bit).
void clear_dma_queue(u32 core);
// The sound captured during the run as a 48 kHz 16-bit stereo WAV file.
void write_wav(const std::string& path);

// The "spu2" snapshot section: the register block and sound RAM.
void save_state(state::Stream& s);

}  // namespace ps2::spu2
