// A capture while a render thread drains the ring: draws, transfers and vertical syncs are recorded on
// the render side, and the end-of-run dump runs there too.
#include <gtest/gtest.h>

#include <filesystem>

#include "ee/run_loop.h"
#include "frontend/host.h"
#include "gs/capture.h"
#include "gs/gs.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// Runs three frames of one sprite, one transfer and a vertical sync through the render ring, then
// checks the capture's table and the closing statistics. The test thread only posts work; the
// render thread does the drawing and recording. Capture is set up before the ring and thread
// start, and results are read only once that thread has stopped.
TEST(RenderModesCapture, RecordsOnTheRenderThread) {
    test::reset_machine();
    const std::string folder = test::temp_path("threaded_capture");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    gs::configure_capture({true, 1, folder, 2});
    set_frame_count(0);
    gs::enable_render_ring();
    test::RenderThread render;
    test::StderrCapture err;
    for (u64 frame = 1; frame <= 3; ++frame) {
        set_frame_count(frame);
        gs::vsync(true);
        test::send_gif_registers({{0x1A, 1},
                                  {0x4C, u64{1} << 16},
                                  {0x40, u64{63} << 16 | u64{31} << 48},
                                  {0x00, 6},
                                  {0x05, 0},
                                  {0x05, (u64{16} << 4) | (u64{8} << 20)},
                                  {0x53, 0}});
        post_frame();
    }
    gs::dump_stats();
    // Must come before the reads below, since the render thread writes both the table and the
    // statistics text.
    render.stop();

    const std::vector<std::string> rows = test::lines_of(test::read_text(folder + "/draws.tsv"));
    // A header, then vblank, draw and transfer for two frames, then the image. The third frame is
    // outside the capture but still counts among the 3 primitives drawn.
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[1], "vblank\t1");
    EXPECT_EQ(rows[2].substr(0, 8), "0\t1\t0\t3\t");
    EXPECT_EQ(rows[3].substr(0, 12), "transfer\tdir");
    EXPECT_EQ(rows[4], "vblank\t2");
    EXPECT_EQ(rows[5].substr(0, 8), "1\t1\t1\t3\t");
    EXPECT_EQ(rows[7], "image\t000001_fbp000_psm00.ppm\tend of capture");
    const std::string text = err.text();
    EXPECT_NE(text.find("[gs] captured 2 draws and 1 images in " + folder), std::string::npos) << text;
    EXPECT_EQ(test::lines_starting(text, "[gs] 3 primitives drawn, register writes:").size(), 1u) << text;
    gs::configure_capture({});
}

}  // namespace
