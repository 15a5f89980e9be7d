/*
 * Covers learn mode, which collects what a run lacked beside the game. With a disc path set,
 * learn_in_game_folder looks for entries.txt in the disc's folder, switches the mode on and
 * installs the miss callback; that callback then appends new entries to the file. At the end
 * learn_report prints how many entries and VU1 recordings were added, the latter measured against
 * a count taken before the run. The options and the list of learned entries are process-wide, so
 * the fixture clears them together with the folder.
 */
#include "frontend/learn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ee/dispatch.h"
#include "frontend/command_line.h"
#include "frontend/run_options.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
namespace fs = std::filesystem;

// Kept apart from report() because the current-directory test builds its line without a folder
// name.
constexpr const char* kReportTail = " this build lacks were written to ";

class Learn : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_machine();
        // Entries already learned are not written again, so a "2000" left from one test would be
        // skipped in the next.
        forget_learned_entries();
        ee::clear_recorded_misses();
        folder_ = test::temp_path("learn_game");
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // The image itself is not created; learn mode needs only the folder part of this path.
        options.disc_path = folder_ + "/game.iso";
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::string file(const std::string& name) const { return folder_ + "/" + name; }
    void touch(const std::string& name, const std::string& text = "") const { test::write_text(file(name), text); }
    // Expected report line for this folder. The wording has to match learn_report to the letter,
    // as the tests compare the whole output.
    std::string report(u64 entries, u64 programs) const {
        return "[learn] " + std::to_string(entries) + " entry points and " + std::to_string(programs) +
               " VU1 programs" + kReportTail + folder_ + ", port.sh translates them on its next run\n";
    }
    std::string folder_;
};

