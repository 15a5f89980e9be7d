#pragma once
// Coprocessor control moves shared by translated code and the interpreter.
#include "common/types.h"

namespace ps2::ee {

struct Cpu;

u32 cfc1(Cpu& ctx, u32 reg);
void ctc1(Cpu& ctx, u32 reg, u32 value);

}  // namespace ps2::ee
