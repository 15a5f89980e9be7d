/*
 * Drives the emulated IPU through its registers and FIFOs, and calls the inverse DCT, colour
 * conversion and snapshot routines directly, comparing results with fixed words or slower
 * reference sums. A typical test writes IPU_CTRL, stores packed bits as 16-byte qwords, issues a
 * command word, then reads back status, output and the interrupt flag. All of this acts on the
 * global ipu::state and hw::i_stat, so tables of cases call SetUp again for every row. Output has
 * to be drained before some commands count as finished, so the order of take_output and the BUSY
 * and interrupt checks matters.
 */
#include "ipu/ipu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "ee/hw/hw.h"
#include "ipu/decoder.h"
#include "state/stream.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

constexpr u32 kCmd = 0x10002000, kCtrl = 0x10002010, kBp = 0x10002020, kTop = 0x10002030, kInput = 0x10007010;
constexpr u32 kBusy = 0x80000000u, kRst = 1u << 30;
constexpr u32 kBclr = 0x00000000, kIdec = 0x10000000, kBdec = 0x20000000, kVdec = 0x30000000, kFdec = 0x40000000,
              kSetiq = 0x50000000, kCsc = 0x70000000, kSetth = 0x90000000;
constexpr u32 kIntra = 1u << 27, kResetDc = 1u << 26, kFieldDct = 1u << 25;

// Bits written as text, most significant first; spaces are for reading.
struct BitWriter {
    // Holds the packed bits; the last byte is partly filled whenever count is not a multiple of 8,
    // and its unused low bits are 0.
    std::vector<u8> bytes;
    u64 count = 0;
    BitWriter& operator<<(const char* bits) {
        for (const char* c = bits; *c != 0; ++c) {
            if (*c == ' ') continue;
            // A new zero byte is opened just before its first bit, so only 1 bits need writing.
            // Bit number 10, for example, goes to byte 1 with the mask 0x80 >> 2 = 0x20.
            if (count % 8 == 0) bytes.push_back(0);
            if (*c == '1') bytes.back() |= static_cast<u8>(0x80 >> (count % 8));
            ++count;
        }
        return *this;
    }
    // Whole qwords, the rest filled with the given byte.
    std::vector<u8> qwords(u8 fill = 0) const {
        std::vector<u8> q = bytes;
        // Rounds the size up to a multiple of 16: 17 bytes become 32, 16 stay 16 and none stay
        // none. The fill applies to whole added bytes, not to the free bits of the last written
        // byte.
        q.resize((q.size() + 15) & ~std::size_t{15}, fill);
        return q;
    }
};

u32 reg(u32 address) { return ipu::read_register(address); }
void cmd(u32 word) { ipu::write_register(kCmd, word); }
void store(const std::vector<u8>& bytes) {
    // Sends complete qwords only; a tail shorter than 16 bytes is left out, which is why bit
    // strings go through qwords() first.
    for (std::size_t i = 0; i + 16 <= bytes.size(); i += 16) ipu::write_fifo(bytes.data() + i);
}
bool interrupted() { return (hw::i_stat & (1u << 8)) != 0; }
std::vector<u8> take_output() {
    std::vector<u8> out;
    // Bits 4 to 7 of IPU_CTRL show at most 8 qwords even when 64 are waiting, so the count is used
    // just as "not empty" and read again after every qword. Reading can also let a waiting command
    // go on and add more output, which this loop then takes too.
    while ((reg(kCtrl) >> 4 & 15) != 0) {
        u8 q[16];
        ipu::read_fifo(q);
        out.insert(out.end(), q, q + 16);
    }
    return out;
}

class Ipu : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears the decoder's state, including matrices, thresholds, counters and any stalled
        // command. The loops over cases rely on this when they call SetUp themselves.
        ipu::state = ipu::State{};
        test::reset_machine();
    }
};

