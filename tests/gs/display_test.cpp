#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frontend/run_options.h"
#include "gs/gs.h"
#include "gs/state.h"

namespace {

using namespace ps2;
using namespace ps2::gs;

u64 dispfb(u64 fbp, u64 fbw, u64 psm, u64 dbx = 0, u64 dby = 0) {
    return fbp | fbw << 9 | psm << 15 | dbx << 32 | dby << 43;
}

u64 display(u64 dw, u64 dh, u64 dy = 0, u64 magh = 0, u64 magv = 0) {
    return dy << 12 | magh << 23 | magv << 27 | dw << 32 | dh << 44;
}

// Circuit 2 shows a 640-wide buffer of the given display area.
DisplayRegs circuit2(u64 smode2, u64 display2, u64 psm = kPsmCt32) {
    return {2, smode2, 0, dispfb(0, 10, psm), 0, display2};
}

class Display : public testing::Test {
protected:
    void SetUp() override {
        build_swizzle_tables();
        std::memset(local_memory(), 0, kLocalMemoryBytes);
        options.pal = 0;
    }
    void TearDown() override { options.pal = 1; }

    // A frame of a size no test uses, so the next frame starts without a previous one to blend with.
    void forget_previous_frame() { EXPECT_TRUE(compose_display(circuit2(3, display(0, 0)), pixels, width, height)); }

    std::vector<u32> pixels;
    u32 width = 0;
    u32 height = 0;
};

TEST_F(Display, CircuitChoice) {
    write_pixel(kPsmCt32, 0, 1, 0, 0, 0x000011);
    write_pixel(kPsmCt32, 32, 1, 0, 0, 0x000022);
    const u64 circuit1 = dispfb(0, 1, kPsmCt32);
    const u64 circuit2 = dispfb(1, 1, kPsmCt32);
    const u64 area = display(63, 31);
    const struct {
        u64 pmode;
        bool shown;
        u32 pixel;
    } cases[] = {{0, false, 0}, {4, false, 0}, {1, true, 0xFF000011}, {2, true, 0xFF000022}, {3, true, 0xFF000022}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "PMODE " << c.pmode);
        const DisplayRegs regs{c.pmode, 0, circuit1, circuit2, area, area};
        ASSERT_EQ(read_display_image(regs, pixels, width, height), c.shown);
        ASSERT_EQ(compose_display(regs, pixels, width, height), c.shown);
        if (c.shown) {
            EXPECT_EQ(pixels[0], c.pixel);
        }
    }
}

// Heights come from DH, the visible lines after DY and MAGV; a rejected frame shows nothing (height 0).
TEST_F(Display, RectangleAndRejects) {
    const struct {
        u8 pal;
        u64 smode2;
        u64 dw, dh, dy, magh, magv;
        u32 width, height;
    } cases[] = {
        {0, 0, 639, 239, 50, 0, 0, 640, 199},  // starts 25 lines late: 224 - 25
        {0, 0, 639, 479, 25, 0, 0, 640, 240},  // not later than the first visible line: full height
        {0, 0, 639, 100, 0, 0, 0, 640, 101},  // DH is the limit
        {0, 0, 2559, 223, 0, 3, 0, 640, 224},  // MAGH 3 divides DW + 1
        {0, 0, 639, 239, 0, 0, 1, 640, 120},  // MAGV 1 halves the lines
        {0, 1, 639, 2047, 50, 0, 0, 640, 480},  // interlaced: every figure doubled, 50 is the first line
        {0, 1, 639, 2047, 100, 0, 0, 640, 398},  // 448 - 50
        {1, 0, 639, 2047, 36, 0, 0, 640, 288},  // PAL
        {1, 0, 639, 2047, 100, 0, 0, 640, 192},  // 256 - 64
        {1, 1, 639, 2047, 0, 0, 0, 640, 576},
        {0, 0, 2, 239, 0, 3, 0, 0, 0},  // MAGH > DW
        {0, 0, 4095, 239, 0, 0, 0, 0, 0},  // 4096 wide
        {0, 0, 2048, 239, 0, 0, 0, 0, 0},  // 2049 wide
        {0, 0, 4095, 239, 0, 1, 0, 2048, 240},  // the widest frame
        {0, 0, 639, 2, 0, 0, 3, 0, 0},  // MAGV 3 >= 3 lines
        {0, 0, 639, 2, 0, 0, 2, 640, 1},
        {0, 0, 639, 239, 2047, 0, 0, 0, 0},  // starts below the picture: no lines
        {0, 0, 639, 239, 249, 0, 0, 0, 0},  // 224 lines late
        {0, 0, 639, 239, 248, 0, 0, 640, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pal " << int{c.pal} << " DW " << c.dw << " DH " << c.dh << " DY " << c.dy
                                        << " MAGH " << c.magh << " MAGV " << c.magv);
        options.pal = c.pal;
        const bool shown = read_display_image(circuit2(c.smode2, display(c.dw, c.dh, c.dy, c.magh, c.magv)), pixels,
                                              width, height);
        EXPECT_EQ(shown, c.height != 0);
        if (!shown) continue;
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(pixels.size(), std::size_t{width} * height);
    }
}

TEST_F(Display, ReadoutExpandsSixteenBitColourAndSetsAlpha) {
    const struct {
        u32 psm;
        u32 stored;
        u32 shown;
    } cases[] = {
        {kPsmCt32, 0x00112233, 0xFF112233},
        {kPsmCt24, 0x00112233, 0xFF112233},
        {kPsmCt16, 0x7FFF, 0xFFF8F8F8},  // a shift of 3, low bits not filled
        {kPsmCt16, 0x8001, 0xFF000008},  // the alpha bit is dropped
        {kPsmCt16, 0x03E0, 0xFF00F800},
        {kPsmCt16s, 0x7C00, 0xFFF80000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "psm " << c.psm);
        write_pixel(c.psm, 0, 10, 5, 7, c.stored);
        const DisplayRegs regs{2, 0, 0, dispfb(0, 10, c.psm, 5, 7), 0, display(63, 31)};
        ASSERT_TRUE(read_display_image(regs, pixels, width, height));
        EXPECT_EQ(pixels[0], c.shown);  // DBX and DBY pick the first pixel
        EXPECT_EQ(pixels[1], 0xFF000000u);
    }
}

