#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "gs/state.h"

namespace {

using namespace ps2;
using namespace ps2::gs;

class LocalMemory : public testing::Test {
protected:
    void SetUp() override {
        build_swizzle_tables();
        std::memset(local_memory(), 0, kLocalMemoryBytes);
    }
};

// Each row worked out from the block, column and word-order tables: block x 256 (x 512 nibbles for
// PSMT4) + column x 64 (x 128) + entry of the column or word order x 4 (16-bit: x 2; 4-bit: x 8)
// + the byte or nibble inside the word, and pages of 8192 bytes.
TEST_F(LocalMemory, PixelAddressesFollowTheSwizzle) {
    const struct {
        u32 psm;
        s32 bp;
        u32 bw;
        s32 x, y;
        u32 address;
    } cases[] = {
        {kPsmCt32, 0, 1, 1, 0, 4},  // column32[0][1] = 1
        {kPsmCt32, 0, 1, 0, 1, 8},  // column32[1][0] = 2
        {kPsmCt32, 0, 1, 0, 2, 64},  // second column of block 0
        {kPsmCt32, 0, 1, 8, 0, 256},  // block32[0][1] = 1
        {kPsmCt32, 0, 1, 0, 8, 512},  // block32[1][0] = 2
        {kPsmCt32, 0, 1, 13, 11, 876},  // block32[1][1] = 3 -> 768, (11/2)%4 = 1 -> 64, column32[1][5] = 11 -> 44
        {kPsmCt32, 0, 1, 63, 31, 8188},  // block 31 -> 7936, column 3 -> 192, column32[1][7] = 15 -> 60
        {kPsmCt32, 0, 1, 64, 0, 8192},  // next page across
        {kPsmCt32, 0, 1, 0, 32, 8192},  // width 1: one page per row
        {kPsmCt32, 0, 2, 0, 32, 16384},  // width 2: page 2
        {kPsmCt32, 0, 2, 64, 32, 24576},  // page 3
        {kPsmCt32, 0, 0, 0, 32, 8192},  // width 0 acts as 1
        {kPsmCt32, 1, 1, 0, 0, 256},  // block pointer counts 256 bytes
        {kPsmCt24, 0, 1, 13, 11, 876},  // 24-bit, 8H, 4HL, 4HH address their 32-bit word
        {kPsmT8h, 0, 1, 8, 0, 256},
        {kPsmT4hl, 0, 1, 0, 8, 512},
        {kPsmT4hh, 0, 1, 1, 0, 4},
        {0x3F, 0, 1, 13, 11, 876},  // unknown formats address like PSMCT32
        {0x40, 0, 1, 8, 0, 256},
        {kPsmZ32, 0, 1, 0, 0, 6144},  // blockZ32[0][0] = 24
        {kPsmZ32, 0, 1, 8, 8, 6912},  // blockZ32[1][1] = 27
        {kPsmZ32, 0, 1, 32, 0, 2048},  // blockZ32[0][4] = 8
        {kPsmZ24, 0, 1, 32, 16, 0},  // blockZ32[2][4] = 0
        {kPsmCt16, 0, 1, 1, 0, 4},  // column16[0][1] = 2 half-words
        {kPsmCt16, 0, 1, 2, 0, 16},  // column16[0][2] = 8
        {kPsmCt16, 0, 1, 8, 0, 2},  // column16[0][8] = 1
        {kPsmCt16, 0, 1, 0, 1, 8},  // column16[1][0] = 4
        {kPsmCt16, 0, 1, 16, 0, 512},  // block16[0][1] = 2
        {kPsmCt16, 0, 1, 0, 8, 256},  // block16[1][0] = 1
        {kPsmCt16, 0, 1, 32, 0, 2048},  // block16[0][2] = 8
        {kPsmCt16, 0, 1, 0, 16, 1024},  // block16[2][0] = 4
        {kPsmCt16, 0, 1, 63, 63, 8190},  // block16[7][3] = 31 -> 7936, column 3 -> 192, column16[1][15] = 31 -> 62
        {kPsmCt16, 0, 1, 0, 64, 8192},  // 16-bit pages are 64 lines high
        {kPsmCt16s, 0, 1, 32, 0, 4096},  // block16s[0][2] = 16
        {kPsmCt16s, 0, 1, 0, 16, 2048},  // block16s[2][0] = 8
        {kPsmZ16, 0, 1, 0, 0, 6144},  // blockZ16[0][0] = 24
        {kPsmZ16, 0, 1, 48, 32, 512},  // blockZ16[4][3] = 2
        {kPsmZ16s, 0, 1, 32, 0, 2048},  // blockZ16s[0][2] = 8
        {kPsmZ16s, 0, 1, 0, 16, 4096},  // blockZ16s[2][0] = 16
        {kPsmT8, 0, 2, 1, 0, 4},  // word order 0 [0][1] = 1
        {kPsmT8, 0, 2, 8, 0, 2},  // (x/8)%2 = 1 -> byte 2
        {kPsmT8, 0, 2, 0, 1, 8},  // word order 0 [1][0] = 2
        {kPsmT8, 0, 2, 0, 2, 33},  // s = 1: word order 1 [0][0] = 8 -> 32, (y/2)%2 = 1
        {kPsmT8, 0, 2, 0, 3, 41},  // s = 1: word order 1 [1][0] = 10 -> 40, + 1
        {kPsmT8, 0, 2, 5, 2, 5},  // s = 1: word order 1 [0][5] = 1 -> 4, + 1
        {kPsmT8, 0, 2, 4, 2, 1},  // s = 1: word order 1 [0][4] = 0, + 1
        {kPsmT8, 0, 2, 0, 4, 96},  // s = (2^1)&1 = 1: column 1 -> 64, word 8 -> 32
        {kPsmT8, 0, 2, 0, 6, 65},  // s = (3^1)&1 = 0: column 1 -> 64, + 1
        {kPsmT8, 0, 2, 16, 0, 256},  // block32[0][1] = 1
        {kPsmT8, 0, 2, 0, 16, 512},  // block32[1][0] = 2
        {kPsmT8, 0, 2, 128, 0, 8192},  // 8-bit pages are 128 wide
        {kPsmT8, 0, 2, 0, 64, 8192},  // and 64 high; width 2 is one page per row
        {kPsmT8, 0, 4, 0, 64, 16384},
        {kPsmT8, 0, 1, 0, 64, 8192},  // width 1 still one page per row
        {kPsmT4, 0, 2, 1, 0, 8},  // nibbles: word order 0 [0][1] = 1 -> 8
        {kPsmT4, 0, 2, 8, 0, 2},  // (x/8)%4 = 1
        {kPsmT4, 0, 2, 24, 0, 6},  // (x/8)%4 = 3
        {kPsmT4, 0, 2, 4, 2, 1},  // s = 1: word order 1 [0][4] = 0, (y/2)%2 = 1: high nibble of byte 0
        {kPsmT4, 0, 2, 0, 2, 65},  // s = 1: word 8 -> 64, + 1
        {kPsmT4, 0, 2, 0, 4, 192},  // column 1 -> 128, s = 1: word 8 -> 64
        {kPsmT4, 0, 2, 32, 0, 1024},  // block16[0][1] = 2 -> 1024
        {kPsmT4, 0, 2, 0, 16, 512},  // block16[1][0] = 1
        // block16[7][3] = 31 -> 15872, column 3 -> 384, s = (63^31)&1 = 0: word 15 -> 120, (x/8)%4 = 3 -> 6, + 1
        {kPsmT4, 0, 2, 127, 127, 16383},
        {kPsmT4, 0, 2, 128, 0, 16384},  // next page: 8192 bytes
        {kPsmT4, 0, 1, 0, 128, 16384},  // width 1: one page per row
        {kPsmT4, 1, 2, 0, 0, 512},  // a block is 512 nibbles
        // A block pointer near the end wraps to the start.
        {kPsmCt32, 16383, 1, 8, 0, 0},  // 16383 x 256 + 256 = 4 MiB
        {kPsmCt32, 16383, 1, 0, 0, 4194048},
        {kPsmT4, 16383, 2, 32, 0, 512},  // 8388096 + 1024 nibbles - 8 Mi nibbles
        {kPsmCt32, 0, 1, 0, 512 * 32, 0},  // page 512 is page 0
        {kPsmCt32, 0, 64, 0, 32, 64 * 8192},  // the second row of a 64-page-wide buffer
        {kPsmCt32, 0, 64, 0, 8 * 32, 0},  // its ninth row is page 512
        // x = -1 is the last pixel of page 511: block32[0][7] = 21 -> 5376, column32[0][7] = 13 -> 52.
        {kPsmCt32, 0, 1, -1, 0, 511 * 8192 + 5428},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "psm " << c.psm << " bp " << c.bp << " bw " << c.bw << " (" << c.x
                                        << ", " << c.y << ")");
        EXPECT_EQ(pixel_address(c.psm, c.bp, c.bw, c.x, c.y), c.address);
    }
}

