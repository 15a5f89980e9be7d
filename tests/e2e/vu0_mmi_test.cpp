/*
 * Runs two guest programs in the interpreter and compares the quadwords they store with tables of
 * expected values for the multimedia instructions and the VU0 macro operations. run_interpreted
 * turns a run into quadwords cut from its memory dump plus its error text, and expect_results
 * walks a table beside them. Position alone ties a stored result to its table entry, so guest
 * program and table must keep the same order. The last test looks at the error text only.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "common/types.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// The dump begins with EE RAM, so this guest address is also the offset into the file.
constexpr u32 kResults = 0x00180000;
using Quad = std::array<u32, 4>;

struct GuestRun {
    std::vector<Quad> quads;
    std::string err;
};

// Runs the whole program in the interpreter and reads its results area back from the memory dump.
GuestRun run_interpreted(const std::string& program, std::size_t count) {
    const std::string dump = test::temp_path("dump.bin");
    const test::RunResult run =
        test::run_velomar({test::guest(program), "--frames", "1"}, {"PS2_INTERP=1", "PS2_DUMP=" + dump});
    // ASSERT_ macros need a void function, so a failed run is only recorded here and goes on to
    // the size check.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err.find("[ee] stopped at"), std::string::npos) << run.err;
    const std::string image = test::read_text(dump);
    std::remove(dump.c_str());
    GuestRun out{{}, run.err};
    // A dump too short for the count gives back no quadwords at all, which the caller's size check
    // turns into a failure.
    if (image.size() < kResults + 16 * count) return out;
    for (std::size_t i = 0; i < count; ++i) {
        Quad q;
        // Word 2 of quadword 1 is read at 0x180000 + 16 + 8 = 0x180018. Word 0 is the lowest, so a
        // 64-bit value stands as low word, high word: -2 is {0xFFFFFFFE, 0xFFFFFFFF}.
        for (int w = 0; w < 4; ++w) q[w] = load_le<u32>(reinterpret_cast<const u8*>(image.data()) + kResults + 16 * i + 4 * w);
        out.quads.push_back(q);
    }
    return out;
}

struct Expected {
    // A label that starts with "..." gives the flags or Q left by the entry before it.
    const char* what;
    Quad value;
};

void expect_results(const std::string& program, const std::vector<Expected>& expected) {
    // One quadword more than the table is read, for the check after the loop. The size must be
    // right before the loop, which indexes without a bounds check.
    const GuestRun run = run_interpreted(program, expected.size() + 1);
    ASSERT_EQ(run.quads.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Quad& got = run.quads[i];
        const Quad& want = expected[i].value;
        EXPECT_EQ(got, want) << "result " << i << " (" << expected[i].what << "): " << std::hex << got[0] << " " << got[1]
                             << " " << got[2] << " " << got[3];
    }
    // The guest has to leave zeros after its last result; a nonzero result added to the program
    // without a table entry shows up here.
    EXPECT_EQ(run.quads.back(), (Quad{0, 0, 0, 0})) << "more results than expected";
}

// Operands of the program: S = {0x7FFFFFFF, 0x80007FFF, 0x7F80FF01, 5}, T = {1, 0xFFFF0001, 0x01807F02, -5},
// V = {0x80000000, 0, -1, 0x8000}, W = 5:5:5 colour words.
TEST(Vu0MmiGuest, MultimediaGroupsFollowTheLaneRules) {
    // paddsw clamps: 0x7FFFFFFF + 1 stays 0x7FFFFFFF. paddh wraps with no carry between halfwords,
    // so the same operands give 0x7FFF0000. psrah uses the low four bits of the amount: 17 shifts
    // by 1 and turns 0x01807F02 into 0x00C03F81. plzcw, here on V, counts the leading bits equal
    // to the sign bit, less one: 0x80000000 gives 0 and 0 gives 31.
    const std::vector<Expected> expected = {
        {"paddsw saturates", {0x7FFFFFFF, 0x80000000, 0x7FFFFFFF, 0}},
        {"paddh wraps", {0x7FFF0000, 0x7FFF8000, 0x81007E03, 0xFFFF0000}},
        {"psubb wraps", {0x7FFFFFFE, 0x81017FFE, 0x7E0080FF, 0x0101010A}},
        {"paddub saturates", {0x7FFFFFFF, 0xFFFF7FFF, 0x80FFFF03, 0xFFFFFFFF}},
        {"psubsh saturates", {0x7FFFFFFE, 0x80017FFE, 0x7E008000, 0x0001000A}},
        {"psubuw floors at 0", {0x7FFFFFFE, 0, 0x7E007FFF, 0}},
        {"padsbh", {0x7FFFFFFE, 0x80017FFE, 0x81007E03, 0xFFFF0000}},
        {"pcgtw", {0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF}},
        {"pceqb", {0, 0, 0x00FF0000, 0}},
        {"pmaxh", {0x7FFF0001, 0xFFFF7FFF, 0x7F807F02, 0x00000005}},
        {"pminw", {1, 0x80007FFF, 0x01807F02, 0xFFFFFFFB}},
        {"pabsh of 0x8000 gives 0x7FFF", {0x7FFF0001, 0x7FFF7FFF, 0x7F8000FF, 0x00000005}},
        {"pabsw of 0x80000000 gives 0x7FFFFFFF", {0x7FFFFFFF, 0, 1, 0x8000}},
        {"pnor", {0x80000000, 0x00008000, 0x807F00FC, 0}},
        {"pxor", {0x7FFFFFFE, 0x7FFF7FFE, 0x7E008003, 0xFFFFFFFE}},
        {"psrah by 17 shifts by 1", {0x00000000, 0xFFFF0000, 0x00C03F81, 0xFFFFFFFD}},
        {"psraw", {0x07FFFFFF, 0xF80007FF, 0x07F80FF0, 0}},
        {"psllvw sign-extends", {0x80000000, 0xFFFFFFFF, 0x0300FE04, 0}},
        {"plzcw writes words 0 and 1", {0, 31, 0x01807F02, 0xFFFFFFFB}},
        {"ppach", {0x00010001, 0xFFFB7F02, 0x7FFFFFFF, 0x0005FF01}},
        {"pextlb", {0xFF00FF01, 0x7F00FF00, 0x7F00FF01, 0x80FF00FF}},
        {"pext5", {0x80F8F8F8, 0x80000000, 0x000000F8, 0x00F80000}},
        {"ppac5", {0x0000FFFF, 0x00008000, 0x0000001F, 0x00007C00}},
        {"pcpyud", {0x7F80FF01, 5, 0x01807F02, 0xFFFFFFFB}},
        {"prevh", {0x7FFF8000, 0xFFFF7FFF, 0x00050000, 0xFF017F80}},
        {"pexcw", {0x7FFFFFFF, 0x7F80FF01, 0x80007FFF, 5}},
        {"madd1 rd: the new LO1, upper half kept", {0xFFFFFFFE, 0xFFFFFFFF, 0x80007FFF, 5}},
        {"mult1 + madd1 LO", {0, 0, 0xFFFFFFFE, 0xFFFFFFFF}},
        {"mult1 + madd1 HI", {0, 0, 0, 0}},
        {"div by 0 and div1 of INT32_MIN by -1: LO", {1, 0, 0x80000000, 0xFFFFFFFF}},
        {"div by 0 and div1 of INT32_MIN by -1: HI", {0x80000000, 0xFFFFFFFF, 0, 0}},
        {"pmultw rd", {0x80000000, 0xFFFFFFFF, 0xFE7F80FE, 0xFFFFFFFF}},
        {"pmultw LO", {0x80000000, 0xFFFFFFFF, 0xFE7F80FE, 0xFFFFFFFF}},
        {"pmultw HI", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
        {"pdivw LO", {0x7FFFFFFF, 0, 0x54, 0}},
        {"pdivw HI", {0, 0, 0x01575259, 0}},
        {"pdivbw by 0: LO", {0xFFFFFFFF, 1, 0xFFFFFFFF, 0xFFFFFFFF}},
        {"pdivbw by 0: HI", {0x7FFFFFFF, 0x80007FFF, 0x7F80FF01, 5}},
        {"pdivbw by -1: LO", {0x80000000, 0, 1, 0xFFFF8000}},
        {"pdivbw by -1: HI", {0, 0, 0, 0}},
        {"pmulth rd", {0xFFFFFFFF, 0x7FFF, 0xFF817D02, 0xFFFFFFE7}},
        {"pmulth LO", {0xFFFFFFFF, 0, 0xFF817D02, 0x00BF4000}},
        {"pmulth HI", {0x7FFF, 0x8000, 0xFFFFFFE7, 0}},
        {"phmadh rd", {0xFFFFFFFF, 0xFFFF, 0x0040BD02, 0xFFFFFFE7}},
        {"phmadh LO keeps words 1 and 3", {0xFFFFFFFF, 0, 0x0040BD02, 0x00BF4000}},
        {"phmadh HI keeps words 1 and 3", {0xFFFF, 0x8000, 0xFFFFFFE7, 0}},
        {"pmfhl.slw clamps", {0x7FFFFFFF, 0, 0x80000000, 0xFFFFFFFF}},
        {"pmfhl.sh clamps", {0x7FFF0000, 0x00000001, 0x80007FFF, 0x8000FFFF}},
        {"pmthl.lw LO", {0x7FFFFFFF, 0x00012345, 0x7F80FF01, 0xFFFF0000}},
        {"pmthl.lw HI", {0x80007FFF, 0, 5, 0xFFFF7FFF}},
        {"qfsrv with SA 4", {0xFFFF0001, 0x01807F02, 0xFFFFFFFB, 0x7FFFFFFF}},
        {"qfsrv with SA 2 from mtsah 1", {0x00010000, 0x7F02FFFF, 0xFFFB0180, 0xFFFFFFFF}},
        {"mfsa", {2, 0, 0, 0}},
        {"qfsrv with SA 0", {1, 0xFFFF0001, 0x01807F02, 0xFFFFFFFB}},
    };
    // qfsrv shifts S above T right by SA bytes: with 4 the result starts at word 1 of T and ends
    // with word 0 of S. mtsah counts in halfwords, so its 1 reads back from mfsa as 2.
    expect_results("mmi_ops.elf", expected);
}

// Vectors of the program: vf1 = (1, 2, 3, 4), vf2 = (1, 1, 1, 1), vf3 = (largest, largest, -1, -0),
// vf4 = (1.5, -2.75, 65536, 0.75), vf5 = integers (4096, 0x7FFFFFFF, 1, -16), vf6 = (3, -3, 1, -2),
// vf7 = (denormal, -0, denormal, +0). A flags quadword is {MAC, status, clip, Q}.
TEST(Vu0MmiGuest, Vu0MacroOperationsFollowTheVectorRules) {
    constexpr u32 k1 = 0x3F800000, k2 = 0x40000000, k3 = 0x40400000, k4 = 0x40800000;
    // MAC has four bits each for zero, sign, underflow and overflow from the bottom up, with x the
    // highest of the four: 0x4000 is the overflow of y. Status has the current flags low and their
    // sticky copies six bits higher. Sticky bits outlive the next operation: ZS 0x40 from the vsub
    // stays, and with O 0x8 and OS 0x200 makes 0x248.
    const std::vector<Expected> expected = {
        {"vadd.x writes x only", {k2, 0, 0, 0}},
        {"... and sets no flag", {0, 0, 0, 0}},
        {"vsub of itself gives +0", {0, 0, 0, 0}},
        {"... zero bits, Z and ZS", {0x000F, 0x041, 0, 0}},
        {"vadd.y to the largest magnitude saturates", {0, 0x7FFFFFFF, 0, 0}},
        {"... O and OS; the sticky ZS stays", {0x4000, 0x248, 0, 0}},
        {"vmul.w of -0", {0, 0, 0, 0x80000000}},
        {"... both zero and sign of w", {0x0011, 0x2C3, 0, 0}},
        {"vaddw into vf0 leaves vf0", {0, 0, 0, k1}},
        {"... but sets the flags", {0x0084, 0x2C3, 0, 0}},
        {"vmuli", {k2, k4, 0x40C00000, 0x41000000}},
        {"vaddq after vdiv", {0x3FA00000, 0x3FA00000, 0x3FA00000, 0x3FA00000}},
        {"... Q = 0.25", {0, 0x2C0, 0, 0x3E800000}},
        {"vdiv by 0 sets D", {0, 0x2E0, 0, 0x7FFFFFFF}},
        {"vsqrt keeps D", {0, 0x2E0, 0, k2}},
        {"vrsqrt clears D", {0, 0x2C0, 0, 0x3F000000}},
        {"vmula then vmaddw", {0x40A00000, 0x40C00000, 0x40E00000, 0x41000000}},
        {"vopmula then vopmsub: xyz only", {0x41300000, 0x41000000, 0xC1100000, 0}},
        {"... sign of z", {0x0020, 0x2C2, 0, 0x3F000000}},
        {"vmax of key ties keeps fs unflushed", {1, 0x80000000, 5, 0}},
        {"vminix with a denormal gives the denormal", {1, 1, 1, 1}},
        {"vftoi0 truncates", {1, 0xFFFFFFFE, 0x10000, 0}},
        {"vftoi4", {24, 0xFFFFFFD4, 0x100000, 12}},
        {"vftoi15.z saturates", {0, 0, 0x7FFFFFFF, 0}},
        {"vitof12", {k1, 0x48FFFFFF, 0x39800000, 0xBB800000}},
        {"vitof0 truncates", {0x45800000, 0x4EFFFFFF, k1, 0xC1800000}},
        {"vclip against |-2|", {0x0020, 0x2C2, 0x09, 0x3F000000}},
        {"a second vclip moves the first up", {0x0020, 0x2C2, 0x240, 0x3F000000}},
        {"viadd, visub, viand, vior in 16 bits", {4, 6, 5, 0xFFFF}},
        {"viaddi -3; vi0 stays 0; vmtir", {2, 0, 0xFFFF, 0xFFFF}},
        {"vmfir.xz sign-extends", {0xFFFFFFFF, 0, 0xFFFFFFFF, 0}},
        {"vsqi at 0x1FF then vlqd.xyw", {k1, k2, 0, k4}},
        {"vi9 back at 0x1FF; viswr.y then vilwr.y", {0x1FF, 0, 5, 0}},
        {"the EE reads the stored quadword at 0x11004FF0", {k1, k2, k3, k4}},
        {"vrinit then vrget", {0x3FC00000, 0x3FC00000, 0x3FC00000, 0x3FC00000}},
        {"vrnext.x", {0x3F800001, 0, 0, 0}},
        {"R after vrxor; VPU-STAT reads 0", {1, 0, 0, 0}},
        {"qmtc2 then qmfc2.i", {0x11111111, 0x22222222, 0x33333333, 0x44444444}},
        {"qmtc2 to vf0 changes nothing", {0, 0, 0, k1}},
        {"ctc2 of all ones: status sticky bits, R, clip, CMSAR0", {0xFC2, 0x7FFFFF, 0xFFFFFF, 0xFFFF}},
        {"bc2f is taken", {1, 0, 0, 0}},
    };
    // vclip sets bits for +x, -x, +y, -y, +z, -z from the lowest up: (3, -3, 1) against 2 gives +x
    // and -y, 0x01 + 0x08 = 0x09, and the next vclip moves that six bits up to 0x240. vftoi4
    // multiplies by 16 before it cuts the fraction, so -2.75 becomes -44, 0xFFFFFFD4.
    expect_results("vu0_ops.elf", expected);
}

// VU0 micro memory is empty there, so the program never reaches an E bit.
TEST(Vu0MmiGuest, VcallmsRunsVu0UntilThePairLimit) {
    // Only the text matters, so one quadword is enough. run_interpreted still wants exit code 0: a
    // micro program cut off at the limit must not end the run.
    const GuestRun run = run_interpreted("vu0_ops.elf", 1);
    EXPECT_NE(run.err.find("[vu0] program at 0x0800 did not end\n"), std::string::npos) << run.err;
}

}  // namespace
