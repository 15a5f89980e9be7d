#pragma once
#include "common/types.h"

namespace ps2::vu {

// Starts the micro program at that byte address of the unit's micro memory and returns when it has
// ended: after the pair that follows the E-bit pair, or at the pair limit.
void run_program(int unit, u32 start);
// VCALLMS and VCALLMSR: a VU0 program on the registers inside the EE context.
void run_vu0(u32 start);

}  // namespace ps2::vu
