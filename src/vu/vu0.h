#pragma once
#include "common/types.h"

namespace ps2::vu {

// Starts the micro program at that byte address of the unit's micro memory and returns when it has
// ended: after the pair that follows the E-bit pair, or at the pair limit.
// VU1 goes to its translated program when there is one (unless PS2_VU_EXACT is set).
void run_program(int unit, u32 start);
// The interpreter for VU1 programs without a translation.
void interpret(int unit, u32 start);
// VCALLMS and VCALLMSR: a VU0 program on the registers inside the EE context.
void run_vu0(u32 start);

}  // namespace ps2::vu
