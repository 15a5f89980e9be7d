/*
 * Exercises the upper-instruction executor without running a program: each test sets registers by
 * hand, executes one word and inspects the returned result. The executor hands back destination,
 * mask, values and any clip value, and write_mac_status then derives the flags as a separate step.
 * A table covers the edge cases, a random sweep compares the fixed-point conversions with double
 * arithmetic, and a full sweep of the low opcode bits checks the predicate for idle words.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "support/xorshift.h"
#include "vu/arith.h"
#include "vu/upper.h"
#include "vu_assembler.h"

namespace {

using namespace ps2;
using namespace vuasm;
using Vec = std::array<u32, 4>;
using vu::kAccumulator;
using vu::kNoDestination;

// Single-precision bit patterns for 1.0, 2.0 and -0. Values are kept as bits because a float
// comparison would not tell -0 from +0.
constexpr u32 kOne = 0x3F800000, kTwo = 0x40000000, kMinusZero = 0x80000000;
constexpr u32 kNone = 0xDEADBEEF;  // a field the instruction leaves alone

struct UpperCase {
    const char* name;
    u32 upper;
    // Fields run x, y, z, w, and those missing from a short list are zero.
    Vec fs, ft, acc;
    // A vf number, kAccumulator, or kNoDestination when nothing is written. Zero is a real
    // destination here: the result for vf0 is still computed and flagged.
    s32 destination;
    Vec result;  // kNone where the mask leaves a field out
    bool flags;
    // In mac, x has the highest bit of each group of four: zero from 0x8, sign from 0x80, overflow
    // from 0x8000. The MUL row overflows in x and y and is negative in y, which gives 0xC000 +
    // 0x40 = 0xC040. Status gathers S (2) and O (8), then repeats them 6 bits higher as sticky
    // bits: 0x00A + 0x280 = 0x28A.
    u32 mac, status;  // after write_mac_status on the result, from status 0
};

// fs is vf1, ft vf2, fd vf3.
const UpperCase kUpperCases[] = {
    {"-0 sets the zero and the sign bit", ADD(X, 3, 1, 2), {kMinusZero}, {kMinusZero}, {}, 3,
     {kMinusZero, kNone, kNone, kNone}, true, 0x88, 0x0C3},
    {"a product past the range saturates and sets O", MUL(X | Y, 3, 1, 2), {0x7F800000, 0xFF800000}, {kTwo, kTwo}, {}, 3,
     {0x7FFFFFFF, 0xFFFFFFFF, kNone, kNone}, true, 0xC040, 0x28A},
    {"exact cancellation gives +0", SUB(X, 3, 1, 2), {kOne}, {kOne}, {}, 3, {0, kNone, kNone, kNone}, true, 0x8, 0x041},
    {"MAX of -0 and +0 keeps fs", MAX(X | Y, 3, 1, 2), {kMinusZero, 0}, {0, kMinusZero}, {}, 3,
     {kMinusZero, 0, kNone, kNone}, false, 0, 0},
    {"MINI passes a denormal through", MINI(X, 3, 1, 2), {0x00000001}, {kOne}, {}, 3, {0x00000001, kNone, kNone, kNone},
     false, 0, 0},
    {"FTOI0 of 2^31 and -2^31 saturates, of 0.75 truncates to 0", FTOI(0, X | Y | Z, 3, 1),
     {0x4F000000, 0xCF000000, 0x3F400000}, {}, {}, 3, {0x7FFFFFFF, 0x80000000, 0, kNone}, false, 0, 0},
    {"ITOF15 of 1 is 2^-15, ITOF0 of 0x7FFFFFFF truncates", ITOF(3, X, 3, 1), {1}, {}, {}, 3,
     {0x38000000, kNone, kNone, kNone}, false, 0, 0},
    {"ITOF0 of 0x7FFFFFFF truncates", ITOF(0, X, 3, 1), {0x7FFFFFFF}, {}, {}, 3, {0x4EFFFFFF, kNone, kNone, kNone},
     false, 0, 0},
    {"MADD flushes the tiny product before it adds", MADD(X, 3, 1, 2), {0x00800000}, {0x00800000}, {kOne}, 3,
     {kOne, kNone, kNone, kNone}, true, 0, 0},
    {"MADDbc truncates the product and then the sum", MADDbc(1, X, 3, 1, 2), {0x3F800001}, {0, 0x3F800001}, {0x3F800000},
     3, {0x40000001, kNone, kNone, kNone}, true, 0, 0},
    {"OPMSUB writes x, y, z whatever the dest", OPMSUB(W, 3, 1, 2), {kOne, kTwo, kOne, kOne}, {kOne, kOne, kTwo, kOne},
     {kTwo, kTwo, kTwo, kTwo}, 3, {0xC0000000 /*2-4*/, kOne /*2-1*/, kOne /*2-1*/, kNone}, true, 0x80, 0x082},
    {"OPMULA goes to ACC", OPMULA(XYZW, 1, 2), {kOne, kTwo, kOne, kOne}, {kOne, kOne, kTwo, kOne}, {}, kAccumulator,
     {0x40800000, kOne, kOne, kNone}, true, 0, 0},
    {"fd = 0 still computes and flags", ADD(X, 0, 1, 2), {kMinusZero}, {kMinusZero}, {}, 0,
     {kMinusZero, kNone, kNone, kNone}, true, 0x88, 0x0C3},
    {"op 48 is unassigned", upper(48, XYZW, 3, 1, 2), {kOne}, {kOne}, {}, kNoDestination, {kNone, kNone, kNone, kNone},
     false, 0, 0},
    {"special NOP (43)", upper_special(43, XYZW, 1, 2), {kOne}, {kOne}, {}, kNoDestination,
     {kNone, kNone, kNone, kNone}, false, 0, 0},
    {"special 47 and above", upper_special(100, XYZW, 1, 2), {kOne}, {kOne}, {}, kNoDestination,
     {kNone, kNone, kNone, kNone}, false, 0, 0},
};

