/*
 * Compares the folder, program, command line and environment that plan_launch returns for a module
 * path and an argument string, then tests format_bounded, which fills %ls places within a size
 * limit. The tests check returned values and start no program.
 */
#include "launcher/launch_plan.h"

#include <gtest/gtest.h>

namespace {

using launcher::EnvChange;

TEST(LaunchPlan, InstalledGameFolder) {
    struct Case {
        const wchar_t* module;
        const wchar_t* arguments;
        const wchar_t* command_line;
    };
    const Case cases[] = {
        {L"D:\\Games\\X\\launcher.exe", L"--a b",
         L"\"D:\\Games\\X\\python\\pythonw.exe\" \"D:\\Games\\X\\launcher\\qfsg_launcher.py\" --a b"},
        // Without arguments the script path is still followed by its space.
        {L"D:\\Games\\X\\launcher.exe", nullptr,
         L"\"D:\\Games\\X\\python\\pythonw.exe\" \"D:\\Games\\X\\launcher\\qfsg_launcher.py\" "},
        {L"D:\\Games\\X\\launcher.exe", L"",
         L"\"D:\\Games\\X\\python\\pythonw.exe\" \"D:\\Games\\X\\launcher\\qfsg_launcher.py\" "},
        // Arguments reach the script as typed, quotes and all.
        {L"D:\\Games\\X\\launcher.exe", L"\"a b\" %ls",
         L"\"D:\\Games\\X\\python\\pythonw.exe\" \"D:\\Games\\X\\launcher\\qfsg_launcher.py\" \"a b\" %ls"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.arguments ? c.arguments : L"(none)"));
        const auto launch = launcher::plan_launch(c.module, c.arguments);
        // Stops the test on an empty result, since the lines below dereference it.
        ASSERT_TRUE(launch);
        EXPECT_EQ(launch->folder, L"D:\\Games\\X");
        EXPECT_EQ(launch->application, L"D:\\Games\\X\\python\\pythonw.exe");
        EXPECT_EQ(launch->command_line, c.command_line);
        // Vectors compare in order, so the sequence of changes is checked too. An entry with
        // nullopt has no value at all, which differs from an empty string.
        const std::vector<EnvChange> environment = {
            {L"QFSG_APP_DIR", L"D:\\Games\\X\\game"},
            {L"QFSG_PACKAGED", L"1"},
            {L"PYTHONHOME", std::nullopt},
            {L"PYTHONPATH", std::nullopt},
        };
        EXPECT_EQ(launch->environment, environment);
    }
}

TEST(LaunchPlan, FolderIsCutAtTheLastBackslash) {
    // Without a backslash there is no folder to cut, so the result is empty.
    EXPECT_FALSE(launcher::plan_launch(L"launcher.exe", nullptr));
    EXPECT_FALSE(launcher::plan_launch(L"", nullptr));
    EXPECT_EQ(launcher::plan_launch(L"C:\\launcher.exe", nullptr)->folder, L"C:");
    EXPECT_EQ(launcher::plan_launch(L"\\\\server\\share\\a\\launcher.exe", nullptr)->folder,
              L"\\\\server\\share\\a");
}

TEST(LaunchPlan, LongPathsStayInsideTheirBuffers) {
    // With the three characters of the drive and the 13 of the file name, the module path is 24
    // short of kModulePathSize.
    const std::wstring folder = L"C:\\" + std::wstring(launcher::kModulePathSize - 40, L'x');
    const std::wstring arguments(0x2000, L'a');
    const auto launch = launcher::plan_launch(folder + L"\\launcher.exe", arguments.c_str());
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->application, folder + L"\\python\\pythonw.exe");
    // The 8192 argument characters overrun the command line, which is cut to leave one place for
    // the terminator.
    EXPECT_EQ(launch->command_line.size(), launcher::kCommandLineSize - 1);
    // The 5 is the length of "\game", so this path came through whole.
    EXPECT_EQ(launch->environment[0].value->size(), folder.size() + 5);
}

TEST(FormatBounded, KeepsAtMostSizeMinusOneCharacters) {
    struct Case {
        std::size_t size;
        const wchar_t* format;
        std::initializer_list<std::wstring_view> values;
        const wchar_t* expected;
    };
    // The size includes the terminator: 5 leaves four characters, a quote and "abc". Sizes 1 and 0
    // both give an empty string, a missing value prints as nothing, and a lone percent sign stays.
    const Case cases[] = {
        {100, L"\"%ls\" %ls", {L"a", L"b c"}, L"\"a\" b c"},
        {5, L"\"%ls\" %ls", {L"abcdef", L"x"}, L"\"abc"},
        {6, L"%ls\\game", {L"abcd"}, L"abcd\\"},
        {1, L"%ls", {L"a"}, L""},
        {0, L"%ls", {L"a"}, L""},
        {100, L"%ls-%ls", {L"a"}, L"a-"},
        {100, L"100%", {}, L"100%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " " << c.format);
        EXPECT_EQ(launcher::format_bounded(c.size, c.format, c.values), c.expected);
    }
}

}  // namespace
