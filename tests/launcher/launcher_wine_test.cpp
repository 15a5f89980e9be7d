// The real launcher under wine, in the folder layout of an installed game on drive D:, starting a
// stand-in interpreter that records what it was given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

#if defined(LAUNCHER_EXE)

// Splits each line at its first '=' only, so a value may itself hold one: "a=b=c" gives "a" the
// value "b=c". Lines without '=' are dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> record_fields(const std::string& text) {
    std::map<std::string, std::string> fields;
    for (const std::string& line : test::lines_of(text)) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// Owns a temporary folder with a wine prefix and, beside it, the folder that becomes drive D:.
// What a test puts on D: goes away with the object.
class Wine {
public:
    Wine() : root_(test::temp_path("launcher_wine")) {
        fs::remove_all(root_);
        fs::create_directories(root_ / "drive_d");
        // No display: the error box then fails at once instead of waiting for a click.
        EXPECT_EQ(run("wineboot -i"), 0);
        // Needs the dosdevices folder that wineboot makes, so it comes after the first run.
        fs::create_directory_symlink(root_ / "drive_d", root_ / "prefix" / "dosdevices" / "d:");
    }
    ~Wine() {
        // The wine server is stopped first, since processes still running in the prefix could
        // write files into the folder being removed.
        std::system(("WINEPREFIX='" + (root_ / "prefix").string() + "' " WINESERVER " -k").c_str());
        fs::remove_all(root_);
    }
    fs::path drive_d() const { return root_ / "drive_d"; }

    // Runs a Windows command line with extra "NAME=value" variables; gives the exit code.
    int run(const std::string& command, const std::string& env = "") {
        // env applies its -u removals before the assignments, so a case can still set PYTHONHOME
        // itself. The shell parses the command, which is why callers put Windows paths in single
        // quotes: the backslashes survive.
        const std::string line = "env -u DISPLAY -u PYTHONHOME -u PYTHONPATH WINEDEBUG=-all WINEPREFIX='" +
                                 (root_ / "prefix").string() + "' " + env + " timeout 100 " WINE64 " " +
                                 command + " >/dev/null 2>&1";
        const int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    fs::path root_;
};

TEST(LauncherUnderWine, StartsTheInterpreterOfItsFolder) {
    Wine wine;
    const fs::path game = wine.drive_d() / "Games" / "X";
    fs::create_directories(game / "python");
    fs::create_directories(game / "launcher");
    fs::create_directories(game / "game");
    fs::copy_file(LAUNCHER_EXE, game / "launcher.exe");
    fs::copy_file(STAND_IN_EXE, game / "python" / "pythonw.exe");
    test::write_text((game / "launcher" / "qfsg_launcher.py").string(), "");
    // Ends in a space because the arguments follow it; with no arguments the expected command line
    // keeps that space.
    const std::string child = "\"D:\\Games\\X\\python\\pythonw.exe\" \"D:\\Games\\X\\launcher\\qfsg_launcher.py\" ";

    struct Case {
        const char* arguments;
        const char* env;
        int exit_code;
        std::string command_line;
    };
    // The third case sets both Python variables to show that the interpreter does not inherit
    // them; the fourth shows that its exit code, 3, becomes the launcher's.
    const Case cases[] = {
        {"--a b", "", 0, child + "--a b"},
        {"", "", 0, child},
        {"", "PYTHONHOME='C:\\Python' PYTHONPATH='C:\\lib'", 0, child},
        {"", "STAND_IN_EXIT=3", 3, child},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "arguments '" << c.arguments << "' env '" << c.env << "'");
        const std::string record = (game / "python" / "record.txt").string();
        // Without this, a launcher that starts nothing would be judged by the record of the case
        // before.
        fs::remove(record);
        EXPECT_EQ(wine.run("'D:\\Games\\X\\launcher.exe' " + std::string(c.arguments), c.env), c.exit_code);
        // Not const: operator[] gives an empty string for an absent field, so the comparison fails
        // instead of throwing.
        auto fields = record_fields(test::read_text(record));
        EXPECT_EQ(fields["command_line"], c.command_line);
        EXPECT_EQ(fields["working_dir"], "D:\\Games\\X");
        EXPECT_EQ(fields["QFSG_APP_DIR"], "D:\\Games\\X\\game");
        EXPECT_EQ(fields["QFSG_PACKAGED"], "1");
        EXPECT_EQ(fields["PYTHONHOME"], "<unset>");
        EXPECT_EQ(fields["PYTHONPATH"], "<unset>");
    }

    // A partly extracted game: no interpreter.
    fs::remove(game / "python" / "pythonw.exe");
    EXPECT_EQ(wine.run("'D:\\Games\\X\\launcher.exe' --a b"), 1);
}

#else
TEST(LauncherUnderWine, StartsTheInterpreterOfItsFolder) { GTEST_SKIP() << "no MinGW cross compiler or wine"; }
#endif

}  // namespace
