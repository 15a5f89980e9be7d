/*
 * Computes packed-integer operations on the EE's 128-bit registers lane by lane in plain C++.
 * Simple ones hand a per-lane lambda to lanes or lanes1; those that move data between lanes build
 * a local result and assign rd last, so a source that is also rd is read in full first. The
 * multiply group also updates HI and LO in Cpu, and pmfhl packs those two into a general register.
 * divide32 stands apart as a scalar helper.
 */
#include "ee/mmi.h"

#include <cstring>

namespace ps2::ee {

namespace {

// Lanes are computed on unsigned copies: wrapping is defined, and rd may alias a source.
template <typename Lane, typename Op>
inline void lanes(Reg128& rd, const Reg128& rs, const Reg128& rt, Op op) {
    constexpr int n = 16 / sizeof(Lane);
    Lane a[n];
    Lane b[n];
    std::memcpy(a, &rs, 16);
    std::memcpy(b, &rt, 16);
    // The op yields an int or u32 and the cast keeps the low bits: u16 0xFFFF + 1 gives 0x10000,
    // stored as 0.
    for (int i = 0; i < n; ++i) a[i] = static_cast<Lane>(op(a[i], b[i]));
    std::memcpy(&rd, a, 16);
}

template <typename Lane, typename Op>
inline void lanes1(Reg128& rd, const Reg128& rt, Op op) {
    constexpr int n = 16 / sizeof(Lane);
    Lane a[n];
    std::memcpy(a, &rt, 16);
    for (int i = 0; i < n; ++i) a[i] = static_cast<Lane>(op(a[i]));
    std::memcpy(&rd, a, 16);
}

// Reads a lane's bits as signed and widens them to int, so u16 0xFFFF becomes -1 and the sum of
// two such lanes cannot overflow.
template <typename Signed, typename Lane>
constexpr int as_signed(Lane v) {
    return static_cast<Signed>(v);
}

constexpr int clamp(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

u64 sext32(u32 v) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(v))); }

// The signed 64-bit value hi:lo clamped to 32 bits, sign-extended.
u64 clamp_word(u32 hi, u32 lo) {
    const s64 v = static_cast<s64>((static_cast<u64>(hi) << 32) | lo);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return static_cast<u64>(s64{INT32_MIN});
    return static_cast<u64>(v);
}

u16 clamp_half(u32 v) { return static_cast<u16>(clamp(static_cast<s32>(v), -0x8000, 0x7FFF)); }

// Works on words 0 and 2 of each source, with HI:LO of the same half as accumulator. The 64-bit
// sum goes whole to rd, and its halves go back to LO and HI, each sign-extended even in the
// unsigned form. With HI 0, LO 0xFFFFFFFF and product 1, LO becomes 0 and HI 1.
template <bool Signed>
void multiply_add_words(Cpu& c, Reg128* rd, const Reg128& rs, const Reg128& rt, bool subtract) {
    Reg128 out;
    for (int i = 0; i < 2; ++i) {
        const u32 a = rs.uw[2 * i];
        const u32 b = rt.uw[2 * i];
        const u64 product = Signed ? static_cast<u64>(s64{static_cast<s32>(a)} * static_cast<s32>(b)) : u64{a} * b;
        const u64 acc = (u64{c.hi.uw[2 * i]} << 32) | c.lo.uw[2 * i];
        out.ud[i] = subtract ? acc - product : acc + product;
    }
    for (int i = 0; i < 2; ++i) {
        c.lo.ud[i] = sext32(static_cast<u32>(out.ud[i]));
        c.hi.ud[i] = sext32(static_cast<u32>(out.ud[i] >> 32));
    }
    *rd = out;
}

// The eight signed halfword products, as 32-bit patterns.
void half_products(const Reg128& rs, const Reg128& rt, u32 (&p)[8]) {
    // The largest product, -0x8000 squared, is 0x40000000 and fits in s32.
    for (int k = 0; k < 8; ++k) p[k] = static_cast<u32>(s32{rs.sh[k]} * s32{rt.sh[k]});
}

}  // namespace

