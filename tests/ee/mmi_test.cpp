/*
 * Builds MMI instruction words by hand, sends them through decode and execute on the global cpu,
 * and compares the resulting 128-bit registers with literal words. Plain lane operations share one
 * table walked by a single loop; multiplies, divides, HI/LO moves and the byte funnel shift have
 * their own tests because they depend on more state than two source registers. Several of those
 * run instructions in sequence, and later expectations build on the HI and LO left by earlier
 * steps, so their order matters. The machine is reset before a test, and some table loops repeat
 * that reset per row.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/log.h"
#include "ee/cpu.h"
#include "ee/decoder.h"
#include "ee/interpreter.h"
#include "ee/mmi.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
using namespace ps2::ee;

// MMI encodings: the sub-opcode of MMI0-MMI3 sits in the sa field.
constexpr u32 mmi(u32 funct, u32 rs, u32 rt, u32 rd, u32 sa = 0) {
    // The fields are not masked, so register numbers and sa must stay below 32 or they spill into
    // the neighbouring field. For example mmi0(4) with its default registers gives 0x71095108: 28
    // in the top six bits, then 8, 9, 10, sub-opcode 4 and funct 8.
    return 28u << 26 | rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}
constexpr u32 mmi0(u32 sub, u32 rs = 8, u32 rt = 9, u32 rd = 10) { return mmi(8, rs, rt, rd, sub); }
constexpr u32 mmi1(u32 sub, u32 rs = 8, u32 rt = 9, u32 rd = 10) { return mmi(40, rs, rt, rd, sub); }
constexpr u32 mmi2(u32 sub, u32 rs = 8, u32 rt = 9, u32 rd = 10) { return mmi(9, rs, rt, rd, sub); }
constexpr u32 mmi3(u32 sub, u32 rs = 8, u32 rt = 9, u32 rd = 10) { return mmi(41, rs, rt, rd, sub); }
// These must match the default arguments of the four builders above and the literal 9 and 10 in
// the shift rows of the table. The tests load registers through these names while the encodings
// carry the plain numbers.
constexpr u32 kRs = 8, kRt = 9, kRd = 10;

using Words = std::array<u32, 4>;

// Element 0 is the least significant word, so a literal such as {1, 2, 3, 4} reads from the low
// end of the register upwards, and elements 0 and 1 together form ud[0].
Reg128 reg(const Words& w) {
    Reg128 r;
    for (int i = 0; i < 4; ++i) r.uw[i] = w[i];
    return r;
}
// Returning a std::array lets EXPECT_EQ compare four words at once and print them on a mismatch.
Words words_of(const Reg128& r) { return {r.uw[0], r.uw[1], r.uw[2], r.uw[3]}; }

class Mmi : public ::testing::Test {
protected:
    void SetUp() override { test::reset_machine(); }

    // ASSERT macros return from the function they stand in, so a failed decode or execute ends run
    // but not the calling test. The caller carries on and its next check then sees whatever the
    // registers held before.
    static void run(u32 word) {
        const Instruction in = decode(word, 0x00100000);
        ASSERT_NE(in.kind, Invalid) << std::hex << word;
        ASSERT_TRUE(execute(cpu, in)) << kind_name(in.kind);
    }
    static Words rd() { return words_of(cpu.gpr[kRd]); }
};

// Both sources and the result are full registers. An empty {} for rs zero-fills it, which the
// table uses for operations that take their input from rt, and the name serves as the failure
// message.
struct LaneCase {
    const char* name;
    u32 word;
    Words rs;
    Words rt;
    Words expected;
};

// rs halfwords 0xA0 + i and rt halfwords 0xB0 + i show where each lane lands.
constexpr Words kRsHalves = {0x00A100A0, 0x00A300A2, 0x00A500A4, 0x00A700A6};
constexpr Words kRtHalves = {0x00B100B0, 0x00B300B2, 0x00B500B4, 0x00B700B6};
// The first words pair F0 with FF and F0 with 00, which covers all four combinations of two input
// bits. The zero words show pnor producing all ones, and the equal last words show pxor producing
// zero.
constexpr Words kLogicRs = {0xF0F0F0F0, 0, 0xFFFFFFFF, 0x12345678};
constexpr Words kLogicRt = {0xFF00FF00, 0, 0x0F0F0F0F, 0x12345678};

// Inputs sit on lane borders so that a carry leaking into a neighbour or a wrong clamp shows up.
// In the paddh row 0x00017FFF + 0x00010001 gives 0x00028000: the low half wraps to 0x8000 and the
// high half is still 1 + 1. In "psllh 17" the count becomes 17 AND 15 = 1, turning 0x8001 into
// 0x0002 and 0x4000 into 0x8000. In psllvw the count 33 acts as 1, so 0x80000001 becomes 2. The
// absolute value of 0x80000000 saturates to 0x7FFFFFFF.
const LaneCase kLaneCases[] = {
    // Wrapping arithmetic.
    {"paddw", mmi0(0), {0xFFFFFFFF, 1, 0x7FFFFFFF, 5}, {1, 2, 1, 0xFFFFFFFB}, {0, 3, 0x80000000, 0}},
    {"psubw", mmi0(1), {0, 5, 0x80000000, 3}, {1, 2, 1, 3}, {0xFFFFFFFF, 3, 0x7FFFFFFF, 0}},
    {"paddh", mmi0(4), {0x00017FFF, 0xFFFF0000, 0, 0x12345678}, {0x00010001, 0x00010001, 0xFFFFFFFF, 0x11111111},
     {0x00028000, 0x00000001, 0xFFFFFFFF, 0x23456789}},
    {"psubh", mmi0(5), {0, 0x80000001, 0, 0}, {0x00010001, 0x00010002, 0, 0}, {0xFFFFFFFF, 0x7FFFFFFF, 0, 0}},
    {"paddb", mmi0(8), {0x7F01FF80, 0, 0, 0}, {0x01FF0180, 0, 0, 0}, {0x80000000, 0, 0, 0}},
    {"psubb", mmi0(9), {0, 0x80808080, 0x10203040, 0}, {0x01010101, 0x01010101, 0x01020304, 0},
     {0xFFFFFFFF, 0x7F7F7F7F, 0x0F1E2D3C, 0}},
    {"padsbh", mmi1(4), {0x00050003, 0x00000001, 0x00010002, 0x7FFF0000}, {0x00010001, 0x00000002, 0x00010001, 0x00010000},
     {0x00040002, 0x0000FFFF, 0x00020003, 0x80000000}},
    // Signed saturation.
    {"paddsw", mmi0(16), {0x7FFFFFFF, 0x80000000, 5, 0xFFFFFFFF}, {1, 0xFFFFFFFF, 0xFFFFFFFD, 0xFFFFFFFF},
     {0x7FFFFFFF, 0x80000000, 2, 0xFFFFFFFE}},
    {"psubsw", mmi0(17), {0x80000000, 0x7FFFFFFF, 3, 0}, {1, 0xFFFFFFFF, 5, 0x80000000},
     {0x80000000, 0x7FFFFFFF, 0xFFFFFFFE, 0x7FFFFFFF}},
    {"paddsh", mmi0(20), {0x80007FFF, 0x00010002, 0, 0}, {0xFFFF0001, 0x00030004, 0, 0}, {0x80007FFF, 0x00040006, 0, 0}},
    {"psubsh", mmi0(21), {0x7FFF8000, 0, 0, 0}, {0xFFFF0001, 0, 0, 0}, {0x7FFF8000, 0, 0, 0}},
    {"paddsb", mmi0(24), {0x807F0102, 0, 0, 0}, {0xFF010304, 0, 0, 0}, {0x807F0406, 0, 0, 0}},
    {"psubsb", mmi0(25), {0x7F80000A, 0, 0, 0}, {0xFF010003, 0, 0, 0}, {0x7F800007, 0, 0, 0}},
    // Unsigned saturation.
    {"padduw", mmi1(16), {0xFFFFFFFF, 1, 0x80000000, 0}, {1, 2, 0x80000000, 0}, {0xFFFFFFFF, 3, 0xFFFFFFFF, 0}},
    {"psubuw", mmi1(17), {1, 5, 0, 0xFFFFFFFF}, {2, 3, 0, 1}, {0, 2, 0, 0xFFFFFFFE}},
    {"padduh", mmi1(20), {0xFFFF8000, 0x00020003, 0, 0}, {0x00018000, 0x00040005, 0, 0}, {0xFFFFFFFF, 0x00060008, 0, 0}},
    {"psubuh", mmi1(21), {0x00010005, 0, 0, 0}, {0x00020003, 0, 0, 0}, {0x00000002, 0, 0, 0}},
    {"paddub", mmi1(24), {0xFF80017F, 0, 0, 0}, {0x01800101, 0, 0, 0}, {0xFFFF0280, 0, 0, 0}},
    {"psubub", mmi1(25), {0x0001FF10, 0, 0, 0}, {0x01020F05, 0, 0, 0}, {0x0000F00B, 0, 0, 0}},
    // Compares, maximum and minimum, absolute values (signed).
    {"pcgtw", mmi0(2), {1, 0xFFFFFFFF, 5, 0x80000000}, {0, 0, 5, 0x7FFFFFFF}, {0xFFFFFFFF, 0, 0, 0}},
    {"pcgth", mmi0(6), {0x00018000, 0, 0, 0}, {0x00007FFF, 0, 0, 0}, {0xFFFF0000, 0, 0, 0}},
    {"pcgtb", mmi0(10), {0x0180FF02, 0, 0, 0}, {0x00000101, 0, 0, 0}, {0xFF0000FF, 0, 0, 0}},
    {"pceqw", mmi1(2), {1, 2, 3, 4}, {1, 0, 3, 5}, {0xFFFFFFFF, 0, 0xFFFFFFFF, 0}},
    {"pceqh", mmi1(6), {0x12345678, 0, 0, 0}, {0x12340000, 0, 0, 0}, {0xFFFF0000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
    {"pceqb", mmi1(10), {0x11223344, 0, 0, 0}, {0x11003300, 0, 0, 0}, {0xFF00FF00, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
    {"pmaxw", mmi0(3), {1, 0xFFFFFFFF, 0x80000000, 7}, {2, 0, 0x7FFFFFFF, 7}, {2, 0, 0x7FFFFFFF, 7}},
    {"pminw", mmi1(3), {1, 0xFFFFFFFF, 0x80000000, 7}, {2, 0, 0x7FFFFFFF, 7}, {1, 0xFFFFFFFF, 0x80000000, 7}},
    {"pmaxh", mmi0(7), {0x80000005, 0, 0, 0}, {0x7FFF0006, 0, 0, 0}, {0x7FFF0006, 0, 0, 0}},
    {"pminh", mmi1(7), {0x80000005, 0, 0, 0}, {0x7FFF0006, 0, 0, 0}, {0x80000005, 0, 0, 0}},
    {"pabsw", mmi1(1), {}, {0x80000000, 0xFFFFFFFF, 5, 0x80000001}, {0x7FFFFFFF, 1, 5, 0x7FFFFFFF}},
    {"pabsh", mmi1(5), {}, {0x8000FFFF, 0x00058001, 0, 0}, {0x7FFF0001, 0x00057FFF, 0, 0}},
    // Logic on all 128 bits.
    {"pand", mmi2(18), kLogicRs, kLogicRt, {0xF000F000, 0, 0x0F0F0F0F, 0x12345678}},
    {"por", mmi3(18), kLogicRs, kLogicRt, {0xFFF0FFF0, 0, 0xFFFFFFFF, 0x12345678}},
    {"pxor", mmi2(19), kLogicRs, kLogicRt, {0x0FF00FF0, 0, 0xF0F0F0F0, 0}},
    {"pnor", mmi3(19), kLogicRs, kLogicRt, {0x000F000F, 0xFFFFFFFF, 0, 0xEDCBA987}},
    // Packing, interleaving and rearranging.
    {"pextlw", mmi0(18), kRsHalves, kRtHalves, {0x00B100B0, 0x00A100A0, 0x00B300B2, 0x00A300A2}},
    {"pextuw", mmi1(18), kRsHalves, kRtHalves, {0x00B500B4, 0x00A500A4, 0x00B700B6, 0x00A700A6}},
    {"pextlh", mmi0(22), kRsHalves, kRtHalves, {0x00A000B0, 0x00A100B1, 0x00A200B2, 0x00A300B3}},
    {"pextuh", mmi1(22), kRsHalves, kRtHalves, {0x00A400B4, 0x00A500B5, 0x00A600B6, 0x00A700B7}},
    {"pextlb", mmi0(26), kRsHalves, kRtHalves, {0x0000A0B0, 0x0000A1B1, 0x0000A2B2, 0x0000A3B3}},
    {"pextub", mmi1(26), kRsHalves, kRtHalves, {0x0000A4B4, 0x0000A5B5, 0x0000A6B6, 0x0000A7B7}},
    {"pinth", mmi2(10), kRsHalves, kRtHalves, {0x00A400B0, 0x00A500B1, 0x00A600B2, 0x00A700B3}},
    {"pinteh", mmi3(10), kRsHalves, kRtHalves, {0x00A000B0, 0x00A200B2, 0x00A400B4, 0x00A600B6}},
    {"ppacw", mmi0(19), kRsHalves, kRtHalves, {0x00B100B0, 0x00B500B4, 0x00A100A0, 0x00A500A4}},
    {"ppach", mmi0(23), kRsHalves, kRtHalves, {0x00B200B0, 0x00B600B4, 0x00A200A0, 0x00A600A4}},
    {"ppacb", mmi0(27), kRsHalves, kRtHalves, {0xB3B2B1B0, 0xB7B6B5B4, 0xA3A2A1A0, 0xA7A6A5A4}},
    {"pcpyld", mmi2(14), kRsHalves, kRtHalves, {0x00B100B0, 0x00B300B2, 0x00A100A0, 0x00A300A2}},
    {"pcpyud", mmi3(14), kRsHalves, kRtHalves, {0x00A500A4, 0x00A700A6, 0x00B500B4, 0x00B700B6}},
    {"pcpyh", mmi3(27), kRsHalves, kRtHalves, {0x00B000B0, 0x00B000B0, 0x00B400B4, 0x00B400B4}},
    {"pexeh", mmi2(26), kRsHalves, kRtHalves, {0x00B100B2, 0x00B300B0, 0x00B500B6, 0x00B700B4}},
    {"pexch", mmi3(26), kRsHalves, kRtHalves, {0x00B200B0, 0x00B300B1, 0x00B600B4, 0x00B700B5}},
    {"prevh", mmi2(27), kRsHalves, kRtHalves, {0x00B200B3, 0x00B000B1, 0x00B600B7, 0x00B400B5}},
    {"pexew", mmi2(30), kRsHalves, kRtHalves, {0x00B500B4, 0x00B300B2, 0x00B100B0, 0x00B700B6}},
    {"pexcw", mmi3(30), kRsHalves, kRtHalves, {0x00B100B0, 0x00B500B4, 0x00B300B2, 0x00B700B6}},
    {"prot3w", mmi2(31), kRsHalves, kRtHalves, {0x00B300B2, 0x00B500B4, 0x00B100B0, 0x00B700B6}},
    {"pext5", mmi0(30), {}, {0x0000FFFF, 0x00008000, 0x0000001F, 0x12347C00}, {0x80F8F8F8, 0x80000000, 0x000000F8, 0x00F80000}},
    {"ppac5", mmi0(31), {}, {0x80F8F8F8, 0xFFFFFFFF, 0x000000F8, 0x00F80000}, {0x0000FFFF, 0x0000FFFF, 0x0000001F, 0x00007C00}},
    // Shifts: the halfword forms take sa AND 15, the variable word forms sign-extend into doublewords.
    {"psllh 17", mmi(52, 0, 9, 10, 17), {}, {0x80014000, 0, 0, 0}, {0x00028000, 0, 0, 0}},
    {"psrlh 17", mmi(54, 0, 9, 10, 17), {}, {0x80014000, 0, 0, 0}, {0x40002000, 0, 0, 0}},
    {"psrah 4", mmi(55, 0, 9, 10, 4), {}, {0x80004000, 0, 0, 0}, {0xF8000400, 0, 0, 0}},
    {"psllw 4", mmi(60, 0, 9, 10, 4), {}, {0x12345678, 0xF0000001, 0, 0}, {0x23456780, 0x00000010, 0, 0}},
    {"psrlw 4", mmi(62, 0, 9, 10, 4), {}, {0x12345678, 0xF0000000, 0, 0}, {0x01234567, 0x0F000000, 0, 0}},
    {"psraw 4", mmi(63, 0, 9, 10, 4), {}, {0x12345678, 0xF0000000, 0, 0}, {0x01234567, 0xFF000000, 0, 0}},
    {"psllvw", mmi2(2), {33, 0, 4, 0}, {0x80000001, 0, 0x0FFFFFFF, 0}, {2, 0, 0xFFFFFFF0, 0xFFFFFFFF}},
    {"psrlvw", mmi2(3), {4, 0, 31, 0}, {0x80000000, 0, 0x80000000, 0}, {0x08000000, 0, 1, 0}},
    {"psravw", mmi3(3), {4, 0, 0, 0}, {0x80000000, 0, 0x80000000, 0}, {0xF8000000, 0xFFFFFFFF, 0x80000000, 0xFFFFFFFF}},
};

TEST_F(Mmi, LaneOperationsFollowTheirTables) {
    for (const LaneCase& c : kLaneCases) {
        // The reset per row keeps a result in rd from an earlier row from satisfying this one if
        // the instruction writes nothing.
        SetUp();
        cpu.gpr[kRs] = reg(c.rs);
        cpu.gpr[kRt] = reg(c.rt);
        run(c.word);
        EXPECT_EQ(rd(), c.expected) << c.name;
    }
}

TEST_F(Mmi, LaneOperationsMayOverwriteTheirSources) {
    cpu.gpr[kRs] = reg({0x00017FFF, 0, 0, 0});
    cpu.gpr[kRt] = reg({0x00010001, 0, 0, 0});
    run(mmi0(4, kRs, kRt, kRs));  // paddh rs, rs, rt
    EXPECT_EQ(words_of(cpu.gpr[kRs]), (Words{0x00028000, 0, 0, 0}));
    cpu.gpr[kRt] = reg(kRtHalves);
    // This rotation needs all source words read before the first write. Word 0 receives word 1,
    // word 1 receives word 2 and word 2 receives the old word 0, so copying in place word by word
    // would lose the value that word 2 needs.
    run(mmi2(31, 0, kRt, kRt));  // prot3w rt, rt
    EXPECT_EQ(words_of(cpu.gpr[kRt]), (Words{0x00B300B2, 0x00B500B4, 0x00B100B0, 0x00B700B6}));
}

TEST_F(Mmi, ResultsForR0AreDropped) {
    cpu.gpr[kRs] = reg({1, 2, 3, 4});
    cpu.gpr[kRt] = reg({1, 2, 3, 4});
    // paddw, pand, pextlw and plzcw all have a nonzero result for these sources, so a write that
    // reached r0 would be visible. The list mixes operations so that the rule is checked on more
    // than one kind.
    for (u32 word : {mmi0(0, kRs, kRt, 0), mmi2(18, kRs, kRt, 0), mmi0(18, kRs, kRt, 0), mmi(4, kRs, 0, 0)}) {
        run(word);
        EXPECT_EQ(words_of(cpu.gpr[0]), (Words{0, 0, 0, 0})) << std::hex << word;
    }
}

TEST_F(Mmi, PlzcwCountsBitsEqualToTheSign) {
    struct Case {
        u32 value;
        u32 count;
    };
    // The count leaves out the sign bit itself: 0xC0000000 starts with two ones and gives 1,
    // 0xFFFF0000 starts with sixteen and gives 15, and 0 gives 31 rather than 32.
    const Case cases[] = {{0, 31}, {0xFFFFFFFF, 31}, {1, 30}, {0x80000000, 0}, {0x40000000, 0}, {0xC0000000, 1}, {0xFFFF0000, 15}};
    for (const Case& c : cases) {
        // Word 1 is counted separately: 0x00010000 has 15 leading zeros, hence the constant 14
        // below. The marker values put in the upper half of rd must survive, because plzcw writes
        // the low doubleword alone.
        cpu.gpr[kRs] = reg({c.value, 0x00010000, 0, 0});
        cpu.gpr[kRd] = reg({0, 0, 0xAAAAAAAA, 0xBBBBBBBB});
        run(mmi(4, kRs, 0, kRd));
        EXPECT_EQ(rd(), (Words{c.count, 14, 0xAAAAAAAA, 0xBBBBBBBB})) << std::hex << c.value;
    }
}

TEST_F(Mmi, QfsrvShiftsTheRegisterPairBySa) {
    // Each byte holds its own position in the 32-byte pair, with rt as the low half and rs as the
    // high half. An expected word therefore names the bytes it was taken from.
    cpu.gpr[kRs] = reg({0x13121110, 0x17161514, 0x1B1A1918, 0x1F1E1D1C});
    cpu.gpr[kRt] = reg({0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C});
    struct Case {
        u32 sa;
        Words expected;
    };
    const Case cases[] = {
        {0, {0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C}},
        {4, {0x07060504, 0x0B0A0908, 0x0F0E0D0C, 0x13121110}},
        {15, {0x1211100F, 0x16151413, 0x1A191817, 0x1E1D1C1B}},
    };
    for (const Case& c : cases) {
        // The amount is a byte count taken from the cpu's sa register; the sa field of the
        // instruction holds the sub-opcode 27. With 15 the result starts at byte 0x0F of rt and
        // continues with 0x10, 0x11 and 0x12 of rs, giving 0x1211100F as the lowest word.
        cpu.sa = c.sa;
        run(mmi1(27));
        EXPECT_EQ(rd(), c.expected) << c.sa;
    }
}

// Pipeline 1 mirrors pipeline 0 in the high doublewords of HI and LO.
TEST_F(Mmi, PipelineOneMultipliesAndDividesInTheHighHalves) {
    cpu.gpr[kRs].ud[0] = 0xFFFFFFFF80000000ull;
    cpu.gpr[kRt].ud[0] = 0xFFFFFFFFFFFFFFFFull;
    // Markers in the pipeline 0 halves, checked after the division to show that div1 leaves them
    // alone.
    cpu.hi.ud[0] = 0x1111;
    cpu.lo.ud[0] = 0x2222;
    run(mmi(26, kRs, kRt, 0));  // div1: INT32_MIN / -1
    // The true quotient 2^31 does not fit a signed word, so it wraps to INT32_MIN, sign-extended
    // to 64 bits, with remainder 0. A plain signed division in C++ would be undefined for this
    // pair.
    EXPECT_EQ(cpu.lo.ud[1], 0xFFFFFFFF80000000ull);
    EXPECT_EQ(cpu.hi.ud[1], 0u);
    EXPECT_EQ(cpu.hi.ud[0], 0x1111u);
    EXPECT_EQ(cpu.lo.ud[0], 0x2222u);

    // Division by zero raises nothing here: a negative dividend gives quotient 1 and the dividend
    // comes back as the remainder. The unsigned form gives a quotient of all ones.
    cpu.gpr[kRs].ud[0] = static_cast<u64>(-7);
    cpu.gpr[kRt].ud[0] = 0;
    run(mmi(26, kRs, kRt, 0));  // div1 by 0, negative dividend
    EXPECT_EQ(cpu.lo.ud[1], 1u);
    EXPECT_EQ(cpu.hi.ud[1], static_cast<u64>(-7));
    run(mmi(27, kRs, kRt, 0));  // divu1 by 0
    EXPECT_EQ(cpu.lo.ud[1], ~u64{0});

    // The doubleword is positive, but mult1 reads its low word as signed. The product -2^33 splits
    // into LO = 0 and HI = 0xFFFFFFFE, sign-extended, while multu1 gets +2^33 from the same
    // registers and so HI = 2.
    cpu.gpr[kRs].ud[0] = 0x80000000;
    cpu.gpr[kRt].ud[0] = 4;
    run(mmi(24, kRs, kRt, kRd));  // mult1: -2^31 x 4
    EXPECT_EQ(cpu.lo.ud[1], 0u);
    EXPECT_EQ(cpu.hi.ud[1], 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(cpu.gpr[kRd].ud[0], 0u);
    run(mmi(25, kRs, kRt, kRd));  // multu1
    EXPECT_EQ(cpu.hi.ud[1], 2u);

    cpu.gpr[kRs].ud[0] = 0x0123456789ABCDEFull;
    run(mmi(17, kRs, 0, 0));  // mthi1
    run(mmi(19, kRs, 0, 0));  // mtlo1
    // mfhi1 replaces the low doubleword of rd and must keep this upper one. The moves carry all 64
    // bits, unlike the multiplies, which leave sign-extended words.
    cpu.gpr[kRd].ud[1] = 0x5555;
    run(mmi(16, 0, 0, kRd));  // mfhi1
    EXPECT_EQ(cpu.gpr[kRd].ud[0], 0x0123456789ABCDEFull);
    EXPECT_EQ(cpu.gpr[kRd].ud[1], 0x5555u);
    EXPECT_EQ(cpu.lo.ud[1], 0x0123456789ABCDEFull);
}

TEST_F(Mmi, MaddAccumulatesIntoHiAndLo) {
    struct Case {
        const char* name;
        u32 word;
        int pipe;
        u32 hi, lo, rs, rt;
        u64 new_hi, new_lo;
    };
    // The accumulator is the 64-bit value formed by the low words of HI and LO. The second row
    // computes 5 + (-1 x 6) = -1, so both halves become all ones; the last one computes 2^32 +
    // 0x80000000 x 2 = 2^33, so HI becomes 2 and LO 0.
    const Case cases[] = {
        {"madd carries into HI", mmi(0, kRs, kRt, kRd), 0, 0, 0xFFFFFFFF, 1, 1, 1, 0},
        {"madd of a negative product", mmi(0, kRs, kRt, kRd), 0, 0, 5, 0xFFFFFFFF, 6, ~u64{0}, ~u64{0}},
        {"maddu", mmi(1, kRs, kRt, kRd), 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFEull, 1},
        {"madd1", mmi(32, kRs, kRt, kRd), 1, 0, 0xFFFFFFFF, 1, 1, 1, 0},
        {"maddu1", mmi(33, kRs, kRt, kRd), 1, 1, 0, 0x80000000, 2, 2, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        // Word 2 * pipe is the low word of that pipeline's doubleword: word 0 for pipeline 0 and
        // word 2 for pipeline 1.
        cpu.hi.uw[2 * c.pipe] = c.hi;
        cpu.lo.uw[2 * c.pipe] = c.lo;
        cpu.gpr[kRs].ud[0] = c.rs;
        cpu.gpr[kRt].ud[0] = c.rt;
        run(c.word);
        EXPECT_EQ(cpu.hi.ud[c.pipe], c.new_hi) << c.name;
        EXPECT_EQ(cpu.lo.ud[c.pipe], c.new_lo) << c.name;
        EXPECT_EQ(cpu.gpr[kRd].ud[0], c.new_lo) << c.name;
        // The other pipeline's halves were zeroed by the reset, so any stray write of a nonzero
        // value shows up here.
        EXPECT_EQ(cpu.hi.ud[1 - c.pipe] | cpu.lo.ud[1 - c.pipe], 0u) << c.name;
    }
}

TEST_F(Mmi, ParallelWordMultipliesSetHiAndLoEvenForR0) {
    // Only words 0 and 2 take part. The 0x77777777 in words 1 and 3 would disturb the products if
    // it were read.
    cpu.gpr[kRs] = reg({0xFFFFFFFF, 0x77777777, 0x10000, 0x77777777});
    cpu.gpr[kRt] = reg({2, 0x77777777, 0x10000, 0x77777777});
    run(mmi2(12, kRs, kRt, 0));  // pmultw into r0
    EXPECT_EQ(words_of(cpu.lo), (Words{0xFFFFFFFE, 0xFFFFFFFF, 0, 0}));
    EXPECT_EQ(words_of(cpu.hi), (Words{0xFFFFFFFF, 0xFFFFFFFF, 1, 0}));
    EXPECT_EQ(words_of(cpu.gpr[0]), (Words{0, 0, 0, 0}));

    // rd receives the full 64-bit product, 0x1FFFFFFFE in the low lane, whereas LO and HI each
    // take one 32-bit half of it, sign-extended. This also sets the accumulator for the steps that
    // follow.
    run(mmi3(12));  // pmultuw: 0xFFFFFFFF x 2
    EXPECT_EQ(rd(), (Words{0xFFFFFFFE, 1, 0, 1}));
    EXPECT_EQ(words_of(cpu.hi), (Words{1, 0, 1, 0}));

    // Accumulate onto HI:LO = 0x1FFFFFFFE and 2^32.
    run(mmi2(0));  // pmaddw: + (-2) and + 2^32
    EXPECT_EQ(rd(), (Words{0xFFFFFFFC, 1, 0, 2}));
    EXPECT_EQ(words_of(cpu.lo), (Words{0xFFFFFFFC, 0xFFFFFFFF, 0, 0}));
    EXPECT_EQ(words_of(cpu.hi), (Words{1, 0, 2, 0}));
    run(mmi2(4));  // pmsubw takes them away again
    EXPECT_EQ(rd(), (Words{0xFFFFFFFE, 1, 0, 1}));
    // pmsubw has restored 0x1FFFFFFFE, and 0xFFFFFFFF now counts as unsigned, so the low lane
    // becomes 0x3FFFFFFFC. The order of these four instructions cannot be changed without new
    // expectations.
    run(mmi3(0));  // pmadduw: + 0x1FFFFFFFE and + 2^32
    EXPECT_EQ(rd(), (Words{0xFFFFFFFC, 3, 0, 2}));
}

TEST_F(Mmi, ParallelDivisionsGiveTheirSpecialResults) {
    cpu.gpr[kRs] = reg({0x80000000, 0, 0xFFFFFFFB, 0});
    cpu.gpr[kRt] = reg({0xFFFFFFFF, 0, 0, 0});
    // pdivw and pdivuw deliver through HI and LO alone; the nines show that rd stays untouched
    // although the encoding names it.
    cpu.gpr[kRd] = reg({9, 9, 9, 9});
    run(mmi2(13));  // pdivw: INT32_MIN / -1 and -5 / 0
    EXPECT_EQ(words_of(cpu.lo), (Words{0x80000000, 0xFFFFFFFF, 1, 0}));
    EXPECT_EQ(words_of(cpu.hi), (Words{0, 0, 0xFFFFFFFB, 0xFFFFFFFF}));
    EXPECT_EQ(rd(), (Words{9, 9, 9, 9}));
    run(mmi3(13));  // pdivuw: 0x80000000 / 0xFFFFFFFF and 0xFFFFFFFB / 0
    EXPECT_EQ(words_of(cpu.lo), (Words{0, 0, 0xFFFFFFFF, 0xFFFFFFFF}));
    // Remainders are sign-extended even in the unsigned division, so 0x80000000 fills its upper
    // word with ones.
    EXPECT_EQ(words_of(cpu.hi), (Words{0x80000000, 0xFFFFFFFF, 0xFFFFFFFB, 0xFFFFFFFF}));

    cpu.gpr[kRs] = reg({7, 0xFFFFFFF9, 0xFFFFFFFB, 0x80000000});
    struct Case {
        u32 divisor;
        Words lo, hi;
    };
    // The divisor is the low halfword of rt, signed, applied to all four words of rs. With 2 the
    // quotients truncate toward zero, so -7 gives -3 remainder -1. 0xABCD0000 has a zero low half
    // and so divides by zero, giving -1 for the positive dividend and 1 for the negative ones.
    // 0xFFFF means -1, and INT32_MIN wraps to itself.
    const Case cases[] = {
        {0x00000002, {3, 0xFFFFFFFD, 0xFFFFFFFE, 0xC0000000}, {1, 0xFFFFFFFF, 0xFFFFFFFF, 0}},
        {0xABCD0000, {0xFFFFFFFF, 1, 1, 1}, {7, 0xFFFFFFF9, 0xFFFFFFFB, 0x80000000}},
        {0x0000FFFF, {0xFFFFFFF9, 7, 5, 0x80000000}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        cpu.gpr[kRt] = reg({c.divisor, 0x12345678, 0, 0});
        run(mmi2(29));  // pdivbw
        EXPECT_EQ(words_of(cpu.lo), c.lo) << std::hex << c.divisor;
        EXPECT_EQ(words_of(cpu.hi), c.hi) << std::hex << c.divisor;
    }
}

TEST_F(Mmi, HalfwordMultipliesSpreadOverHiAndLo) {
    // Products p0..p7 = 1, -2, 3, 4, 5, 6, 7, 2^30.
    cpu.gpr[kRs] = reg({0xFFFE0001, 0x00040003, 0x00060005, 0x80000007});
    cpu.gpr[kRt] = reg({0x00010001, 0x00010001, 0x00010001, 0x80000001});
    // LO takes p0, p1, p4, p5 and HI takes p2, p3, p6, p7, while rd collects the even products p0,
    // p2, p4, p6.
    run(mmi2(28));  // pmulth
    EXPECT_EQ(words_of(cpu.lo), (Words{1, 0xFFFFFFFE, 5, 6}));
    EXPECT_EQ(words_of(cpu.hi), (Words{3, 4, 7, 0x40000000}));
    EXPECT_EQ(rd(), (Words{1, 3, 5, 7}));
    // The accumulators already hold one set of products, so adding it again doubles them; 2^30
    // becomes 0x80000000 without saturation.
    run(mmi2(16));  // pmaddh doubles every word
    EXPECT_EQ(words_of(cpu.hi), (Words{6, 8, 14, 0x80000000}));
    EXPECT_EQ(rd(), (Words{2, 6, 10, 14}));
    run(mmi2(20));  // pmsubh takes one set away
    EXPECT_EQ(words_of(cpu.lo), (Words{1, 0xFFFFFFFE, 5, 6}));
    EXPECT_EQ(words_of(cpu.hi), (Words{3, 4, 7, 0x40000000}));

    // phmadh writes words 0 and 2 of HI and LO, and the markers in words 1 and 3 must stay.
    cpu.lo = reg({0, 0x11, 0, 0x33});
    cpu.hi = reg({0, 0x22, 0, 0x44});
    run(mmi2(17));  // phmadh: p1 + p0, p3 + p2 ...; 2^30 + 7 stays below the wrap
    EXPECT_EQ(words_of(cpu.lo), (Words{0xFFFFFFFF, 0x11, 11, 0x33}));
    EXPECT_EQ(words_of(cpu.hi), (Words{7, 0x22, 0x40000007, 0x44}));
    EXPECT_EQ(rd(), (Words{0xFFFFFFFF, 7, 11, 0x40000007}));
    run(mmi2(21));  // phmsbh: p1 - p0 ...
    EXPECT_EQ(rd(), (Words{0xFFFFFFFD, 1, 1, 0x3FFFFFF9}));

    // Two products of -32768 x -32768 sum past the signed range and wrap.
    cpu.gpr[kRs] = reg({0x80008000, 0, 0, 0});
    cpu.gpr[kRt] = reg({0x80008000, 0, 0, 0});
    // The destination is r0, yet LO is still updated: 2^30 + 2^30 gives 0x80000000.
    run(mmi2(17, kRs, kRt, 0));
    EXPECT_EQ(cpu.lo.uw[0], 0x80000000u);
}

TEST_F(Mmi, PmthlAndPmfhlMoveWordPairs) {
    cpu.lo = reg({0xA0, 0xA1, 0xA2, 0xA3});
    cpu.hi = reg({0xB0, 0xB1, 0xB2, 0xB3});
    cpu.gpr[kRs] = reg({1, 2, 3, 4});
    // Words 0 and 2 of rs go to LO and words 1 and 3 to HI, landing in the even words; the odd
    // words keep their old values.
    run(mmi(49, kRs, 0, 0, 0));  // pmthl.lw
    EXPECT_EQ(words_of(cpu.lo), (Words{1, 0xA1, 3, 0xA3}));
    EXPECT_EQ(words_of(cpu.hi), (Words{2, 0xB1, 4, 0xB3}));

    struct Case {
        u32 fmt;
        Words lo, hi, expected;
    };
    // Format 0 gathers the even words of LO and HI and format 1 the odd ones. Format 3 takes the
    // low halfword of every word and drops the rest, so 0x00011234 yields 0x1234, where format 4
    // clamps: 0x00012345 yields 0x7FFF and 0xFFFF0000 yields 0x8000.
    const Case cases[] = {
        {0, {1, 2, 3, 4}, {5, 6, 7, 8}, {1, 5, 3, 7}},
        {1, {1, 2, 3, 4}, {5, 6, 7, 8}, {2, 6, 4, 8}},
        // SLW: 2^32 clamps to INT32_MAX, -2^31 - 1 to INT32_MIN, sign-extended.
        {2, {0, 0, 0x7FFFFFFF, 0}, {1, 0, 0xFFFFFFFF, 0}, {0x7FFFFFFF, 0, 0x80000000, 0xFFFFFFFF}},
        {2, {0xFFFFFFFE, 0, 5, 0}, {0xFFFFFFFF, 0, 0, 0}, {0xFFFFFFFE, 0xFFFFFFFF, 5, 0}},
        {3, {0x00011234, 0x5678, 0x9ABC, 0xDEF0}, {0x1111, 0x2222, 0x3333, 0x4444},
         {0x56781234, 0x22221111, 0xDEF09ABC, 0x44443333}},
        // SH: each word clamped to a signed halfword.
        {4, {0x00012345, 0xFFFF0000, 0x7FFF, 0xFFFF8000}, {0xFFFFFFFF, 0x8000, 0, 0xFFFF7FFF},
         {0x80007FFF, 0x7FFFFFFF, 0x80007FFF, 0x80000000}},
    };
    for (const Case& c : cases) {
        cpu.lo = reg(c.lo);
        cpu.hi = reg(c.hi);
        run(mmi(48, 0, 0, kRd, c.fmt));
        EXPECT_EQ(rd(), c.expected) << "fmt " << c.fmt;
    }
}

TEST_F(Mmi, HiAndLoMoveWhole) {
    cpu.gpr[kRs] = reg({1, 2, 3, 4});
    // HI and LO are both filled, with different values, before either is read back, so a mix-up
    // between the two would show.
    run(mmi3(8, kRs, 0, 0));  // pmthi
    cpu.gpr[kRs] = reg({5, 6, 7, 8});
    run(mmi3(9, kRs, 0, 0));  // pmtlo
    run(mmi2(8, 0, 0, kRd));  // pmfhi
    EXPECT_EQ(rd(), (Words{1, 2, 3, 4}));
    run(mmi2(9, 0, 0, kRd));  // pmflo
    EXPECT_EQ(rd(), (Words{5, 6, 7, 8}));
}

}  // namespace
