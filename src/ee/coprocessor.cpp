/*
 * Moves control registers between the EE and its FPU and VU0, with the register number selecting a
 * field of the Cpu context. Writes are cut to the bits a register keeps, so later users such as
 * the clip and random-number instructions can rely on the ranges. An unlisted VU0 register is
 * logged and reads as 0, while an unlisted FPU one does so silently.
 */
#include "ee/coprocessor.h"

#include "common/log.h"
#include "ee/cpu.h"
#include "ee/memory.h"

namespace ps2::ee {

namespace {
constexpr u32 kFcr0 = 0x2E30;  // the FPU's implementation and revision

enum Vu0Control : u32 {
    kStatus = 16,
    kMac = 17,
    kClip = 18,
    kR = 20,
    kI = 21,
    kQ = 22,
    kTpc = 26,
    kCmsar0 = 27,
    kFbrst = 28,
    kVpuStat = 29,
    kCmsar1 = 31,
};
// Bits 6 to 11. ctc2 takes these from the value and keeps bits 0 to 5, so writing 0 over 0xFFF
// leaves 0x03F.
constexpr u32 kStickyStatus = 0xFC0;
}  // namespace

u32 cfc1(Cpu& ctx, u32 reg) {
    if (reg == 0) return kFcr0;
    if (reg == 31) return ctx.fcr31;
    return 0;
}

void ctc1(Cpu& ctx, u32 reg, u32 value) {
    if (reg == 31) ctx.fcr31 = value;
}

u32 cfc2(Cpu& ctx, u32 reg) {
    const vu::Registers& vu = ctx.vu0;
    switch (reg) {
    case kStatus: return vu.status;
    case kMac: return vu.mac;
    case kClip: return vu.clip;
    case kR: return vu.r;
    case kI: return vu.i;
    case kQ: return vu.q;
    case kTpc: return vu.tpc;
    case kCmsar0: return vu.cmsar0;
    case kVpuStat: return 0;  // no VU is ever busy
    default: log("[vu0] cfc2 %u\n", reg); return 0;
    }
}

void ctc2(Cpu& ctx, u32 reg, u32 value) {
    vu::Registers& vu = ctx.vu0;
    switch (reg) {
    // Only the sticky bits can be written; the others follow the last result.
    case kStatus: vu.status = (value & kStickyStatus) | (vu.status & 0x3F); return;
    case kMac: vu.mac = value; return;
    case kClip: vu.clip = value & 0xFFFFFF; return;
    // Keeps R to 23 bits; macro_rget ORs it into a float and higher bits would reach the exponent.
    case kR: vu.r = value & 0x7FFFFF; return;
    case kI: vu.i = value; return;
    case kQ: vu.q = value; return;
    case kCmsar0: vu.cmsar0 = value & 0xFFFF; return;
    case kFbrst: return;
    case kCmsar1: log("[vu1] start at 0x%X through CMSAR1 (not implemented)\n", value); return;
    default: log("[vu0] ctc2 %u = 0x%08X\n", reg, value); return;
    }
}

u8* vu0_data() { return vu::data_memory[0]; }

}  // namespace ps2::ee