void paddh(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u16>(rd, rs, rt, [](u16 a, u16 b) { return a + b; });
}
void psubb(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u8>(rd, rs, rt, [](u8 a, u8 b) { return a - b; });
}

// Interleaves the low eight bytes of both sources, rt in the even places and rs in the odd ones;
// pextub does the same with the high eight.
void pextlb(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    Reg128 out;
    for (int i = 0; i < 8; ++i) {
        out.ub[2 * i] = rt.ub[i];
        out.ub[2 * i + 1] = rs.ub[i];
    }
    rd = out;
}
void pextub(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    Reg128 out;
    for (int i = 0; i < 8; ++i) {
        out.ub[2 * i] = rt.ub[8 + i];
        out.ub[2 * i + 1] = rs.ub[8 + i];
    }
    rd = out;
}

// The count is taken modulo 16, so 17 shifts by 1, here and in the two right shifts.
void psllh(Reg128& rd, const Reg128& rt, u32 sa) {
    lanes1<u16>(rd, rt, [s = sa & 15](u16 a) { return u32{a} << s; });
}
void psrlh(Reg128& rd, const Reg128& rt, u32 sa) {
    lanes1<u16>(rd, rt, [s = sa & 15](u16 a) { return a >> s; });
}
void psrah(Reg128& rd, const Reg128& rt, u32 sa) {
    // The signed view makes the shift copy the sign bit: 0x8000 shifted by 4 gives 0xF800, where
    // psrlh gives 0x0800.
    lanes1<u16>(rd, rt, [s = sa & 15](u16 a) { return as_signed<s16>(a) >> s; });
}

void pmfhl(const Cpu& c, Reg128& rd, u32 fmt) {
    const Reg128& hi = c.hi;
    const Reg128& lo = c.lo;
    Reg128 out;
    switch (fmt) {
    case 0: out.uw[0] = lo.uw[0]; out.uw[1] = hi.uw[0]; out.uw[2] = lo.uw[2]; out.uw[3] = hi.uw[2]; break;
    case 1: out.uw[0] = lo.uw[1]; out.uw[1] = hi.uw[1]; out.uw[2] = lo.uw[3]; out.uw[3] = hi.uw[3]; break;
    case 2:
        out.ud[0] = clamp_word(hi.uw[0], lo.uw[0]);
        out.ud[1] = clamp_word(hi.uw[2], lo.uw[2]);
        break;
    default: {
        // Two words of LO alternate with two of HI, matching where pmulth puts its products, so
        // halfword k of the result comes from product k.
        const u32 words[8] = {lo.uw[0], lo.uw[1], hi.uw[0], hi.uw[1], lo.uw[2], lo.uw[3], hi.uw[2], hi.uw[3]};
        // Format 3 cuts and higher ones clamp: 0x00012345 becomes 0x2345 or 0x7FFF.
        for (int i = 0; i < 8; ++i) out.uh[i] = fmt == 3 ? static_cast<u16>(words[i]) : clamp_half(words[i]);
        break;
    }
    }
    rd = out;
}

void psubh(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u16>(rd, rs, rt, [](u16 a, u16 b) { return a - b; });
}
void paddb(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u8>(rd, rs, rt, [](u8 a, u8 b) { return a + b; });
}
void paddsh(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u16>(rd, rs, rt, [](u16 a, u16 b) { return clamp(as_signed<s16>(a) + as_signed<s16>(b), -0x8000, 0x7FFF); });
}
void psubsh(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u16>(rd, rs, rt, [](u16 a, u16 b) { return clamp(as_signed<s16>(a) - as_signed<s16>(b), -0x8000, 0x7FFF); });
}
void paddsb(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u8>(rd, rs, rt, [](u8 a, u8 b) { return clamp(as_signed<s8>(a) + as_signed<s8>(b), -0x80, 0x7F); });
}
void psubsb(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u8>(rd, rs, rt, [](u8 a, u8 b) { return clamp(as_signed<s8>(a) - as_signed<s8>(b), -0x80, 0x7F); });
}
void padduh(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u16>(rd, rs, rt, [](u16 a, u16 b) { return clamp(a + b, 0, 0xFFFF); });
}
// The lanes promote to int, so the difference can go below zero before the clamp: 3 - 5 gives 0,
// where psubh gives 0xFFFE.
void psubuh(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u16>(rd, rs, rt, [](u16 a, u16 b) { return clamp(a - b, 0, 0xFFFF); });
}
void paddub(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u8>(rd, rs, rt, [](u8 a, u8 b) { return clamp(a + b, 0, 0xFF); });
}
void psubub(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u8>(rd, rs, rt, [](u8 a, u8 b) { return clamp(a - b, 0, 0xFF); });
}

