// The demo scene in velomar's window: what the X server shows must be the drawn picture, not the black
// of a window that never received a frame, through the SDL renderer and through a WebGPU surface.
#include <set>

#include "support/x11_window.h"

namespace {

using test::WindowedRun;
using test::X11Window;

// Share of the window's pixels that are not black, and how many colours they hold.
struct Look {
    double lit = 0.0;
    std::size_t colours = 0;
};

Look look_at(const std::vector<unsigned long>& pixels) {
    Look look;
    if (pixels.empty()) return look;
    std::set<unsigned long> colours;
    std::size_t lit = 0;
    for (unsigned long p : pixels) {
        if (p != 0) ++lit;
        colours.insert(p);
    }
    look.lit = static_cast<double>(lit) / static_cast<double>(pixels.size());
    look.colours = colours.size();
    return look;
}

TEST_F(X11Window, ShowsTheDemoScene) {
    for (const char* mode : {"threaded", "one thread"}) {
        SCOPED_TRACE(mode);
        const std::string title = std::string("velomar scene ") + mode;
        std::vector<std::string> env;
        if (std::string(mode) == "one thread") env.push_back("PS2_ONE_THREAD=1");
        // Long enough that a window mapped late on a loaded machine is still running when it is looked at;
        // the run ends at the close below.
        WindowedRun run(title, {"--frames", "1500"}, env, "demo_scene.elf");
        Window w = find(title);
        ASSERT_NE(w, 0u);
        // The letterboxed 640x448 picture fills most of the 4:3 window once the first frames arrive.
        Look look;
        for (int i = 0; i < 400 && !run.ended(); ++i) {
            int width = 0;
            int height = 0;
            look = look_at(screenshot(w, width, height));
            if (look.lit > 0.8 && look.colours >= 100) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_GT(look.lit, 0.8);
        EXPECT_GE(look.colours, 100u);
        send_close(w);
        EXPECT_EQ(run.finish().exit_code, 0);
    }
}

TEST_F(X11Window, TheDemoSceneStandsBetweenBarsThroughEitherPresenter) {
    const struct {
        const char* name;
        const char* setting;
        const char* line;
    } cases[] = {
        {"threaded", nullptr, "[window] presenting through WebGPU\n"},
        {"one thread", "PS2_ONE_THREAD=1", "[window] presenting through WebGPU\n"},
        {"SDL asked for", "PS2_SDL_RENDERER=1", "[window] presenting through SDL\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string title = std::string("velomar webgpu ") + c.name;
        // A 16:9 window: the 4:3 picture stands between two bars of an eighth of the width each.
        std::vector<std::string> env = {std::string("VK_ICD_FILENAMES=") + VULKAN_ICD, "LP_NUM_THREADS=3",
                                        "PS2_WINDOW_SIZE=640x360"};
        if (c.setting != nullptr) env.push_back(c.setting);
        WindowedRun run(title, {"--frames", "1500"}, env, "demo_scene.elf");
        Window w = find(title);
        ASSERT_NE(w, 0u);
        Look look;
        bool bars = false;
        for (int i = 0; i < 400 && !run.ended(); ++i) {
            // Windows of tests running beside this one open at the same place: the window goes on top
            // so the screenshot shows its own picture.
            XRaiseWindow(display_, w);
            XSync(display_, False);
            int width = 0;
            int height = 0;
            const std::vector<unsigned long> pixels = screenshot(w, width, height);
            look = look_at(pixels);
            bars = !pixels.empty() && pixels.front() == 0 && pixels.back() == 0;
            if (look.lit > 0.6 && look.lit < 0.8 && look.colours >= 100 && bars) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_GT(look.lit, 0.6);
        EXPECT_LT(look.lit, 0.8);
        EXPECT_GE(look.colours, 100u);
        EXPECT_TRUE(bars);
        send_close(w);
        const test::RunResult r = run.finish();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("[gpu] error"), std::string::npos) << r.err;
    }
}

}  // namespace
