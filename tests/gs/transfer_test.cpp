/*
 * Drives the GS transfer code through its registers and checks the outcome in local memory, in the
 * transfer state and in the bytes read back. A typical test sets the buffer, position and size
 * registers, starts a direction, feeds or reads image data, then compares single pixels through
 * read_pixel or a byte stream built by pack. Later tests cover the readback cache, whose keys are
 * made from those same three registers plus a byte offset and a length. Registers, transfer state,
 * local memory and readback data are shared by the whole process, so the fixture resets them
 * before a test, and some loops reset them again between cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "gs/gs.h"
#include "gs/state.h"
#include "gs/transfer.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
using namespace ps2::gs;

// Each field is widened to 64 bits before its shift, because shifting a 32-bit value by 32 or more
// is undefined. Base 0x40, width 2 and format 0 on both sides give 0x0002004000020040: the source
// sits in the low half and the destination in the high half.
constexpr u64 bitbltbuf(u32 sbp, u32 sbw, u32 spsm, u32 dbp, u32 dbw, u32 dpsm) {
    return u64{sbp} | u64{sbw} << 16 | u64{spsm} << 24 | u64{dbp} << 32 | u64{dbw} << 48 | u64{dpsm} << 56;
}
constexpr u64 trxpos(u32 ssax, u32 ssay, u32 dsax, u32 dsay, u32 dir = 0) {
    return u64{ssax} | u64{ssay} << 16 | u64{dsax} << 32 | u64{dsay} << 48 | u64{dir} << 59;
}
constexpr u64 trxreg(u32 rrw, u32 rrh) { return u64{rrw} | u64{rrh} << 32; }

// The trace setting is read once, at the first transfer, so it is set before any test runs.
const bool trace_on = [] { return setenv("PS2_TRACE_DISPLAY", "1", 1) == 0; }();

class Transfer : public ::testing::Test {
protected:
    // Also called directly inside loops, so that pixels left by one case cannot satisfy the checks
    // of the next. The swizzle tables must exist before a pixel is read or written.
    void SetUp() override {
        build_swizzle_tables();
        registers() = {};
        transfer_state() = {};
        std::memset(local_memory(), 0, kLocalMemoryBytes);
        reset_readback();
    }

    // The three registers have to be in place before start_transfer, which is given nothing but
    // the direction: 0 is host to local, 1 local to host, 2 local to local.
    static void start(u64 buf, u64 pos, u64 reg, u32 dir) {
        registers().bitbltbuf = buf;
        registers().trxpos = pos;
        registers().trxreg = reg;
        start_transfer(dir);
    }
};

// The packed stream of a rectangle's pixels, in the order the GS takes them.
std::vector<u8> pack(const std::vector<u32>& pixels, u32 bpp) {
    std::vector<u8> out;
    if (bpp == 4) {
        for (std::size_t i = 0; i < pixels.size(); i += 2) {
            // An odd pixel count leaves the last high nibble zero, so 35 four-bit pixels make 18
            // bytes.
            const u32 high = i + 1 < pixels.size() ? pixels[i + 1] : 0;
            out.push_back(static_cast<u8>((pixels[i] & 0xF) | (high & 0xF) << 4));
        }
        return out;
    }
    for (u32 p : pixels) {
        // Lowest byte first: the 24-bit pixel 0x332211 becomes 11 22 33.
        for (u32 b = 0; b < bpp / 8; ++b) out.push_back(static_cast<u8>(p >> (8 * b)));
    }
    return out;
}

// Host to local in pieces of odd sizes, then back in two reads of unequal size: every depth packs and
// unpacks the same stream, and 24-bit pixels (3 bytes) straddle the pieces in both directions.
TEST_F(Transfer, RoundTripsInEveryDepthInOddPieces) {
    const struct {
        u32 psm, bpp;
    } cases[] = {{kPsmCt32, 32}, {kPsmCt24, 24}, {kPsmZ24, 24}, {kPsmCt16, 16}, {kPsmT8, 8}, {kPsmT4, 4}};
    constexpr u32 kWidth = 7;
    constexpr u32 kHeight = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.psm);
        ASSERT_EQ(bits_per_pixel(c.psm), c.bpp);
        // Clears the previous depth's pixels, which sit at the same base address.
        SetUp();
        std::vector<u32> pixels(kWidth * kHeight);
        // The 32-bit mask is spelled out because shifting a 32-bit one by 32 is undefined; for 24
        // bits the formula gives 0xFFFFFF.
        const u32 mask = c.bpp == 32 ? 0xFFFFFFFFu : (1u << c.bpp) - 1;
        for (u32 i = 0; i < pixels.size(); ++i) pixels[i] = (0x9E3779B9u * (i + 1)) & mask;
        const std::vector<u8> stream = pack(pixels, c.bpp);

        // An origin of (3, 9) rather than (0, 0) makes a dropped offset show up in the pixel
        // checks.
        start(bitbltbuf(0x40, 2, c.psm, 0x40, 2, c.psm), trxpos(3, 9, 3, 9), trxreg(kWidth, kHeight), 0);
        // Only 24-bit pixels carry over between calls; the other depths arrive in whole doublewords.
        const std::size_t odd_bytes[] = {5, 1, 7, 3, 11};
        const std::size_t doublewords[] = {8, 24, 8, 40, 56};
        const std::size_t* pieces = c.bpp == 24 ? odd_bytes : doublewords;
        std::size_t fed = 0;
        for (std::size_t k = 0; fed < stream.size(); ++k) {
            // The last piece is cut to what remains. At 32 bits the stream is 140 bytes: the five
            // pieces add up to 136, and a final piece of 4 follows.
            const std::size_t n = std::min(pieces[k % 5], stream.size() - fed);
            write_image_bytes(stream.data() + fed, n);
            fed += n;
        }
        EXPECT_FALSE(transfer_state().active);
        for (u32 y = 0; y < kHeight; ++y) {
            for (u32 x = 0; x < kWidth; ++x) {
                EXPECT_EQ(read_pixel(c.psm, 0x40, 2, 3 + x, 9 + y), pixels[y * kWidth + x]) << x << "," << y;
            }
        }

        start(bitbltbuf(0x40, 2, c.psm, 0, 0, 0), trxpos(3, 9, 0, 0), trxreg(kWidth, kHeight), 1);
        // Rounded up to whole quadwords: 105 bytes of 24-bit pixels need 7. The buffer holds 8 and
        // starts as 0xEE, so zeros found past the stream must have been written by the read.
        const u32 quadwords = static_cast<u32>((stream.size() + 15) / 16);
        std::vector<u8> back(16 * quadwords + 16, 0xEE);
        // Sixteen bytes hold five 24-bit pixels and one byte of the sixth, so the second read has
        // to continue in the middle of a pixel.
        read_image(back.data(), 1);
        read_image(back.data() + 16, quadwords);  // one more than is left: the rest reads as zeros
        std::vector<u8> expected = stream;
        expected.resize(back.size(), 0);
        EXPECT_EQ(back, expected);
        EXPECT_FALSE(transfer_state().active);
    }
}

TEST_F(Transfer, EveryTrxdirIsTraced) {
    ASSERT_TRUE(trace_on);
    test::StderrCapture capture;
    // Direction 7 is traced as 3, since just the low two bits count. The register values are
    // distinct patterns, so a swapped pair would change the text.
    start(0x0123456789ABCDEF, 0x1122334455667788, 0x0000000A0000000B, 7);
    EXPECT_EQ(capture.text(),
              "[gs] trx dir 3 buf 0x0123456789ABCDEF pos 0x1122334455667788 reg 0x0000000A0000000B\n");
}

// HWREG hands over 8 bytes at a time: 24-bit pixels straddle the writes, through the register path.
TEST_F(Transfer, HwregWritesCarryTwentyFourBitPixelsAcross) {
    write_register(0x50, bitbltbuf(0, 0, 0, 0x80, 1, kPsmCt24));
    write_register(0x51, trxpos(0, 0, 2, 3));
    write_register(0x52, trxreg(8, 1));
    // Writing 0x53 starts the transfer, so it has to come after the three registers that describe
    // it.
    write_register(0x53, 0);
    std::vector<u8> stream(24);
    for (u32 i = 0; i < stream.size(); ++i) stream[i] = static_cast<u8>(0x10 + i);
    for (u32 i = 0; i < stream.size(); i += 8) {
        u64 value;
        // Pixel 2 takes bytes 6 and 7 from the first write and byte 8 from the second; its value
        // is 0x181716.
        std::memcpy(&value, stream.data() + i, 8);
        write_register(0x54, value);
    }
    EXPECT_FALSE(transfer_state().active);
    for (u32 x = 0; x < 8; ++x) {
        const u32 b = 0x10 + 3 * x;
        EXPECT_EQ(read_pixel(kPsmCt24, 0x80, 1, 2 + x, 3), b | (b + 1) << 8 | (b + 2) << 16) << x;
    }
}

TEST_F(Transfer, FourBitPixelsTakeTheLowNibbleFirst) {
    // The two data bytes fill all four pixels: 0x21 gives 1 then 2, and 0x43 gives 3 then 4.
    start(bitbltbuf(0, 0, 0, 0, 2, kPsmT4), trxpos(0, 0, 0, 0), trxreg(4, 1), 0);
    const u8 data[] = {0x21, 0x43};
    write_image_bytes(data, 2);
    for (u32 x = 0; x < 4; ++x) EXPECT_EQ(read_pixel(kPsmT4, 0, 2, x, 0), x + 1);
}

TEST_F(Transfer, WithoutARowWidthDataIsSwallowedAndTheTransferStaysOpen) {
    start(bitbltbuf(0, 0, 0, 0, 1, kPsmCt32), trxpos(0, 0, 0, 0), trxreg(0, 4), 0);
    std::vector<u8> data(256, 0x5A);
    // write_image counts quadwords, where write_image_bytes counts bytes, so 16 here is the whole
    // 256-byte buffer. The non-zero fill makes a stray write visible in the memory scan below.
    write_image(data.data(), 16);
    EXPECT_TRUE(transfer_state().active);
    EXPECT_EQ(transfer_state().x, 0u);
    EXPECT_EQ(transfer_state().y, 0u);
    const u8* memory = local_memory();
    EXPECT_TRUE(std::all_of(memory, memory + kLocalMemoryBytes, [](u8 b) { return b == 0; }));
}

TEST_F(Transfer, DataPastTheLastPixelIsDropped) {
    // Two 32-bit pixels need 8 bytes, but the smallest write_image call brings 16, so half of the
    // quadword is surplus.
    start(bitbltbuf(0, 0, 0, 0, 1, kPsmCt32), trxpos(0, 0, 5, 0), trxreg(2, 1), 0);
    const u32 words[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    write_image(reinterpret_cast<const u8*>(words), 1);
    EXPECT_FALSE(transfer_state().active);
    EXPECT_EQ(read_pixel(kPsmCt32, 0, 1, 5, 0), 0x11111111u);
    EXPECT_EQ(read_pixel(kPsmCt32, 0, 1, 6, 0), 0x22222222u);
    // A second batch after the end reaches nothing either; only the two pixels' bytes are set.
    write_image(reinterpret_cast<const u8*>(words), 1);
    const u8* memory = local_memory();
    // Each byte of the four words is non-zero, so a surplus pixel stored anywhere would raise the
    // count above 8.
    EXPECT_EQ(std::count_if(memory, memory + kLocalMemoryBytes, [](u8 b) { return b != 0; }), 8);
}

TEST_F(Transfer, ReadsWithoutALocalToHostTransferGiveZeros) {
    start(bitbltbuf(0, 1, 0, 0, 1, 0), trxpos(0, 0, 0, 0), trxreg(4, 4), 0);
    // Puts a non-zero pixel at the source address, so that a read which ignored the direction
    // would not return zeros by chance.
    write_pixel(kPsmCt32, 0, 1, 0, 0, 0xDEADBEEF);
    u8 out[16];
    std::memset(out, 0xEE, sizeof out);
    read_image(out, 1);
    EXPECT_TRUE(std::all_of(out, out + 16, [](u8 b) { return b == 0; }));
}

// Element (i, j) of the source lands at (i, j) mirrored by DIR bit 0 (columns) and bit 1 (rows).
TEST_F(Transfer, LocalCopiesMirrorByDir) {
    constexpr u32 kW = 3;
    constexpr u32 kH = 2;
    for (u32 dir = 0; dir < 4; ++dir) {
        SCOPED_TRACE(dir);
        SetUp();
        for (u32 i = 0; i < kH; ++i) {
            // The value names its source position: row 1, column 2 holds 0x103.
            for (u32 j = 0; j < kW; ++j) write_pixel(kPsmCt32, 0, 1, j, i, 0x100 * i + j + 1);
        }
        start(bitbltbuf(0, 1, kPsmCt32, 0, 1, kPsmCt32), trxpos(0, 0, 10, 5, dir), trxreg(kW, kH), 2);
        EXPECT_FALSE(transfer_state().active);
        for (u32 i = 0; i < kH; ++i) {
            for (u32 j = 0; j < kW; ++j) {
                // With DIR 3 the first destination pixel comes from row 1, column 2, and so must
                // read 0x103.
                const u32 si = dir & 2 ? kH - 1 - i : i;
                const u32 sj = dir & 1 ? kW - 1 - j : j;
                EXPECT_EQ(read_pixel(kPsmCt32, 0, 1, 10 + j, 5 + i), 0x100 * si + sj + 1) << i << "," << j;
            }
        }
    }
}

TEST_F(Transfer, AnOverlappingCopyReadsTheWholeSourceFirst) {
    for (u32 x = 0; x < 4; ++x) write_pixel(kPsmCt32, 0, 1, x, 0, x + 1);
    // Source columns 0 to 3 go to columns 1 to 4, turning 1 2 3 4 into 1 1 2 3 4. Copying pixel by
    // pixel from the left would spread the first value over the whole row.
    start(bitbltbuf(0, 1, kPsmCt32, 0, 1, kPsmCt32), trxpos(0, 0, 1, 0), trxreg(4, 1), 2);
    for (u32 x = 0; x < 5; ++x) EXPECT_EQ(read_pixel(kPsmCt32, 0, 1, x, 0), x == 0 ? 1u : x) << x;
}

// Wider than the 2048-pixel space: columns wrap onto themselves and the last write of each one wins.
TEST_F(Transfer, ACopyWiderThanTheSpaceEndsAsWritingEveryColumnInOrder) {
    constexpr u32 kW = 2100;
    constexpr u32 kH = 2;
    constexpr u32 kSsax = 100;
    constexpr u32 kDsax = 30;
    constexpr u32 kDbp = 0x2000;
    for (u32 y = 0; y < kH; ++y) {
        for (u32 x = 0; x < 2048; ++x) write_pixel(kPsmCt32, 0, 32, x, y, 1 + x + 4096 * y);
    }
    std::map<std::pair<u32, u32>, u32> expected;
    for (u32 i = 0; i < kH; ++i) {
        for (u32 j = 0; j < kW; ++j) {
            const u32 sj = kW - 1 - j;  // DIR 1
            // Both sides wrap at 2048. For j = 0 the mirrored source index is 2099, so column 30
            // is expected to hold source column (100 + 2099) % 2048 = 151.
            expected[{(kDsax + j) % 2048, i}] = read_pixel(kPsmCt32, 0, 32, (kSsax + sj) % 2048, i);
        }
    }
    start(bitbltbuf(0, 32, kPsmCt32, kDbp, 32, kPsmCt32), trxpos(kSsax, 0, kDsax, 0, 1), trxreg(kW, kH), 2);
    // The 2100 writes per row must cover all 2048 columns, so the comparison below leaves none
    // unchecked.
    ASSERT_EQ(expected.size(), 2048u * kH);
    for (const auto& [at, value] : expected) {
        ASSERT_EQ(read_pixel(kPsmCt32, kDbp, 32, at.first, at.second), value) << at.first << "," << at.second;
    }
}

TEST_F(Transfer, KeysCountBytesWithinATransferAndRestartAtTrxdir) {
    write_transfer_register(0x50, 0x1111);
    write_transfer_register(0x51, 0x2222);
    write_transfer_register(0x52, 0x3333);
    const ReadbackKey first = take_readback_key(2);
    const ReadbackKey second = take_readback_key(3);
    // A key carries the offset from before its own read: 0 for the first, 2 * 16 = 32 for the
    // second, then 32 + 3 * 16 = 80.
    EXPECT_EQ(first, (ReadbackKey{0x1111, 0x2222, 0x3333, 0, 2}));
    EXPECT_EQ(second.byte_offset, 32u);
    EXPECT_EQ(take_readback_key(1).byte_offset, 80u);
    write_transfer_register(0x53, 1);
    EXPECT_EQ(take_readback_key(1).byte_offset, 0u);
}

// Keys from here differ in their byte offset alone; each stands for a read of one quadword.
ReadbackKey key_at(u32 offset) { return {1, 2, 3, offset, 1}; }

TEST_F(Transfer, TheSeventeenthReadEvictsTheLeastRecentlyUsed) {
    const u8 data[16] = {7};
    for (u32 k = 0; k < 16; ++k) readback_cache_store(key_at(16 * k), data, 16);
    u8 out[16];
    // A successful take leaves the entry in the cache and renews its age, so the next store evicts
    // offset 16 instead of offset 0.
    ASSERT_TRUE(readback_cache_take(key_at(0), out, 16));  // 0 is now the newest, 16 the oldest
    readback_cache_store(key_at(16 * 16), data, 16);
    const std::vector<ReadbackEntry> entries = readback_cache_entries();
    EXPECT_EQ(entries.size(), kReadbackCacheEntries);
    EXPECT_TRUE(readback_cache_take(key_at(0), out, 16));
    EXPECT_FALSE(readback_cache_take(key_at(16), out, 16));
    EXPECT_TRUE(readback_cache_take(key_at(16 * 16), out, 16));
}

TEST_F(Transfer, ACachedReadOfAnotherLengthIsAMiss) {
    const u8 data[32] = {1, 2, 3};
    readback_cache_store(key_at(0), data, 32);
    u8 out[32];
    // The byte length has to match as well as the key. The miss must not remove the entry, because
    // the take below still expects it.
    EXPECT_FALSE(readback_cache_take(key_at(0), out, 16));
    EXPECT_TRUE(readback_cache_take(key_at(0), out, 32));
    EXPECT_EQ(out[2], 3);
}

// Record 13: the render side reads what the EE was served from the cache, which moves its transfer on;
// it keeps the fresh data while the registers still match and drops the entry when they do not.
TEST_F(Transfer, ARefreshStoresFreshDataOrDropsAnEntryWhoseRegistersChanged) {
    for (u32 x = 0; x < 8; ++x) write_pixel(kPsmCt32, 0, 1, x, 0, 0xA0 + x);
    const struct {
        bool registers_match;
    } cases[] = {{true}, {false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.registers_match);
        reset_readback();
        start(bitbltbuf(0, 1, kPsmCt32, 0, 0, 0), trxpos(0, 0, 0, 0), trxreg(8, 1), 1);
        ReadbackKey key{registers().bitbltbuf, registers().trxpos, registers().trxreg, 0, 1};
        // One flipped bit is enough to make the key differ from the live registers.
        if (!c.registers_match) key.trxpos ^= 1;
        const u8 stale[16] = {};
        readback_cache_store(key, stale, 16);
        // The key travels as raw bytes, followed by the number of quadwords to read.
        refresh_readback(reinterpret_cast<const u8*>(&key), sizeof key, 1);

        // One quadword is four 32-bit pixels, and the transfer advances by them whether or not the
        // entry is kept.
        EXPECT_EQ(transfer_state().x, 4u);
        u8 out[16];
        ASSERT_EQ(readback_cache_take(key, out, 16), c.registers_match);
        if (c.registers_match) {
            u32 words[4];
            std::memcpy(words, out, 16);
            EXPECT_EQ(words[0], 0xA0u);
            EXPECT_EQ(words[3], 0xA3u);
        }
    }
}

TEST_F(Transfer, AReadbackFillsTheWaitingBufferAndRaisesTheCounter) {
    write_pixel(kPsmCt32, 0, 1, 0, 0, 0x12345678);
    start(bitbltbuf(0, 1, kPsmCt32, 0, 0, 0), trxpos(0, 0, 0, 0), trxreg(1, 1), 1);
    u8 buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    // The payload is the address of the waiting buffer, so the buffer must stay alive until the
    // readback has run.
    const u64 address = reinterpret_cast<std::uintptr_t>(buffer);
    // The counter is shared by the process, so the test checks the increase and not an absolute
    // value.
    const u32 before = readback_done().load();
    execute_readback(reinterpret_cast<const u8*>(&address), sizeof address, 1);
    EXPECT_EQ(readback_done().load(), before + 1);
    u32 words[4];
    std::memcpy(words, buffer, 16);
    EXPECT_EQ(words[0], 0x12345678u);
    // The transfer has a single pixel; the rest of the quadword must be overwritten with zeros,
    // not left at 0xEE.
    EXPECT_EQ(words[1], 0u);
}

}  // namespace
