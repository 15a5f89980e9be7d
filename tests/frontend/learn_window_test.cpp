// Learn mode in real window runs: what a player's run collects into the game folder's entries.txt.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Every test starts from an empty folder, and clearing it in SetUp as well as TearDown keeps a
// leftover entries.txt from an aborted run from changing the results. The disc path only ties the
// run to this folder: no test creates game.iso.
class LearnWindow : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = test::temp_path("learn_window");
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    test::RunResult run(std::vector<std::string> env = {}) const {
        env.push_back("SDL_AUDIODRIVER=dummy");
        return test::run_velomar({test::guest("sum.elf"), "--window", "--disc", folder_ + "/game.iso", "--frames", "2"},
                                 env);
    }
    // Tests compare this with the whole line, so the wording and the folder path must match the
    // program's output exactly.
    std::string report(int entries) const {
        return "[learn] " + std::to_string(entries) + " entry points and 0 VU1 programs this build lacks were written to " +
               folder_ + ", port.sh translates them on its next run";
    }
    std::string entries() const { return test::read_text(folder_ + "/entries.txt"); }
    std::string folder_;
};

TEST_F(LearnWindow, EachMissIsLearnedOnceAndReportedByTheRunThatFoundIt) {
    // The empty file is what switches learning on; a run without it writes nothing, as the next
    // test shows.
    test::write_text(folder_ + "/entries.txt", "");
    test::RunResult first = run();
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // Learn mode turns the interpreter on, so the run goes on past each miss.
    EXPECT_EQ(entries(), "100000\n100020\n");
    EXPECT_EQ(test::lines_starting(first.err, "[learn]"), std::vector<std::string>{report(2)});

    // The second run finds both addresses already listed, so it adds no duplicates and prints no
    // report.
    test::RunResult second = run();
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(entries(), "100000\n100020\n");
    EXPECT_TRUE(test::lines_starting(second.err, "[learn]").empty()) << second.err;
}

TEST_F(LearnWindow, WithoutEntriesTxtNothingIsWritten) {
    test::RunResult r = run({"PS2_INTERP=1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(folder_ + "/entries.txt"));
    EXPECT_TRUE(test::lines_starting(r.err, "[learn]").empty()) << r.err;
}

TEST_F(LearnWindow, WithTheInterpreterOffTheMissIsStillLearned) {
    test::write_text(folder_ + "/entries.txt", "");
    // With no interpreter the run halts at the first miss, so 100020 is never reached and one
    // entry is expected. The exit code is left unchecked.
    test::RunResult r = run({"PS2_INTERP=0"});
    EXPECT_EQ(entries(), "100000\n");
    EXPECT_EQ(test::lines_starting(r.err, "[ee] halted: missing code at 0x00100000").size(), 1u) << r.err;
    EXPECT_EQ(test::lines_starting(r.err, "[learn]"), std::vector<std::string>{report(1)});
}

}  // namespace
