// The frame hand-off between the emulation thread, which draws, and the window thread, which shows:
// the window must only ever see a picture the emulation thread read (ThreadSanitizer checks this).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "frontend/host.h"
#include "gs/gs.h"
#include "gs/state.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

TEST(WindowHandoff, WindowShowsThePictureTheEmulationThreadRead) {
    test::reset_machine();
    // Circuit 1: a 64 x 16 32-bit buffer at block 0.
    gs::write_privileged(0x12000000, 1);
    gs::write_privileged(0x12000070, u64{1} << 9);
    gs::write_privileged(0x12000080, (u64{63} << 32) | (u64{15} << 44));

    constexpr u32 kFrames = 40;
    std::atomic<bool> done{false};
    std::thread emulation([&] {
        for (u32 frame = 1; frame <= kFrames; ++frame) {
            for (s32 y = 0; y < 16; ++y) {
                for (s32 x = 0; x < 64; ++x) gs::write_pixel(gs::kPsmCt32, 0, 1, x, y, 0x00FF0000u | frame);
            }
            post_frame();
        }
        done = true;
    });
    std::vector<u32> last;
    u32 last_width = 0;
    u32 last_height = 0;
    u32 pictures = 0;
    auto present = [&](const u32* pixels, u32 width, u32 height) {
        last.assign(pixels, pixels + std::size_t{width} * height);
        last_width = width;
        last_height = height;
        ++pictures;
    };
    while (!done.load() || render_pending(false, present, {}, 8.0) != 0) {
        if (render_pending(false, present, {}, 8.0) == 0) wait_for_gs_work(1);
    }
    emulation.join();
    while (render_pending(false, present, {}, 8.0) != 0) {
    }

    ASSERT_GT(pictures, 0u);
    EXPECT_EQ(last_width, 64u);
    EXPECT_EQ(last_height, 16u);
    // Every pixel of the last picture is the last frame's colour: no half-drawn picture was shown.
    for (u32 p : last) ASSERT_EQ(p, 0xFFFF0000u | kFrames);
}

}  // namespace