// The readout gives, for every displayed pixel, what the pixel reads as: odd offsets and widths,
// rectangles that run past a page, a buffer row or the end of local memory, and every format.
TEST_F(Display, ReadoutMatchesEachPixelRead) {
    u32 seed = 7;
    for (u32 i = 0; i < kLocalMemoryBytes; ++i) {
        seed = seed * 1103515245u + 12345u;
        local_memory()[i] = static_cast<u8>(seed >> 16);
    }
    const struct {
        u32 psm;
        u32 fbp, fbw, dbx, dby, dw;
    } cases[] = {
        {kPsmCt32, 0, 10, 0, 0, 639},     {kPsmCt32, 0x1F3, 5, 37, 5, 202},  {kPsmCt24, 0x40, 3, 61, 9, 130},
        {kPsmCt16, 0x10, 10, 63, 1, 200}, {kPsmCt16s, 0x1FF, 7, 2000, 3, 99}, {kPsmCt32, 0x1FF, 0, 1990, 2046, 120},
        {kPsmT8, 8, 2, 5, 3, 150},        {kPsmT4, 8, 2, 5, 3, 150},        {kPsmT8h, 8, 4, 1, 1, 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "psm " << c.psm << " at " << c.dbx << "," << c.dby);
        const DisplayRegs regs{2, 0, 0, dispfb(c.fbp, c.fbw, c.psm, c.dbx, c.dby), 0, display(c.dw, 20)};
        ASSERT_TRUE(read_display_image(regs, pixels, width, height));
        ASSERT_EQ(width, c.dw + 1);
        const bool colour16 = c.psm == kPsmCt16 || c.psm == kPsmCt16s;
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < width; ++x) {
                u32 v = read_pixel(c.psm, static_cast<s32>(c.fbp * 32), c.fbw, static_cast<s32>(c.dbx + x),
                                   static_cast<s32>(c.dby + y));
                if (colour16) v = (v & 0x1F) << 3 | (v & 0x3E0) << 6 | (v & 0x7C00) << 9;
                ASSERT_EQ(pixels[std::size_t{y} * width + x], v | 0xFF000000u) << x << "," << y;
            }
        }
    }
}

// Frame mode shows each line on two rows; consecutive frames are averaged so the fields do not flicker.
TEST_F(Display, InterlacedFrameModeDoublesRowsAndBlends) {
    for (s32 y = 0; y < 224; ++y) {
        for (s32 x = 0; x < 640; ++x) write_pixel(kPsmCt32, 0, 10, x, y, 0x00204010u + static_cast<u32>(y));
    }
    const DisplayRegs regs = circuit2(3, display(639, 447, 50));
    forget_previous_frame();
    ASSERT_TRUE(compose_display(regs, pixels, width, height));
    ASSERT_EQ(width, 640u);
    ASSERT_EQ(height, 448u);
    for (u32 j = 0; j < 448; ++j) {
        ASSERT_EQ(pixels[j * 640 + 3], 0xFF204010u + j / 2) << "row " << j;  // not blended: a new size
    }

    for (s32 x = 0; x < 640; ++x) write_pixel(kPsmCt32, 0, 10, x, 1, 0x00FF0013);
    ASSERT_TRUE(compose_display(regs, pixels, width, height));
    // Byte-wise means with the fractions dropped: 0x11 and 0x13, 0x40 and 0, 0x20 and 0xFF.
    EXPECT_EQ(pixels[2 * 640 + 7], 0xFF8F2012u);
    EXPECT_EQ(pixels[3 * 640 + 7], 0xFF8F2012u);
    EXPECT_EQ(pixels[0 * 640 + 7], 0xFF204010u);
    // The previous frame keeps the unblended pixels, so an unchanged frame shows as it is.
    ASSERT_TRUE(compose_display(regs, pixels, width, height));
    EXPECT_EQ(pixels[2 * 640 + 7], 0xFFFF0013u);

    // read_display_image never blends.
    write_pixel(kPsmCt32, 0, 10, 7, 1, 0);
    ASSERT_TRUE(read_display_image(regs, pixels, width, height));
    EXPECT_EQ(pixels[2 * 640 + 7], 0xFF000000u);
}

TEST_F(Display, BlendsOnlySameSizedRowDoubledFrames) {
    const struct {
        u64 smode2;
        u64 dw;  // the frame before has DW 63
        bool blended;
    } cases[] = {
        {3, 63, true},
        {3, 127, false},  // the first frame after a size change
        {1, 63, false},  // field mode does not double rows
        {0, 63, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "SMODE2 " << c.smode2 << " DW " << c.dw);
        forget_previous_frame();
        write_pixel(kPsmCt32, 0, 10, 0, 0, 0x00000000);
        ASSERT_TRUE(compose_display(circuit2(c.smode2, display(63, 31)), pixels, width, height));
        write_pixel(kPsmCt32, 0, 10, 0, 0, 0x00FEFEFE);
        ASSERT_TRUE(compose_display(circuit2(c.smode2, display(c.dw, 31)), pixels, width, height));
        EXPECT_EQ(pixels[0], c.blended ? 0xFF7F7F7Fu : 0xFFFEFEFEu);
    }
}

}  // namespace
