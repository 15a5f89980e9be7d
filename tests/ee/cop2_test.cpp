/*
 * Runs COP2 macro instructions, the EE's direct way of using VU0, and compares register, flag and
 * memory bits with exact values. Some tests call the vu::macro_ helpers directly, while others
 * build an instruction word and pass it through decode and execute; the last test checks that both
 * routes leave identical registers. State lives in the global cpu and in VU0's memories, so the
 * fixture resets it before each test and some loops reset it again for each row. Values are
 * written as raw bits because flushed denormals, signed zeros and saturated results would be lost
 * in an ordinary float comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/guest_word.h"
#include "ee/cop2.h"
#include "ee/cpu.h"
#include "ee/decoder.h"
#include "ee/interpreter.h"
#include "ee/memory.h"
#include "support/test_support.h"
#include "vu/vu_assembler.h"

namespace {

using namespace ps2;
using namespace ps2::ee;
using vu::Registers;

using Vec = std::array<u32, 4>;

// Single-precision bit patterns of 1, 2, 3, 4 and their negatives.
constexpr u32 kOne = 0x3F800000, kTwo = 0x40000000, kThree = 0x40400000, kFour = 0x40800000;
constexpr u32 kMinusOne = 0xBF800000, kMinusTwo = 0xC0000000, kMinusThree = 0xC0400000;
// Destination mask bits, with x as the highest: kX | kW is 9. The MAC flags use the same order
// inside each group of four bits.
constexpr u32 kX = 8, kY = 4, kZ = 2, kW = 1, kXyzw = 15;

// COP2 macro encodings: the Vu1 table by funct, the Vu2 table by (fd field, funct low bits).
constexpr u32 vu1(u32 funct, u32 dest, u32 ft, u32 fs, u32 fd) {
    // Opcode 18 fills the top six bits, and bit 25 marks a macro operation as opposed to a
    // register transfer. Below them come the 4-bit mask and three 5-bit register fields.
    return 18u << 26 | 1u << 25 | dest << 21 | ft << 16 | fs << 11 | fd << 6 | funct;
}
constexpr u32 vu2(u32 index, u32 dest, u32 ft, u32 fs) {
    // The index is split: its low two bits select funct 60 to 63 and the rest goes where fd would
    // be. Index 49 (vmr32) gives 49 >> 2 = 12 in the fd field and funct 60 + 1 = 61.
    return 18u << 26 | 1u << 25 | dest << 21 | ft << 16 | fs << 11 | (index >> 2) << 6 | (60 + (index & 3));
}
// Here rs chooses the transfer: 1 is qmfc2, 2 cfc2, 5 qmtc2 and 6 ctc2. These are below 16, so bit
// 25 stays clear and the word cannot be taken for a macro operation. `low` carries extra bits such
// as the interlock.
constexpr u32 cop2_rs(u32 rs, u32 rt, u32 rd, u32 low = 0) { return 18u << 26 | rs << 21 | rt << 16 | rd << 11 | low; }

// Turns a raw register array into a value that EXPECT_EQ can compare and print as a whole.
Vec vec(const u32 (&v)[4]) { return {v[0], v[1], v[2], v[3]}; }
// Copies the bits directly, with no flushing and no flag update, so a test can place denormals and
// saturated patterns in a register.
void set(u32 (&v)[4], const Vec& value) { std::memcpy(v, value.data(), 16); }

class Cop2 : public ::testing::Test {
protected:
    // Also called by hand inside loops to give each row a fresh machine. vf0 is the constant (0,
    // 0, 0, 1), and its w is put in place here after the reset.
    void SetUp() override {
        test::reset_machine();
        vu().vf[0][3] = kOne;
    }
    static Registers& vu() { return cpu.vu0; }
    // Sends one word through the same decode and execute path as guest code. A failed ASSERT
    // leaves only this helper, so the calling test carries on with its own checks.
    static void run(u32 word) {
        const Instruction in = decode(word, 0x00100000);
        ASSERT_NE(in.kind, Invalid) << std::hex << word;
        ASSERT_TRUE(execute(cpu, in)) << kind_name(in.kind);
    }
};

// MAC holds four bits per condition: zero in bits 0-3, sign in 4-7 and overflow in 12-15. The
// status register sums them up in bits 0-3 and keeps sticky copies six bits higher. For the
// negative saturated w, MAC is 0x1010, so status gets S and O (0x00A) plus their sticky copies
// (0x280), giving 0x28A.
TEST_F(Cop2, FlagsFollowTheMaskedResult) {
    using Operation = void (*)(Registers&, u32 mask, u32 fd, u32 fs, u32 ft);
    struct Case {
        const char* name;
        Operation operation;
        Vec fs, ft;
        u32 mask;
        u32 status_before;
        Vec result;
        u32 mac, status;
    };
    const Case cases[] = {
        // Only x is computed; its 2.0 is neither zero, negative nor saturated.
        {"add x", vu::macro_add, {kOne, kTwo, kThree, kFour}, {kOne, kOne, kOne, kOne}, kX, 0x00B, {kTwo, 0x99, 0x99, 0x99}, 0, 0},
        {"sub to +0", vu::macro_sub, {kOne, kTwo, kThree, kFour}, {kOne, kTwo, kThree, kFour}, kXyzw, 0, {0, 0, 0, 0}, 0x000F, 0x041},
        // Saturation sets O and its sticky copy; U and bits above 11 are cleared, I, D and sticky bits stay.
        {"saturated y", vu::macro_add, {0, 0x7F7FFFFF, 0, 0}, {0, 0x7F7FFFFF, 0, 0}, kY, 0xFFFFFD34, {0x99, 0x7FFFFFFF, 0x99, 0x99},
         0x4000, 0xF38},
        {"negative saturated w", vu::macro_add, {0, 0, 0, 0xFF7FFFFF}, {0, 0, 0, 0xFF7FFFFF}, kW, 0, {0x99, 0x99, 0x99, 0xFFFFFFFF},
         0x1010, 0x28A},
        {"negative zero z", vu::macro_add, {0, 0, 0x80000000, 0}, {0, 0, 0x80000000, 0}, kZ, 0, {0x99, 0x99, 0x80000000, 0x99}, 0x0022,
         0x0C3},
    };
    for (const Case& c : cases) {
        // Clears MAC and status left by the previous row, since sticky bits would otherwise carry
        // over into the next expected value.
        SetUp();
        set(vu().vf[1], c.fs);
        set(vu().vf[2], c.ft);
        set(vu().vf[3], {0x99, 0x99, 0x99, 0x99});
        // Rows with a nonzero start value tell bits that are recomputed from bits that are kept.
        // 0x00B drops to 0 when the result raises nothing.
        vu().status = c.status_before;
        c.operation(vu(), c.mask, 3, 1, 2);
        EXPECT_EQ(vec(vu().vf[3]), c.result) << c.name;
        EXPECT_EQ(vu().mac, c.mac) << c.name;
        EXPECT_EQ(vu().status, c.status) << c.name;
    }
}

// A write to vf0 is dropped at the end, after the result has been computed and judged, so a
// destination of 0 still has a visible effect through the flags.
TEST_F(Cop2, Vf0IsNeverWrittenButFlagsAre) {
    set(vu().vf[1], {kOne, kOne, kOne, kMinusOne});
    vu::macro_mul(vu(), kXyzw, 0, 1, 1);
    EXPECT_EQ(vec(vu().vf[0]), (Vec{0, 0, 0, kOne}));
    EXPECT_EQ(vu().mac, 0u);
    vu::macro_sub(vu(), kW, 0, 1, 1);
    // -1 - (-1) is zero in w, the lowest bit of the zero group.
    EXPECT_EQ(vu().mac, 0x0001u);
    EXPECT_EQ(vec(vu().vf[0]), (Vec{0, 0, 0, kOne}));
    // Broadcast of w into an add whose fd is 0, through the interpreter.
    set(vu().vf[2], {0, 0, 0, kMinusTwo});
    run(vu1(3, kXyzw, 2, 1, 0));  // vaddw.xyzw vf0, vf1, vf2w
    EXPECT_EQ(vec(vu().vf[0]), (Vec{0, 0, 0, kOne}));
    // 1 + -2 = -1 in x, y and z, and -1 + -2 = -3 in w, so the four sign bits are set.
    EXPECT_EQ(vu().mac, 0x00F0u);
}

TEST_F(Cop2, AccumulatingFormsRoundEachStep) {
    // ACC + a product below the smallest normal number: the product flushes, ACC comes back unchanged.
    set(vu().acc, {kOne, kOne, kOne, kOne});
    set(vu().vf[1], {0x00800000, 0, 0, 0});
    set(vu().vf[2], {0x3F000000, 0, 0, 0});
    // 0x00800000 is the smallest normal number; half of it is a denormal and becomes zero before
    // the addition.
    vu::macro_madd(vu(), kX, 3, 1, 2);
    EXPECT_EQ(vu().vf[3][0], kOne);
    // Broadcast forms into ACC: 1 + 2 x 2 = 5, then 5 - 2 x 2 = 1.
    set(vu().vf[1], {kTwo, kTwo, kTwo, kTwo});
    vu::macro_madda_scalar(vu(), kXyzw, 1, kTwo);
    EXPECT_EQ(vec(vu().acc), (Vec{0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000}));
    // The mask covers x and y only, so z and w keep the 5 from the step before.
    vu::macro_msuba_scalar(vu(), kX | kY, 1, kTwo);
    EXPECT_EQ(vec(vu().acc), (Vec{kOne, kOne, 0x40A00000, 0x40A00000}));
    // The lane form works on one field, numbered from x = 0, and returns the value. Lane 2 is z,
    // where ACC is still 5: 5 - 2 x 2 = 1.
    EXPECT_EQ(vu::macro_msub_scalar_lane(vu(), 2, 1, kTwo), kOne);
}

// Every vector arithmetic kind through the interpreter, into vf3 or ACC: vf1 = (1, 2, 3, 4),
// vf2 = (2, 2, 2, 2), ACC = (10, 10, 10, 10), I = 3, Q = 0.5.
TEST_F(Cop2, EveryArithmeticKindReachesItsDestination) {
    constexpr u32 kHalf = 0x3F000000, k1_5 = 0x3FC00000, k2_5 = 0x40200000, k3_5 = 0x40600000, k4_5 = 0x40900000;
    constexpr u32 k5 = 0x40A00000, k6 = 0x40C00000, k7 = 0x40E00000, k8 = 0x41000000, k8_5 = 0x41080000;
    constexpr u32 k9 = 0x41100000, k9_5 = 0x41180000, k10 = 0x41200000, k10_5 = 0x41280000, k11 = 0x41300000;
    constexpr u32 k11_5 = 0x41380000, k12 = 0x41400000, k13 = 0x41500000, k14 = 0x41600000, k16 = 0x41800000;
    constexpr u32 k18 = 0x41900000, k19 = 0x41980000, k22 = 0x41B00000;
    // `to_acc` tells which register to inspect, because the accumulator forms have no destination
    // register in their encoding.
    struct Case {
        const char* name;
        u32 word;
        bool to_acc;
        Vec expected;
    };
    // For the broadcast forms the low two bits of the funct or index name the field of ft: vmaddz
    // is 8 + 2, vmsuby 12 + 1. Multiply-add rows start from ACC = 10, so vmaddz gives 10 + 1 x 2 =
    // 12 up to 10 + 4 x 2 = 18, and vmsubi ends at 10 - 4 x 3 = -2.
    const Case cases[] = {
        {"vaddw", vu1(3, kXyzw, 2, 1, 3), false, {kThree, kFour, k5, k6}},
        {"vsubx", vu1(4, kXyzw, 2, 1, 3), false, {kMinusOne, 0, kOne, kTwo}},
        {"vmaddz", vu1(10, kXyzw, 2, 1, 3), false, {k12, k14, k16, k18}},
        {"vmsuby", vu1(13, kXyzw, 2, 1, 3), false, {k8, k6, kFour, kTwo}},
        {"vmaxw", vu1(19, kXyzw, 2, 1, 3), false, {kTwo, kTwo, kThree, kFour}},
        {"vminiw", vu1(23, kXyzw, 2, 1, 3), false, {kOne, kTwo, kTwo, kTwo}},
        {"vmulx", vu1(24, kXyzw, 2, 1, 3), false, {kTwo, kFour, k6, k8}},
        {"vmulq", vu1(28, kXyzw, 0, 1, 3), false, {kHalf, kOne, k1_5, kTwo}},
        {"vmaxi", vu1(29, kXyzw, 0, 1, 3), false, {kThree, kThree, kThree, kFour}},
        {"vmuli", vu1(30, kXyzw, 0, 1, 3), false, {kThree, k6, k9, k12}},
        {"vminii", vu1(31, kXyzw, 0, 1, 3), false, {kOne, kTwo, kThree, kThree}},
        {"vaddq", vu1(32, kXyzw, 0, 1, 3), false, {k1_5, k2_5, k3_5, k4_5}},
        {"vmaddq", vu1(33, kXyzw, 0, 1, 3), false, {k10_5, k11, k11_5, k12}},
        {"vaddi", vu1(34, kXyzw, 0, 1, 3), false, {kFour, k5, k6, k7}},
        {"vmaddi", vu1(35, kXyzw, 0, 1, 3), false, {k13, k16, k19, k22}},
        {"vsubq", vu1(36, kXyzw, 0, 1, 3), false, {kHalf, k1_5, k2_5, k3_5}},
        {"vmsubq", vu1(37, kXyzw, 0, 1, 3), false, {k9_5, k9, k8_5, k8}},
        {"vsubi", vu1(38, kXyzw, 0, 1, 3), false, {kMinusTwo, kMinusOne, 0, kOne}},
        {"vmsubi", vu1(39, kXyzw, 0, 1, 3), false, {k7, kFour, kOne, kMinusTwo}},
        {"vadd", vu1(40, kXyzw, 2, 1, 3), false, {kThree, kFour, k5, k6}},
        {"vmadd", vu1(41, kXyzw, 2, 1, 3), false, {k12, k14, k16, k18}},
        {"vmul", vu1(42, kXyzw, 2, 1, 3), false, {kTwo, kFour, k6, k8}},
        {"vmax", vu1(43, kXyzw, 2, 1, 3), false, {kTwo, kTwo, kThree, kFour}},
        {"vsub", vu1(44, kXyzw, 2, 1, 3), false, {kMinusOne, 0, kOne, kTwo}},
        {"vmsub", vu1(45, kXyzw, 2, 1, 3), false, {k8, k6, kFour, kTwo}},
        {"vmini", vu1(47, kXyzw, 2, 1, 3), false, {kOne, kTwo, kTwo, kTwo}},
        {"vaddaw", vu2(3, kXyzw, 2, 1), true, {kThree, kFour, k5, k6}},
        {"vsubax", vu2(4, kXyzw, 2, 1), true, {kMinusOne, 0, kOne, kTwo}},
        {"vmaddaz", vu2(10, kXyzw, 2, 1), true, {k12, k14, k16, k18}},
        {"vmsubay", vu2(13, kXyzw, 2, 1), true, {k8, k6, kFour, kTwo}},
        {"vmulaw", vu2(27, kXyzw, 2, 1), true, {kTwo, kFour, k6, k8}},
        {"vmulaq", vu2(28, kXyzw, 0, 1), true, {kHalf, kOne, k1_5, kTwo}},
        {"vmulai", vu2(30, kXyzw, 0, 1), true, {kThree, k6, k9, k12}},
        {"vaddaq", vu2(32, kXyzw, 0, 1), true, {k1_5, k2_5, k3_5, k4_5}},
        {"vmaddaq", vu2(33, kXyzw, 0, 1), true, {k10_5, k11, k11_5, k12}},
        {"vaddai", vu2(34, kXyzw, 0, 1), true, {kFour, k5, k6, k7}},
        {"vmaddai", vu2(35, kXyzw, 0, 1), true, {k13, k16, k19, k22}},
        {"vsubaq", vu2(36, kXyzw, 0, 1), true, {kHalf, k1_5, k2_5, k3_5}},
        {"vmsubaq", vu2(37, kXyzw, 0, 1), true, {k9_5, k9, k8_5, k8}},
        {"vsubai", vu2(38, kXyzw, 0, 1), true, {kMinusTwo, kMinusOne, 0, kOne}},
        {"vmsubai", vu2(39, kXyzw, 0, 1), true, {k7, kFour, kOne, kMinusTwo}},
        {"vadda", vu2(40, kXyzw, 2, 1), true, {kThree, kFour, k5, k6}},
        {"vmadda", vu2(41, kXyzw, 2, 1), true, {k12, k14, k16, k18}},
        {"vmula", vu2(42, kXyzw, 2, 1), true, {kTwo, kFour, k6, k8}},
        {"vsuba", vu2(44, kXyzw, 2, 1), true, {kMinusOne, 0, kOne, kTwo}},
        {"vmsuba", vu2(45, kXyzw, 2, 1), true, {k8, k6, kFour, kTwo}},
    };
    for (const Case& c : cases) {
        SetUp();
        set(vu().vf[1], {kOne, kTwo, kThree, kFour});
        set(vu().vf[2], {kTwo, kTwo, kTwo, kTwo});
        set(vu().vf[3], {0x99, 0x99, 0x99, 0x99});
        set(vu().acc, {k10, k10, k10, k10});
        vu().i = kThree;
        vu().q = kHalf;
        run(c.word);
        EXPECT_EQ(vec(c.to_acc ? vu().acc : vu().vf[3]), c.expected) << c.name;
        if (c.to_acc) {
            // The fd bits of an accumulator form hold part of the index, so they must not be used
            // as a destination.
            EXPECT_EQ(vec(vu().vf[3]), (Vec{0x99, 0x99, 0x99, 0x99})) << c.name;
        }
    }
}

// Moves treat the fields as bits, not numbers: vabs only clears the sign, turning 0x80000001 into
// the denormal 1 without flushing it. vmr32 rotates the fields, so x receives y and w receives x.
// The destination of these forms is the ft field.
TEST_F(Cop2, MovesCopyPatternsUnderTheMask) {
    set(vu().vf[1], {kMinusOne, 0x80000001, kTwo, 0x7FFFFFFF});
    struct Case {
        const char* name;
        u32 word;
        Vec expected;
    };
    const Case cases[] = {
        {"vabs.xyz", vu2(29, kX | kY | kZ, 3, 1), {kOne, 0x00000001, kTwo, 0x99}},
        {"vmove.yw", vu2(48, kY | kW, 3, 1), {0x99, 0x80000001, 0x99, 0x7FFFFFFF}},
        {"vmr32", vu2(49, kXyzw, 3, 1), {0x80000001, kTwo, 0x7FFFFFFF, kMinusOne}},
    };
    for (const Case& c : cases) {
        set(vu().vf[3], {0x99, 0x99, 0x99, 0x99});
        // A marker that an instruction which updates the flags would overwrite.
        vu().mac = 0x5555;
        run(c.word);
        EXPECT_EQ(vec(vu().vf[3]), c.expected) << c.name;
        EXPECT_EQ(vu().mac, 0x5555u) << c.name;
    }
    run(vu2(49, kXyzw, 1, 1));  // vmr32 onto its own source reads it whole first
    EXPECT_EQ(vec(vu().vf[1]), (Vec{0x80000001, kTwo, 0x7FFFFFFF, kMinusOne}));
}

// opmula followed by opmsub with the operands swapped gives the cross product vf1 x vf2: (4 - 9,
// 12 - 2, 3 - 8) = (-5, 10, -5). Only xyz is written, in ACC as well as in the destination.
TEST_F(Cop2, CrossProductFormsUseXyzOnly) {
    set(vu().vf[1], {kOne, kTwo, kThree, kFour});
    set(vu().vf[2], {kFour, kThree, kTwo, kOne});
    set(vu().acc, {0, 0, 0, 0x12345678});
    vu::macro_opmula(vu(), 1, 2);  // (2 x 2, 3 x 4, 1 x 3)
    EXPECT_EQ(vec(vu().acc), (Vec{kFour, 0x41400000, kThree, 0x12345678}));
    set(vu().vf[3], {0x99, 0x99, 0x99, 0x99});
    vu::macro_opmsub(vu(), 3, 2, 1);  // ACC - (3 x 3, 2 x 1, 4 x 2)
    EXPECT_EQ(vec(vu().vf[3]), (Vec{0xC0A00000, 0x41200000, 0xC0A00000, 0x99}));
    EXPECT_EQ(vu().mac, 0x00A0u);  // x and z negative; w contributes nothing
}

// Comparison treats denormals and both zeros as equal, but the chosen operand is copied with its
// bits untouched, and a tie keeps fs. Patterns with the largest exponent are ordered as ordinary
// large numbers, where an IEEE comparison would see infinity and NaN.
TEST_F(Cop2, MaxAndMiniCompareByTheOrderingKey) {
    struct Case {
        const char* name;
        bool max;
        u32 fs, s, expected;
    };
    const Case cases[] = {
        {"max tie of a denormal and -0 keeps fs, unflushed", true, 0x00000001, 0x80000000, 0x00000001},
        {"max of +0 and -0 keeps fs", true, 0x80000000, 0x00000000, 0x80000000},
        {"max picks the larger", true, kMinusOne, kOne, kOne},
        {"max with the largest exponent", true, 0x7F800000, 0x7FFFFFFF, 0x7FFFFFFF},
        {"mini of 1.0 and a denormal gives the denormal", false, kOne, 0x00000005, 0x00000005},
        {"mini picks the more negative", false, kMinusOne, kMinusTwo, kMinusTwo},
    };
    for (const Case& c : cases) {
        set(vu().vf[1], {c.fs, c.fs, c.fs, c.fs});
        set(vu().vf[2], {c.s, c.s, c.s, c.s});
        set(vu().vf[3], {0x99, 0x99, 0x99, 0x99});
        vu().mac = 0x1234;
        // The scalar form writes x and the vector form writes w of the same register, so the
        // single check below covers both, along with the untouched y and z.
        if (c.max) {
            vu::macro_max_scalar(vu(), kX, 3, 1, c.s);
            vu::macro_max(vu(), kW, 3, 1, 2);
        } else {
            vu::macro_mini_scalar(vu(), kX, 3, 1, c.s);
            vu::macro_mini(vu(), kW, 3, 1, 2);
        }
        EXPECT_EQ(vec(vu().vf[3]), (Vec{c.expected, 0x99, 0x99, c.expected})) << c.name;
        EXPECT_EQ(vu().mac, 0x1234u) << c.name;
    }
}

// `n` is the number of fraction bits. To integer, the value is scaled by 2^n, cut toward zero and
// clamped: 1.5 x 16 = 24, -2.75 gives -2, and 65536 x 2^15 is 2^31, which clamps to 0x7FFFFFFF.
// From integer, 0x7FFFFFFF gives 0x4EFFFFFF because the excess bits are cut; rounding to nearest
// would give 0x4F000000.
TEST_F(Cop2, FixedPointConversions) {
    struct Case {
        bool to_int;
        u32 n, in, out;
    };
    const Case cases[] = {
        {true, 4, 0x3FC00000, 24},          {true, 0, 0xC0300000, 0xFFFFFFFE}, {true, 15, 0x47800000, 0x7FFFFFFF},
        {true, 0, 0x4F000000, 0x7FFFFFFF},  {true, 0, 0xCF000000, 0x80000000}, {true, 0, 0x3F400000, 0},
        {true, 12, 0x00400000, 0},          {true, 12, 0xBF800000, 0xFFFFF000},
        {false, 12, 4096, kOne},            {false, 0, 0x7FFFFFFF, 0x4EFFFFFF}, {false, 15, 1, 0x38000000},
        {false, 0, 0, 0},                   {false, 4, 0xFFFFFFF0, kMinusOne},  {false, 0, 0x80000000, 0xCF000000},
    };
    for (const Case& c : cases) {
        set(vu().vf[1], {c.in, c.in, c.in, c.in});
        set(vu().vf[2], {7, 7, 7, 7});
        if (c.to_int) {
            vu::macro_ftoi(vu(), kY | kW, 2, 1, c.n);
        } else {
            vu::macro_itof(vu(), kY | kW, 2, 1, c.n);
        }
        // The mask selects y and w, so x and z must still hold the 7 written before.
        EXPECT_EQ(vec(vu().vf[2]), (Vec{7, c.out, 7, c.out})) << (c.to_int ? "ftoi" : "itof") << c.n << " of " << std::hex << c.in;
    }
}

TEST_F(Cop2, ClipKeepsTheLastFourJudgements) {
    set(vu().vf[1], {kThree, kMinusThree, kOne, 0});
    set(vu().vf[2], {0, 0, 0, kMinusTwo});  // judged against +2 and -2
    vu().clip = 0xFFFFFF;
    run(vu2(31, kXyzw, 2, 1));  // vclip vf1, vf2w
    // Each vclip shifts the register left by six bits and adds a new judgement: bits 0 and 1 for x
    // above or below the limit, then two bits each for y and z. 3 > 2 sets bit 0 and -3 < -2 sets
    // bit 3, making 0x09 below the shifted ones.
    EXPECT_EQ(vu().clip, 0xFFFFC9u);
    set(vu().vf[1], {kTwo, kMinusTwo, 0x00000001, 0});  // on the limits: nothing
    for (int i = 0; i < 3; ++i) run(vu2(31, kXyzw, 2, 1));
    // Three empty judgements push the 0x09 into the top six of the 24 bits: 0x09 << 18 = 0x240000.
    // A value equal to the limit does not count as outside.
    EXPECT_EQ(vu().clip, 0xC9000u << 6 & 0xFFFFFF);
    set(vu().vf[2], {0, 0, 0, 0x00000003});  // a denormal w judges against zero
    set(vu().vf[1], {0x00000007, 0x80000001, kMinusOne, 0});
    run(vu2(31, kXyzw, 2, 1));
    // The denormals in x and y count as zero and so lie on the limit. Only z = -1 is outside, on
    // the negative side, which is bit 5.
    EXPECT_EQ(vu().clip & 0x3F, 0x20u);
}

// The mask bits are reused here as two field numbers counted from x = 0, so 3 << 2 | 2 takes w of
// ft and z of fs. The results are 1 / 4 = 0.25, sqrt(4) = 2 and 1 / sqrt(4) = 0.5.
TEST_F(Cop2, QuotientOperationsTakeOneFieldEach) {
    set(vu().vf[1], {0, 0, kOne, 0});
    set(vu().vf[2], {0, 0, 0, kFour});
    run(vu2(56, 3 << 2 | 2, 2, 1));  // vdiv Q, vf1z, vf2w (ftf in the high dest bits, fsf in the low)
    EXPECT_EQ(vu().q, 0x3E800000u);
    run(vu2(57, 3 << 2, 2, 0));  // vsqrt Q, vf2w
    EXPECT_EQ(vu().q, kTwo);
    run(vu2(58, 3 << 2 | 2, 2, 1));  // vrsqrt Q, vf1z, vf2w
    EXPECT_EQ(vu().q, 0x3F000000u);
    run(vu2(56, 0 << 2 | 2, 2, 1));  // vdiv Q, vf1z, vf2x: by zero
    EXPECT_EQ(vu().q, 0x7FFFFFFFu);
    // Dividing a nonzero number by zero raises D (bit 5) and leaves I (bit 4) clear, while Q gets
    // the largest magnitude.
    EXPECT_EQ(vu().status & 0x30, 0x20u);
    // The scalar Q then feeds a q form.
    set(vu().vf[3], {kOne, kOne, kOne, kOne});
    vu().q = kTwo;
    run(vu1(28, kXyzw, 0, 3, 4));  // vmulq vf4, vf3, Q
    EXPECT_EQ(vec(vu().vf[4]), (Vec{kTwo, kTwo, kTwo, kTwo}));
}

// Results wrap at 16 bits: 0xFFFF + 2 = 1 and 2 - 0xFFFF = 3.
TEST_F(Cop2, IntegerOperationsWorkIn16Bits) {
    vu().vi[1] = 0xFFFF;
    vu().vi[2] = 2;
    run(vu1(48, 0, 2, 1, 3));  // viadd vi3, vi1, vi2
    EXPECT_EQ(vu().vi[3], 1);
    run(vu1(49, 0, 1, 2, 4));  // visub vi4, vi2, vi1
    EXPECT_EQ(vu().vi[4], 3);
    run(vu1(52, 0, 2, 1, 5));  // viand
    EXPECT_EQ(vu().vi[5], 2);
    run(vu1(53, 0, 2, 4, 6));  // vior
    EXPECT_EQ(vu().vi[6], 3);
    // The immediate sits in the 5-bit fd field and is signed: 0x1D is 29 - 32 = -3, so the result
    // is -1, or 0xFFFF. The destination is ft, not fd.
    run(vu1(50, 0, 7, 2, 0x1D));  // viaddi vi7, vi2, -3
    EXPECT_EQ(vu().vi[7], 0xFFFF);
    run(vu1(48, 0, 2, 1, 0));  // viadd vi0: dropped
    EXPECT_EQ(vu().vi[0], 0);
    // The register fields are 5 bits wide; only their low 4 bits name one of the 16 registers.
    vu().vi[3] = 0;
    run(vu1(48, 0, 18, 17, 19));  // viadd "vi19", "vi17", "vi18"
    EXPECT_EQ(vu().vi[3], 1);
    vu().vi[15] = 0x10;
    // Integer registers address data memory in quadwords of 16 bytes, so vi15 = 0x10 means byte
    // 0x100.
    vu::data_memory[0][0x10 * 16] = 0x5A;
    run(vu2(62, kX, 30, 31));  // vilwr.x "vi30", ("vi31")
    EXPECT_EQ(vu().vi[14], 0x5A);

    set(vu().vf[1], {0, 0x12345678, 0, 0});
    // The mask field holds a field number here, with 1 standing for y. Only the low 16 bits of
    // that field fit into the integer register.
    run(vu2(60, 1, 8, 1));  // vmtir vi8, vf1y
    EXPECT_EQ(vu().vi[8], 0x5678);
    vu().vi[9] = 0x8001;
    set(vu().vf[2], {5, 5, 5, 5});
    run(vu2(61, kX | kZ, 2, 9));  // vmfir.xz vf2, vi9
    // Going back to a vector field, the 16-bit value is sign-extended: 0x8001 becomes 0xFFFF8001.
    EXPECT_EQ(vec(vu().vf[2]), (Vec{0xFFFF8001, 5, 0xFFFF8001, 5}));
}

// VU0 has 256 quadwords of data memory, so only the low 8 bits of an index matter for the address.
// The index register itself still counts through its full 16 bits.
TEST_F(Cop2, DataMemoryAccessWrapsAndStepsTheIndex) {
    u8* data = vu::data_memory[0];
    // Fills the last and the first quadword with bytes that show their own position, so a wrong
    // address or byte order appears in the loaded value.
    for (u32 i = 0; i < 16; ++i) data[0xFF * 16 + i] = static_cast<u8>(0xF0 + i);
    for (u32 i = 0; i < 16; ++i) data[i] = static_cast<u8>(i);
    vu().vi[1] = 0x1FF;
    set(vu().vf[2], {9, 9, 9, 9});
    // 0x1FF wraps to quadword 0xFF. The index then steps to 0x200, not to a wrapped value.
    run(vu2(52, kX | kW, 2, 1));  // vlqi.xw vf2, (vi1++)
    EXPECT_EQ(vec(vu().vf[2]), (Vec{0xF3F2F1F0, 9, 9, 0xFFFEFDFC}));
    EXPECT_EQ(vu().vi[1], 0x200);
    run(vu2(52, kXyzw, 3, 0));  // vlqi vf3, (vi0++): quadword 0, vi0 stays 0
    EXPECT_EQ(vec(vu().vf[3]), (Vec{0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C}));
    EXPECT_EQ(vu().vi[0], 0);

    vu().vi[4] = 0;
    set(vu().vf[5], {0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC, 0xDDDDDDDD});
    // The decrement comes before the access: 0 becomes 0xFFFF, which addresses quadword 0xFF. In
    // the store forms fs names the vector and ft the index register.
    run(vu2(55, kY, 4, 5));  // vsqd.y vf5, (--vi4)
    EXPECT_EQ(vu().vi[4], 0xFFFF);
    EXPECT_EQ(load_le<u32>(data + 0xFF * 16 + 4), 0xBBBBBBBBu);
    // x next to the stored y must survive, as the mask applies to memory too.
    EXPECT_EQ(load_le<u32>(data + 0xFF * 16), 0xF3F2F1F0u);
    run(vu2(54, kXyzw, 6, 4));  // vlqd vf6, (--vi4)
    EXPECT_EQ(vu().vi[4], 0xFFFE);
    run(vu2(53, kZ, 4, 5));  // vsqi.z vf5, (vi4++): quadword 0xFE
    EXPECT_EQ(load_le<u32>(data + 0xFE * 16 + 8), 0xCCCCCCCCu);
    EXPECT_EQ(vu().vi[4], 0xFFFF);

    vu().vi[7] = 0x1234;
    vu().vi[8] = 0x100;  // quadword 0
    // Each selected field receives the 16-bit value widened with zeros to a full 32-bit word; z
    // between them stays as it was.
    run(vu2(63, kY | kW, 7, 8));  // viswr.yw vi7, (vi8)
    EXPECT_EQ(load_le<u32>(data + 4), 0x1234u);
    EXPECT_EQ(load_le<u32>(data + 12), 0x1234u);
    EXPECT_EQ(load_le<u32>(data + 8), 0x0B0A0908u);
    run(vu2(62, kZ | kW, 9, 8));  // vilwr.zw vi9, (vi8): the first selected field, z
    // The z word is 0x0B0A0908, of which the register takes the low 16 bits.
    EXPECT_EQ(vu().vi[9], 0x0908);
    vu().vi[9] = 77;
    run(vu2(62, 0, 9, 8));  // no field selected: nothing read
    EXPECT_EQ(vu().vi[9], 77);
}

TEST_F(Cop2, RandomRegisterIsA23BitShiftRegister) {
    set(vu().vf[1], {0, 0, 0xFFABCDEF, 0});
    run(vu2(66, 2, 0, 1));  // vrinit R, vf1z
    // Only the low 23 bits are kept: 0xFFABCDEF & 0x7FFFFF = 0x2BCDEF. Reading R back adds the
    // exponent bits of 1.0, so the result is a float from 1 up to, but not including, 2.
    EXPECT_EQ(vu().r, 0x2BCDEFu);
    run(vu2(65, kXyzw, 2, 0));  // vrget vf2, R
    EXPECT_EQ(vec(vu().vf[2]), (Vec{0x3FABCDEF, 0x3FABCDEF, 0x3FABCDEF, 0x3FABCDEF}));
    vu().r = 0x400010;  // bits 22 and 4: the feedback cancels
    run(vu2(64, kX, 3, 0));  // vrnext.x vf3, R
    // A step shifts left by one and feeds in bit 4 xor bit 22. With both set the new bit is 0, and
    // bit 22 drops out of the register, leaving 0x20.
    EXPECT_EQ(vu().r, 0x20u);
    EXPECT_EQ(vu().vf[3][0], 0x3F800020u);
    vu().r = 0x000010;
    run(vu2(64, kX, 3, 0));
    // Only bit 4 was set this time, so the fed-in bit is 1: 0x20 | 1.
    EXPECT_EQ(vu().r, 0x21u);
    set(vu().vf[1], {0, 0, 0, 0xFF800021});
    run(vu2(67, 3, 0, 1));  // vrxor R, vf1w
    // The operand is cut to 23 bits as well, so 0x21 ^ 0x21 leaves nothing of the upper bits.
    EXPECT_EQ(vu().r, 0x000000u);
}

TEST_F(Cop2, TransfersBetweenGeneralAndVectorRegisters) {
    // The two halves carry four different words, so the check on vf1 shows that the low word of
    // ud[0] lands in x and the high word of ud[1] in w.
    cpu.gpr[8].ud[0] = 0x1111111122222222ull;
    cpu.gpr[8].ud[1] = 0x3333333344444444ull;
    run(cop2_rs(5, 8, 1));  // qmtc2 $8, vf1
    EXPECT_EQ(vec(vu().vf[1]), (Vec{0x22222222, 0x11111111, 0x44444444, 0x33333333}));
    run(cop2_rs(5, 8, 0));  // qmtc2 to vf0: nothing
    EXPECT_EQ(vec(vu().vf[0]), (Vec{0, 0, 0, kOne}));
    run(cop2_rs(1, 9, 1, 1));  // qmfc2.i $9, vf1: the interlock changes nothing
    EXPECT_EQ(cpu.gpr[9].ud[1], 0x3333333344444444ull);
    EXPECT_EQ(cpu.gpr[9].ud[0], 0x1111111122222222ull);

    vu().vi[3] = 0x8001;
    // A marker in the upper half: cfc2 writes only the lower 64 bits of the general register.
    cpu.gpr[10].ud[1] = 0x77;
    run(cop2_rs(2, 10, 3));  // cfc2 $10, vi3: zero-extended
    EXPECT_EQ(cpu.gpr[10].ud[0], 0x8001u);
    EXPECT_EQ(cpu.gpr[10].ud[1], 0x77u);
    vu().mac = 0x80F0;
    vu().q = 0xBF800000;
    run(cop2_rs(2, 10, 22));  // cfc2 $10, Q: sign-extended
    EXPECT_EQ(cpu.gpr[10].ud[0], 0xFFFFFFFFBF800000ull);
    // Wider than 16 bits, so the same source shows the cut for an integer register and the full
    // 32-bit write for I.
    cpu.gpr[11].ud[0] = 0x12345;
    run(cop2_rs(6, 11, 0));  // ctc2 to vi0: nothing
    EXPECT_EQ(vu().vi[0], 0);
    run(cop2_rs(6, 11, 5));  // ctc2 to vi5: low 16 bits
    EXPECT_EQ(vu().vi[5], 0x2345);
    run(cop2_rs(6, 11, 21));  // ctc2 to I
    EXPECT_EQ(vu().i, 0x12345u);
}

// The low four bits of the final address are dropped after the offset is added: 0x2000 + 12 =
// 0x200C reads from 0x2000, and 0x3000 - 8 = 0x2FF8 stores at 0x2FF0. The 16-bit offset is signed.
TEST_F(Cop2, QuadLoadsAndStoresUseAlignedGuestAddresses) {
    for (u32 i = 0; i < 16; ++i) ram[0x2000 + i] = static_cast<u8>(i + 1);
    for (u32 i = 0; i < 16; ++i) scratchpad[0x30 + i] = static_cast<u8>(0x80 + i);
    cpu.gpr[8].ud[0] = 0x2000;
    run(54u << 26 | 8 << 21 | 1 << 16 | 0x000C);  // lqc2 vf1, 12($8): aligned down
    EXPECT_EQ(vec(vu().vf[1]), (Vec{0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D}));
    cpu.gpr[8].ud[0] = 0x70000030;
    // 0x70000034 aligns to 0x70000030, which is offset 0x30 in the scratchpad rather than in main
    // memory.
    run(54u << 26 | 8 << 21 | 2 << 16 | 0x0004);  // lqc2 vf2, 4($8): the scratchpad
    EXPECT_EQ(vu().vf[2][0], 0x83828180u);
    cpu.gpr[8].ud[0] = 0x3000;
    run(62u << 26 | 8 << 21 | 1 << 16 | 0xFFF8);  // sqc2 vf1, -8($8): stored at 0x2FF0
    EXPECT_EQ(load_le<u32>(ram + 0x2FF0), 0x04030201u);
    EXPECT_EQ(load_le<u32>(ram + 0x2FFC), 0x100F0E0Du);
}

TEST_F(Cop2, VcallmsAndVcallmsrRunTheVu0MicroProgram) {
    using namespace vuasm;
    clear_micro(0);
    // The E bit ends a program after one more instruction pair, so each program needs the empty
    // pair behind it. The two programs write different registers to show which one ran.
    load_program(0, 0x800, {{IADDIU(1, 0, 9), NOP | kEBit}, {LNOP, NOP}});
    load_program(0, 0x080, {{IADDIU(2, 0, 5), NOP | kEBit}, {LNOP, NOP}});
    // The immediate counts 8-byte instruction pairs and occupies the bits from 6 upward: 0x100 x 8
    // = 0x800.
    run(vu1(56, 0, 0, 0, 0) | (0x100u << 6));  // vcallms 0x800
    EXPECT_EQ(vu().vi[1], 9);
    // Two pairs of 8 bytes have run, the one with the E bit and the one after it: 0x800 + 16 =
    // 0x810.
    EXPECT_EQ(vu().tpc, 0x810u);
    vu().cmsar0 = 0x10;
    run(vu1(57, 0, 0, 0, 0));  // vcallmsr: CMSAR0 x 8
    EXPECT_EQ(vu().vi[2], 5);
    EXPECT_EQ(vu().tpc, 0x090u);
}

// Translated code calls the shared helpers directly; the interpreter decodes the word. Both must leave
// the same bits in VU0's registers.
TEST_F(Cop2, TranslatedHelpersAndTheInterpreterAgree) {
    struct Case {
        const char* name;
        u32 word;
        void (*helper)(Registers&);
    };
    const Case cases[] = {
        {"vmadd.xzw vf3, vf1, vf2", vu1(41, kX | kZ | kW, 2, 1, 3), [](Registers& v) { vu::macro_madd(v, kX | kZ | kW, 3, 1, 2); }},
        {"vmuly.xyz vf4, vf1, vf2y", vu1(25, kX | kY | kZ, 2, 1, 4), [](Registers& v) { vu::macro_mul_scalar(v, kX | kY | kZ, 4, 1, v.vf[2][1]); }},
        {"vmsubi vf5, vf2, I", vu1(39, kXyzw, 0, 2, 5), [](Registers& v) { vu::macro_msub_scalar(v, kXyzw, 5, 2, v.i); }},
        {"vmaddaq vf1, Q", vu2(33, kXyzw, 0, 1), [](Registers& v) { vu::macro_madda_scalar(v, kXyzw, 1, v.q); }},
        {"vopmsub vf6, vf1, vf2", vu1(46, kXyzw, 2, 1, 6), [](Registers& v) { vu::macro_opmsub(v, 6, 1, 2); }},
        {"vmaxz.y vf7, vf1, vf2z", vu1(18, kY, 2, 1, 7), [](Registers& v) { vu::macro_max_scalar(v, kY, 7, 1, v.vf[2][2]); }},
        {"vftoi4 vf8, vf1", vu2(21, kXyzw, 8, 1), [](Registers& v) { vu::macro_ftoi(v, kXyzw, 8, 1, 4); }},
        {"vitof15.xy vf9, vf2", vu2(19, kX | kY, 9, 2), [](Registers& v) { vu::macro_itof(v, kX | kY, 9, 2, 15); }},
        {"vmula vf1, vf2", vu2(42, kXyzw, 2, 1), [](Registers& v) { vu::macro_mula(v, kXyzw, 1, 2); }},
    };
    // Chosen to reach the special paths as well as plain arithmetic: the largest finite number, a
    // denormal and mixed signs.
    const Vec fs = {0x3FC00000, 0xC0A00000, 0x7F7FFFFF, 0x00400000};
    const Vec ft = {0x40400000, 0x3E800000, 0x7F000000, 0xBF800000};
    for (const Case& c : cases) {
        SetUp();
        set(vu().vf[1], fs);
        set(vu().vf[2], ft);
        set(vu().acc, {0x41200000, 0x80000000, 0xFF7FFFFF, 0x3F800000});
        vu().i = 0x40490FDB;
        vu().q = 0xC0000000;
        vu().status = 0x030;
        const Registers before = vu();
        // The helper works on a copy while the interpreter changes the live registers, so both
        // start from the same state and neither sees the other's result.
        Registers through_helper = vu();
        c.helper(through_helper);
        run(c.word);
        // Guards against a row that passes because neither route did anything.
        EXPECT_NE(std::memcmp(&before, &vu(), sizeof(Registers)), 0) << c.name;
        // Compares the whole register file byte by byte, which also catches a stray write to a
        // register the instruction should not touch.
        EXPECT_EQ(std::memcmp(&through_helper, &vu(), sizeof(Registers)), 0) << c.name;
        EXPECT_EQ(through_helper.mac, vu().mac) << c.name;
    }
}

}  // namespace
