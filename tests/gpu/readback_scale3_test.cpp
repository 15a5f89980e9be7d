// Video memory images at scale 3: a scale-1 image fills all nine samples of each word; an image of
// this scale loads as it was saved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_support.h"

namespace {

using namespace ps2;

constexpr u64 kWords = u64{1} << 20;

class GpuReadbackAtScale3 : public test::GpuTest {
protected:
    static void SetUpTestSuite() { setenv("PS2_SCALE", "3", 1); }
};

TEST_F(GpuReadbackAtScale3, ImagesLoadAcrossScales) {
    ASSERT_EQ(gpu::scale(), 3u);
    std::vector<u32> words(kWords);
    for (u64 i = 0; i < kWords; ++i) words[i] = static_cast<u32>(i * 2654435761u);
    std::vector<u32> clut(512);
    for (u32 i = 0; i < 512; ++i) clut[i] = i + 1;
    gpu::load_vram(1, words, clut);
    gpu::VramImage image;
    gpu::save_vram(image);
    ASSERT_EQ(image.scale, 3u);
    ASSERT_EQ(image.words.size(), 9 * kWords);
    u64 wrong = 0;
    for (u64 i = 0; i < image.words.size(); ++i) wrong += image.words[i] != words[i / 9];
    EXPECT_EQ(wrong, 0u) << "each word nine times";
    EXPECT_EQ(image.clut, clut);

    // At its own scale every sample comes back.
    for (u64 i = 0; i < image.words.size(); ++i) image.words[i] = static_cast<u32>(i);
    gpu::load_vram(3, image.words, clut);
    gpu::VramImage again;
    gpu::save_vram(again);
    EXPECT_TRUE(again.words == image.words);
}

}  // namespace