TEST_F(Ipu, VdecReturnsEachTablesValueWithTheCodeLength) {
    const struct {
        u32 pct;
        u32 table;
        const char* bits;
        // The code length is in the upper half and the value, as 16 bits, in the lower. Thus
        // 0x0003FFFF is a 3-bit code for -1, and 0x000B0021 an 11-bit code for 33.
        u32 result;
    } cases[] = {
        {0, 0, "1", 0x00010001},
        {0, 0, "0000 0011 000", 0x000B0021},
        {0, 0, "0000 0001 111", 0x000B0022},  // stuffing
        {0, 0, "0000 0001 000", 0x000B0023},  // escape
        {1, 1, "1", 0x00010001},
        {1, 1, "01", 0x00020011},
        {2, 1, "0000 01", 0x00060011},
        {2, 1, "0001 0", 0x0005001A},
        {3, 1, "11", 0x0002000E},
        {3, 1, "0000 10", 0x00060016},
        {0, 2, "1", 0x00010000},
        {0, 2, "010", 0x00030001},
        {0, 2, "011", 0x0003FFFF},
        {0, 2, "0000 0011 001", 0x000BFFF0},
        {0, 2, "0000 0101 10", 0x000A0008},
        {0, 3, "0", 0x00010000},
        {0, 3, "11", 0x0002FFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        SetUp();
        ipu::write_register(kCtrl, c.pct << 24);
        store((BitWriter{} << c.bits).qwords());
        cmd(kVdec | c.table << 26);
        EXPECT_EQ(reg(kCmd), c.result);
        // Decoding began at bit 0 and no code here reaches 128 bits, so the bit position within
        // the qword equals the code length.
        EXPECT_EQ(reg(kBp) & 0x7F, c.result >> 16 & 0xFF) << "the code is consumed";
        EXPECT_EQ(reg(kCtrl) & kBusy, 0u);
        EXPECT_TRUE(interrupted());
    }
}

TEST_F(Ipu, TheCodeTablesAreWellFormed) {
    const ipu::Tables& t = ipu::build_tables();
    EXPECT_EQ(t.overlaps, 0u) << "a code takes an index another code already holds";
    for (const u8* scan : {ipu::kZigzag, ipu::kAlternateScan}) {
        u64 seen = 0;
        // There are 64 entries and 64 bits, so the mask fills up only if the scan visits every
        // position exactly once; a repeated position would leave some other bit clear.
        for (int k = 0; k < 64; ++k) seen |= u64{1} << scan[k];
        EXPECT_EQ(seen, ~u64{0});
    }
    for (const ipu::DctTable* table : {&t.dct[0], &t.dct[1]}) {
        u32 codes = 0;
        for (std::size_t i = 0; i < table->entries.size(); ++i) {
            const u8 length = table->entries[i].length;
            // The table is indexed by the next 16 bits, so a code of a given length fills 2^(16 -
            // length) neighbouring entries. Only the first of them has all the free low bits
            // clear, and counting that one counts the code once: a 14-bit code holds 4 entries and
            // passes the mask 3 at one of them.
            if (length != 0 && (i & ((1u << (16 - length)) - 1)) == 0) ++codes;
        }
        EXPECT_EQ(codes, 112u);
    }
    // The first index is the sample and the second the frequency: [0][0] is 1 / (2 * sqrt 2), and
    // [0][1] is half the cosine of pi / 16.
    EXPECT_DOUBLE_EQ(t.idct_basis[0][0], 0.35355339059327373);
    EXPECT_DOUBLE_EQ(t.idct_basis[0][1], 0.49039264020161522);
}

// A bad code ends the command without the interrupt; input that could still complete a code waits.
TEST_F(Ipu, ShortOrBadInputAtACode) {
    // A row with bad false and result 0 means the command must wait. With two bits left, "01" can
    // still become 010 or 011, so it waits, while "011" with three bits left decodes to -1 without
    // needing more input.
    const struct {
        const char* what;
        u32 ctrl;
        u32 start_bit;  // BCLR's BP
        const char* last_bits;  // at the end of the one qword given
        u32 command;
        bool bad;
        u32 result;  // when it decodes
    } cases[] = {
        {"eleven zero bits", 0, 0, "0000 0000 000", kVdec, true, 0},
        {"five zero bits left", 0, 123, "00000", kVdec, false, 0},
        {"3-bit code, 3 bits left", 0, 125, "011", kVdec | 2u << 26, false, 0x0003FFFF},
        {"3-bit code, 2 bits left", 0, 126, "01", kVdec | 2u << 26, false, 0},
        {"macroblock_type of PCT 4", 4u << 24, 0, "1", kVdec | 1u << 26, true, 0},
        {"macroblock_type of PCT 0", 0, 0, "1", kVdec | 1u << 26, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ipu::write_register(kCtrl, c.ctrl);
        cmd(kBclr | c.start_bit);
        BitWriter w;
        // Puts the code at the very end of the qword: start bit 123 plus 5 bits is 128. strlen
        // counts characters, so a row with a nonzero start bit must write its bits without spaces
        // and choose start_bit + length = 128.
        for (u32 i = 0; i < 128 - std::strlen(c.last_bits); ++i) w << "0";
        w << c.last_bits;
        if (c.start_bit == 0) {
            // With start bit 0 the code belongs at the front, so the padded version is replaced
            // and the qword is filled with zeros behind it.
            w = BitWriter{} << c.last_bits;
        }
        test::StderrCapture capture;
        store(w.qwords());
        // BCLR is a command too and may already have raised the interrupt; clearing the flag makes
        // the later check speak of the tested command alone.
        hw::i_stat = 0;
        cmd(c.command);
        const u32 ctrl = reg(kCtrl);
        if (c.bad) {
            EXPECT_EQ(ctrl & (kBusy | ipu::kCtrlEcd), ipu::kCtrlEcd);
            EXPECT_FALSE(interrupted());
            char line[64];
            std::snprintf(line, sizeof line, "[ipu] bad code in command 0x%08X\n", c.command);
            EXPECT_EQ(capture.text(), line);
        } else if (c.result != 0) {
            EXPECT_EQ(reg(kCmd), c.result);
            EXPECT_EQ(ctrl & kBusy, 0u);
        } else {
            EXPECT_EQ(ctrl & (kBusy | ipu::kCtrlEcd | 15), kBusy) << "waits, showing an empty FIFO";
            // While the command waits, the position register reads 0 as well, although decoding
            // started at bit 123 or 126.
            EXPECT_EQ(reg(kBp), 0u);
            EXPECT_FALSE(interrupted());
        }
    }
}

// 1024 / 8 exactly, 4 / 8 just under one half; the clamp at both ends.
TEST_F(Ipu, InverseDctOfADcOnlyBlock) {
    // The square of the first basis value is slightly below 1/8 in double precision, so halves
    // fall short: 12 gives just under 1.5 and rounds to 1, 20 just under 2.5 and rounds to 2. An
    // exact division followed by floor(x + 0.5) would give 2 and 3. 2047 / 8 rounds to 256 and is
    // clamped to 255.
    const struct {
        s32 dc;
        s16 sample;
    } cases[] = {{1024, 128}, {4, 0}, {12, 1}, {20, 2}, {-4, 0}, {2047, 255}, {-2048, -256}, {0, 0}, {-12, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dc);
        s32 f[64] = {c.dc};
        s16 out[64];
        ipu::inverse_dct(f, out);
        for (s16 s : out) ASSERT_EQ(s, c.sample);
    }
}

// The IDCT's shortcuts (zero rows and coefficients skipped, a lone first row, rounding two at a time)
// against the two sums written out in full, over blocks from sparse to dense and extreme.
TEST_F(Ipu, InverseDctEqualsTheFullSums) {
    const ipu::Tables& t = ipu::build_tables();
    u32 seed = 99;
    // A fixed-seed generator that wraps at 32 bits, so a failing round number can be reproduced.
    // Users take the high bits, as the low bits of such a generator repeat with short periods.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 3000; ++round) {
        s32 f[64] = {};
        // Every fifth round draws 64 coefficients and the others 0 to 7, so wholly empty blocks
        // occur too. Draws may hit the same position, in which case the later value replaces the
        // earlier.
        const int count = round % 5 == 0 ? 64 : static_cast<int>(next() >> 29);
        const int range = round % 3 == 0 ? 4096 : 64;
        for (int i = 0; i < count; ++i) {
            // Some blocks only in the first row, some only in the first column, the rest anywhere.
            const u32 pos = round % 7 == 0 ? (next() >> 29) : round % 7 == 1 ? (next() >> 29) * 8 : (next() >> 26);
            // The remainder is shifted to be centred on zero: a range of 4096 gives -2048 to 2047,
            // and 64 gives -32 to 31. The cast comes first so that the subtraction is signed.
            f[pos] = static_cast<s32>(next() >> 16) % range - range / 2;
        }
        s16 fast[64];
        ipu::inverse_dct(f, fast);
        double tmp[8][8];
        for (int v = 0; v < 8; ++v) {
            for (int x = 0; x < 8; ++x) {
                double sum = 0.0;
                // The horizontal pass over each row of coefficients comes first, then the vertical
                // one. Changing the order of the additions can alter the last bits of a double,
                // and so move a sum lying near a half to a different sample.
                for (int u = 0; u < 8; ++u) sum += static_cast<double>(f[v * 8 + u]) * t.idct_basis[x][u];
                tmp[v][x] = sum;
            }
        }
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                double sum = 0.0;
                for (int v = 0; v < 8; ++v) sum += t.idct_basis[y][v] * tmp[v][x];
                // Rounds to nearest by floor(sum + 0.5) and clamps to -256..255 while still a
                // double, so the narrowing to s16 cannot overflow.
                const double sample = std::clamp(std::floor(sum + 0.5), -256.0, 255.0);
                ASSERT_EQ(fast[y * 8 + x], static_cast<s16>(sample)) << "round " << round << " at " << y << "," << x;
            }
        }
    }
}