TEST(Upper, SingleInstructions) {
    for (const UpperCase& c : kUpperCases) {
        SCOPED_TRACE(c.name);
        // Zeroed for each row, so the status starts from 0 as the table assumes.
        vu::Registers r{};
        for (u32 f = 0; f < 4; ++f) {
            r.vf[1][f] = c.fs[f];
            r.vf[2][f] = c.ft[f];
            r.acc[f] = c.acc[f];
        }
        vu::UpperResult out;
        for (u32& v : out.result) v = kNone;
        vu::execute_upper(out, r, c.upper);
        EXPECT_EQ(out.destination, c.destination);
        // Without a destination there is no mask or value to compare.
        if (c.destination == kNoDestination) continue;
        for (u32 f = 0; f < 4; ++f) {
            if (c.result[f] == kNone) {
                // The mask tested is the one the executor returns, not the dest bits of the word:
                // OPMSUB is encoded with W alone and must still return x, y and z.
                EXPECT_EQ(out.mask & vu::field_bit(f), 0u) << "field " << f;
            } else {
                EXPECT_NE(out.mask & vu::field_bit(f), 0u) << "field " << f;
                // Compared bit for bit, which exposes rounding. In the MADDbc row 0x3F800001
                // squared truncates to 0x3F800002, and adding 1.0 gives exactly 0x40000001.
                EXPECT_EQ(out.result[f], c.result[f]) << "field " << f << std::hex << " got " << out.result[f];
            }
        }
        EXPECT_EQ(out.update_flags, c.flags);
        if (!c.flags || c.mac == 0) continue;
        vu::write_mac_status(r, out.result, out.mask);
        EXPECT_EQ(r.mac, c.mac) << std::hex << r.mac;
        EXPECT_EQ(r.status, c.status) << std::hex << r.status;
    }
}

TEST(Upper, ClipShiftsTheHistoryOfTheRegister) {
    vu::Registers r{};
    // The history is 24 bits wide. Shifted left by 6 it becomes 0xFFFFFC0, and dropping the bits
    // above 24 leaves 0xFFFFC0.
    r.clip = 0x3FFFFF;
    r.vf[1][0] = kTwo;         // x > w
    r.vf[1][1] = 0xC0000000;   // y < -w
    r.vf[1][2] = kOne;         // z = w: neither
    r.vf[2][3] = 0xBF800000;   // the sign of w plays no part
    vu::UpperResult out;
    vu::execute_upper(out, r, CLIP(1, 2));
    EXPECT_EQ(out.destination, kNoDestination);
    ASSERT_TRUE(out.clip_write);
    // The six new bits are +x, -x, +y, -y, +z, -z from the lowest up. Against a magnitude of 1, x
    // = 2 sets 0x1 and y = -2 sets 0x8, so the value is 0xFFFFC9.
    EXPECT_EQ(out.clip_value, 0xFFFFC0u | 0x1 | 0x8);
}

