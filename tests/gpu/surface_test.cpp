// A WebGPU surface on a real SDL window of the X server, in GPU-only mode.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include <cstdlib>

#include "gpu/gpu.h"
#include "gpu/present.h"
#include "gs/gs.h"
#include "gs/state.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

class GpuSurface : public ::testing::Test {
protected:
    void SetUp() override {
        static const bool gpu_only = [] {
            setenv("PS2_GS", "gpu", 1);
            test::reset_machine();
            return gpu::mode() == 2;
        }();
        if (!gpu_only) GTEST_SKIP() << "no WebGPU adapter";
        if (SDL_Init(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "no display: " << SDL_GetError();
        window_ = SDL_CreateWindow("surface", 0, 0, 320, 240, 0);
        ASSERT_NE(window_, nullptr);
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(window_, &info));
        if (info.subsystem != SDL_SYSWM_X11) GTEST_SKIP() << "not an X11 window";
        display_ = reinterpret_cast<std::uintptr_t>(info.info.x11.display);
        handle_ = static_cast<std::uintptr_t>(info.info.x11.window);
        errors_ = gpu::error_count();
    }
    void TearDown() override {
        if (window_ != nullptr) {
            EXPECT_EQ(gpu::error_count(), errors_) << "the GPU reported errors";
        }
    }

    SDL_Window* window_ = nullptr;
    std::uintptr_t display_ = 0;
    std::uintptr_t handle_ = 0;
    u64 errors_ = 0;
};

// A 64 x 48 PSMCT32 frame at block 0 on circuit 1.
gs::DisplayRegs displayed(u64 pmode) {
    return {pmode, 0, u64{1} << 9, 0, u64{63} << 32 | u64{47} << 44, 0};
}

TEST_F(GpuSurface, AttachesOnceResizesToAtLeastOnePixelAndPresents) {
    // Kinds without a surface source, Wayland on an X11 handle pair, are refused before any is made.
    EXPECT_FALSE(gs::attach_window(2, display_, handle_, 0, 0, 320, 240));
    ASSERT_TRUE(gs::attach_window(gpu::kWindowX11, display_, handle_, 0, 0, 320, 240));
    EXPECT_TRUE(gpu::has_surface());
    EXPECT_FALSE(gs::attach_window(gpu::kWindowX11, display_, handle_, 0, 0, 320, 240));

    const u32 before = gpu::present_count();
    const struct {
        s32 width, height;
    } sizes[] = {{0, 0}, {0, 200}, {200, -5}, {640, 360}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
        // A surface configured 0 pixels wide is invalid: the library would count an error.
        gpu::resize_surface(s.width, s.height);
        EXPECT_TRUE(gs::present_display(displayed(1)));
        gs::finish_gpu();
    }
    EXPECT_EQ(gpu::present_count(), before + 4);
    // No circuit enabled: nothing to present, and no failure either.
    EXPECT_TRUE(gs::present_display(displayed(0)));
    EXPECT_EQ(gpu::present_count(), before + 4);
}

}  // namespace
