#pragma once
#include "common/types.h"

namespace ps2::ee {

struct Cpu;

// Runs guest code from the context's pc until it reaches translated code or must leave.
void interpret(Cpu* context, u32 entry, u32 depth);

}  // namespace ps2::ee
