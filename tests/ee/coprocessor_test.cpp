/*
 * Checks the EE's coprocessor access functions by setting fields of the global cpu, calling cfc1,
 * ctc1, cfc2 or ctc2, and comparing both the values and the text printed to stderr. The fixture
 * resets the machine before each test, because cpu is shared state that one test would otherwise
 * hand on changed to the next. Some writes change no register, and the tests tell those dropped in
 * silence from those that are reported.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ee/coprocessor.h"
#include "ee/cpu.h"
#include "ee/memory.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
using namespace ps2::ee;

class Coprocessor : public ::testing::Test {
protected:
    void SetUp() override { test::reset_machine(); }
};

TEST_F(Coprocessor, FpuControlRegisters) {
    // Register 31 mirrors fcr31, register 0 is a fixed 0x2E30 that a write leaves alone, and
    // register 5 reads as 0.
    cpu.fcr31 = 0x00800003;
    EXPECT_EQ(cfc1(cpu, 0), 0x2E30u);
    EXPECT_EQ(cfc1(cpu, 31), 0x00800003u);
    EXPECT_EQ(cfc1(cpu, 5), 0u);
    ctc1(cpu, 0, 0x1234);
    EXPECT_EQ(cfc1(cpu, 0), 0x2E30u);
    ctc1(cpu, 31, 0x00030000);
    EXPECT_EQ(cpu.fcr31, 0x00030000u);
}

TEST_F(Coprocessor, Vu0ControlRegistersReadBack) {
    vu::Registers& vu = cpu.vu0;
    vu.status = 0x41;
    vu.mac = 0x8888;
    vu.clip = 0x123456;
    vu.r = 0x7FFFFF;
    vu.i = 0x3F800000;
    vu.q = 0xBF800000;
    vu.tpc = 0x800;
    vu.cmsar0 = 0x40;
    const std::pair<u32, u32> reads[] = {{16, 0x41}, {17, 0x8888}, {18, 0x123456}, {20, 0x7FFFFF}, {21, 0x3F800000},
                                         {22, 0xBF800000}, {26, 0x800}, {27, 0x40}, {29, 0}};
    test::StderrCapture capture;
    for (const auto& [reg, value] : reads) EXPECT_EQ(cfc2(cpu, reg), value) << reg;
    EXPECT_EQ(capture.text(), "");
    // The captured text accumulates, so the silent reads, 29 among them, have to be checked before
    // this one prints.
    EXPECT_EQ(cfc2(cpu, 19), 0u);
    EXPECT_EQ(capture.text(), "[vu0] cfc2 19\n");
}

TEST_F(Coprocessor, Vu0ControlWritesKeepOnlyTheirBits) {
    vu::Registers& vu = cpu.vu0;
    struct Case {
        u32 reg;
        u32 value;
        u32 vu::Registers::*field;
        u32 expected;
    };
    // Register 18 keeps 24 bits, 20 keeps 23 and 27 keeps 16, so 0x12345678 becomes 0x5678.
    const Case cases[] = {
        {17, 0xFFFFFFFF, &vu::Registers::mac, 0xFFFFFFFF},
        {18, 0xFFFFFFFF, &vu::Registers::clip, 0xFFFFFF},
        {20, 0xFFFFFFFF, &vu::Registers::r, 0x7FFFFF},
        {21, 0xDEADBEEF, &vu::Registers::i, 0xDEADBEEF},
        {22, 0xCAFEF00D, &vu::Registers::q, 0xCAFEF00D},
        {27, 0x12345678, &vu::Registers::cmsar0, 0x5678},
    };
    for (const Case& c : cases) {
        ctc2(cpu, c.reg, c.value);
        EXPECT_EQ(vu.*c.field, c.expected) << c.reg;
    }
    // Status: only the sticky bits 6-11 are written; 0-5 follow the last result.
    vu.status = 0x2A;
    // All ones gives 0xFC0 | 0x2A = 0xFEA; writing 0 afterwards leaves just the 0x2A.
    ctc2(cpu, 16, 0xFFFFFFFF);
    EXPECT_EQ(vu.status, 0xFEAu);
    ctc2(cpu, 16, 0);
    EXPECT_EQ(vu.status, 0x2Au);
}

TEST_F(Coprocessor, UnhandledVu0ControlWritesAreReported) {
    // The snapshot lets the final memcmp show that none of these writes changed VU0 state, whether
    // they printed or not.
    const vu::Registers before = cpu.vu0;
    test::StderrCapture capture;
    ctc2(cpu, 28, 0x0202);  // FBRST: ignored silently
    EXPECT_EQ(capture.text(), "");
    ctc2(cpu, 31, 0x100);
    ctc2(cpu, 19, 0xABCD);
    ctc2(cpu, 26, 7);
    EXPECT_EQ(capture.text(), "[vu1] start at 0x100 through CMSAR1 (not implemented)\n"
                              "[vu0] ctc2 19 = 0x0000ABCD\n"
                              "[vu0] ctc2 26 = 0x00000007\n");
    EXPECT_EQ(std::memcmp(&before, &cpu.vu0, sizeof before), 0);
}

TEST_F(Coprocessor, ConditionLinesAndVu0Data) {
    EXPECT_TRUE(cop0_condition());
    EXPECT_FALSE(cop2_condition());
    EXPECT_EQ(vu0_data(), vu::data_memory[0]);
}

}  // namespace