// The samples of a block of the given coefficients (natural order), as the decoder's IDCT gives them.
std::vector<s16> block_of(std::initializer_list<std::pair<int, s32>> coefficients) {
    s32 f[64] = {};
    for (const auto& [pos, value] : coefficients) f[pos] = value;
    s16 out[64];
    ipu::inverse_dct(f, out);
    return std::vector<s16>(out, out + 64);
}

// One intra macroblock whose first luminance block holds the given coefficient codes after its DC
// (size 0: the reset predictor), the other five a DC of size 0 alone.
std::vector<u8> intra_macroblock(const char* block0) {
    BitWriter w;
    // "100" is a luminance DC of size 0 and "10" ends the block, so block0 holds just the codes
    // between them. Chrominance uses "00" for DC size 0, which makes its blocks four bits long.
    w << "100" << block0 << "10";
    for (int b = 1; b < 4; ++b) w << "100 10";
    w << "00 10 00 10";
    w << "1";  // not a start code next
    // The 0xFF fill keeps the bits after the macroblock from looking like a zero byte, which BDEC
    // would report through SCD.
    return w.qwords(0xFF);
}

TEST_F(Ipu, BdecCoefficientEdges) {
    // A DC of 1024 alone: the sum is even, so the last coefficient becomes 1.
    const std::vector<s16> flat = block_of({{0, 1024}, {63, 1}});
    // An escape is "0000 01", a 6-bit run and then the level. A run of 62 after the DC lands on 0
    // + 62 + 1 = 63, the last position; 63 would land on 64 and is a bad code. The expected values
    // are worked out for the quantiser code given in the command.
    const struct {
        const char* what;
        u32 ctrl;
        u32 command;
        const char* block0;
        bool bad;
        std::vector<s16> expected;
    } cases[] = {
        {"run 62 reaches coefficient 63", 0, 0, "0000 01 111110 0000 0000 0001", false,
         block_of({{0, 1024}, {63, 11}})},  // 1 x 2 x 83 / 16 = 10, sum even: 11
        {"run 63 passes it", 0, 0, "0000 01 111111 0000 0000 0001", true, {}},
        {"escape level -2048", 0, 0, "0000 01 000000 1000 0000 0000", false,
         block_of({{0, 1024}, {1, -2048}, {63, 1}})},
        {"MPEG-1: an even AC value moves toward zero, no mismatch control", ipu::kCtrlMp1, 0, "11 0", false,
         block_of({{0, 1024}, {1, 1}})},
        {"MPEG-1 escape, long negative level", ipu::kCtrlMp1, 0, "0000 01 000000 1000 0000 1111 1111", false,
         block_of({{0, 1024}, {1, -1}, {63, 0}})},  // level -1: 2 x -1 = -2, even: -1
        {"alternate scan", ipu::kCtrlAs, 0, "11 0", false, block_of({{0, 1024}, {8, 2}, {63, 1}})},
        {"non-linear scale code 20", ipu::kCtrlQst, 20u << 16, "11 0", false,
         block_of({{0, 1024}, {1, 40}, {63, 1}})},  // 1 x 40 x 16 / 16
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ipu::write_register(kCtrl, c.ctrl);
        test::StderrCapture capture;
        store(intra_macroblock(c.block0));
        // Rows with command 0 use quantiser code 1, which is a scale of 2 on the linear table:
        // level 1 at position 1 gives 1 x 2 x 16 / 16 = 2. The QST row passes 20 itself, and the
        // non-linear table turns that into 40.
        cmd(kBdec | kIntra | kResetDc | (c.command != 0 ? c.command : 1u << 16));
        if (c.bad) {
            EXPECT_NE(reg(kCtrl) & ipu::kCtrlEcd, 0u);
            // The bad code is met in the first block, and no part of the macroblock reaches the
            // output.
            EXPECT_TRUE(take_output().empty());
            continue;
        }
        const std::vector<u8> out = take_output();
        ASSERT_EQ(out.size(), 768u);
        const bool mpeg1 = (c.ctrl & ipu::kCtrlMp1) != 0;
        // Mismatch control belongs to MPEG-2, so in MPEG-1 mode the remaining blocks are expected
        // with coefficient 63 left at 0.
        const std::vector<s16> other = mpeg1 ? block_of({{0, 1024}}) : flat;
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 16; ++x) {
                // Output samples are 16-bit little-endian, with the luminance as one 16 by 16
                // raster in the first 512 bytes; the two 8 by 8 chrominance blocks make up the
                // other 256.
                const s16 got = load_le<s16>(out.data() + (y * 16 + x) * 2);
                const bool first = y < 8 && x < 8;
                ASSERT_EQ(got, first ? c.expected[y * 8 + x] : other[(y % 8) * 8 + x % 8]) << y << "," << x;
            }
        }
        EXPECT_TRUE(interrupted());
    }
}