// Lanes 0 to 3 subtract and lanes 4 to 7 add, both wrapping. The lanes helper does not fit here
// because its op never sees the lane number.
void padsbh(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    Reg128 out;
    for (int i = 0; i < 8; ++i) out.uh[i] = static_cast<u16>(i < 4 ? rs.uh[i] - rt.uh[i] : rs.uh[i] + rt.uh[i]);
    rd = out;
}

// Each compare fills a true lane with ones and a false lane with zeros. The order is signed:
// 0xFFFFFFFF counts as -1 and is not greater than 0.
void pcgtw(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u32>(rd, rs, rt, [](u32 a, u32 b) { return static_cast<s32>(a) > static_cast<s32>(b) ? ~0u : 0u; });
}
void pcgth(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u16>(rd, rs, rt, [](u16 a, u16 b) { return as_signed<s16>(a) > as_signed<s16>(b) ? 0xFFFF : 0; });
}
void pcgtb(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u8>(rd, rs, rt, [](u8 a, u8 b) { return as_signed<s8>(a) > as_signed<s8>(b) ? 0xFF : 0; });
}
void pceqw(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u32>(rd, rs, rt, [](u32 a, u32 b) { return a == b ? ~0u : 0u; });
}
void pceqh(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u16>(rd, rs, rt, [](u16 a, u16 b) { return a == b ? 0xFFFF : 0; });
}
void pceqb(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u8>(rd, rs, rt, [](u8 a, u8 b) { return a == b ? 0xFF : 0; });
}
// Only the comparison is signed; the chosen lane keeps its bits unchanged.
void pmaxh(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u16>(rd, rs, rt, [](u16 a, u16 b) { return as_signed<s16>(a) > as_signed<s16>(b) ? a : b; });
}
void pminh(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    lanes<u16>(rd, rs, rt, [](u16 a, u16 b) { return as_signed<s16>(a) < as_signed<s16>(b) ? a : b; });
}

// The most negative lane has no positive twin and saturates.
void pabsw(Reg128& rd, const Reg128& rt) {
    lanes1<u32>(rd, rt, [](u32 a) { return a == 0x80000000 ? 0x7FFFFFFFu : (a & 0x80000000) ? 0u - a : a; });
}
void pabsh(Reg128& rd, const Reg128& rt) {
    lanes1<u16>(rd, rt, [](u16 a) { return a == 0x8000 ? 0x7FFF : (a & 0x8000) ? 0x10000 - a : a; });
}

// Keeps the even bytes, the low half of each halfword: rt fills bytes 0 to 7 and rs bytes 8 to 15.
void ppacb(Reg128& rd, const Reg128& rs, const Reg128& rt) {
    Reg128 out;
    for (int i = 0; i < 8; ++i) {
        out.ub[i] = rt.ub[2 * i];
        out.ub[8 + i] = rs.ub[2 * i];
    }
    rd = out;
}

