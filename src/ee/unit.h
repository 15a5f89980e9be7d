#pragma once
// What translated units use to keep the unit contract: guest state lives in the context, every block
// charges its instruction count, loops and jumps between units test the budget.
#include "common/types.h"
#include "ee/clock.h"
#include "ee/cop2.h"
#include "ee/coprocessor.h"
#include "ee/cpu.h"
#include "ee/dispatch.h"
#include "ee/float.h"
#include "ee/mmi.h"
#include "ee/store.h"

namespace ps2::ee {

// A 32-bit result goes to the low 64 bits of its register, sign-extended; register 0 stays zero.
inline void set_gpr32(Cpu* c, u32 r, u32 value) {
    if (r != 0) c->gpr[r].sd[0] = static_cast<s32>(value);
}
inline u32 gpr32(const Cpu* c, u32 r) { return c->gpr[r].uw[0]; }

// At a loop or a jump into another unit: true when the unit must leave, with pc = target | 1.
inline bool leave_at(Cpu* c, u32 target) {
    if (c->budget >= 0 || !slice_expired(*c)) return false;
    c->pc = target | 1;
    return true;
}

// At entry: true when the host stack is too deep to go on here; the run loop resumes at the entry.
inline bool stack_exhausted(Cpu* c, u32 entry_pc) {
    if (!host_stack_low()) return false;
    c->pc = entry_pc | 1;
    return true;
}

}  // namespace ps2::ee