// The word at byte 0 starts as 0xA5B4C3D2; each row writes one pixel that lies in it.
TEST_F(LocalMemory, WritesKeepTheBitsAFormatDoesNotOwn) {
    const struct {
        u32 psm;
        s32 x, y;
        u32 value;
        u32 word;  // byte 0's word afterwards
        u32 read;  // the pixel read back
    } cases[] = {
        {kPsmCt32, 0, 0, 0x01020304, 0x01020304, 0x01020304},
        {kPsmCt24, 0, 0, 0xFF112233, 0xA5112233, 0x112233},
        {kPsmZ24, 32, 16, 0xFF445566, 0xA5445566, 0x445566},
        {kPsmCt16, 8, 0, 0xFFFF1234, 0x1234C3D2, 0x1234},  // the upper half-word
        {kPsmCt16, 0, 0, 0x1234, 0xA5B41234, 0x1234},
        {kPsmT8, 12, 2, 0x15A, 0x5AB4C3D2, 0x5A},  // byte 3: (x/8)%2 = 1, (y/2)%2 = 1
        {kPsmT8, 4, 2, 0x5A, 0xA5B45AD2, 0x5A},  // byte 1
        {kPsmT4, 0, 0, 0xF3, 0xA5B4C3D3, 3},  // low nibble of byte 0
        {kPsmT4, 4, 2, 0xF3, 0xA5B4C332, 3},  // high nibble of byte 0
        {kPsmT8h, 0, 0, 0x112, 0x12B4C3D2, 0x12},
        {kPsmT4hl, 0, 0, 0xF7, 0xA7B4C3D2, 7},
        {kPsmT4hh, 0, 0, 0xF7, 0x75B4C3D2, 7},
        {0x3F, 0, 0, 0x01020304, 0x01020304, 0x01020304},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "psm " << c.psm);
        write_pixel(kPsmCt32, 0, 1, 0, 0, 0xA5B4C3D2);
        write_pixel(c.psm, 0, 1, c.x, c.y, c.value);
        EXPECT_EQ(read_pixel(kPsmCt32, 0, 1, 0, 0), c.word);
        EXPECT_EQ(read_pixel(c.psm, 0, 1, c.x, c.y), c.read);
    }
}