// Spreads the 1-5-5-5 value in each word's low halfword over four bytes, each field at the top of
// its byte with zeros below: 0x7FFF becomes 0x00F8F8F8. The upper halfword is ignored.
void pext5(Reg128& rd, const Reg128& rt) {
    lanes1<u32>(rd, rt, [](u32 v) {
        return ((v & 0x1F) << 3) | ((v & 0x3E0) << 6) | ((v & 0x7C00) << 9) | ((v & 0x8000) << 16);
    });
}
// The reverse of pext5: it drops the low three bits of the lower three bytes and keeps only the
// top bit of the last, so 0x80FFFFFF becomes 0xFFFF.
void ppac5(Reg128& rd, const Reg128& rt) {
    lanes1<u32>(rd, rt, [](u32 v) {
        return ((v >> 3) & 0x1F) | ((v >> 6) & 0x3E0) | ((v >> 9) & 0x7C00) | ((v >> 16) & 0x8000);
    });
}

void pmaddw(Cpu& c, Reg128* rd, const Reg128& rs, const Reg128& rt, bool subtract) {
    multiply_add_words<true>(c, rd, rs, rt, subtract);
}
void pmadduw(Cpu& c, Reg128* rd, const Reg128& rs, const Reg128& rt) {
    multiply_add_words<false>(c, rd, rs, rt, false);
}

// Products 0, 1, 4, 5 belong to LO and 2, 3, 6, 7 to HI, where mode stores, adds or subtracts them
// with 32-bit wrapping. rd receives the updated words for products 0, 2, 4 and 6.
void pmulth(Cpu& c, Reg128* rd, const Reg128& rs, const Reg128& rt, u32 mode) {
    u32 p[8];
    half_products(rs, rt, p);
    const u32 to_lo[4] = {p[0], p[1], p[4], p[5]};
    const u32 to_hi[4] = {p[2], p[3], p[6], p[7]};
    for (int i = 0; i < 4; ++i) {
        if (mode == 0) {
            c.lo.uw[i] = to_lo[i];
            c.hi.uw[i] = to_hi[i];
        } else if (mode == 1) {
            c.lo.uw[i] += to_lo[i];
            c.hi.uw[i] += to_hi[i];
        } else {
            c.lo.uw[i] -= to_lo[i];
            c.hi.uw[i] -= to_hi[i];
        }
    }
    Reg128 out;
    out.uw[0] = c.lo.uw[0];
    out.uw[1] = c.hi.uw[0];
    out.uw[2] = c.lo.uw[2];
    out.uw[3] = c.hi.uw[2];
    *rd = out;
}

// Adds neighbouring products, or subtracts the even one from the odd one. The sums are unsigned
// because two products of 0x40000000 make 0x80000000, which s32 cannot hold. Words 1 and 3 of LO
// and HI keep their values.
void phmadh(Cpu& c, Reg128* rd, const Reg128& rs, const Reg128& rt, bool subtract) {
    u32 p[8];
    half_products(rs, rt, p);
    const auto pair = [&](int k) { return subtract ? p[k + 1] - p[k] : p[k + 1] + p[k]; };
    c.lo.uw[0] = pair(0);
    c.hi.uw[0] = pair(2);
    c.lo.uw[2] = pair(4);
    c.hi.uw[2] = pair(6);
    Reg128 out;
    out.uw[0] = c.lo.uw[0];
    out.uw[1] = c.hi.uw[0];
    out.uw[2] = c.lo.uw[2];
    out.uw[3] = c.hi.uw[2];
    *rd = out;
}

// lo is the quotient and hi the remainder. A zero divisor returns the dividend as remainder and
// all ones as quotient, or 1 for a negative signed dividend: -7 / 0 gives lo 1 and hi -7.
Quotient divide32(u32 a, u32 b, bool is_signed) {
    if (b == 0) return {is_signed && static_cast<s32>(a) < 0 ? 1u : ~0u, a};
    if (!is_signed) return {a / b, a % b};
    const s32 sa = static_cast<s32>(a);
    const s32 sb = static_cast<s32>(b);
    // The true quotient, 2^31, does not fit s32 and the C++ division would be undefined, so it is
    // answered before dividing.
    if (sa == INT32_MIN && sb == -1) return {a, 0};
    return {static_cast<u32>(sa / sb), static_cast<u32>(sa % sb)};
}

}  // namespace ps2::ee
