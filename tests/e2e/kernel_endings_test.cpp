// Threads and handlers that end badly: a thread that has ended runs no further instruction, a handler
// that never returns is cut short at the frame limit. (The recorded cycles of waiting guests are pinned
// with the other interpreted programs.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

const std::string kInterp = "PS2_INTERP=1";

std::string final_line(const std::string& err) {
    const std::vector<std::string> last = test::lines_starting(err, "[ee] stopped after ");
    return last.empty() ? err : last.back();
}

struct Ending {
    const char* how;
    const char* cut_short;  // the line of a handler that never returned, or "" for none
    const char* frames = "3";
};

// kernel_endings.elf notes 1 when it starts and 0xBAD if it runs on after its thread or handler
// should have ended; then it calls Exit.
const Ending kEndings[] = {
    {"exit-delete", ""},
    {"exit", ""},
    {"delete-self", ""},
    {"alarm", "[kernel] alarm handler at 0x00100020 cut short: frame limit reached"},
    {"interrupt", "[kernel] interrupt handler at 0x00100020 cut short: frame limit reached"},
    // A handler in zeroed RAM runs straight on without a branch; one frame ends within the RAM it has.
    {"alarm-zeroed", "[kernel] alarm handler at 0x00200000 cut short: frame limit reached", "1"},
};

TEST(KernelEndings, WhatHasEndedRunsNoFurtherAndTheRunEndsAtItsFrameLimit) {
    for (const Ending& e : kEndings) {
        const test::RunResult run = test::run_velomar({test::guest("kernel_endings.elf"), "--frames", e.frames, "--arg", e.how},
                                                      {kInterp, "PS2_PEEK=17FFFC,8"});
        EXPECT_EQ(run.exit_code, 0) << e.how;
        const std::vector<std::string> peek = test::lines_starting(run.err, "[peek] 0017FFFC:");
        ASSERT_EQ(peek.size(), 1u) << e.how << run.err;
        EXPECT_EQ(peek[0], "[peek] 0017FFFC: 00000001 00000001") << e.how;
        const std::string stopped = std::string("[ee] stopped after ") + e.frames + " frames, ";
        EXPECT_EQ(final_line(run.err).rfind(stopped, 0), 0u) << e.how << run.err;
        const std::vector<std::string> cut = test::lines_starting(run.err, "[kernel] ");
        EXPECT_EQ(cut, *e.cut_short ? std::vector<std::string>{e.cut_short} : std::vector<std::string>{}) << e.how;
    }
}

}  // namespace
