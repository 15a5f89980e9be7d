// A capture and a GPU profile while a render thread drains the ring with both renderers: target
// images come from the GPU's local memory on the render side, and the window thread may ask for the
// busy estimate meanwhile.
#include <gtest/gtest.h>

#include <filesystem>

#include "ee/run_loop.h"
#include "frontend/host.h"
#include "gpu/gpu.h"
#include "gpu/gpu_support.h"
#include "gpu/profile.h"
#include "gs/capture.h"
#include "gs/gs.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// Runs three short frames from the test thread while a render thread consumes the ring, then
// checks what the capture, the profile and the statistics left behind. Everything is configured
// before the render thread starts and switched off after it stops, so neither setting changes
// under it. Output files are read only after that point.
class RenderModesGpuCapture : public test::GpuTest {};

TEST_F(RenderModesGpuCapture, RecordsAndProfilesOnTheRenderThread) {
    const std::string folder = test::temp_path("threaded_gpu_capture");
    // Files left by an earlier run could otherwise satisfy the checks below.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string profile = test::temp_path("threaded_gpu_profile.txt");
    gpu::configure_profile(("0,1000," + profile).c_str());
    gs::read_pictures_from_gpu(true);
    gs::configure_capture({true, 1, folder, 2});
    set_frame_count(0);
    gs::enable_render_ring();
    test::RenderThread render;
    test::StderrCapture err;
    double busy = 0;
    for (u64 frame = 1; frame <= 3; ++frame) {
        set_frame_count(frame);
        gs::vsync(true);
        // One sprite from (0, 0) to (16, 8) in a frame 64 pixels wide; positions have four
        // fraction bits, so 16 << 4 is x = 16. Three frames of it give the 3 primitives in the
        // statistics.
        test::send_gif_registers({{0x1A, 1},
                                  {0x4C, u64{1} << 16},
                                  {0x40, u64{63} << 16 | u64{31} << 48},
                                  {0x00, 6},
                                  {0x01, 0x80402010},
                                  {0x05, 0},
                                  {0x05, (u64{16} << 4) | (u64{8} << 20)},
                                  {0x53, 0}});
        post_frame();
        busy += gpu::busy_ms();
    }
    gs::dump_stats();
    render.stop();
    gs::read_pictures_from_gpu(false);
    gpu::configure_profile(nullptr);

    const std::vector<std::string> rows = test::lines_of(test::read_text(folder + "/draws.tsv"));
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[7], "image\t000001_fbp000_psm00.ppm\tend of capture");
    const std::string image = test::read_text(folder + "/000001_fbp000_psm00.ppm");
    // The header takes 12 bytes, so the first pixel starts at offset 12.
    ASSERT_EQ(image.substr(0, 12), "P6\n64 9\n255\n");
    // RGBAQ keeps red in its low byte: 0x80402010 is stored as 10 20 40, without the alpha 0x80.
    EXPECT_EQ(image.substr(12, 3), "\x10\x20\x40");
    const std::string text = err.text();
    EXPECT_EQ(test::lines_starting(text, "[gpu] ").size(), 1u) << text;
    EXPECT_EQ(test::lines_starting(text, "[gs] 3 primitives drawn, register writes:").size(), 1u) << text;
    EXPECT_GE(busy, 0.0);
    EXPECT_FALSE(test::lines_of(test::read_text(profile)).empty());
    gs::configure_capture({});
}

}  // namespace