// The mode depends on entries.txt alone; a vu1 folder is optional and counts only if it is a
// directory. An empty disc path keeps the mode off even though the file exists.
TEST_F(Learn, IsOnOnlyWhenTheGameFolderHoldsEntriesTxt) {
    struct Case {
        const char* name;
        bool disc;
        bool entries;
        int vu1;  // 0 none, 1 a folder, 2 a plain file
        bool on;
        bool vu1_dir;
    };
    const Case cases[] = {
        {"no disc", false, true, 1, false, false},
        {"no entries.txt", true, false, 1, false, false},
        {"entries.txt only", true, true, 0, true, false},
        {"with a vu1 folder", true, true, 1, true, true},
        {"vu1 is a file", true, true, 2, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Run again for each row to empty the folder and the options, since the framework calls it
        // only once per test.
        SetUp();
        if (!c.disc) options.disc_path.clear();
        if (c.entries) touch("entries.txt");
        if (c.vu1 == 1) fs::create_directory(file("vu1"));
        if (c.vu1 == 2) touch("vu1");
        std::string game_folder;
        EXPECT_EQ(learn_in_game_folder(game_folder), c.on);
        EXPECT_EQ(options.learn, c.on ? 1 : 0);
        EXPECT_EQ(static_cast<bool>(options.miss_callback), c.on);
        EXPECT_EQ(game_folder, c.on ? folder_ : "");
        EXPECT_EQ(options.vu1_record_dir, c.vu1_dir ? file("vu1") : "");
        // With no switch text the second argument decides, so learn mode also turns the
        // interpreter on by default.
        EXPECT_EQ(ee::parse_interp_switch(nullptr, options.learn != 0), c.on);
    }
}

TEST_F(Learn, EachMissIsAppendedOnceAcrossRuns) {
    // Existing lines count as known. The miss at 0x100ABC is written as lower-case hex, "100abc",
    // and is therefore not added again.
    touch("entries.txt", "100abc\nOTHER.ELF:2000\n");  // from an earlier run
    std::string game_folder;
    ASSERT_TRUE(learn_in_game_folder(game_folder));
    test::StderrCapture capture;
    // Through the dispatcher's miss recording, as a run reports them.
    for (u32 pc : {0x100ABCu, 0x2000u, 0x2000u, 0x3004u}) ee::record_miss(pc);
    options.miss_callback("OTHER.ELF:2000");
    options.miss_callback("OTHER.ELF:3000");
    // Of six misses three are new. The plain 2000 is added once although it was recorded twice,
    // and "OTHER.ELF:2000" does not stand in for it, because the file prefix is part of the entry.
    EXPECT_EQ(test::read_text(file("entries.txt")), "100abc\nOTHER.ELF:2000\n2000\n3004\nOTHER.ELF:3000\n");
    EXPECT_EQ(learned_count(), 3u);
    learn_report(0, game_folder);
    EXPECT_EQ(capture.text(), report(3, 0));
}

TEST_F(Learn, AFailedAppendIsNotCountedAndIsTriedAgain) {
    // An "entries.txt" that exists but cannot be appended to: learn mode is on and collects nothing.
    fs::create_directory(file("entries.txt"));
    std::string game_folder;
    ASSERT_TRUE(learn_in_game_folder(game_folder));
    options.miss_callback("2000");
    EXPECT_EQ(learned_count(), 0u);
    test::StderrCapture capture;
    learn_report(0, game_folder);
    // With nothing collected, the report prints no line at all.
    EXPECT_EQ(capture.text(), "");

    fs::remove(file("entries.txt"));
    // The same entry as before must now be written: a failed append may not mark it as known, or
    // it would be lost for the rest of the run.
    options.miss_callback("2000");
    EXPECT_EQ(test::read_text(file("entries.txt")), "2000\n");
    EXPECT_EQ(learned_count(), 1u);
}

TEST_F(Learn, ALinkNamedEntriesTxtSwitchesItOnBeforeItsFileExists) {
    // The link points to a file that does not exist yet. An existence check that follows links
    // would say no here, so the link itself has to be enough.
    fs::create_symlink(file("kept/entries.txt"), file("entries.txt"));
    // The target's folder must be there before the first miss, since appending creates the file
    // but not its folder.
    fs::create_directory(file("kept"));
    std::string game_folder;
    ASSERT_TRUE(learn_in_game_folder(game_folder));
    options.miss_callback("2000");
    EXPECT_EQ(test::read_text(file("kept/entries.txt")), "2000\n");
}

TEST_F(Learn, OnlyBinFilesDirectlyInTheVu1FolderAreCounted) {
    EXPECT_EQ(count_vu1_recordings(), 0u);  // no folder
    fs::create_directories(file("vu1/sub"));
    // Two of these six count, a.bin and b.bin. The ending is compared by case and must come last,
    // and subfolders are not searched.
    for (const char* name : {"vu1/a.bin", "vu1/b.bin", "vu1/c.BIN", "vu1/d.bin.txt", "vu1/e.Bin", "vu1/sub/f.bin"}) {
        touch(name);
    }
    options.vu1_record_dir = file("vu1");
    EXPECT_EQ(count_vu1_recordings(), 2u);
}

TEST_F(Learn, TheReportTellsWhatThisRunCollected) {
    touch("entries.txt");
    fs::create_directory(file("vu1"));
    touch("vu1/old.bin");
    std::string game_folder;
    ASSERT_TRUE(learn_in_game_folder(game_folder));
    // Taken before anything new is recorded, so old.bin is not credited to this run: later three
    // files minus this one give 2.
    const u64 baseline = count_vu1_recordings();
    ASSERT_EQ(baseline, 1u);
    {
        test::StderrCapture capture;
        learn_report(baseline, game_folder);  // nothing new
        EXPECT_EQ(capture.text(), "");
    }
    touch("vu1/new1.bin");
    touch("vu1/new2.bin");
    {
        test::StderrCapture capture;
        learn_report(baseline, game_folder);
        EXPECT_EQ(capture.text(), report(0, 2));
    }
    // The folder went away during the run: no VU1 programs, and no wrapped-around count.
    fs::remove_all(file("vu1"));
    // Gives the report something to print. The count is now 0 against a baseline of 1, and an
    // unsigned 0 - 1 would be a huge number, so 0 programs is expected.
    options.miss_callback("2000");
    test::StderrCapture capture;
    learn_report(baseline, game_folder);
    EXPECT_EQ(capture.text(), report(1, 0));
}

TEST_F(Learn, ADiscPathWithoutAFolderUsesTheCurrentDirectory) {
    EXPECT_EQ(game_folder_of("game.iso"), "");
    EXPECT_EQ(game_folder_of("/games/q/game.iso"), "/games/q");
    // The current directory belongs to the whole process and has to be put back.
    const fs::path saved = fs::current_path();
    fs::current_path(folder_);
    touch("entries.txt");
    options.disc_path = "game.iso";
    // A value other than empty shows that the call really writes the empty folder name.
    std::string game_folder = "unset";
    const bool on = learn_in_game_folder(game_folder);
    if (on) options.miss_callback("2000");
    test::StderrCapture capture;
    learn_report(0, game_folder);
    // Restored before the first assertion that can leave the test; otherwise later tests would run
    // inside a folder that TearDown deletes.
    fs::current_path(saved);
    ASSERT_TRUE(on);
    EXPECT_EQ(game_folder, "");
    EXPECT_EQ(test::read_text(file("entries.txt")), "2000\n");
    EXPECT_EQ(capture.text(), "[learn] 1 entry points and 0 VU1 programs" + std::string(kReportTail) +
                                  ", port.sh translates them on its next run\n");
}

TEST_F(Learn, TheRunFunctionReportsAfterTheRunAndKeepsItsCode) {
    touch("entries.txt");
    std::string game_folder;
    ASSERT_TRUE(learn_in_game_folder(game_folder));
    options.miss_callback("2000");
    RunArgs args;
    // A path that cannot be loaded makes the run end at once with code 1, without needing a guest
    // program.
    args.guest_args = {file("missing.elf")};
    const u64 baseline = 0;
    // Only builds the function; nothing runs until it is called. It is given pointers, so the
    // three locals stay in scope until then.
    std::function<int()> run = run_and_report(&args, &baseline, &game_folder);
    test::StderrCapture capture;
    EXPECT_EQ(run(), 1);
    // The load message comes first and the report after it, and a failed run still reports what
    // was learned.
    EXPECT_EQ(capture.text(), "cannot load " + file("missing.elf") + "\n" + report(1, 0));
}

// Headless runs never learn, even beside an "entries.txt"; the --misses file still gets the misses.
TEST_F(Learn, AHeadlessRunLeavesEntriesTxtAlone) {
    touch("entries.txt");
    const std::string misses = file("misses.txt");
    // Runs the real program as a separate process, so the options set by the fixture do not reach
    // it; the disc path is passed as an argument instead.
    test::RunResult r = test::run_velomar(
        {test::guest("sum.elf"), "--disc", options.disc_path, "--misses", misses, "--frames", "2"}, {"PS2_INTERP=1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::read_text(file("entries.txt")), "");
    // Shows that the run did have misses, without which an empty entries.txt would prove nothing.
    EXPECT_FALSE(test::read_text(misses).empty());
    EXPECT_TRUE(test::lines_starting(r.err, "[learn]").empty());
}

}  // namespace
