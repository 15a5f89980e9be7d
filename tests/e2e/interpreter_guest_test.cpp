#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "common/types.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

constexpr u32 kResults = 0x00180000;

// The whole guest program runs in the interpreter: nothing is translated at 0x00100000.
test::RunResult run_interpreted(const std::string& program, const std::string& frames,
                                std::vector<std::string> env) {
    env.push_back("PS2_INTERP=1");
    return test::run_velomar({test::guest(program), "--frames", frames}, env);
}

std::vector<u8> results_of(const std::string& program, std::size_t length) {
    const std::string dump = test::temp_path("dump.bin");
    const test::RunResult run = run_interpreted(program, "1", {"PS2_DUMP=" + dump});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err.find("[ee] stopped at"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[ee] interpreting untranslated code at 0x00100000"), std::string::npos) << run.err;
    const std::string image = test::read_text(dump);
    std::remove(dump.c_str());
    if (image.size() < kResults + length) return {};
    return std::vector<u8>(image.begin() + kResults, image.begin() + kResults + length);
}

// The same test code built for Linux n32, run under qemu as an R4000: its results area on stdout.
std::vector<u8> outside_model(const std::string& program) {
    const std::string command = "qemu-mipsn32el -cpu R4000 " + test::guest(program) + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::vector<u8> out;
    u8 buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "qemu-mipsn32el (package qemu-user) must be installed and run " << program << ": "
        << std::string(out.begin(), out.end());
    return out;
}

std::string hex64(const u8* p) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(load_le<u64>(p)));
    return text;
}

TEST(InterpreterGuest, BaseInstructionsMatchTheOutsideModel) {
    const std::vector<u8> expected = outside_model("isa_base.linux");
    ASSERT_GT(expected.size(), 1000u) << "the outside model wrote too little";
    ASSERT_EQ(expected.size() % 8, 0u);
    const std::vector<u8> got = results_of("isa_base.elf", expected.size());
    ASSERT_EQ(got.size(), expected.size());
    int shown = 0;
    for (std::size_t i = 0; i < expected.size(); i += 8) {
        // Each result is one doubleword, in the order the program stores them.
        if (std::equal(expected.begin() + i, expected.begin() + i + 8, got.begin() + i)) continue;
        ADD_FAILURE() << "result " << i / 8 << " (offset 0x" << std::hex << i << "): velomar " << hex64(&got[i])
                      << ", qemu " << hex64(&expected[i]);
        if (++shown == 20) break;
    }
}

TEST(InterpreterGuest, FpuFollowsTheConsoleFloatRules) {
    const u32 expected[] = {
        // add.s
        0x40000000, 0x3F800000, 0x7FFFFFFF, 0x7FFFFFFF, 0x80000000, 0x3F800000,
        // sub.s
        0x00000000, 0x00000000, 0x3F7FFFFF,
        // mul.s
        0x40100000, 0x00000000, 0x80000000,
        // div.s, with FCR31 read after a good division and after one by zero
        0x3EAAAAAA, 0x00000000, 0x00000000, 0x7FFFFFFF, 0x00030000, 0xFFFFFFFF, 0x7FFFFFFF,
        // sqrt.s
        0x40000000, 0x3FB504F3, 0x00000000, 0x5FB504F2,
        // rsqrt.s and FCR31
        0x3F000000, 0x00000000, 0xFFFFFFFF, 0x00030000,
        // cvt.w.s
        0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x00000000, 0x7FFFFFFF,
        // cvt.s.w
        0x4EFFFFFF, 0xCF000000, 0x4B800000,
        // abs.s, neg.s, mov.s copy the pattern, denormal or not
        0x7FFFFFFF, 0x80000001, 0x80000001,
        // max.s, min.s
        0x80000000, 0xBF800000,
        // madd.s, msub.s, mula.s + madd.s, msuba.s + madda.s
        0x40880000, 0xBE800000, 0x40500000, 0x40300000,
        // compares and BC1 branches: 1 slot ran, 2 fell through, 4 reached the target
        5, 7, 5, 5, 6, 6, 5,
    };
    const std::vector<u8> got = results_of("isa_fpu.elf", sizeof expected + 4);
    ASSERT_EQ(got.size(), sizeof expected + 4);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(load_le<u32>(&got[4 * i]), expected[i]) << "result " << i;
    }
    EXPECT_EQ(load_le<u32>(&got[sizeof expected]), 0u) << "more results than expected";
}

