/*
 * Runs the velomar program with various command lines and checks its exit code and what it prints.
 * Bad options must end with code 2 and the usage text, a file that cannot be loaded with code 1
 * and one line naming it, and a working guest program with 0.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Compared with the whole of stderr, so a change to the program's usage text must be repeated here
// character for character.
const char kUsage[] =
    "usage: velomar <elf> [--arg text]... [--frames n] [--run n] [--ntsc] [--misses file]\n"
    "              [--disc image.iso] [--memcard card.ps2] [--pal | --ntsc] [--trace-syscalls] [--trace-io] "
    "[--trace-threads]\n"
    "              [--trace-iop] [--trace-iop-hle] [--frames-dir dir] [--frame-every n]\n"
    "              [--press frame:button[+button][:frames]]... [--window] [--fullscreen]\n"
    "              [--save-state frame:file] [--load-state file] [--widescreen] [--patches file]\n"
    "with --load-state, the frames of --frames, --press, --axis and --save-state count on from the snapshot's\n";

TEST(Velomar, CommandLineErrorsPrintTheUsageTextAndExit2) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"a.elf", "--frames"},
        {"a.elf", "--bogus"},
        {"a.elf", "--press", "10:Cross"},
        {"a.elf", "--save-state", "100"},
        {"a.elf", "--patches", "/nonexistent"},
        {"a.elf", "--axis", "0:ly:255:0"},
        {"a.elf", "--window", "--frames"},  // refused before any window opens
    };
    for (const std::vector<std::string>& args : cases) {
        // The joined arguments label a failure; for the empty list the label is empty too.
        std::string joined;
        for (const std::string& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        test::RunResult r = test::run_velomar(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, kUsage);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Velomar, ElfThatCannotBeLoadedExits1) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    const Case cases[] = {
        {{"/nonexistent.elf"}, "cannot load /nonexistent.elf\n"},
        {{"/nonexistent.elf", "--frames", "10", "--pal"}, "cannot load /nonexistent.elf\n"},
        {{"--pal"}, "cannot load --pal\n"},  // the first argument is the path even when it looks like an option
        {{"--frames", "--pal"}, "cannot load --frames\n"},
        // A host program is an ELF too, but not one for the console.
        {{"/bin/true", "--frames", "2"}, "cannot load /bin/true\n"},
    };
    for (const Case& c : cases) {
        // The first argument serves as the label, so each case needs at least one.
        SCOPED_TRACE(c.args.front());
        test::RunResult r = test::run_velomar(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

// Covers a file that exists and can be read but has no ELF header, unlike the missing paths above.
TEST(Velomar, NonElfFileIsNotLoaded) {
    std::string path = test::temp_path("not_an.elf");
    test::write_text(path, "this is not an executable\n");
    test::RunResult r = test::run_velomar({path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "cannot load " + path + "\n");
    std::remove(path.c_str());
}

TEST(Velomar, GuestElfLoadsAndRuns) {
    test::RunResult r = test::run_velomar({test::guest("sum.elf")});
    EXPECT_EQ(r.exit_code, 0);
    // Only these two messages are ruled out, because a successful run may print other lines to
    // stderr.
    EXPECT_EQ(r.err.find("cannot load"), std::string::npos);
    EXPECT_EQ(r.err.find("usage:"), std::string::npos);
}

}  // namespace
