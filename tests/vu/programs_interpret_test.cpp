/*
 * Runs one VU1 program 5000 times with a translation registered for it, and expects the
 * interpreter to do every run. The results in vi1, the run counters and the single count line on
 * stderr must all agree.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ee/memory.h"
#include "support/test_support.h"
#include "vu/programs.h"
#include "vu/registers.h"
#include "vu/vu0.h"
#include "vu_assembler.h"

namespace {

using namespace ps2;
using namespace vuasm;

const bool switches_on = setenv("PS2_VU_INTERPRET", "", 1) == 0 && setenv("PS2_VU_COUNT", "", 1) == 0;

// The interpreted program leaves 12, so a 99 in vi1 would betray a call to the translation.
void never(vu::Registers& r, u8*) { r.vi[1] = 99; }

TEST(InterpretEveryProgram, TranslationsAreSkippedAndRunsAreCountedPerStart) {
    ASSERT_TRUE(switches_on);
    test::reset_machine();
    clear_micro(1);
    load_program(1, 0xC00, {{IADDIU(1, 0, 12), NOP | kEBit}, {LNOP, NOP}});
    const vu::ProgramInfo info{
        vu::program_key(vu::micro_memory[1], 0xC00, vu::reachable_pairs(vu::micro_memory[1], 0x3FFF, 0xC00)), never};
    vu::register_programs(&info, 1);
    const u64 interpreted = vu::interpreted_runs();
    test::StderrCapture capture;
    for (int run = 0; run < 5000; ++run) {
        // Cleared each time, so that a 12 left by the previous run cannot pass for a new result.
        vu::registers(1).vi[1] = 0;
        vu::run_program(1, 0xC00);
        ASSERT_EQ(vu::registers(1).vi[1], 12);
    }
    EXPECT_EQ(vu::interpreted_runs(), interpreted + 5000);
    EXPECT_EQ(vu::translated_runs(), 0u);
    EXPECT_EQ(test::lines_starting(capture.text(), "[vu1] "),
              std::vector<std::string>{"[vu1] compiled 0 interpreted 5000: 0C00:5000"});
}

}  // namespace