TEST_F(Ipu, FieldDctInterleavesTheLuminanceRows) {
    store(intra_macroblock("0000 01 111110 0000 0000 0001"));
    cmd(kBdec | kIntra | kResetDc | kFieldDct | 1u << 16);
    const std::vector<u8> out = take_output();
    ASSERT_EQ(out.size(), 768u);
    const std::vector<s16> first = block_of({{0, 1024}, {63, 11}}), other = block_of({{0, 1024}, {63, 1}});
    for (int row = 0; row < 16; ++row) {
        for (int x = 0; x < 8; ++x) {
            const s16 got = load_le<s16>(out.data() + (row * 16 + x) * 2);
            // With field DCT the upper-left block supplies the even rows and the lower-left block
            // the odd ones. Row 5 is therefore row 2 of the lower block, where frame order would
            // have taken it from row 5 of the upper one.
            EXPECT_EQ(got, row % 2 == 0 ? first[(row / 2) * 8 + x] : other[(row / 2) * 8 + x]) << row;
        }
    }
}

TEST_F(Ipu, ANonIntraMacroblockWithoutCodedBlocksIsZero) {
    // The nine bits are the coded block pattern with no block set. The 1 after them keeps the next
    // eight bits from being a zero byte.
    store((BitWriter{} << "0000 0000 1" << "1").qwords(0xFF));
    cmd(kBdec | 1u << 16);
    const std::vector<u8> out = take_output();
    EXPECT_EQ(out, std::vector<u8>(768, 0));
}

