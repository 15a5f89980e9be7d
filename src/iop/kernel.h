#pragma once
#include "common/types.h"

namespace ps2::iop {

// Runs the IOP for that many EE cycles: one IOP cycle per eight, the remainder carried to the next call.
void run(u64 ee_cycles);
u64 cycles();

}  // namespace ps2::iop

namespace ps2::iop::kernel {

void set_trace(bool trace_iop, bool trace_iop_hle);
void reset();
bool is_idle();
// End-of-run status of the IOP threads.
void dump();
// The IOP side of each vertical-blank edge.
void vblank_edge(bool start);

}  // namespace ps2::iop::kernel
