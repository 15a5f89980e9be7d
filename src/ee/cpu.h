#pragma once
#include <cstddef>

#include "common/types.h"
#include "vu/registers.h"

namespace ps2::ee {

// A 128-bit general register; the lanes alias the same little-endian bytes.
union alignas(16) Reg128 {
    u64 ud[2];
    s64 sd[2];
    u32 uw[4];
    s32 sw[4];
    u16 uh[8];
    s16 sh[8];
    u8 ub[16];
    s8 sb[16];
};
static_assert(sizeof(Reg128) == 16);

// The EE register context, the first argument of every translated unit and helper.
// The "ee" snapshot section stores these 1440 bytes as they are, so the layout is a file format.
struct Cpu {
    Reg128 gpr[32];
    Reg128 hi;
    Reg128 lo;
    u32 sa;
    u32 pc;      // bit 0 set: leave translated code and return to the run loop
    s32 budget;  // cycles left in the current slice, counted down; may go below zero by one block's cost
    u32 code_base;
    u32 fpr[32];
    u32 fpu_acc;
    u32 fcr31;
    u8 reserved[8];
    vu::Registers vu0;
    u32 cop0[32];
};
static_assert(sizeof(Cpu) == 1440);
static_assert(offsetof(Cpu, hi) == 512);
static_assert(offsetof(Cpu, lo) == 528);
static_assert(offsetof(Cpu, sa) == 544);
static_assert(offsetof(Cpu, pc) == 548);
static_assert(offsetof(Cpu, budget) == 552);
static_assert(offsetof(Cpu, code_base) == 556);
static_assert(offsetof(Cpu, fpr) == 560);
static_assert(offsetof(Cpu, fpu_acc) == 688);
static_assert(offsetof(Cpu, fcr31) == 692);
static_assert(offsetof(Cpu, reserved) == 696);
static_assert(offsetof(Cpu, vu0) == 704);
static_assert(offsetof(Cpu, cop0) == 1312);
static_assert(offsetof(Cpu, cop0) + 12 * 4 == 1360);  // Status
static_assert(offsetof(Cpu, cop0) + 30 * 4 == 1432);  // ErrorEPC

enum Cop0 : u32 { kCop0Count = 9, kCop0Status = 12, kCop0Epc = 14, kCop0PRId = 15, kCop0ErrorEpc = 30 };
enum GprIndex : u32 { kA0 = 4, kA1 = 5, kGp = 28, kSp = 29, kRa = 31 };

extern Cpu cpu;

}  // namespace ps2::ee

namespace ps2::kernel {

// The part of the context each guest thread owns; stored raw in the kernel's snapshot, so also a file format.
struct SavedContext {
    ee::Reg128 gpr[32];
    ee::Reg128 hi;
    ee::Reg128 lo;
    u32 sa;
    u32 pc;  // bit 0 always clear
    u32 fpr[32];
    u32 fpu_acc;
    u32 fcr31;
};
static_assert(sizeof(SavedContext) == 688);
static_assert(offsetof(SavedContext, sa) == 544);
static_assert(offsetof(SavedContext, pc) == 548);
static_assert(offsetof(SavedContext, fpr) == 552);
static_assert(offsetof(SavedContext, fpu_acc) == 680);
static_assert(offsetof(SavedContext, fcr31) == 684);

}  // namespace ps2::kernel

namespace ps2::ee {

void save_context(const Cpu& context, kernel::SavedContext& out);
void load_context(Cpu& context, const kernel::SavedContext& saved);

}  // namespace ps2::ee