TEST_F(Ipu, ColourConversionAndAlpha) {
    // The th0 test comes before th1: a pixel with all components below th0 gets alpha 0, otherwise
    // one below th1 gets 0x40, otherwise 0x80. Grey 128 becomes (149 x 112 + 64) >> 7 = 130, or
    // 0x82, so thresholds 1 and 256 give 0x40. In RGB16 alpha 0x80 sets the top bit and alpha 0
    // leaves it clear.
    const struct {
        u8 y, cb, cr;
        u32 th;  // th0 | th1 << 16
        bool rgb16;
        u32 pixel;  // RGB32 as a little-endian word (R lowest), or the RGB16 word
    } cases[] = {
        {16, 128, 128, 0, false, 0x80000000},  {235, 128, 128, 0, false, 0x80FFFFFF},
        {0, 128, 128, 0, false, 0x80000000},   {128, 128, 128, 0, false, 0x80828282},
        {128, 128, 128, 256, false, 0x00828282}, {128, 128, 128, 0x00FF0100, false, 0x00828282},
        {16, 128, 128, 1 | 256u << 16, false, 0x00000000}, {128, 128, 128, 1 | 256u << 16, false, 0x40828282},
        {61, 106, 255, 0, true, 0x841F},       {61, 106, 255, 256, true, 0x041F},
        {235, 128, 128, 0, true, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.y} << " " << int{c.cb} << " " << int{c.cr} << " th " << c.th);
        SetUp();
        cmd(kSetth | c.th);
        u8 samples[384];
        std::memset(samples, c.y, 256);
        std::memset(samples + 256, c.cb, 64);
        std::memset(samples + 320, c.cr, 64);
        for (auto convert : {ipu::convert_macroblock, ipu::convert_macroblock_reference}) {
            // Both converters append to the output FIFO, so it must be emptied before each call
            // for the size and pixel offsets to hold.
            ipu::state.out_fifo.clear();
            convert(samples, c.rgb16);
            const std::vector<u8>& out = ipu::state.out_fifo;
            ASSERT_EQ(out.size(), c.rgb16 ? 512u : 1024u);
            for (int i : {0, 255}) {
                EXPECT_EQ(c.rgb16 ? load_le<u16>(out.data() + i * 2) : load_le<u32>(out.data() + i * 4), c.pixel);
            }
        }
    }
}

TEST_F(Ipu, EachPixelTakesTheChromaOfItsTwoByTwoSquare) {
    u8 samples[384];
    std::memset(samples, 128, sizeof samples);
    for (int i = 0; i < 64; ++i) samples[256 + i] = static_cast<u8>(96 + i);
    ipu::convert_macroblock(samples, false);
    const std::vector<u8>& out = ipu::state.out_fifo;
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c) {
            // Cb rises by one per chroma sample, so a wrong row or column shows up in blue. Pixels
            // (2,0), (2,1), (3,0) and (3,1) all use sample 8, Cb 104: (16752 - 258 x 24) >> 7 =
            // 82. Luminance and Cr stay at 128.
            const s32 cb = 96 + 8 * (r / 2) + c / 2 - 128;
            const s32 blue = std::clamp((149 * 112 + 64 + 258 * cb) >> 7, 0, 255);
            ASSERT_EQ(out[(r * 16 + c) * 4 + 2], blue) << r << "," << c;
        }
    }
}

// The vector conversion against the per-pixel one, over random samples and threshold pairs.
TEST_F(Ipu, VectorColourConversionEqualsThePerPixelOne) {
    u32 seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    // Includes pairs with th0 above th1, and values of 256 and 511 that no 8-bit component can
    // reach, so comparisons done in too few bits would show.
    const u32 thresholds[][2] = {{0, 0}, {1, 256}, {256, 0}, {100, 200}, {255, 255}, {511, 511}, {40, 30}};
    for (const auto& th : thresholds) {
        ipu::state.th0 = static_cast<u16>(th[0]);
        ipu::state.th1 = static_cast<u16>(th[1]);
        for (int round = 0; round < 20; ++round) {
            u8 samples[384];
            for (u8& v : samples) v = static_cast<u8>(next() >> 24);
            for (const bool rgb16 : {false, true}) {
                ipu::state.out_fifo.clear();
                ipu::convert_macroblock(samples, rgb16);
                // A copy is needed because the reference run clears and refills the same FIFO.
                const std::vector<u8> fast = ipu::state.out_fifo;
                ipu::state.out_fifo.clear();
                ipu::convert_macroblock_reference(samples, rgb16);
                ASSERT_EQ(fast, ipu::state.out_fifo) << th[0] << " " << th[1] << (rgb16 ? " RGB16" : " RGB32");
            }
        }
    }
}

