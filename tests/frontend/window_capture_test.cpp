// A capture in a threaded run with a window: the render thread records the frames the emulation
// thread's vertical syncs name, and the end-of-run dumps run there too.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

TEST(WindowCapture, ThreadedRunWritesTheTableAndTheDump) {
    const std::string folder = test::temp_path("window_capture");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string vram = folder + "/vram.ppm";
    const test::RunResult r = test::run_velomar(
        {test::guest("demo_scene.elf"), "--window", "--frames", "12"},
        // The single-threaded GL rasterizer keeps the driver's own threads (and their races) out of the run.
        {"PS2_INTERP=1", "SDL_AUDIODRIVER=dummy", "GALLIUM_DRIVER=softpipe", "PS2_CAPTURE=5," + folder + ",3",
         "PS2_CAPTURE_TEXTURES=", "PS2_DUMP_VRAM=0,10,0,640,448," + vram});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::lines_starting(r.err, "[window]"), std::vector<std::string>{"[window] presenting through SDL"});

    const std::vector<std::string> rows = test::lines_of(test::read_text(folder + "/draws.tsv"));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].substr(0, 11), "draw\tprims\t");
    std::vector<std::string> vblanks;
    std::size_t batches = 0;
    for (const std::string& row : rows) {
        if (row.rfind("vblank\t", 0) == 0) vblanks.push_back(row);
        if (!row.empty() && std::isdigit(static_cast<unsigned char>(row[0]))) ++batches;
    }
    EXPECT_EQ(vblanks, (std::vector<std::string>{"vblank\t5", "vblank\t6", "vblank\t7"}));
    EXPECT_GT(batches, 3u);
    EXPECT_EQ(rows.back().substr(rows.back().rfind('\t') + 1), "end of capture");
    EXPECT_EQ(test::lines_starting(r.err, "[gs] captured " + std::to_string(batches) + " draws and ").size(), 1u)
        << r.err;
    std::size_t stats = 0;
    for (const std::string& line : test::lines_starting(r.err, "[gs] ")) {
        stats += line.find(" primitives drawn, register writes: ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(stats, 1u) << r.err;
    EXPECT_EQ(test::read_text(vram).substr(0, 15), "P6\n640 448\n255\n");
    EXPECT_EQ(test::read_text(vram).size(), 15u + 640 * 448 * 3);
    std::filesystem::remove_all(folder);
}

}  // namespace
