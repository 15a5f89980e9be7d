/*
 * Does VU fixed-point conversion, the cross-lane product and the clip test on raw float bits,
 * leaving float rules to the ee helpers.
 */
#include "vu/arith.h"

#include <cmath>

#include "ee/float.h"
#include "vu/registers.h"

namespace ps2::vu {

namespace {
constexpr u32 kMagnitude = 0x7FFFFFFF;
}  // namespace

u32 float_to_fixed(u32 value, u32 n) {
    const u32 e = (value >> 23) & 0xFF;
    if (e == 0) return 0;
    const u32 scaled = e + n;
    if (scaled < 127) return 0;
    if (scaled >= 158) return (value & 0x80000000) ? 0x80000000 : 0x7FFFFFFF;
    u32 m = (value & 0x7FFFFF) | 0x800000;
    // 1.5 with n = 4 has scaled 131, so 0xC00000 >> 19 gives 24. The sign comes after, so
    // fractions truncate toward zero.
    m = scaled >= 150 ? m << (scaled - 150) : m >> (150 - scaled);
    return (value & 0x80000000) ? 0u - m : m;
}

u32 fixed_to_float(u32 value, u32 n) {
    return ee::float_narrow(std::ldexp(static_cast<double>(static_cast<s32>(value)), -static_cast<int>(n & 31)));
}

u32 cross_lane(const u32 (&fs)[4], const u32 (&ft)[4], u32 f) { return ee::float_mul(fs[(f + 1) % 3], ft[(f + 2) % 3]); }

u32 clip_judgement(const u32 (&fs)[4], u32 w) {
    // The sign of w is dropped; a value equal to either limit sets no bit.
    const s32 limit = ee::float_key(w & kMagnitude);
    u32 bits = 0;
    for (u32 f = 0; f < 3; ++f) {
        const s32 k = ee::float_key(fs[f]);
        if (k > limit) bits |= 1u << (2 * f);
        if (k < -limit) bits |= 2u << (2 * f);
    }
    return bits;
}

}  // namespace ps2::vu
