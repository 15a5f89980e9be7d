/*
 * Copies the registers a guest thread owns between the running Cpu and its saved copy, leaving
 * budget, code_base, VU0 and COP0 alone.
 */
#include <cstring>

#include "ee/cpu.h"

namespace ps2::ee {

Cpu cpu;

void save_context(const Cpu& c, kernel::SavedContext& out) {
    std::memcpy(out.gpr, c.gpr, sizeof out.gpr);
    out.hi = c.hi;
    out.lo = c.lo;
    out.sa = c.sa;
    // Bit 0 is a run-loop request, not address: 0x100001 is saved as 0x100000.
    out.pc = c.pc & ~1u;
    std::memcpy(out.fpr, c.fpr, sizeof out.fpr);
    out.fpu_acc = c.fpu_acc;
    out.fcr31 = c.fcr31;
}

void load_context(Cpu& c, const kernel::SavedContext& saved) {
    std::memcpy(c.gpr, saved.gpr, sizeof saved.gpr);
    c.hi = saved.hi;
    c.lo = saved.lo;
    c.sa = saved.sa;
    c.pc = saved.pc;
    std::memcpy(c.fpr, saved.fpr, sizeof saved.fpr);
    c.fpu_acc = saved.fpu_acc;
    c.fcr31 = saved.fcr31;
}

}  // namespace ps2::ee
