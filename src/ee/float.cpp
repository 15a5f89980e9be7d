/*
 * Division, square root and reciprocal square root on console float patterns, done in host double
 * precision: float_widen turns an operand into a double, the host computes, and float_narrow
 * truncates the result back. The EE entry points and the VU ones share the same three helpers and
 * differ only in where the result and the zero-divisor flag go.
 */
#include "ee/float.h"

#include <bit>
#include <cmath>

#include "ee/cpu.h"
#include "vu/registers.h"

namespace ps2::ee {

namespace {

constexpr u32 kSign = kFloatSign;
constexpr u32 kMagnitude = kFloatMagnitude;
constexpr u32 kFcrDivideFlags = 0x00030000;

u32 exponent(u32 x) { return float_exponent(x); }
u32 fraction(u32 x) { return float_fraction(x); }

// a / b with the zero-divisor and zero-dividend rules; true in `by_zero` when b counts as zero.
u32 divide(u32 a, u32 b, bool& by_zero) {
    const u32 fa = float_flush(a);
    const u32 fb = float_flush(b);
    by_zero = (fb & kMagnitude) == 0;
    // Tested before the zero dividend, so 0 / 0 also gives the largest magnitude, signed by both
    // operands.
    if (by_zero) return ((fa ^ fb) & kSign) | kMagnitude;
    if ((fa & kMagnitude) == 0) return (fa ^ fb) & kSign;
    return float_narrow(float_widen(fa) / float_widen(fb));
}

u32 square_root(u32 b) {
    if (exponent(b) == 0) return 0;
    // The sign is dropped first, so -4.0 gives 2.0 and the host never produces a NaN.
    return float_narrow(std::sqrt(float_widen(b & kMagnitude)));
}

u32 reciprocal_root(u32 a, u32 b, bool& by_zero) {
    const u32 fa = float_flush(a);
    by_zero = exponent(b) == 0;
    if (by_zero) return fa | kMagnitude;
    if ((fa & kMagnitude) == 0) return fa;
    return float_narrow(float_widen(fa) / std::sqrt(float_widen(b & kMagnitude)));
}

}  // namespace

double float_widen(u32 x) {
    if (exponent(x) == 0) return (x & kSign) ? -0.0 : 0.0;
    // 896 is 1023 - 127, the difference between the exponent biases. Exponent 255 is an ordinary
    // number here: it becomes 1151, not an infinity.
    const u64 bits = (static_cast<u64>(x & kSign) << 32) | (static_cast<u64>(exponent(x) + 896) << 52) |
                     (static_cast<u64>(fraction(x)) << 29);
    return std::bit_cast<double>(bits);
}

u32 float_narrow(double d) {
    const u64 bits = std::bit_cast<u64>(d);
    const u32 sign = static_cast<u32>(bits >> 32) & kSign;
    const u32 e = static_cast<u32>(bits >> 52) & 0x7FF;
    // The range of float_widen in reverse: 1152 would need exponent 256 and saturates, 896 would
    // need 0 and becomes a signed zero.
    if (e >= 1152) return sign | kMagnitude;
    if (e <= 896) return sign;
    return sign | ((e - 896) << 23) | static_cast<u32>((bits & 0xFFFFFFFFFFFFFull) >> 29);
}

void fpu_div(Cpu& ctx, u32 fd, u32 a, u32 b) {
    bool by_zero = false;
    ctx.fpr[fd & 31] = divide(a, b, by_zero);
    if (by_zero) ctx.fcr31 |= kFcrDivideFlags;
}

u32 fpu_sqrt(u32 b) { return square_root(b); }

void fpu_rsqrt(Cpu& ctx, u32 fd, u32 a, u32 b) {
    bool by_zero = false;
    ctx.fpr[fd & 31] = reciprocal_root(a, b, by_zero);
    if (by_zero) ctx.fcr31 |= kFcrDivideFlags;
}

// A double holds any s32 exactly, so the only loss is the truncation: 16777217 becomes 16777216.
u32 fpu_cvt_s_w(s32 i) { return float_narrow(static_cast<double>(i)); }

}  // namespace ps2::ee

namespace ps2::vu {

namespace {
constexpr u32 kStatusInvalidAndDivide = 0x30;
constexpr u32 kStatusDivide = 0x20;

void set_divide_status(Registers& vu, bool by_zero) {
    vu.status = (vu.status & ~kStatusInvalidAndDivide) | (by_zero ? kStatusDivide : 0);
}
}  // namespace

void div_q(Registers& vu, u32 a, u32 b) {
    bool by_zero = false;
    vu.q = ee::divide(a, b, by_zero);
    set_divide_status(vu, by_zero);
}

void sqrt_q(Registers& vu, u32 b) { vu.q = ee::square_root(b); }

void rsqrt_q(Registers& vu, u32 a, u32 b) {
    bool by_zero = false;
    vu.q = ee::reciprocal_root(a, b, by_zero);
    set_divide_status(vu, by_zero);
}

}  // namespace ps2::vu
