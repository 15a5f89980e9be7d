#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/types.h"
#include "ee/cpu.h"
#include "ee/float.h"
#include "support/xorshift.h"
#include "vu/registers.h"

namespace {

using namespace ps2;

enum class Op { add, sub, mul, cvt_w_s, cvt_s_w, sqrt };

struct Case {
    Op op;
    u32 a;
    u32 b;  // unused by the one-operand forms
    u32 result;
};

u32 apply(Op op, u32 a, u32 b) {
    switch (op) {
    case Op::add: return ee::float_add(a, b);
    case Op::sub: return ee::float_sub(a, b);
    case Op::mul: return ee::float_mul(a, b);
    case Op::cvt_w_s: return ee::fpu_cvt_w_s(a);
    case Op::cvt_s_w: return ee::fpu_cvt_s_w(static_cast<s32>(a));
    case Op::sqrt: return ee::fpu_sqrt(a);
    }
    return 0;
}

const char* op_name(Op op) {
    static const char* const names[] = {"add", "sub", "mul", "cvt.w.s", "cvt.s.w", "sqrt"};
    return names[static_cast<int>(op)];
}

constexpr u32 kOne = 0x3F800000;
constexpr u32 kMinusOne = 0xBF800000;
constexpr u32 kMinusZero = 0x80000000;

const Case kCases[] = {
    {Op::add, kOne, kOne, 0x40000000},
    {Op::add, kOne, 0x33800000, kOne},  // 1 + 2^-24 is truncated
    {Op::add, 0x7F7FFFFF, 0x7F7FFFFF, 0x7FFFFFFF},
    {Op::add, 0x7F800000, 0x7F800000, 0x7FFFFFFF},  // exponent 255 is a number; the sum overflows
    {Op::add, 0xFF800000, 0xFF800000, 0xFFFFFFFF},
    {Op::add, 0x7F800000, 0x00000000, 0x7F800000},
    {Op::add, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
    {Op::add, kMinusZero, kMinusZero, kMinusZero},
    {Op::add, kMinusZero, 0x00000000, 0x00000000},
    {Op::add, 0x00000001, kMinusZero, 0x00000000},  // a denormal is +0
    {Op::add, 0x80000001, kMinusZero, kMinusZero},  // and a negative one -0
    {Op::add, kOne, 0x00000001, kOne},
    {Op::add, kOne, kMinusOne, 0x00000000},
    {Op::add, kMinusOne, kOne, 0x00000000},
    {Op::add, 0x00800000, 0x80800001, 0x80000000},  // the difference is below the smallest normal
    {Op::add, 0x00800001, 0x80800000, 0x00000000},
    {Op::add, kOne, 0x4B800000, 0x4B800000},        // 2^24 + 1: the smaller operand is shifted out
    {Op::add, 0x40400000, 0x3F800000, 0x40800000},  // 3 + 1, a carry into the exponent
    {Op::sub, kOne, kOne, 0x00000000},
    {Op::sub, kMinusZero, kMinusZero, 0x00000000},
    {Op::sub, 0x00000000, 0x00000000, 0x00000000},
    {Op::sub, kMinusZero, 0x00000000, kMinusZero},
    {Op::sub, kOne, 0x33000000, kOne},        // 1 - 2^-25: below the guard bit
    {Op::sub, kOne, 0x33C00000, 0x3F7FFFFF},  // one unit above the truncated exact difference
    {Op::sub, kOne, 0x3E800001, 0x3F400000},  // a gap of 2 already loses the last bit
    {Op::sub, kOne, 0x3F000001, 0x3EFFFFFE},  // a gap of 1 keeps it in the guard bit: exact
    {Op::sub, 0x7F800001, 0x7F800000, 0x74000000},  // cancellation at exponent 255
    {Op::sub, 0x40000000, kOne, kOne},
    {Op::sub, 0xFF7FFFFF, 0x7F7FFFFF, 0xFFFFFFFF},
    {Op::mul, 0x3FC00000, 0x3FC00000, 0x40100000},
    {Op::mul, 0x00800000, 0x3F000000, 0x00000000},  // the product is too small
    {Op::mul, kMinusOne, 0x00000001, kMinusZero},
    {Op::mul, 0x00000001, 0x7FFFFFFF, 0x00000000},
    {Op::mul, 0x7F800000, 0x7F800000, 0x7FFFFFFF},
    {Op::mul, 0x7F800000, 0xFF800000, 0xFFFFFFFF},
    {Op::mul, 0x7F800000, 0x3F000000, 0x7F000000},
    {Op::mul, 0x7F800001, kOne, 0x7F800001},
    {Op::mul, 0x3FFFFFFF, 0x3FFFFFFF, 0x407FFFFE},  // truncated, not rounded
    {Op::cvt_w_s, 0x4F000000, 0, 0x7FFFFFFF},
    {Op::cvt_w_s, 0xCF000000, 0, 0x80000000},
    {Op::cvt_w_s, 0xBFC00000, 0, 0xFFFFFFFF},  // -1.5 truncates toward zero
    {Op::cvt_w_s, 0x3F7FFFFF, 0, 0x00000000},
    {Op::cvt_w_s, 0x7F800000, 0, 0x7FFFFFFF},
    {Op::cvt_w_s, 0xFFFFFFFF, 0, 0x80000000},
    {Op::cvt_w_s, 0x4EFFFFFF, 0, 0x7FFFFF80},
    {Op::cvt_w_s, 0x4B000001, 0, 0x00800001},
    {Op::cvt_w_s, 0x00000001, 0, 0x00000000},
    {Op::cvt_w_s, kOne, 0, 0x00000001},
    {Op::cvt_s_w, 0x7FFFFFFF, 0, 0x4EFFFFFF},
    {Op::cvt_s_w, 0x80000000, 0, 0xCF000000},
    {Op::cvt_s_w, 0x01000001, 0, 0x4B800000},
    {Op::cvt_s_w, 0x00000000, 0, 0x00000000},
    {Op::cvt_s_w, 0xFFFFFFFF, 0, kMinusOne},
    {Op::sqrt, 0xC0800000, 0, 0x40000000},  // the sign is ignored
    {Op::sqrt, 0x40000000, 0, 0x3FB504F3},
    {Op::sqrt, 0x00000001, 0, 0x00000000},
    {Op::sqrt, 0x80000001, 0, 0x00000000},  // a negative denormal gives +0
    {Op::sqrt, kMinusZero, 0, 0x00000000},
    {Op::sqrt, 0x7FFFFFFF, 0, 0x5FB504F2},
};

TEST(Float, EdgeValues) {
    for (const Case& c : kCases) {
        EXPECT_EQ(apply(c.op, c.a, c.b), c.result)
            << op_name(c.op) << std::hex << " 0x" << c.a << ", 0x" << c.b;
    }
}

u32 next_random(u32& x) { return test::xorshift(x); }

// Addition is commutative even with the guard bit; a product of two 24-bit mantissas is exact in a
// double, so away from overflow and underflow the console's product is the truncated exact one.
TEST(Float, AddCommutesAndMulTruncatesTheExactProduct) {
    u32 x = 0xC0FFEE11;
    for (int i = 0; i < 200000; ++i) {
        const u32 a = next_random(x);
        const u32 b = next_random(x);
        ASSERT_EQ(ee::float_add(a, b), ee::float_add(b, a)) << std::hex << a << " " << b;
        const u32 ea = (a >> 23) & 0xFF;
        const u32 eb = (b >> 23) & 0xFF;
        if (ea == 0 || eb == 0 || ea + eb < 130 || ea + eb > 378) continue;
        ASSERT_EQ(ee::float_mul(a, b), ee::float_narrow(ee::float_widen(a) * ee::float_widen(b)))
            << std::hex << a << " " << b;
    }
}

struct DivCase {
    bool rsqrt;
    u32 a;
    u32 b;
    u32 result;
    bool by_zero;  // FCR31 bits 16-17 set, VU status bit 5 set
};

const DivCase kDivisions[] = {
    {false, kOne, 0x40400000, 0x3EAAAAAA, false},
    {false, kOne, 0x00000000, 0x7FFFFFFF, true},
    {false, kMinusOne, 0x00000000, 0xFFFFFFFF, true},
    {false, kMinusOne, kMinusZero, 0x7FFFFFFF, true},
    {false, kOne, 0x80000001, 0xFFFFFFFF, true},  // a denormal divisor is a zero of its sign
    {false, 0x00000000, 0x00000000, 0x7FFFFFFF, true},
    {false, kMinusZero, 0x00000000, 0xFFFFFFFF, true},
    {false, kOne, 0x7FFFFFFF, 0x00000000, false},  // underflow
    {false, 0x7FFFFFFF, 0x00800000, 0x7FFFFFFF, false},  // overflow
    {false, 0x00000000, kMinusOne, kMinusZero, false},
    {false, 0x00000001, kOne, 0x00000000, false},
    {false, 0x40C00000, 0xC0000000, 0xC0400000, false},
    {true, kOne, 0x40800000, 0x3F000000, false},
    {true, kMinusOne, 0x00000000, 0xFFFFFFFF, true},
    {true, kOne, 0x80000000, 0x7FFFFFFF, true},  // the divisor's sign plays no part
    {true, kOne, 0xC0800000, 0x3F000000, false},
    {true, kMinusZero, kOne, kMinusZero, false},
    {true, 0x00000001, 0x40800000, 0x00000000, false},
    {true, 0x40000000, 0x40000000, 0x3FB504F3, false},
};

TEST(Float, FpuDivisionSetsFlagsOnlyForZeroDivisors) {
    constexpr u32 kFlags = 0x00030000;
    constexpr u32 kUnrelated = 0x00800001;  // the condition bit and a rounding-mode bit
    for (const DivCase& c : kDivisions) {
        ee::Cpu ctx{};
        ctx.fcr31 = kUnrelated;
        ctx.fpr[9] = 0x12345678;
        if (c.rsqrt) {
            ee::fpu_rsqrt(ctx, 7, c.a, c.b);
        } else {
            ee::fpu_div(ctx, 7, c.a, c.b);
        }
        EXPECT_EQ(ctx.fpr[7], c.result) << (c.rsqrt ? "rsqrt " : "div ") << std::hex << c.a << " " << c.b;
        EXPECT_EQ(ctx.fcr31, kUnrelated | (c.by_zero ? kFlags : 0)) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(ctx.fpr[9], 0x12345678u);
        // The flags stay set: a good division does not clear them.
        ctx.fcr31 = kFlags;
        ee::fpu_div(ctx, 7, kOne, kOne);
        EXPECT_EQ(ctx.fcr31, kFlags);
    }
}

TEST(Float, VuQResultsAndStatus) {
    constexpr u32 kOthers = 0xFC0F;  // status bits other than 4-5
    for (const DivCase& c : kDivisions) {
        for (u32 before : {0x00u, 0x30u, 0x10u}) {
            vu::Registers vu{};
            vu.status = kOthers | before;
            if (c.rsqrt) {
                vu::rsqrt_q(vu, c.a, c.b);
            } else {
                vu::div_q(vu, c.a, c.b);
            }
            EXPECT_EQ(vu.q, c.result) << std::hex << c.a << " " << c.b;
            EXPECT_EQ(vu.status, kOthers | (c.by_zero ? 0x20u : 0x00u)) << std::hex << c.a << " " << c.b;
        }
    }
    // A division by zero then a good one: the good one clears bits 4-5; a square root never touches them.
    vu::Registers vu{};
    vu::div_q(vu, kOne, 0);
    EXPECT_EQ(vu.status, 0x20u);
    vu::sqrt_q(vu, 0x40800000);
    EXPECT_EQ(vu.q, 0x40000000u);
    EXPECT_EQ(vu.status, 0x20u);
    vu::div_q(vu, kOne, 0x40000000);
    EXPECT_EQ(vu.q, 0x3F000000u);
    EXPECT_EQ(vu.status, 0x00u);
    vu.status = 0x30;
    vu::sqrt_q(vu, 0x80000000);
    EXPECT_EQ(vu.q, 0x00000000u);
    EXPECT_EQ(vu.status, 0x30u);
}

TEST(Float, WideningIsExactAndNarrowingTruncates) {
    struct Bridge {
        u64 double_bits;
        u32 single;
    };
    const Bridge narrow[] = {
        {0x0000000000000001ull, 0x00000000},  // E = 0
        {0x8000000000000000ull, 0x80000000},
        {0x3800000000000000ull, 0x00000000},  // E = 896
        {0x3810000000000000ull, 0x00800000},  // E = 897: the smallest normal
        {0x47FFFFFFFFFFFFFFull, 0x7FFFFFFF},  // E = 1151 with every fraction bit
        {0x4800000000000000ull, 0x7FFFFFFF},  // E = 1152 saturates
        {0xC800000000000000ull, 0xFFFFFFFF},
        {0x7FF0000000000000ull, 0x7FFFFFFF},  // a host infinity
        {0x3FF0000010000000ull, 0x3F800000},  // the fraction bit below 23 bits is dropped
        {0x3FF0000020000000ull, 0x3F800001},
    };
    for (const Bridge& b : narrow) {
        double d;
        std::memcpy(&d, &b.double_bits, sizeof d);
        EXPECT_EQ(ee::float_narrow(d), b.single) << std::hex << b.double_bits;
    }
    for (u32 x : {0x7F800000u, 0x7FFFFFFFu, 0x00800000u, 0xBF800000u, 0x3EAAAAAAu}) {
        EXPECT_EQ(ee::float_narrow(ee::float_widen(x)), x) << std::hex << x;
    }
    EXPECT_EQ(ee::float_widen(0x7F800000), 0x1p128);
}

TEST(Float, OrderingKeyMaxAndMin) {
    // +0, -0 and denormals are equal; on equal keys fs is chosen, bit pattern and all.
    EXPECT_EQ(ee::float_key(0x00000001), 0);
    EXPECT_EQ(ee::float_key(0x807FFFFF), 0);
    EXPECT_EQ(ee::fpu_max(0x80000000, 0x00000001), 0x80000000u);
    EXPECT_EQ(ee::fpu_min(0x00000001, 0x80000000), 0x00000001u);
    EXPECT_EQ(ee::fpu_max(kMinusOne, kOne), kOne);
    EXPECT_EQ(ee::fpu_min(kMinusOne, kOne), kMinusOne);
    EXPECT_EQ(ee::fpu_max(0x7FFFFFFF, 0x7F800000), 0x7FFFFFFFu);
    EXPECT_EQ(ee::fpu_min(0xFFFFFFFF, 0xFF800000), 0xFFFFFFFFu);
    EXPECT_EQ(ee::fpu_max(0x80000001, kMinusOne), 0x80000001u);
}

}  // namespace

namespace {

// The console's sum worked out in doubles: the smaller operand cut to one bit below the larger
// one's last bit, the exact sum, then cut to 24 significant bits.
u32 reference_add(u32 a, u32 b) {
    const u32 ea = (a >> 23) & 0xFF;
    const u32 eb = (b >> 23) & 0xFF;
    if (eb == 0) return ea != 0 ? a : a & b & 0x80000000;
    if (ea == 0) return b;
    auto value = [](u32 x) {
        const double v = std::ldexp(static_cast<double>((x & 0x7FFFFF) | 0x800000), static_cast<int>((x >> 23) & 0xFF) - 150);
        return (x & 0x80000000) ? -v : v;
    };
    const bool b_larger = (b & 0x7FFFFFFF) > (a & 0x7FFFFFFF);
    const u32 large = b_larger ? b : a;
    const double quantum = std::ldexp(1.0, static_cast<int>((large >> 23) & 0xFF) - 151);
    const double small = std::trunc(value(b_larger ? a : b) / quantum) * quantum;
    const double sum = value(large) + small;
    if (sum == 0) return 0;
    const u32 sign = sum < 0 ? 0x80000000 : 0;
    int exponent = 0;
    const double mantissa = std::frexp(std::fabs(sum), &exponent);
    const int biased = exponent + 126;
    if (biased >= 256) return sign | 0x7FFFFFFF;
    if (biased <= 0) return sign;
    const u32 bits = static_cast<u32>(std::ldexp(mantissa, 24));
    return sign | static_cast<u32>(biased) << 23 | (bits & 0x7FFFFF);
}

}  // namespace

TEST(Float, AddAndSubAgreeWithAnIndependentReference) {
    u32 x = 0x2468ACE1;
    for (int i = 0; i < 300000; ++i) {
        u32 a = next_random(x);
        u32 b = next_random(x);
        // Close exponents half of the time, so that cancellation and the guard bit are exercised.
        if (i & 1) b = (b & 0x807FFFFF) | (((a >> 23) + (b & 3)) & 0xFF) << 23;
        ASSERT_EQ(ee::float_add(a, b), reference_add(a, b)) << std::hex << a << " + " << b;
        ASSERT_EQ(ee::float_sub(a, b), reference_add(a, b ^ 0x80000000)) << std::hex << a << " - " << b;
    }
}

// The four-field forms against the scalar ones: random patterns, half of them with close exponents
// (cancellation, the guard bit, carries), and exponents 0, 1, 254 and 255 mixed in.
TEST(Float, LanesMatchTheScalarForms) {
    u32 x = 0x13579BDF;
    constexpr u32 kEdgeExponents[4] = {0, 1, 254, 255};
    for (int i = 0; i < 100000; ++i) {
        u32 a[4];
        u32 b[4];
        for (u32 f = 0; f < 4; ++f) {
            a[f] = next_random(x);
            b[f] = next_random(x);
            const u32 pick = next_random(x);
            if (pick & 1) b[f] = (b[f] & 0x807FFFFF) | (((a[f] >> 23) + (pick >> 1 & 3)) & 0xFF) << 23;
            if ((pick & 0x70) == 0) a[f] = (a[f] & 0x807FFFFF) | kEdgeExponents[pick >> 8 & 3] << 23;
            if ((pick & 0x700) == 0) b[f] = (b[f] & 0x807FFFFF) | kEdgeExponents[pick >> 12 & 3] << 23;
            if ((pick & 0x7000) == 0) b[f] = a[f] ^ (pick & 0x80000000);
        }
        u32 sum[4];
        u32 difference[4];
        u32 product[4];
        ee::store_float_lanes(sum, ee::float_add_lanes(ee::float_lanes(a), ee::float_lanes(b)));
        ee::store_float_lanes(difference, ee::float_sub_lanes(ee::float_lanes(a), ee::float_lanes(b)));
        ee::store_float_lanes(product, ee::float_mul_lanes(ee::float_lanes(a), ee::float_lanes(b)));
        for (u32 f = 0; f < 4; ++f) {
            ASSERT_EQ(sum[f], ee::float_add(a[f], b[f])) << std::hex << a[f] << " + " << b[f];
            ASSERT_EQ(difference[f], ee::float_sub(a[f], b[f])) << std::hex << a[f] << " - " << b[f];
            ASSERT_EQ(product[f], ee::float_mul(a[f], b[f])) << std::hex << a[f] << " * " << b[f];
        }
    }
}
