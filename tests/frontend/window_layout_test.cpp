// The window's pure rules: display choice, size, aspect, title text, pacing cadence, quick-save names.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/host.h"
#include "frontend/input.h"
#include "frontend/run_options.h"
#include "frontend/sound.h"
#include "frontend/title.h"
#include "frontend/window.h"

namespace {

using ps2::DisplayBounds;

TEST(DisplayChoice, RankThenIndexThenFirst) {
    // SDL index 0 on the right, index 1 on the left; a third display below the left one.
    const std::vector<DisplayBounds> two = {{1920, 0, 1920, 1080}, {0, 0, 1920, 1080}};
    const std::vector<DisplayBounds> three = {{1920, 0, 1920, 1080}, {0, 0, 1920, 1080}, {0, 1080, 1920, 1080}};
    struct Case {
        const char* rank;
        const char* index;
        const std::vector<DisplayBounds>* displays;
        ps2::s32 chosen;
    };
    const Case cases[] = {
        {"1/2", nullptr, &two, 0},  // the right-hand one whatever its SDL index
        {"0/2", nullptr, &two, 1},
        {"1/3", nullptr, &three, 2},  // same left edge: the upper one first
        {"2/3", nullptr, &three, 0},
        {"1/3", nullptr, &two, 0},  // wrong display count
        {"2/2", "1", &two, 1},      // rank out of range falls back to the index
        {"x", "1", &two, 1},
        {"-1/2", nullptr, &two, 0},
        {nullptr, "1", &two, 1},
        {nullptr, "2", &two, 0},
        {nullptr, "-1", &two, 0},
        {nullptr, "junk", &two, 0},
        {nullptr, nullptr, &two, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.rank ? c.rank : "-") << " " << (c.index ? c.index : "-"));
        EXPECT_EQ(ps2::choose_display(c.rank, c.index, *c.displays), c.chosen);
    }
    EXPECT_EQ(ps2::choose_display("0/0", "0", {}), 0);
}

TEST(WindowSize, DefaultsSettingAndFit) {
    const float four_three = 4.0f / 3.0f;
    const float sixteen_nine = 16.0f / 9.0f;
    struct Case {
        float aspect;
        const char* setting;
        ps2::s32 usable_w, usable_h;
        ps2::s32 width, height;
    };
    const Case cases[] = {
        {four_three, nullptr, 1920, 1080, 960, 720},
        {sixteen_nine, nullptr, 1920, 1080, 1280, 720},
        {sixteen_nine, nullptr, 1366, 728, 1190, 669},
        {four_three, nullptr, 0, 0, 960, 720},  // no usable area known: no fit
        {four_three, "300x300", 1920, 1080, 960, 720},
        {four_three, "320x240", 1920, 1080, 320, 240},
        {four_three, "320x239", 1920, 1080, 960, 720},
        {four_three, "1600x1200", 1920, 1080, 1324, 993},  // a setting is fitted too
        {four_three, "800", 1920, 1080, 960, 720},
        {four_three, "x600", 1920, 1080, 960, 720},
        {four_three, "99999999999x600", 1920, 1080, 960, 720},
        {four_three, "2147483647x2147483647", 1920, 1080, 993, 993},
        {four_three, "2147483647x240", 1920, 1080, 1824, 1},
        {four_three, " 800x600 and more", 1920, 1080, 800, 600},
        {four_three, "800 x600", 1920, 1080, 960, 720},
        {2.3333333f, nullptr, 1920, 1080, 1680, 720},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.aspect << " " << (c.setting ? c.setting : "-") << " " << c.usable_w);
        ps2::WindowSize s = ps2::window_size(c.aspect, c.setting, c.usable_w, c.usable_h);
        EXPECT_EQ(s.width, c.width);
        EXPECT_EQ(s.height, c.height);
    }
}

TEST(DisplayAspect, SettingWithinOneToFour) {
    struct Case {
        const char* setting;
        bool widescreen;
        float aspect;
    };
    const Case cases[] = {
        {nullptr, false, 4.0f / 3.0f}, {nullptr, true, 16.0f / 9.0f}, {"21:9", false, 21.0f / 9.0f},
        {"5:1", false, 4.0f / 3.0f},   {"3:4", true, 16.0f / 9.0f},   {"16:0", false, 4.0f / 3.0f},
        {"4:1", false, 4.0f},          {"1:1", false, 1.0f},          {"-16:-9", false, 4.0f / 3.0f},
        {"nan:1", false, 4.0f / 3.0f}, {"inf:1", false, 4.0f / 3.0f}, {"16", true, 16.0f / 9.0f},
        {"", false, 4.0f / 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "-");
        EXPECT_FLOAT_EQ(ps2::compute_display_aspect(c.setting, c.widescreen), c.aspect);
    }
}