// Ten million jr through a register other than r31, each back through the dispatcher: the host stack
// guard keeps the nesting bounded, and the loop runs to its end.
TEST(InterpreterGuest, TenMillionComputedJumps) {
    const test::RunResult run = run_interpreted("jr_loop.elf", "60", {"PS2_PEEK=180000,4"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err.find("[ee] stopped at"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[peek] 00180000: 00989680\n"), std::string::npos) << run.err;
}

// The cycles the run loop reports for whole interpreted programs: how the interpreter charges its
// budget and how idle time moves the clock, measured once and fixed here, so that neither a faster
// interpreter nor larger idle steps can move any event. (jr_loop.elf is left out: where its host stack
// guard trips depends on the build's frame sizes, and with it the slice refills.)
TEST(InterpreterGuest, ProgramsEndAfterTheirRecordedCycles) {
    struct Case {
        const char* program;
        const char* frames;  // nullptr: the program ends itself
        const char* line;
    };
    const Case cases[] = {
        {"isa_base.elf", "1", "[ee] stopped after 1 frames, 5898240 cycles: frame limit reached"},
        {"mmi_ops.elf", "1", "[ee] stopped after 1 frames, 5898240 cycles: frame limit reached"},
        {"vu0_ops.elf", "1", "[ee] stopped after 1 frames, 5898240 cycles: frame limit reached"},
        {"idle.elf", "3", "[ee] stopped after 3 frames, 17694720 cycles: frame limit reached"},
        {"idle.elf", "1000", "[ee] stopped after 1000 frames, 5898240000 cycles: frame limit reached"},
        {"kernel_interrupts.elf", "3", "[ee] stopped after 3 frames, 15728640 cycles: frame limit reached"},
        {"kernel_interrupts.elf", "20", "[ee] stopped after 20 frames, 99287040 cycles: frame limit reached"},
        {"kernel_interrupts.elf", "50", "[ee] stopped after 50 frames, 246743040 cycles: frame limit reached"},
        {"bench_int.elf", "3", "[ee] stopped after 3 frames, 17694729 cycles: frame limit reached"},
        {"bench_mem.elf", "3", "[ee] stopped after 3 frames, 17694739 cycles: frame limit reached"},
        {"bench_float.elf", "3", "[ee] stopped after 3 frames, 17694726 cycles: frame limit reached"},
        {"kernel_threads.elf", nullptr, "[ee] stopped after 0 frames, 9094 cycles: Exit"},
        {"hw_timer.elf", nullptr, "[ee] stopped after 0 frames, 26183 cycles: Exit"},
        {"kernel_sema.elf", nullptr, "[ee] stopped after 1 frames, 5899488 cycles: Exit"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {test::guest(c.program)};
        if (c.frames != nullptr) args.insert(args.end(), {"--frames", c.frames});
        const test::RunResult run = test::run_velomar(args, {"PS2_INTERP=1"});
        EXPECT_NE(run.err.find(std::string(c.line) + "\n"), std::string::npos) << c.program << ":\n" << run.err;
    }
}

// Millions of NOPs without a control transfer still reach the budget check: the frame limit ends the
// run.
TEST(InterpreterGuest, StraightRunThroughZeroedMemoryEndsAtTheFrameLimit) {
    const test::RunResult run = run_interpreted("wild_jump.elf", "2", {});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("[ee] stopped after 2 frames, "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" cycles: frame limit reached"), std::string::npos) << run.err;
}

}  // namespace
