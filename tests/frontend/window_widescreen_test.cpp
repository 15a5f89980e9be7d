// The widescreen window size; a program of its own because the display aspect is fixed once per process.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "frontend/host.h"
#include "frontend/run_options.h"
#include "frontend/window.h"

namespace {

TEST(WindowWidescreen, OpensAtSixteenByNine) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ps2::options.widescreen = 1;
    ASSERT_TRUE(open_window(false)) << "no window: is DISPLAY set to a running X server?";
    std::string driver = SDL_GetCurrentVideoDriver();
    ASSERT_TRUE(driver == "x11" || driver == "wayland") << "video driver " << driver << ": no display";
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(ps2::main_window(), &w, &h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    EXPECT_FLOAT_EQ(ps2::display_aspect(), 16.0f / 9.0f);
}

}  // namespace
