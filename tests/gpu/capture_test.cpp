// Target images and local-memory dumps taken from the GPU's local memory, as GPU-only drawing needs:
// with the software copy spoiled after drawing, the GPU copy must still give the software picture.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "ee/run_loop.h"
#include "gpu/gpu_support.h"
#include "gpu/scenes.h"
#include "gs/capture.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
using namespace test::scenes;
namespace fs = std::filesystem;

class GpuCapture : public test::GpuTest {
protected:
    // The picture source and the capture settings are global, so they go back to their defaults
    // here, before the base class tears down; otherwise the next test would inherit them.
    void TearDown() override {
        gs::read_pictures_from_gpu(false);
        gs::configure_capture({});
        test::GpuTest::TearDown();
    }
};

// After this each byte of the software copy is 0x55, so a picture read from it no longer matches
// what was drawn.
void spoil_software_copy() { std::memset(gs::local_memory(), 0x55, gs::kLocalMemoryBytes); }

TEST_F(GpuCapture, TargetImagesComeFromTheGpuCopy) {
    const struct {
        bool from_gpu;
        bool spoil;
        bool same_as_drawn;
    } cases[] = {{false, false, true}, {true, true, true}, {false, true, false}};
    // The first case reads the unspoiled software copy and sets the reference. The third is the
    // control: spoiled and still read from software, it must differ, which proves that the
    // spoiling reaches the image.
    std::string drawn;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from_gpu);
        const std::string folder = test::temp_path("gpu_capture");
        // An image left by the previous case would hide a capture that wrote nothing.
        fs::remove_all(folder);
        fs::create_directories(folder);
        gs::read_pictures_from_gpu(c.from_gpu);
        set_frame_count(0);
        gs::configure_capture({true, 0, folder, 1});
        test::StderrCapture err;
        gs::capture_vblank(0);
        target(gs::kPsmCt32);
        sprite(0, 0, 64, 39, 0x80000000);
        sprite(2, 3, 40, 20, 0x80402010);
        sprite(10, 10, 30, 39, 0x20406080);
        if (c.spoil) spoil_software_copy();
        gs::capture_end_of_run();
        const std::string image = test::read_text(folder + "/000001_fbp000_psm00.ppm");
        ASSERT_EQ(image.substr(0, 13), "P6\n64 40\n255\n");
        // The header takes 13 bytes and the pixels 64 * 40 * 3 = 7680, so a cut-off file fails
        // here.
        ASSERT_EQ(image.size(), 13u + 64 * 40 * 3);
        if (drawn.empty()) drawn = image;
        EXPECT_EQ(image == drawn, c.same_as_drawn);
    }
}

TEST_F(GpuCapture, VramDumpsComeFromTheGpuCopy) {
    upload(gs::kPsmCt16, 0x200, 2, 0, 0, 70, 5, pattern(70 * 5 * 2, 9));
    const std::string software = test::temp_path("gpu_dump_soft.ppm");
    const std::string gpu_copy = test::temp_path("gpu_dump_gpu.ppm");
    // The reference dump has to come before the spoiling and the switch to the GPU copy.
    gs::dump_vram(("200,2,2,70,5," + software).c_str());
    spoil_software_copy();
    gs::read_pictures_from_gpu(true);
    gs::dump_vram(("200,2,2,70,5," + gpu_copy).c_str());
    const std::string expected = test::read_text(software);
    ASSERT_EQ(expected.size(), 12u + 70 * 5 * 3);
    EXPECT_EQ(test::read_text(gpu_copy), expected);
}

}  // namespace
