#include "ee/coprocessor.h"

#include "ee/cpu.h"

namespace ps2::ee {

namespace {
constexpr u32 kFcr0 = 0x2E30;  // the FPU's implementation and revision
}

u32 cfc1(Cpu& ctx, u32 reg) {
    if (reg == 0) return kFcr0;
    if (reg == 31) return ctx.fcr31;
    return 0;
}

void ctc1(Cpu& ctx, u32 reg, u32 value) {
    if (reg == 31) ctx.fcr31 = value;
}

}  // namespace ps2::ee
