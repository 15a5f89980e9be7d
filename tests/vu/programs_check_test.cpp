/*
 * Compares translated VU1 programs with the interpreter on sampled calls and checks what is
 * reported on stderr. Each case registers one hand-written translation of the same small program
 * at a fresh start, runs it 64 times under a capture, and expects either one line naming the wrong
 * field or no line. The translation's registers must survive the comparison. The variable sample
 * numbers the cases, and so gives both the start address and the call number in the report.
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

// Initialised before main, so the switch is in the environment before any program runs.
const bool check_on = setenv("PS2_VU_CHECK", "1", 1) == 0;

// The translations are plain function pointers without captures, so the current start reaches them
// through this variable.
u32 start = 0;

// The program vi1 = 5 with the E bit, and its translations: one faithful, the others wrong in one field.
void faithful(vu::Registers& r, u8*) {
    r.vi[1] = 5;
    // The E-bit pair and its delay slot take 8 bytes each, so a run from 0x1000 ends at 0x1010.
    r.tpc = start + 16;
}
void wrong_vf(vu::Registers& r, u8* m) {
    faithful(r, m);
    r.vf[3][1] = 1;
}
void wrong_vi(vu::Registers& r, u8* m) {
    faithful(r, m);
    r.vi[1] = 6;
}
void wrong_i(vu::Registers& r, u8* m) {
    faithful(r, m);
    r.i = 1;
}
void wrong_clip(vu::Registers& r, u8* m) {
    faithful(r, m);
    r.clip = 1;
}
void wrong_memory(vu::Registers& r, u8* m) {
    faithful(r, m);
    // An increment changes the byte whatever it held; 0x31 is the 49 in the expected report.
    ++m[0x31];
}
// A jump out of the program makes the comparison meaningless: the jump is taken, nothing is reported.
void escapes(vu::Registers& r, u8* m) {
    faithful(r, m);
    r.vi[2] = 1;
    vu::continue_program(1, 0x400);
}

TEST(ProgramCheck, EverySixtyFourthCallIsComparedWithTheInterpreter) {
    ASSERT_TRUE(check_on);
    struct Case {
        vu::ProgramFunction function;
        const char* report;  // after "call N: ", empty for none
    };
    const std::vector<Case> cases = {
        {faithful, ""},
        {wrong_vf, "vf3 vi-1 q/p/i/r 0 flags 0 mem -1"},
        {wrong_vi, "vf-1 vi1 q/p/i/r 0 flags 0 mem -1"},
        {wrong_i, "vf-1 vi-1 q/p/i/r 1 flags 0 mem -1"},
        {wrong_clip, "vf-1 vi-1 q/p/i/r 0 flags 1 mem -1"},
        {wrong_memory, "vf-1 vi-1 q/p/i/r 0 flags 0 mem 49"},
        {escapes, ""},
    };
    test::reset_machine();
    clear_micro(1);
    // The target of the jump in escapes: an 8 in vi3 shows that the jump was taken.
    load_program(1, 0x400, {{IADDIU(3, 0, 8), NOP | kEBit}, {LNOP, NOP}});
    u64 sample = 0;
    for (const Case& c : cases) {
        // Each case starts elsewhere, so that its key finds its function.
        start = 0x1000 + 0x40 * static_cast<u32>(sample);
        load_program(1, start, {{IADDIU(1, 0, 5), NOP | kEBit}, {LNOP, NOP}});
        const u64 key = vu::program_key(vu::micro_memory[1], start, vu::reachable_pairs(vu::micro_memory[1], 0x3FFF, start));
        const vu::ProgramInfo info{key, c.function};
        vu::register_programs(&info, 1);
        vu::Registers& r = vu::registers(1);
        test::StderrCapture capture;
        for (int call = 0; call < 64; ++call) {
            r = vu::Registers{};
            r.vf[0][3] = vu::kOneFloat;
            vu::run_program(1, start);
        }
        const std::string text = capture.text();
        SCOPED_TRACE(text);
        char head[80];
        std::snprintf(head, sizeof head, "[vu-check] key %016llX entry %04X call %llu: ",
                      static_cast<unsigned long long>(key), start, static_cast<unsigned long long>(sample));
        if (c.report[0] == 0) {
            // The summary line does not match, because its prefix has a hyphen where this one
            // closes the bracket.
            EXPECT_EQ(text.find("[vu-check] "), std::string::npos);
        } else {
            EXPECT_NE(text.find(std::string(head) + c.report + "\n"), std::string::npos);
        }
        if (sample == 0) {
            EXPECT_NE(text.find("[vu-check-summary] sampled 1 calls, 0 mismatches\n"), std::string::npos);
        }
        // The translation's results are the ones that stay.
        EXPECT_EQ(r.vi[1], c.function == wrong_vi ? 6 : 5);
        EXPECT_EQ(r.vi[3], c.function == escapes ? 8 : 0);
        ++sample;
    }
}

}  // namespace