TEST(ThreadMode, OneThreadForItsSettingsAndFrameImages) {
    struct Case {
        const char* one_thread;
        const char* time;
        const char* frames_dir;
        bool single;
    };
    const Case cases[] = {
        {nullptr, nullptr, "", false},
        {"", nullptr, "", true},  // set but empty still counts
        {"0", nullptr, "", true},
        {nullptr, "", "", true},
        {nullptr, "+100,10", "", true},
        {nullptr, nullptr, "frames", true},
    };
    auto put = [](const char* name, const char* value) {
        if (value == nullptr) {
            unsetenv(name);
        } else {
            setenv(name, value, 1);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.one_thread ? c.one_thread : "-") << " " << (c.time ? c.time : "-") << " "
                                        << c.frames_dir);
        put("PS2_ONE_THREAD", c.one_thread);
        put("PS2_TIME", c.time);
        ps2::options.frames_dir = c.frames_dir;
        EXPECT_EQ(ps2::single_thread_mode(), c.single);
    }
    put("PS2_ONE_THREAD", nullptr);
    put("PS2_TIME", nullptr);
    ps2::options.frames_dir.clear();
}

TEST(TitleText, FiguresOverTheElapsedTime) {
    ps2::TitleSample last;
    last.cpu_seconds = 10.0;
    last.gpu_ms = 100.0;
    last.emu_idle_ms = 1000.0;
    last.vu_idle_ms = 0.0;
    last.gs_idle_ms = 500.0;
    last.vu1_interpreted = 7;
    ps2::TitleSample now = last;
    now.cpu_seconds = 13.0;   // 3 s of CPU in 2 s: 150%
    now.gpu_ms = 500.0;       // 400 ms in 2 s: 20%
    now.emu_idle_ms = 2600.0;  // 80%
    now.vu_idle_ms = 200.0;    // 10%
    now.gs_idle_ms = 1500.0;   // 50%
    now.ram_mb = 88.4;
    now.audio_ms = 80.0;
    ps2::TitleText t = ps2::format_title("tidewright", 2.0, 101, last, now);
    const std::string figures = "50.5 fps  CPU 150%  GPU 20%  idle emu 80% vu 10% gs 50%  RAM 88 MB  audio 80 ms";
    EXPECT_EQ(t.title, "tidewright  " + figures);
    EXPECT_EQ(t.speed, figures);

    now.vu1_interpreted = 27;
    t = ps2::format_title("tidewright", 2.0, 101, last, now);
    EXPECT_EQ(t.speed, figures + "  vu1 interpreted 10/s");
}

TEST(TitleText, ALongTitleStaysWithinTheBuffer) {
    ps2::TitleSample s;
    s.vu1_interpreted = 5;
    ps2::TitleSample none;
    for (std::size_t length : {200u, 240u, 254u, 255u, 256u, 10000u}) {
        SCOPED_TRACE(length);
        std::string name(length, 'n');
        ps2::TitleText t = ps2::format_title(name, 1.0, 50, none, s);
        EXPECT_LE(t.title.size(), 255u);
        EXPECT_EQ(t.title.substr(0, std::min<std::size_t>(length, 255)), name.substr(0, 255));
        if (length + 2 >= t.title.size()) {
            EXPECT_EQ(t.speed, "");
        }
    }
}

TEST(TimerPacing, SteadyCadenceWithoutCatchingUp) {
    const ps2::u64 period = 1000;
    ps2::u64 deadline = 0;
    struct Step {
        ps2::u64 now;
        ps2::u64 wait;
        ps2::u64 deadline;
    };
    const Step steps[] = {
        {5000, 0, 5000},     // first frame: the cadence starts
        {5100, 900, 6000},   // early: wait for the rest of the period
        {5990, 1010, 7000},  // a wait that woke early makes the next one longer, not a restart
        {7000, 1000, 8000},
        {9000, 0, 9000},     // a whole period late: start again from now, no burst
        {9400, 600, 10000},
        {10999, 1, 11000},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        EXPECT_EQ(ps2::timer_pace(deadline, s.now, period), s.wait);
        EXPECT_EQ(deadline, s.deadline);
    }
}

// Without an audio device the wait is the timer's: the second of two frames sleeps out the rest of a
// PAL period, and that sleep is in the pacing total the title reads. The sleep's length depends on how
// long the machine took between the calls, so the test compares the total with the call's own time.
TEST(TimerPacing, SleepCountsAsPacingWait) {
    ps2::options.pal = 1;
    double spent = 0.0;
    double counted = 0.0;
    for (int attempt = 0; attempt < 5 && spent < 5.0; ++attempt) {
        ps2::pace_frame();
        const double before = ps2::pacing_wait_ms();
        const auto start = std::chrono::steady_clock::now();
        ps2::pace_frame();
        spent = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        counted = ps2::pacing_wait_ms() - before;
    }
    ASSERT_GE(spent, 5.0) << "the second frame never slept";
    EXPECT_LE(counted, spent + 0.01);
    EXPECT_GE(counted, spent - 1.0);
}

}  // namespace