TEST(Upper, StatusKeepsItsStickyAndDivideBits) {
    vu::Registers r{};
    r.status = 0xFF0;  // sticky bits and I, D set; Z, S, U, O from an older result
    // The zeros in y, z and w lie outside the X mask, so they must not raise a zero flag.
    const u32 result[4] = {kOne, 0, 0, 0};
    vu::write_mac_status(r, result, X);
    EXPECT_EQ(r.mac, 0u);
    EXPECT_EQ(r.status, 0xFF0u);
    // The opposite case: the four current flags are replaced by those of the new result, and 1.0
    // sets none of them.
    r.status = 0x00F;
    vu::write_mac_status(r, result, X);
    EXPECT_EQ(r.status, 0x000u);
}

// FTOI and ITOF against an independent double computation on random patterns.
TEST(Upper, FixedPointConversionsAgreeWithDoubleArithmetic) {
    u32 x = 0x13572468;
    auto next = [&] { return test::xorshift(x); };
    constexpr u32 kShift[4] = {0, 4, 12, 15};
    for (int i = 0; i < 100000; ++i) {
        // The same pattern serves twice, as a float for FTOI and as a signed integer for ITOF.
        const u32 v = next();
        const u32 n = kShift[i & 3];
        // An exponent of 0 counts as zero, even with mantissa bits set, while 255 is an ordinary
        // exponent and not infinity or NaN. The 150 below is the bias 127 plus the 23 mantissa
        // bits.
        const u32 e = (v >> 23) & 0xFF;
        // FTOI: the value times 2^n truncated, saturated to 32 bits.
        double value = e == 0 ? 0.0 : std::ldexp(static_cast<double>((v & 0x7FFFFF) | 0x800000), static_cast<int>(e) - 150);
        if (v & 0x80000000) value = -value;
        // A double holds the 24-bit mantissa exactly, so this truncation is the only rounding.
        const double scaled = std::trunc(std::ldexp(value, static_cast<int>(n)));
        // The limits are tested before the cast, because converting an out-of-range double to s32
        // is undefined.
        const u32 fixed = scaled >= 2147483647.0 ? 0x7FFFFFFF
                          : scaled <= -2147483648.0 ? 0x80000000
                                                    : static_cast<u32>(static_cast<s32>(scaled));
        ASSERT_EQ(vu::float_to_fixed(v, n), fixed) << std::hex << v << " n " << std::dec << n;
        // ITOF: the integer over 2^n, truncated to 24 significant bits.
        const double quotient = std::ldexp(static_cast<double>(static_cast<s32>(v)), -static_cast<int>(n));
        int exponent = 0;
        // The mantissa lies in [0.5, 1), so scaling by 2^24 and truncating keeps 24 bits. For
        // 0x7FFFFFFF with n = 0 that leaves 0xFFFFFF * 2^7, which is 0x4EFFFFFF as a float; the
        // cast then has nothing left to round.
        const double mantissa = std::frexp(quotient, &exponent);
        const double truncated = std::ldexp(std::trunc(std::ldexp(mantissa, 24)), exponent - 24);
        const float expected = static_cast<float>(truncated);
        u32 bits;
        std::memcpy(&bits, &expected, 4);
        ASSERT_EQ(vu::fixed_to_float(v, n), bits) << std::hex << v << " n " << std::dec << n;
    }
}

}  // namespace

// The interpreter skips the executor for the words it calls idle: over every op and special index
// (the low 11 bits), idle must mean exactly no destination and no clip write.
TEST(Upper, IdleWordsAreExactlyThoseWithoutAnEffect) {
    vu::Registers r{};
    for (u32 low = 0; low < 0x800; ++low) {
        // The fd field lies within the low 11 bits, so the loop also passes through fd = 0, which
        // counts as an effect.
        const u32 upper = low | 0x01E00000 | (1u << 11) | (2u << 16);  // all fields, fs 1, ft 2
        vu::UpperResult out;
        vu::execute_upper(out, r, upper);
        const bool no_effect = out.destination == kNoDestination && !out.clip_write;
        EXPECT_EQ(vu::upper_does_nothing(upper), no_effect) << std::hex << upper;
    }
}
