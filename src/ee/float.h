#pragma once
// The console's single-precision arithmetic: no infinities, NaNs or denormals; results truncated.
// Shared by translated code, the EE interpreter and the VU interpreters.
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The same rules on four fields at once, bit for bit the scalar forms above: the vector units run
// every field of an instruction together. Lanes hold x, y, z, w in that order.
#if defined(__SSE2__)
using FloatLanes = __m128i;

inline FloatLanes float_lanes(const u32 (&v)[4]) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v)); }
inline FloatLanes float_lanes(u32 scalar) { return _mm_set1_epi32(static_cast<int>(scalar)); }
inline void store_float_lanes(u32 (&to)[4], FloatLanes v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v); }

namespace lanes {
inline __m128i splat(u32 v) { return _mm_set1_epi32(static_cast<int>(v)); }
inline __m128i pick(__m128i when, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(when, yes), _mm_andnot_si128(when, no));
}
inline __m128i exponent(__m128i x) { return _mm_srli_epi32(_mm_and_si128(x, splat(0x7F800000)), 23); }
inline __m128i mantissa(__m128i x) { return _mm_or_si128(_mm_and_si128(x, splat(0x7FFFFF)), splat(0x800000)); }
}  // namespace lanes

inline FloatLanes float_mul_lanes(FloatLanes a, FloatLanes b) {
    using namespace lanes;
    const __m128i zero = _mm_setzero_si128();
    const __m128i sign = _mm_and_si128(_mm_xor_si128(a, b), splat(kFloatSign));
    const __m128i ea = exponent(a);
    const __m128i eb = exponent(b);
    const __m128i ma = mantissa(a);
    const __m128i mb = mantissa(b);
    // The 48-bit products of lanes 0 and 2, then of 1 and 3, from bit 23 up: the result and its carry.
    const __m128i even = _mm_srli_epi64(_mm_mul_epu32(ma, mb), 23);
    const __m128i odd = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(ma, 32), _mm_srli_epi64(mb, 32)), 23);
    const __m128i high = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
    const __m128i carry = _mm_srli_epi32(high, 24);
    const __m128i kept = pick(_mm_sub_epi32(zero, carry), _mm_srli_epi32(high, 1), high);
    const __m128i e = _mm_sub_epi32(_mm_add_epi32(_mm_add_epi32(ea, eb), carry), splat(127));
    __m128i r = _mm_or_si128(sign, _mm_or_si128(_mm_slli_epi32(e, 23), _mm_and_si128(kept, splat(0x7FFFFF))));
    r = pick(_mm_cmpgt_epi32(e, splat(255)), _mm_or_si128(sign, splat(kFloatMagnitude)), r);
    const __m128i flushed = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(ea, zero), _mm_cmpeq_epi32(eb, zero)),
                                         _mm_cmpgt_epi32(splat(1), e));
    return pick(flushed, sign, r);
}

inline FloatLanes float_add_lanes(FloatLanes a, FloatLanes b) {
    using namespace lanes;
    const __m128i zero = _mm_setzero_si128();
    const __m128i magnitude = splat(kFloatMagnitude);
    const __m128i b_larger = _mm_cmpgt_epi32(_mm_and_si128(b, magnitude), _mm_and_si128(a, magnitude));
    const __m128i large = pick(b_larger, b, a);
    const __m128i small = _mm_xor_si128(_mm_xor_si128(a, b), large);
    const __m128i sign = _mm_and_si128(large, splat(kFloatSign));
    const __m128i el = exponent(large);
    const __m128i d = _mm_sub_epi32(el, exponent(small));
    // The smaller mantissa aligned with one guard bit and truncated: times 2^(1 - d), exact in float;
    // from d = 128 on the factor saturates to 0 (everything is shifted out well before).
    const __m128i factor = _mm_slli_epi32(_mm_subs_epu16(splat(128), d), 23);
    const __m128i ms = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(mantissa(small)), _mm_castsi128_ps(factor)));
    const __m128i differ = _mm_srai_epi32(_mm_xor_si128(a, b), 31);
    const __m128i r = _mm_add_epi32(_mm_slli_epi32(mantissa(large), 1), _mm_sub_epi32(_mm_xor_si128(ms, differ), differ));
    // Normalising r (below 2^26, with the guard bit): below 2^24 its conversion to float is exact and
    // holds the top bit and the fraction; from 2^24 on, the one or two lowest bits are dropped instead.
    const __m128i wide = _mm_cmpgt_epi32(r, splat(0xFFFFFF));
    const __m128i wider = _mm_cmpgt_epi32(r, splat(0x1FFFFFF));
    const __m128i converted = _mm_castps_si128(_mm_cvtepi32_ps(r));
    const __m128i dropped = pick(wider, _mm_srli_epi32(r, 2), _mm_srli_epi32(r, 1));
    const __m128i fraction = _mm_and_si128(pick(wide, dropped, converted), splat(0x7FFFFF));
    const __m128i top = pick(wide, _mm_sub_epi32(splat(24 + 127), wider), _mm_srli_epi32(converted, 23));
    const __m128i e = _mm_sub_epi32(_mm_add_epi32(el, top), splat(24 + 127));
    __m128i out = _mm_or_si128(_mm_or_si128(sign, _mm_slli_epi32(e, 23)), fraction);
    out = pick(_mm_cmpgt_epi32(e, splat(255)), _mm_or_si128(sign, magnitude), out);
    out = pick(_mm_cmpgt_epi32(splat(1), e), sign, out);
    out = _mm_andnot_si128(_mm_cmpeq_epi32(r, zero), out);  // exact cancellation gives +0
    // An operand with exponent 0 is a zero: the other comes back, two zeros give -0 only if both are.
    const __m128i a_zero = _mm_cmpeq_epi32(_mm_and_si128(a, splat(0x7F800000)), zero);
    const __m128i b_zero = _mm_cmpeq_epi32(_mm_and_si128(b, splat(0x7F800000)), zero);
    out = pick(a_zero, b, out);
    const __m128i both = _mm_and_si128(_mm_and_si128(a, b), splat(kFloatSign));
    return pick(b_zero, pick(a_zero, both, a), out);
}
#else
struct FloatLanes {
    u32 v[4];
};
inline FloatLanes float_lanes(const u32 (&v)[4]) { return {{v[0], v[1], v[2], v[3]}}; }
inline FloatLanes float_lanes(u32 s) { return {{s, s, s, s}}; }
inline void store_float_lanes(u32 (&to)[4], FloatLanes v) {
    for (int f = 0; f < 4; ++f) to[f] = v.v[f];
}
inline FloatLanes float_mul_lanes(FloatLanes a, FloatLanes b) {
    for (int f = 0; f < 4; ++f) a.v[f] = float_mul(a.v[f], b.v[f]);
    return a;
}
inline FloatLanes float_add_lanes(FloatLanes a, FloatLanes b) {
    for (int f = 0; f < 4; ++f) a.v[f] = float_add(a.v[f], b.v[f]);
    return a;
}
#endif
inline FloatLanes float_sub_lanes(FloatLanes a, FloatLanes b) {
#if defined(__SSE2__)
    return float_add_lanes(a, _mm_xor_si128(b, lanes::splat(kFloatSign)));
#else
    for (u32& x : b.v) x ^= kFloatSign;
    return float_add_lanes(a, b);
#endif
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