TEST_F(LocalMemory, ReadsGiveOnlyTheFormatsBits) {
    write_pixel(kPsmCt32, 0, 1, 0, 0, 0xA5B4C3D2);
    const struct {
        u32 psm;
        s32 x, y;
        u32 read;
    } cases[] = {
        {kPsmCt24, 0, 0, 0xB4C3D2}, {kPsmCt16, 8, 0, 0xA5B4}, {kPsmT8, 12, 2, 0xA5}, {kPsmT4, 4, 2, 0xD},
        {kPsmT4, 0, 0, 0x2},        {kPsmT8h, 0, 0, 0xA5},    {kPsmT4hl, 0, 0, 0x5}, {kPsmT4hh, 0, 0, 0xA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "psm " << c.psm);
        EXPECT_EQ(read_pixel(c.psm, 0, 1, c.x, c.y), c.read);
    }
}

// No guest block pointer, width or coordinate reaches outside the 4 MiB.
TEST_F(LocalMemory, AnyArgumentsStayInsideLocalMemory) {
    const u32 formats[] = {kPsmCt32, kPsmCt24,  kPsmCt16, kPsmCt16s, kPsmT8,  kPsmT4,   kPsmT8h,
                           kPsmT4hl, kPsmT4hh,  kPsmZ32,  kPsmZ24,   kPsmZ16, kPsmZ16s, 0xFFFFFFFF};
    const s32 values[] = {INT_MIN, -65, -1, 0, 2047, 4095, INT_MAX};
    const u32 widths[] = {0, 1, 63, 0xFFFFFFFF};
    for (u32 psm : formats) {
        const u32 limit = psm == kPsmT4 ? 2 * kLocalMemoryBytes : kLocalMemoryBytes;
        for (s32 bp : values) {
            for (u32 bw : widths) {
                for (s32 x : values) {
                    for (s32 y : values) {
                        ASSERT_LT(pixel_address(psm, bp, bw, x, y), limit);
                        write_pixel(psm, bp, bw, x, y, 0xFFFFFFFF);
                        read_pixel(psm, bp, bw, x, y);
                    }
                }
            }
        }
    }
}

TEST_F(LocalMemory, BitsPerPixel) {
    const struct {
        u32 psm, bits;
    } cases[] = {{kPsmCt32, 32}, {kPsmCt24, 24}, {kPsmCt16, 16}, {kPsmCt16s, 16}, {kPsmT8, 8},
                 {kPsmT4, 4},    {kPsmT8h, 8},   {kPsmT4hl, 4},  {kPsmT4hh, 4},   {kPsmZ32, 32},
                 {kPsmZ24, 24},  {kPsmZ16, 16},  {kPsmZ16s, 16}, {0x03, 32},      {0x100, 32}};
    for (const auto& c : cases) EXPECT_EQ(bits_per_pixel(c.psm), c.bits) << "psm " << c.psm;
}

// The GPU side addresses with the exported array, so its order and offsets are fixed.
TEST_F(LocalMemory, ExportedTablesInTheirOrder) {
    std::vector<u32> words{1, 2, 3};
    export_swizzle_tables(words);
    ASSERT_EQ(words.size(), 45056u);
    EXPECT_TRUE(swizzle_tables_built());
    const struct {
        u32 index, value;
    } cases[] = {
        {0, 0},  // T32 (0, 0)
        {1 * 64 + 13, 300},  // T32 (13, 1): block 1 -> 256, column32[1][5] = 11 -> 44
        {2048, 6144},  // Z32 (0, 0): block 24
        {4096 + 1, 4},  // T16 (1, 0)
        {8192 + 32, 4096},  // T16S (32, 0)
        {12288, 6144},  // Z16 (0, 0)
        {16384 + 32, 2048},  // Z16S (32, 0)
        {20480 + 2 * 128, 33},  // T8 (0, 2)
        {28672 + 2 * 128 + 4, 1},  // T4 (4, 2)
        {45055, 16383},  // T4 (127, 127)
    };
    for (const auto& c : cases) EXPECT_EQ(words[c.index], c.value) << "word " << c.index;
}

}  // namespace
