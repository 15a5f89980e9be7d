#pragma once
// The console's single-precision arithmetic: no infinities, NaNs or denormals; results truncated.
// Shared by translated code, the EE interpreter and the VU interpreters.
#include <bit>

#include "common/types.h"

namespace ps2::ee {

struct Cpu;

void fpu_div(Cpu& ctx, u32 fd, u32 a, u32 b);
u32 fpu_sqrt(u32 b);
void fpu_rsqrt(Cpu& ctx, u32 fd, u32 a, u32 b);
u32 fpu_cvt_s_w(s32 i);

// Orders float patterns as the console compares them: +0, -0 and denormals are equal.
inline s32 float_key(u32 x) {
    if ((x & 0x7F800000) == 0) return 0;
    s32 magnitude = static_cast<s32>(x & 0x7FFFFFFF);
    return (x & 0x80000000) ? -magnitude : magnitude;
}

// An exponent field of 0 counts as a zero of its sign.
inline u32 float_flush(u32 x) { return (x & 0x7F800000) == 0 ? x & 0x80000000 : x; }

constexpr u32 kFloatSign = 0x80000000;
constexpr u32 kFloatMagnitude = 0x7FFFFFFF;
inline u32 float_exponent(u32 x) { return (x >> 23) & 0xFF; }
inline u32 float_fraction(u32 x) { return x & 0x7FFFFF; }

// Inline: the interpreters run them in place.
inline u32 fpu_max(u32 fs, u32 ft) { return float_key(ft) > float_key(fs) ? ft : fs; }
inline u32 fpu_min(u32 fs, u32 ft) { return float_key(ft) < float_key(fs) ? ft : fs; }

// Truncates toward zero; out of range saturates by sign.
inline u32 fpu_cvt_w_s(u32 a) {
    const u32 e = float_exponent(a);
    if (e < 127) return 0;
    if (e >= 158) return (a & kFloatSign) ? 0x80000000 : 0x7FFFFFFF;
    u32 v = float_fraction(a) | 0x800000;
    v = e >= 150 ? v << (e - 150) : v >> (150 - e);
    return (a & kFloatSign) ? 0u - v : v;
}

inline u32 float_add(u32 a, u32 b) {
    // An exponent of 0 is a zero of its sign; two zeros add to -0 only when both are negative.
    const u32 ea = float_exponent(a);
    const u32 eb = float_exponent(b);
    if (eb == 0) return ea != 0 ? a : a & b & kFloatSign;
    if (ea == 0) return b;
    const bool b_larger = (b & kFloatMagnitude) > (a & kFloatMagnitude);
    const u32 large = b_larger ? b : a;
    const u32 small = b_larger ? a : b;
    const u32 sign = large & kFloatSign;
    s32 e = static_cast<s32>(b_larger ? eb : ea);
    const u32 d = static_cast<u32>(e) - (b_larger ? ea : eb);
    // One guard bit below the fraction; what the shift drops is lost (all of it from 26 on).
    const u32 ml = (float_fraction(large) | 0x800000) << 1;
    const u32 ms = ((float_fraction(small) | 0x800000) << 1) >> (d < 26 ? d : 31);
    u32 r;
    if ((a ^ b) & kFloatSign) {
        r = ml - ms;
        if (r == 0) return 0;
        const int n = std::countl_zero(r) - 7;
        r <<= n;
        e -= n;
    } else {
        r = ml + ms;
        if (r >= 0x2000000) {
            r >>= 1;
            ++e;
        }
        if (e >= 256) return sign | kFloatMagnitude;
    }
    if (e <= 0) return sign;
    return sign | (static_cast<u32>(e) << 23) | ((r >> 1) & 0x7FFFFF);
}

inline u32 float_sub(u32 a, u32 b) { return float_add(a, b ^ kFloatSign); }

inline u32 float_mul(u32 a, u32 b) {
    const u32 sign = (a ^ b) & kFloatSign;
    const u32 ea = float_exponent(a);
    const u32 eb = float_exponent(b);
    if (ea == 0 || eb == 0) return sign;
    const u64 p = static_cast<u64>(float_fraction(a) | 0x800000) * (float_fraction(b) | 0x800000);
    // A product of 2 or more (bit 47) keeps one bit fewer and raises the exponent.
    const u32 carry = static_cast<u32>(p >> 47);
    const s32 e = static_cast<s32>(ea + eb + carry) - 127;
    if (e >= 256) return sign | kFloatMagnitude;
    if (e <= 0) return sign;
    return sign | (static_cast<u32>(e) << 23) | (static_cast<u32>(p >> (23 + carry)) & 0x7FFFFF);
}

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
