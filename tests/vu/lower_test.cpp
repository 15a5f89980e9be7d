/*
 * Runs single lower instructions on VU1 and checks what they leave in registers and data memory,
 * mostly at their edges: address wrap, sign extension, field masks, zero divisors and clamped
 * operands. A table of cases goes through one helper that clears the state, puts the instruction
 * in an E-bit pair and starts it with run_program. Two further tests cover the GIF packet sent by
 * XGKICK and the limit on log lines. The environment switch must be in place before the first
 * start, and the global hook and counter are put back by the tests that change them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "ee/memory.h"
#include "gif/gif.h"
#include "support/test_support.h"
#include "vu/lower.h"
#include "vu/registers.h"
#include "vu/vu0.h"
#include "vu_assembler.h"

namespace {

using namespace ps2;
using namespace vuasm;

constexpr u32 kOne = 0x3F800000, kTwo = 0x40000000, kFour = 0x40800000, kMinusZero = 0x80000000;

// quad counts 16-byte quadwords and field goes from 0 for x to 3 for w. Neither is range-checked,
// so quad must stay below 1024 on VU1.
u32 data_word(u32 quad, u32 field) { return load_le<u32>(vu::data_memory[1] + 16 * quad + 4 * field); }
void set_data_word(u32 quad, u32 field, u32 value) { store_le<u32>(vu::data_memory[1] + 16 * quad + 4 * field, value); }

// setup may be null, check may not. Both may also touch data memory, which is global and so not
// passed in.
struct LowerCase {
    const char* name;
    u32 lower;
    std::function<void(vu::Registers&)> setup;
    std::function<void(const vu::Registers&)> check;
};

// VU1 starts run this interpreter only when asked; otherwise they go to the translated programs.
const bool exact_vu1 = setenv("PS2_VU_EXACT", "1", 1) == 0;

class Lower : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(exact_vu1);
        test::reset_machine();
        clear_micro(1);
    }
    // The instruction alone in the E-bit pair, on VU1.
    static void run_one(const LowerCase& c) {
        SCOPED_TRACE(c.name);
        vu::Registers& r = vu::registers(1);
        r = vu::Registers{};
        r.vf[0][3] = kOne;
        std::memset(vu::data_memory[1], 0, vu::kVu1MemorySize);
        load_program(1, 0, {{c.lower, NOP | kEBit}, {LNOP, NOP}});
        if (c.setup) c.setup(r);
        vu::run_program(1, 0);
        c.check(r);
    }
};

TEST_F(Lower, SingleInstructions) {
    const std::vector<LowerCase> cases = {
        {"LQI with ft = 0 still increments vi[is]", LQI(XYZW, 0, 3), [](vu::Registers& r) { r.vi[3] = 5; },
         [](const vu::Registers& r) { EXPECT_EQ(r.vi[3], 6); }},
        {"LQD with is = 0 loads from data[0]", LQD(X | W, 4, 0), [](vu::Registers&) { set_data_word(0, 0, kTwo); },
         [](const vu::Registers& r) {
             // With vi0 as the base there is no decrement to wrap the address to the last
             // quadword. The y field is outside the mask and stays 0.
             EXPECT_EQ(r.vf[4][0], kTwo);
             EXPECT_EQ(r.vf[4][1], 0u);
         }},
        {"LQ wraps its quadword address at the end of data memory", LQ(Y, 4, 3, 2),
         [](vu::Registers& r) {
             // 1023 + 2 = 1025, which wraps to quadword 1 of 1024.
             r.vi[3] = 1023;
             set_data_word(1, 1, kFour);
         },
         [](const vu::Registers& r) { EXPECT_EQ(r.vf[4][1], kFour); }},
        {"SQD decrements first and wraps below 0", SQD(Z, 4, 3),
         [](vu::Registers& r) { r.vf[4][2] = kTwo; },
         [](const vu::Registers& r) {
             // The register keeps all 16 bits of 0 - 1, while the address uses 0xFFFF modulo 1024
             // = 1023.
             EXPECT_EQ(r.vi[3], 0xFFFF);
             EXPECT_EQ(data_word(1023, 2), kTwo);
         }},
        {"SQI stores then increments", SQI(X, 4, 3),
         [](vu::Registers& r) {
             r.vi[3] = 7;
             r.vf[4][0] = kTwo;
         },
         [](const vu::Registers& r) {
             EXPECT_EQ(r.vi[3], 8);
             EXPECT_EQ(data_word(7, 0), kTwo);
         }},
        {"ILW takes the first dest field", ILW(Z | W, 5, 3, 1),
         [](vu::Registers& r) {
             // Address 1 + 1 = 2. With z and w both selected the z word is read, and its low half
             // goes into vi5.
             r.vi[3] = 1;
             set_data_word(2, 2, 0x12345678);
         },
         [](const vu::Registers& r) { EXPECT_EQ(r.vi[5], 0x5678); }},
        {"ISW writes every dest field zero-extended", ISW(X | W, 5, 0, 3), [](vu::Registers& r) { r.vi[5] = 0xFFFF; },
         [](const vu::Registers&) {
             EXPECT_EQ(data_word(3, 0), 0xFFFFu);
             EXPECT_EQ(data_word(3, 1), 0u);
             EXPECT_EQ(data_word(3, 3), 0xFFFFu);
         }},
        {"IADDI's immediate is signed", IADDI(2, 3, 31), [](vu::Registers& r) { r.vi[3] = 0; },
         [](const vu::Registers& r) { EXPECT_EQ(r.vi[2], 0xFFFF); }},
        {"ISUBIU takes 15 bits", ISUBIU(2, 3, 0x7FFF), [](vu::Registers& r) { r.vi[3] = 0x8000; },
         [](const vu::Registers& r) { EXPECT_EQ(r.vi[2], 1); }},
        {"MTIR keeps the low 16 bits", MTIR(2, 4, 1), [](vu::Registers& r) { r.vf[4][1] = 0xABCD1234; },
         [](const vu::Registers& r) { EXPECT_EQ(r.vi[2], 0x1234); }},
        {"MFIR sign-extends", MFIR(X | Y, 4, 3), [](vu::Registers& r) { r.vi[3] = 0x8001; },
         [](const vu::Registers& r) {
             // 0x8001 is negative as a 16-bit value, so the upper half fills with ones.
             EXPECT_EQ(r.vf[4][0], 0xFFFF8001u);
             EXPECT_EQ(r.vf[4][2], 0u);
         }},
        {"MR32 rotates the fields", MR32(XYZW, 4, 5),
         [](vu::Registers& r) {
             for (u32 f = 0; f < 4; ++f) r.vf[5][f] = f + 1;
         },
         [](const vu::Registers& r) {
             // x receives the old y and w the old x, so the values 1, 2, 3, 4 become 2, 3, 4, 1.
             EXPECT_EQ(r.vf[4][0], 2u);
             EXPECT_EQ(r.vf[4][3], 1u);
         }},
        {"RNEXT from R = 0 leaves R at 0 and writes 1.0", RNEXT(X | Y, 4), nullptr,
         [](const vu::Registers& r) {
             EXPECT_EQ(r.r, 0u);
             EXPECT_EQ(r.vf[4][0], kOne);
             EXPECT_EQ(r.vf[4][1], kOne);
         }},
        {"RINIT keeps 23 bits", RINIT(4, 0), [](vu::Registers& r) { r.vf[4][0] = 0xFFFFFFFF; },
         [](const vu::Registers& r) { EXPECT_EQ(r.r, 0x7FFFFFu); }},
        {"ERCPR of -0 gives 3.4e38", EFU(0x7A, 4, 0), [](vu::Registers& r) { r.vf[4][0] = kMinusZero; },
         [](const vu::Registers& r) { EXPECT_EQ(r.p, 0x7F7FC99Eu); }},
        {"ERSADD of a zero vector gives 3.4e38", EFU(0x71, 4, 0), nullptr,
         [](const vu::Registers& r) { EXPECT_EQ(r.p, 0x7F7FC99Eu); }},
        {"ESQRT takes the magnitude", EFU(0x78, 4, 2), [](vu::Registers& r) { r.vf[4][2] = 0xC0800000; },
         [](const vu::Registers& r) { EXPECT_EQ(r.p, kTwo); }},
        {"ESADD sums the squares of x, y, z", EFU(0x70, 4, 0),
         [](vu::Registers& r) {
             // 1 + 1 + 4 = 6. The 4.0 in w would change the result if it were counted.
             r.vf[4][0] = kOne;
             r.vf[4][1] = kOne;
             r.vf[4][2] = kTwo;
             r.vf[4][3] = kFour;
         },
         [](const vu::Registers& r) { EXPECT_EQ(r.p, 0x40C00000u); }},
        {"an EFU operand with exponent 255 is clamped", EFU(0x76, 4, 0),
         [](vu::Registers& r) {
             // One operand clamps to the largest positive and the other to the largest negative
             // value, so the two cancel to exactly 0.
             r.vf[4][0] = 0x7FFFFFFF;
             r.vf[4][1] = 0xFF800000;
         },
         [](const vu::Registers& r) { EXPECT_EQ(r.p, 0u); }},
        {"XTOP and XITOP read the low 16 bits of TOP and ITOP", XTOP(2),
         [](vu::Registers&) { vu::set_top_itop(1, 0x12345, 0x6789); },
         [](const vu::Registers& r) {
             // 0x12345 loses its top digit. The reads outside the program check that ITOP was
             // stored and that VU0 has no TOP.
             EXPECT_EQ(r.vi[2], 0x2345);
             EXPECT_EQ(vu::read_itop(1), 0x6789u);
             EXPECT_EQ(vu::read_top(0), 0u);
         }},
        {"JR masks its target into micro memory", JR(3), [](vu::Registers& r) { r.vi[3] = 0xFFFF; },
         [](const vu::Registers& r) { EXPECT_EQ(r.tpc, 0x3FF8u); }},
        {"DIV by zero sets D at once; Q waits for the end", DIV(4, 0, 0, 0),
         [](vu::Registers& r) {
             r.vf[4][0] = kOne;
             r.status = 0x010;
         },
         [](const vu::Registers& r) {
             EXPECT_EQ(r.q, 0x7FFFFFFFu);
             EXPECT_EQ(r.status, 0x020u);
         }},
        {"FCAND tests the clip flag seen now", FCAND(0x000040), [](vu::Registers& r) { r.clip = 0x0000C0; },
         [](const vu::Registers& r) { EXPECT_EQ(r.vi[1], 1); }},
    };
    for (const LowerCase& c : cases) run_one(c);
}

// Flat list with two entries per transfer, path and then quadword count. It is global because the
// hook is a plain function, so a test must clear it before use.
std::vector<u32> kicked;
void record_kick(u32 path, const void*, u32 quadwords) {
    kicked.push_back(path);
    kicked.push_back(quadwords);
}

TEST_F(Lower, XgkickSendsThePacketToPath1WrappingAtTheEndOfDataMemory) {
    kicked.clear();
    gif::set_transfer_hook(record_kick);
    run_one({"XGKICK", XGKICK(3),
             [](vu::Registers& r) {
                 // An end-of-packet PACKED tag with NLOOP 2 and one register, in the last quadword.
                 set_data_word(1023, 0, 0x00008002);
                 set_data_word(1023, 1, 0x10000000);
                 r.vi[3] = 0xFFFF;
             },
             [](const vu::Registers&) {}});
    gif::set_transfer_hook(nullptr);
    // One transfer on path 1 with the tag and its two data quadwords, 1 + 2 = 3, in spite of the
    // wrap.
    EXPECT_EQ(kicked, (std::vector<u32>{1, 3}));
}

TEST_F(Lower, OnlyTheFirst32UnhandledInstructionsAreReported) {
    // One report short of the limit: the first unknown word takes the count to 32 and is logged,
    // the second is passed over in silence.
    vu::unhandled_lower = 31;
    test::StderrCapture capture;
    load_program(1, 0, {{0x04000000u, NOP}, {0x04000001u, NOP | kEBit}, {LNOP, NOP}});
    vu::run_program(1, 0);
    const std::string text = capture.text();
    EXPECT_NE(text.find("[vu] lower 0x04000000 at 0x0000\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("0x04000001"), std::string::npos) << text;
    // The counter is global, so leaving it at the limit would silence reports in later tests.
    vu::unhandled_lower = 0;
}

}  // namespace
