/*
 * These tests check how the presenter turns a display rectangle in GS memory into a window image.
 * The first two need no adapter, because they only feed tables to the functions that choose a
 * present mode and a surface format. The rest upload a synthetic picture to block 0, present it to
 * an offscreen target and inspect the returned pixels for bars, scaling, edge smoothing and field
 * blending. Others force a failed surface acquire, an open profile or an oversized frame, and
 * compare the submission and present counters as well as the pixels.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "gpu/batch.h"
#include "gpu/gpu_support.h"
#include "gpu/present.h"
#include "gpu/profile.h"
#include "gpu/scenes.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// A vsync text that reads as a non-zero number, negative ones included, selects Fifo. Unset, "0"
// and text that is no number such as "yes" select Mailbox when it is listed. Without Mailbox,
// Immediate wins even though Fifo comes first in the list, and a surface with neither gets Fifo.
TEST(PresentChoice, PresentModeFollowsWhatTheSurfaceListsAndPs2Vsync) {
    using M = WGPUPresentMode;
    const std::vector<M> all = {WGPUPresentMode_Immediate, WGPUPresentMode_Mailbox, WGPUPresentMode_Fifo};
    const std::vector<M> no_mailbox = {WGPUPresentMode_Fifo, WGPUPresentMode_Immediate};
    const std::vector<M> fifo_only = {WGPUPresentMode_Fifo, WGPUPresentMode_FifoRelaxed};
    const struct {
        const std::vector<M>* modes;
        const char* vsync;
        M chosen;
    } cases[] = {
        {&all, nullptr, WGPUPresentMode_Mailbox},      {&all, "0", WGPUPresentMode_Mailbox},
        {&all, "1", WGPUPresentMode_Fifo},             {&all, "2", WGPUPresentMode_Fifo},
        {&all, "-1", WGPUPresentMode_Fifo},            {&all, "yes", WGPUPresentMode_Mailbox},
        {&no_mailbox, nullptr, WGPUPresentMode_Immediate}, {&fifo_only, nullptr, WGPUPresentMode_Fifo},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gpu::choose_present_mode(*c.modes, c.vsync), c.chosen) << (c.vsync ? c.vsync : "unset");
    }
}

// The order of the surface's list decides between BGRA8Unorm and RGBA8Unorm. When it has neither,
// its first entry is taken, as the last case shows.
TEST(PresentChoice, FormatIsTheFirstPlainEightBitOne) {
    const WGPUTextureFormat srgb = static_cast<WGPUTextureFormat>(0x18);
    const WGPUTextureFormat other = static_cast<WGPUTextureFormat>(0x2A);
    const struct {
        std::vector<WGPUTextureFormat> formats;
        WGPUTextureFormat chosen;
    } cases[] = {
        {{srgb, WGPUTextureFormat_BGRA8Unorm}, WGPUTextureFormat_BGRA8Unorm},
        {{WGPUTextureFormat_RGBA8Unorm, WGPUTextureFormat_BGRA8Unorm}, WGPUTextureFormat_RGBA8Unorm},
        {{other, srgb}, other},
    };
    for (const auto& c : cases) EXPECT_EQ(gpu::choose_format(c.formats), c.chosen);
}

constexpr u32 kWidth = 64;
constexpr u32 kHeight = 48;

// The 64 x 48 picture at block 0 (buffer width 64), one RGBA word a pixel.
template <typename Colour>
void draw_picture(Colour colour) {
    std::vector<u8> bytes(kWidth * kHeight * 4);
    for (u32 y = 0; y < kHeight; ++y) {
        for (u32 x = 0; x < kWidth; ++x) {
            const u32 c = colour(x, y);
            // Bytes go out lowest first, so kRed, 0xFF0000FF, is stored as FF 00 00 FF: red,
            // green, blue, alpha.
            for (u32 k = 0; k < 4; ++k) bytes[(y * kWidth + x) * 4 + k] = static_cast<u8>(c >> (8 * k));
        }
    }
    test::scenes::upload(gs::kPsmCt32, 0, 1, 0, 0, kWidth, kHeight, bytes);
}

// Block 0 and buffer width 1 (in units of 64 pixels) must match the upload in draw_picture, or the
// rectangle would read other memory. Only the size and the row doubling vary between tests.
gpu::DisplayRect frame(u32 width = kWidth, u32 height = kHeight, bool row_doubling = false) {
    return {0, 1, gs::kPsmCt32, 0, 0, width, height, static_cast<u8>(row_doubling)};
}

constexpr float kFourThree = 4.0f / 3.0f;
constexpr float kSixteenNine = 16.0f / 9.0f;
constexpr u32 kRed = 0xFF0000FFu;
constexpr u32 kBlue = 0xFFFF0000u;
constexpr u32 kBlack = 0xFF000000u;

// Presents with a successful acquire and returns the window's pixels row by row. The checks here
// do not stop the calling test, so callers test for an empty vector before they index it.
std::vector<u32> show(const gpu::DisplayRect& rect, u32 width, u32 height, float aspect = kFourThree, u32 options = 0) {
    std::vector<u32> pixels;
    EXPECT_TRUE(gpu::present_offscreen(rect, width, height, aspect, options,
                                       WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal, pixels));
    EXPECT_EQ(pixels.size(), std::size_t{width} * height);
    return pixels;
}

// Channel 0 is red, 1 green, 2 blue and 3 alpha.
u32 channel(u32 pixel, u32 k) { return (pixel >> (8 * k)) & 0xFF; }

class GpuPresent : public test::GpuTest {};

// The bars follow from the aspect. A 4:3 picture 90 rows high is 120 wide, which leaves (160 -
// 120) / 2 = 20 columns on each side, so it covers columns 20 to 139. A 16:9 picture 120 wide is
// 67.5 high and spans 11.25 to 78.75, which holds the centres of rows 11 to 78.
TEST_F(GpuPresent, ThePictureKeepsItsAspectBetweenBlackBars) {
    draw_picture([](u32, u32) { return kRed; });
    const struct {
        const char* name;
        float aspect;
        u32 width, height;
        u32 x0, y0, x1, y1;  // the picture's pixels, inclusive
    } cases[] = {
        {"4:3 in 16:9 is pillarboxed", kFourThree, 160, 90, 20, 0, 139, 89},
        {"16:9 in 4:3 is letterboxed", kSixteenNine, 120, 90, 0, 11, 119, 78},
        {"4:3 in 4:3 fills the window", kFourThree, 120, 90, 0, 0, 119, 89},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<u32> pixels = show(frame(), c.width, c.height, c.aspect);
        if (pixels.empty()) continue;
        u32 wrong = 0;
        for (u32 y = 0; y < c.height; ++y) {
            for (u32 x = 0; x < c.width; ++x) {
                const bool inside = x >= c.x0 && x <= c.x1 && y >= c.y0 && y <= c.y1;
                if (pixels[y * c.width + x] != (inside ? kRed : kBlack)) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// The sharp sizes are 2, 3 and 4 times the 64 x 48 picture, the others 1.5 and 1.75 times. All are
// 4:3, so no bars appear; black bars would count as pure pixels and raise the share.
TEST_F(GpuPresent, WholePixelScalingKeepsEdgesSharpFromTwiceTheSize) {
    // One-pixel columns, white and black: only whole-pixel scaling keeps them pure.
    draw_picture([](u32 x, u32) { return x % 2 == 0 ? 0xFFFFFFFFu : kBlack; });
    const struct {
        u32 width, height;
        bool sharp;
    } cases[] = {{128, 96, true}, {192, 144, true}, {256, 192, true}, {96, 72, false}, {112, 84, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const std::vector<u32> pixels = show(frame(), c.width, c.height);
        std::size_t pure = 0;
        // The picture is grey, so the red channel alone tells a pure pixel from a mixed one.
        for (u32 p : pixels) pure += channel(p, 0) == 0 || channel(p, 0) == 255;
        const double share = pixels.empty() ? 0.0 : static_cast<double>(pure) / static_cast<double>(pixels.size());
        if (c.sharp) {
            EXPECT_EQ(share, 1.0);
        } else {
            EXPECT_LT(share, 0.5);
        }
    }
}

// The window is exactly twice the picture, so scaling adds no mixed pixels and those found with
// option 1 come from the smoothing.
TEST_F(GpuPresent, EdgeSmoothingSoftensOnlyEdges) {
    draw_picture([](u32 x, u32 y) { return x > y ? 0xFFFFFFFFu : kBlack; });
    for (u32 options : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "options " << options);
        const std::vector<u32> pixels = show(frame(), 128, 96, kFourThree, options);
        ASSERT_FALSE(pixels.empty());
        std::size_t between = 0;
        for (u32 p : pixels) between += channel(p, 0) != 0 && channel(p, 0) != 255;
        if (options == 0) {
            EXPECT_EQ(between, 0u);
        } else {
            EXPECT_GT(between, 0u);
        }
        // Far from the edge both sides keep their colours.
        EXPECT_EQ(pixels[95 * 128], kBlack);
        EXPECT_EQ(pixels[127], 0xFFFFFFFFu);
    }
}

// Each case presents a red frame and then a blue one. Blending averages the two, so red and blue
// both land near 128. In the last case the first frame is 46 rows high and the second 48, and the
// blue stays pure although row doubling is on.
TEST_F(GpuPresent, RowDoubledFramesOfOneSizeBlendTheirFields) {
    const struct {
        const char* name;
        u32 first_height;
        bool row_doubling;
        bool blended;
    } cases[] = {
        {"row doubling blends", kHeight, true, true},
        {"without row doubling the new frame stands", kHeight, false, false},
        {"a size change is not blended", kHeight - 2, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        draw_picture([](u32, u32) { return kRed; });
        show(frame(kWidth, c.first_height, c.row_doubling), 128, 96);
        draw_picture([](u32, u32) { return kBlue; });
        const std::vector<u32> pixels = show(frame(kWidth, kHeight, c.row_doubling), 128, 96);
        if (pixels.empty()) continue;
        const u32 centre = pixels[48 * 128 + 64];
        if (c.blended) {
            EXPECT_NEAR(channel(centre, 0), 128, 2);
            EXPECT_NEAR(channel(centre, 2), 128, 2);
        } else {
            EXPECT_EQ(centre, kBlue);
        }
    }
}

// A failed acquire is not an error to the caller: the call returns true, yields no pixels, and
// still adds one submission and one present. Three statuses therefore move both counters by three.
TEST_F(GpuPresent, AFailedAcquireStillSubmitsTheFrameAndTheNextOneShows) {
    draw_picture([](u32, u32) { return 0xFF00FF00u; });
    const u64 submissions = gpu::submission_count();
    const u32 count = gpu::present_count();
    std::vector<u32> pixels;
    for (auto status : {WGPUSurfaceGetCurrentTextureStatus_Outdated, WGPUSurfaceGetCurrentTextureStatus_Lost,
                        WGPUSurfaceGetCurrentTextureStatus_Timeout}) {
        EXPECT_TRUE(gpu::present_offscreen(frame(), 128, 96, kFourThree, 0, status, pixels));
        EXPECT_TRUE(pixels.empty());
    }
    EXPECT_EQ(gpu::submission_count(), submissions + 3);
    EXPECT_EQ(gpu::present_count(), count + 3);
    pixels = show(frame(), 128, 96);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(pixels[48 * 128 + 64], 0xFF00FF00u);
}

TEST_F(GpuPresent, AFrameInsideTheProfilingWindowStillGetsItsBlit) {
    draw_picture([](u32, u32) { return kBlue; });
    // The window is wide enough to take in whatever frame number earlier tests left behind.
    gpu::configure_profile(("0,1000000," + test::temp_path("present_profile.txt")).c_str());
    const std::vector<u32> pixels = show(frame(), 128, 96);
    // Profiling is process-wide state, so it is switched off before the assertion, which could
    // leave the test early.
    gpu::configure_profile(nullptr);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(pixels[48 * 128 + 64], kBlue);
}

// The limit is 1024 x 512 inclusive: one more row or a doubled width is refused. A refusal still
// returns true, but it gives no pixels and does not count as a present.
TEST_F(GpuPresent, AFrameLargerThanADisplayAreaIsRefused) {
    draw_picture([](u32, u32) { return kRed; });
    const struct {
        u32 width, height;
        bool shown;
    } cases[] = {{2048, 512, false}, {1024, 513, false}, {1024, 512, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const u32 count = gpu::present_count();
        std::vector<u32> pixels;
        EXPECT_TRUE(gpu::present_offscreen(frame(c.width, c.height), 64, 32, 2.0f, 0,
                                           WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal, pixels));
        EXPECT_EQ(!pixels.empty(), c.shown);
        EXPECT_EQ(gpu::present_count(), count + (c.shown ? 1 : 0));
    }
}

}  // namespace
