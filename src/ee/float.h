#pragma once
// The console's single-precision arithmetic: no infinities, NaNs or denormals; results truncated.
// Shared by translated code, the EE interpreter and the VU interpreters.
#include "common/types.h"

namespace ps2::ee {

struct Cpu;

u32 float_add(u32 a, u32 b);
u32 float_sub(u32 a, u32 b);
u32 float_mul(u32 a, u32 b);
void fpu_div(Cpu& ctx, u32 fd, u32 a, u32 b);
u32 fpu_sqrt(u32 b);
void fpu_rsqrt(Cpu& ctx, u32 fd, u32 a, u32 b);
u32 fpu_cvt_w_s(u32 a);
u32 fpu_cvt_s_w(s32 i);
u32 fpu_max(u32 fs, u32 ft);
u32 fpu_min(u32 fs, u32 ft);

// Orders float patterns as the console compares them: +0, -0 and denormals are equal.
inline s32 float_key(u32 x) {
    if ((x & 0x7F800000) == 0) return 0;
    s32 magnitude = static_cast<s32>(x & 0x7FFFFFFF);
    return (x & 0x80000000) ? -magnitude : magnitude;
}

// An exponent field of 0 counts as a zero of its sign.
inline u32 float_flush(u32 x) { return (x & 0x7F800000) == 0 ? x & 0x80000000 : x; }

// The exact double of a pattern, and the truncating way back.
double float_widen(u32 x);
u32 float_narrow(double d);

}  // namespace ps2::ee

namespace ps2::vu {

struct Registers;

// Q = a / b; status bit 5 (D) on division by zero, bits 4-5 cleared otherwise.
void div_q(Registers& vu, u32 a, u32 b);
void sqrt_q(Registers& vu, u32 b);
void rsqrt_q(Registers& vu, u32 a, u32 b);

}  // namespace ps2::vu
