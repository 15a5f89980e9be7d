#pragma once
#include "common/types.h"

namespace ps2::ee {
struct Cpu;
}

namespace ps2::vu {

// Runs the VU0 microprogram at that byte address of VU0 micro memory on the registers inside the EE
// context, returning when it has ended (VCALLMS, VCALLMSR).
void run_vu0(ee::Cpu& ctx, u32 start);

}  // namespace ps2::vu
