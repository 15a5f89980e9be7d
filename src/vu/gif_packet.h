#pragma once
#include "common/types.h"

namespace ps2::vu {

// XGKICK: the GS packet at that qword address of a VU's data memory (size qwords, a power of two) goes
// to PATH1, wrapping at the end of the memory.
void collect_gif_packet(const u8* memory, u32 size, u32 address);
// While the VU check re-runs a program through the interpreter its packets must not reach the GS twice.
void set_gif_packets_suppressed(bool suppressed);

}  // namespace ps2::vu
