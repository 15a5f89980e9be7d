// velomar with a window, under the X server that scripts/test.sh starts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

struct TimedRun {
    test::RunResult result;
    double seconds;
};

TimedRun run_window(std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<std::string> all = {test::guest("idle.elf"), "--window"};
    all.insert(all.end(), args.begin(), args.end());
    env.push_back("PS2_INTERP=1");  // idle.elf has no translated code
    auto start = std::chrono::steady_clock::now();
    test::RunResult r = test::run_velomar(all, env);
    return {r, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// Pacing holds a run to real time: it can never finish sooner than its frames take on the video clock.
TEST(WindowRun, FramesArePacedToTheVideoClock) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        double at_least;
    };
    const std::string audio_file = test::temp_path("window_audio.raw");
    const Case cases[] = {
        {"PAL, dummy audio", {"--frames", "100"}, {"SDL_AUDIODRIVER=dummy"}, 1.8},
        {"PAL, disk audio", {"--frames", "100"}, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + audio_file}, 1.8},
        {"NTSC", {"--frames", "60", "--ntsc"}, {"SDL_AUDIODRIVER=dummy"}, 0.9},
        // Sound that cannot start leaves the run silent and paced by the timer.
        {"an audio driver SDL lacks", {"--frames", "100"}, {"SDL_AUDIODRIVER=nosuchdriver"}, 1.8},
        {"one thread", {"--frames", "50"}, {"SDL_AUDIODRIVER=dummy", "PS2_ONE_THREAD="}, 0.9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TimedRun run = run_window(c.args, c.env);
        EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
        EXPECT_EQ(test::lines_starting(run.result.err, "[window]"),
                  std::vector<std::string>{"[window] presenting through SDL"});
        std::vector<std::string> last = test::lines_starting(run.result.err, "[ee] stopped after");
        ASSERT_EQ(last.size(), 1u) << run.result.err;
        EXPECT_NE(last[0].find(" frames, "), std::string::npos);
        EXPECT_NE(last[0].find(": frame limit reached"), std::string::npos);
        EXPECT_GE(run.seconds, c.at_least);
    }
    std::remove(audio_file.c_str());
}

// Five title updates a second apart come before the sixth second of frames ends, and the fifth logs the
// figures, also when the title does not show them.
TEST(WindowRun, EveryFifthTitleUpdateIsLogged) {
    TimedRun run = run_window({"--frames", "300"}, {"SDL_AUDIODRIVER=dummy", "PS2_TITLE_STATS=0"});
    EXPECT_EQ(run.result.exit_code, 0);
    std::vector<std::string> speed = test::lines_starting(run.result.err, "[speed] ");
    ASSERT_GE(speed.size(), 1u) << run.result.err;
    EXPECT_LE(speed.size(), static_cast<std::size_t>(run.seconds) / 5) << run.seconds << " s";
    EXPECT_EQ(speed[0].find("tidewright"), std::string::npos) << speed[0];  // the figures alone
    EXPECT_NE(speed[0].find(" fps  CPU "), std::string::npos) << speed[0];
    EXPECT_NE(speed[0].find("%  RAM "), std::string::npos) << speed[0];
}

TEST(WindowRun, BadSettingsFallBackToDefaults) {
    std::string long_text(4000, 'w');
    TimedRun run = run_window({"--frames", "3"},
                              {"SDL_AUDIODRIVER=dummy", "PS2_KEYMAP=up=Q;cross=;bogus=z;l1=" + long_text,
                               "PS2_WINDOW_SIZE=99999999999x-5", "PS2_ASPECT=0:0", "PS2_DISPLAY=77",
                               "PS2_DISPLAY_RANK=9/1", "PS2_QUIT_KEYS=+++", "PS2_QUIT_PAD=start",
                               "PS2_WINDOW_TITLE=" + long_text, "PS2_TITLE_STATS=0", "PS2_KEYBOARD=junk"});
    EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
    EXPECT_EQ(test::lines_starting(run.result.err, "[window]"),
              (std::vector<std::string>{"[window] PS2_KEYMAP: unknown key \"Q\"",
                                        "[window] PS2_KEYMAP: unknown key \"" + long_text + "\"",
                                        "[window] presenting through SDL"}));
    EXPECT_EQ(test::lines_starting(run.result.err, "[ee] stopped after 3 frames").size(), 1u) << run.result.err;
}

TEST(WindowRun, WithoutADisplayTheWindowIsNotOpenedUnlessTheUserChoseADriver) {
    struct Case {
        const char* what;
        std::vector<std::string> env;
        int exit_code;
    };
    // No X server and no Wayland compositor: SDL would fall back to a driver that shows nothing.
    const std::vector<std::string> no_display = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_AUDIODRIVER=dummy"};
    auto with = [&no_display](std::vector<std::string> more) {
        more.insert(more.end(), no_display.begin(), no_display.end());
        return more;
    };
    const Case cases[] = {
        {"no driver chosen", with({"SDL_VIDEODRIVER"}), 1},
        {"offscreen chosen", with({"SDL_VIDEODRIVER=offscreen"}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TimedRun run = run_window({"--frames", "2"}, c.env);
        EXPECT_EQ(run.result.exit_code, c.exit_code) << run.result.err;
        EXPECT_EQ(test::lines_starting(run.result.err, "SDL: no display").size(), c.exit_code == 1 ? 1u : 0u)
            << run.result.err;
        EXPECT_EQ(test::lines_starting(run.result.err, "[ee] stopped after 2 frames").size(), c.exit_code == 0 ? 1u : 0u)
            << run.result.err;
    }
}

TEST(WindowRun, AnElfThatCannotBeLoadedEndsTheWindowRunWithCode1) {
    test::RunResult r = test::run_velomar({"/nonexistent.elf", "--window"}, {"SDL_AUDIODRIVER=dummy"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(test::lines_starting(r.err, "cannot load"), std::vector<std::string>{"cannot load /nonexistent.elf"});
}

TEST(WindowRun, HeadlessRunsAreNotPaced) {
    auto start = std::chrono::steady_clock::now();
    test::RunResult r = test::run_velomar({test::guest("idle.elf"), "--frames", "100"}, {"PS2_INTERP=1"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(test::lines_starting(r.err, "[window]"), std::vector<std::string>{});
    // 100 paced PAL frames take 2 s; an unpaced run of an idle guest is far below that even when slow.
    EXPECT_LT(seconds, 1.5);
}

}  // namespace