// How IDEC ends: short data waits (inside a macroblock or right after one), a zero byte before the end of
// the data or a start code ends it with SCD, other bits after a zero byte are a bad code.
TEST_F(Ipu, IdecEndings) {
    // The leading 1 is the macroblock type, followed by four luminance and two chrominance blocks
    // that hold only a DC of size 0.
    const char* const mb = "1 100 10 100 10 100 10 100 10 00 10 00 10";  // 29 bits
    // substr counts characters including spaces, so its 20 characters are 14 bits and stop inside
    // the third block. The 1 between two macroblocks is the address increment. In the start code
    // row 98 bits follow 30 skipped ones, which puts 00 00 01 B3 on the last four bytes, aligned.
    const struct {
        const char* what;
        std::string bits;  // at the very end of the data
        u32 macroblocks;
        enum { waits, ends, bad } ending;
    } cases[] = {
        {"inside a macroblock", std::string(mb).substr(0, 20), 0, cases->waits},
        {"right after a macroblock", mb, 1, cases->waits},
        {"a zero byte, then under 24 bits", std::string(mb) + "0000 0000 0000 0000 0000 0000", 1, cases->ends},
        {"two macroblocks, then a start code", std::string(mb) + "1" + mb + "000 0000 0000 0000 0000 0000 0000 0001 1011 0011", 2,
         cases->ends},
        {"a zero byte, then 00 00 02", std::string(mb) + "0000 0000 0000 0000 0000 0000 0000 0010", 1, cases->bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        BitWriter w;
        w << c.bits.c_str();
        const u32 length = static_cast<u32>(w.count);
        const u32 qwords = (length + 127) / 128;
        // The data must end exactly at a qword boundary, so the slack goes in front and BCLR skips
        // it: one macroblock of 29 bits gets 99 padding bits and start bit 99. Padding behind it
        // would add zero bytes and change the ending being tested.
        cmd(kBclr | (qwords * 128 - length));
        BitWriter padded;
        for (u32 i = 0; i < qwords * 128 - length; ++i) padded << "0";
        padded << c.bits.c_str();
        test::StderrCapture capture;
        store(padded.qwords());
        hw::i_stat = 0;
        cmd(kIdec);
        const u32 ctrl = reg(kCtrl);
        EXPECT_EQ((ctrl & ipu::kCtrlScd) != 0, c.ending == c.ends);
        EXPECT_EQ((ctrl & ipu::kCtrlEcd) != 0, c.ending == c.bad);
        EXPECT_EQ(take_output().size(), c.macroblocks * 1024u) << "converted macroblocks stay to be taken";
        // The register is read again here because a finished IDEC stays busy until its output is
        // taken; the earlier copy in ctrl predates that.
        EXPECT_EQ((reg(kCtrl) & kBusy) != 0, c.ending == c.waits);
        EXPECT_EQ(interrupted(), c.ending == c.ends);
    }
}

// Register reads, FIFO stores and command ends, each from a fresh IPU.
TEST_F(Ipu, RegistersAndFifoEdges) {
    const u8 ascending[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const std::vector<u8> macroblock_bytes(384, 128);
    // The cases are lambdas without captures, which convert to plain function pointers; shared
    // data therefore comes in as arguments.
    const struct {
        const char* what;
        void (*run)(const u8* ascending, const std::vector<u8>& mb);
    } cases[] = {
        {"a 64-bit read of IPU_CMD: data word low, BUSY in bit 63",
         [](const u8* q, const std::vector<u8>&) {
             ipu::write_fifo(q);
             EXPECT_EQ(hw::read64(kCmd), 0x0000000000010203ull);
             ipu::write_register(kCtrl, 0);
             // Together with the qword stored before, these 23 make 384 bytes, one macroblock. CSC
             // asks for two, so it waits for the second and BUSY stays set.
             store(std::vector<u8>(16 * 23, 0));
             cmd(kCsc | 2);
             EXPECT_EQ(hw::read64(kCmd) >> 63, 1u);
         }},
        {"a 64-bit read of IPU_TOP, idle, under 32 bits: bit 63",
         [](const u8* q, const std::vector<u8>&) {
             EXPECT_EQ(hw::read64(kTop), 0x8000000000000000ull);
             ipu::write_fifo(q);
             EXPECT_EQ(hw::read64(kTop), 0x0000000000010203ull);
             cmd(kBclr | 100);
             store(std::vector<u8>(q, q + 16));
             EXPECT_EQ(hw::read64(kTop) >> 63, 1u) << "28 bits left";
         }},
        {"four 32-bit stores arrive in store order, low byte first",
         [](const u8*, const std::vector<u8>&) {
             for (u32 w : {0x03020100u, 0x07060504u, 0x0B0A0908u, 0x0F0E0D0Cu}) hw::write32(kInput + 4, w);
             EXPECT_EQ(reg(kTop), 0x00010203u);
             EXPECT_EQ(reg(kCtrl) & 15, 1u);
             // FDEC first skips the given 32 bits and then shows the next 32 without consuming
             // them, which gives bytes 4 to 7, first byte highest.
             cmd(kFdec | 32);
             EXPECT_EQ(reg(kCmd), 0x04050607u);
         }},
        {"FDEC leaves the word: twice on the same bits, and IPU_CMD keeps the result",
         [](const u8* q, const std::vector<u8>&) {
             ipu::write_fifo(q);
             cmd(kFdec | 8);
             EXPECT_EQ(reg(kCmd), 0x01020304u);
             cmd(kFdec);
             EXPECT_EQ(reg(kCmd), 0x01020304u);
             EXPECT_EQ(reg(kBp), 0x00010008u) << "FP: the decoder is inside the qword";
         }},
        {"SETIQ stores byte j at the zigzag position j",
         [](const u8*, const std::vector<u8>&) {
             std::vector<u8> m(64);
             for (int j = 0; j < 64; ++j) m[j] = static_cast<u8>(j + 1);
             store(m);
             cmd(kSetiq);
             const auto& iq = ipu::state.iq_intra;
             EXPECT_EQ(iq[0], 1);
             EXPECT_EQ(iq[1], 2);
             EXPECT_EQ(iq[8], 3);
             EXPECT_EQ(iq[16], 4);
             EXPECT_EQ(iq[63], 64);
             EXPECT_EQ(ipu::state.iq_nonintra[0], 16) << "IQM 0 leaves the other";
         }},
        {"a stalled CSC reads empty, resumes on one more qword, and is busy until its output is taken",
         [](const u8*, const std::vector<u8>& mb) {
             store(std::vector<u8>(mb.begin(), mb.end() - 16));
             cmd(kCsc | 1);
             EXPECT_EQ(reg(kCtrl) & (kBusy | 0xFF), kBusy);
             EXPECT_EQ(reg(kBp), 0u);
             store(std::vector<u8>(mb.end() - 16, mb.end()));
             // One macroblock in RGB32 is 64 qwords, but the output count stops at 8. The input is
             // all used up, so its count is 0.
             EXPECT_EQ(reg(kCtrl) & (kBusy | 0xFF), kBusy | 8u << 4);
             EXPECT_FALSE(interrupted());
             EXPECT_EQ(take_output().size(), 1024u);
             EXPECT_EQ(reg(kCtrl) & kBusy, 0u);
             EXPECT_TRUE(interrupted());
             EXPECT_EQ(ipu::state.stall_count, 1u);
         }},
        {"CSC of no macroblocks completes at once",
         [](const u8*, const std::vector<u8>&) {
             cmd(kCsc);
             EXPECT_EQ(reg(kCtrl) & kBusy, 0u);
             EXPECT_TRUE(interrupted());
         }},
        {"CSC of two with one given: the first is out, the second waits",
         [](const u8*, const std::vector<u8>& mb) {
             store(mb);
             cmd(kCsc | 1u << 27 | 2);
             // The first macroblock is converted and counted off before the wait, so taking its
             // 512 bytes of RGB16 does not end the command.
             EXPECT_EQ(ipu::state.csc_remaining, 1);
             EXPECT_EQ(reg(kCtrl) & (kBusy | 0xFF), kBusy | 8u << 4);
             EXPECT_EQ(take_output().size(), 512u);
             EXPECT_EQ(reg(kCtrl) & kBusy, kBusy);
         }},
        {"BDEC then a zero byte: SCD and no interrupt",
         [](const u8*, const std::vector<u8>&) {
             BitWriter w;
             w << "100 10 100 10 100 10 100 10 00 10 00 10" << "0000 0000";
             store(w.qwords(0xFF));
             cmd(kBdec | kIntra | kResetDc);
             EXPECT_NE(reg(kCtrl) & ipu::kCtrlScd, 0u);
             EXPECT_EQ(take_output().size(), 768u);
             EXPECT_EQ(reg(kCtrl) & kBusy, 0u);
             EXPECT_FALSE(interrupted());
         }},
        {"BDEC then other bits: the interrupt once the 48 qwords are taken",
         [](const u8*, const std::vector<u8>&) {
             BitWriter w;
             w << "100 10 100 10 100 10 100 10 00 10 00 10" << "0000 0001";
             store(w.qwords(0xFF));
             cmd(kBdec | kIntra | kResetDc);
             EXPECT_EQ(reg(kCtrl) & ipu::kCtrlScd, 0u);
             u8 q[16];
             for (int i = 0; i < 47; ++i) ipu::read_fifo(q);
             // With 47 of 48 qwords read the command is still open; the read that empties the
             // output is what raises the interrupt.
             EXPECT_FALSE(interrupted());
             ipu::read_fifo(q);
             EXPECT_TRUE(interrupted());
         }},
        {"IPU_CTRL writes keep ECD and SCD, with or without RST, and RST ends a stall",
         [](const u8*, const std::vector<u8>&) {
             ipu::state.ctrl = ipu::kCtrlEcd | ipu::kCtrlScd;
             ipu::write_register(kCtrl, 0xFFFFFFFFu & ~kRst);
             // BUSY is not stored from the write, while bits 16 to 29 are, and ECD and SCD stay as
             // they were.
             EXPECT_EQ(reg(kCtrl), 0x3FFFC000u);
             store(std::vector<u8>(32, 0));
             cmd(kCsc | 1);
             ipu::state.ctrl |= ipu::kCtrlScd;
             ipu::write_register(kCtrl, kRst);
             // ECD is gone because starting CSC cleared it, not because of RST; SCD was set again
             // by hand after that start and survives the reset.
             EXPECT_EQ(reg(kCtrl), ipu::kCtrlScd);
             EXPECT_FALSE(ipu::state.stalled);
             store(std::vector<u8>(16, 0));
             EXPECT_EQ(reg(kBp), 0x100u) << "the FIFO was emptied and counts again";
         }},
        {"the machine reset ends a stall too",
         [](const u8*, const std::vector<u8>&) {
             store(std::vector<u8>(32, 0));
             cmd(kCsc | 1);
             ipu::reset();
             store(std::vector<u8>(16, 0));
             EXPECT_EQ(reg(kCtrl) & (kBusy | 15), 1u);
         }},
        {"CSC waits before a macroblock while 4 MiB of output are untaken",
         [](const u8*, const std::vector<u8>& mb) {
             ipu::state.out_fifo.assign(4u << 20, 0);
             store(mb);
             cmd(kCsc | 1);
             EXPECT_EQ(ipu::state.out_fifo.size(), 4u << 20);
             EXPECT_EQ(ipu::state.csc_remaining, 1);
             u8 q[16];
             ipu::read_fifo(q);
             EXPECT_EQ(ipu::state.csc_remaining, 0);
             // Reading one qword makes room and lets the waiting macroblock through. The bytes
             // already read still count in the vector's size, so it is the full 4 MiB plus 1024.
             EXPECT_EQ(ipu::state.out_fifo.size(), (4u << 20) + 1024);
         }},
        {"an unimplemented command says so and completes",
         [](const u8*, const std::vector<u8>&) {
             test::StderrCapture capture;
             cmd(0x80000123);
             EXPECT_EQ(capture.text(), "[ipu] command 0x80000123 is not implemented\n");
             EXPECT_TRUE(interrupted());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.run(ascending, macroblock_bytes);
    }
}

TEST_F(Ipu, StoresPastTheInputLimitAreRefusedWithOneLine) {
    test::StderrCapture capture;
    const u8 q[16] = {};
    // Runs two stores past the limit, and the register store below is a third; all are dropped,
    // yet only the first prints a line.
    for (std::size_t i = 0; i <= ipu::kInputLimit / 16 + 1; ++i) ipu::write_fifo(q);
    ipu::write_register(kInput, 1);
    EXPECT_EQ(ipu::state.in_fifo.size(), ipu::kInputLimit);
    EXPECT_EQ(test::lines_starting(capture.text(), "[ipu]").size(), 1u);
}

TEST_F(Ipu, TheEndOfRunLine) {
    test::StderrCapture capture;
    ipu::dump_stats();
    cmd(kBclr);
    cmd(kSetth | 5);
    cmd(kSetth | 6);
    store(std::vector<u8>(32, 0));
    ipu::dump_stats();
    // The command list shows the top four bits of the command word and how often it came, leaving
    // out those with no use: one BCLR as 0:1, two SETTH as 9:2. The cmd field keeps the last word
    // written.
    EXPECT_EQ(capture.text(),
              "[ipu] commands: stalls 0 out 0 qwords, busy 0 decoding 0 cmd 0x00000000 in 0 bytes bit 0 out 0\n"
              "[ipu] commands: 0:1 9:2 stalls 0 out 0 qwords, busy 0 decoding 0 cmd 0x90000006 in 32 bytes bit 0 out 0\n");
}

TEST_F(Ipu, TheSnapshotSectionRoundTripsAndRefusesCountsPastTheFile) {
    store(std::vector<u8>(48, 7));
    // Three qwords are too few for a macroblock, so the snapshot is taken in the middle of a
    // stalled command.
    cmd(kCsc | 1);
    state::Writer w;
    ipu::save_state(w);
    const std::vector<u8> bytes = w.bytes();
    // Wipes the stall and the input FIFO, so finding them again afterwards proves that they came
    // from the snapshot.
    ipu::write_register(kCtrl, kRst);
    state::Reader r(bytes.data(), bytes.size());
    r.version = 17;
    ipu::save_state(r);
    // The same save_state both writes and reads, depending on its argument; nothing left over
    // shows that the two directions agree on the layout.
    EXPECT_EQ(r.bytes_left(), 0u);
    EXPECT_TRUE(ipu::state.stalled);
    EXPECT_EQ(ipu::state.in_fifo, std::vector<u8>(48, 7));

    std::vector<u8> bad = bytes;
    // Offset 8 depends on the order in which save_state puts its first fields, so a new field
    // ahead of the count means moving it. The huge count must be refused against the bytes left in
    // the section.
    store_le<u32>(bad.data() + 8, 0xFFFFFFF0u);  // the input FIFO's count
    state::Reader rb(bad.data(), bad.size());
    rb.version = 17;
    EXPECT_THROW(ipu::save_state(rb), std::runtime_error);
}

}  // namespace
