#include "iop/kernel.h"

namespace ps2::iop {

namespace {
u64 iop_cycles = 0;
u64 ee_remainder = 0;
}  // namespace

void run(u64 ee_cycles) {
    u64 total = ee_cycles + ee_remainder;
    iop_cycles += total / 8;
    ee_remainder = total % 8;
}

u64 cycles() { return iop_cycles; }

}  // namespace ps2::iop

namespace ps2::iop::kernel {

void set_trace(bool, bool) {}
void reset() { iop_cycles = 0; }
bool is_idle() { return true; }
void dump() {}
void vblank_edge(bool) {}

}  // namespace ps2::iop::kernel
