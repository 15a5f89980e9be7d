#pragma once
// Coprocessor control moves shared by translated code and the interpreter.
#include "common/types.h"

namespace ps2::ee {

struct Cpu;

u32 cfc1(Cpu& ctx, u32 reg);
void ctc1(Cpu& ctx, u32 reg, u32 value);

// VU0's control registers 16-31; the callers move vi0-vi15 themselves.
u32 cfc2(Cpu& ctx, u32 reg);
void ctc2(Cpu& ctx, u32 reg, u32 value);

// VU0 macro work has finished when its instruction ends, so VU0 is never busy and there is nothing
// to wait for.
inline bool cop0_condition() { return true; }
inline bool cop2_condition() { return false; }
inline void cop2_interlock() {}

// VU0 data memory (4 KiB), for the macro-mode memory instructions.
u8* vu0_data();

}  // namespace ps2::ee
