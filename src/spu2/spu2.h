#pragma once
#include <string>

#include "common/types.h"

namespace ps2::spu2 {

constexpr u32 kRamWords = 0x100000;

// The 2 MiB sound RAM.
u16* ram();
// One status line per active voice of both cores.
void trace_voices();
// The sound captured during the run as a 48 kHz 16-bit stereo WAV file.
void write_wav(const std::string& path);

}  // namespace ps2::spu2
