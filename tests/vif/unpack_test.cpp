/*
 * Checks how UNPACK commands spread packed payload words over VU data memory. Small helpers build
 * the command word and the CYCLE value, vif::unpack_payload_words says how many words the command
 * reads, and vif::unpack writes the vectors using a vif::State set up by hand, without the FIFO.
 * Expected results come from tables or, for the specialised writers, from vif::unpack_general run
 * on the same input. The target memory is global, so it is filled with a known pattern before a
 * call and compared afterwards.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/guest_word.h"
#include "ee/memory.h"
#include "support/xorshift.h"
#include "vif/unpack.h"

using namespace ps2;

namespace {

using Qword = std::array<u32, 4>;
constexpr u32 kOld = 0xEEEEEEEE;

Qword qword_at(u32 unit, u32 q) {
    Qword v;
    std::memcpy(v.data(), vu::data_memory[unit] + std::size_t{16} * q, 16);
    return v;
}

// Covers kVu1MemorySize bytes for VIF0 too, so a write past its 4 KiB wrap lands on the pattern as
// well.
void fill_memory(u32 unit) {
    for (u32 w = 0; w < vu::kVu1MemorySize / 4; ++w) store_le(vu::data_memory[unit] + 4 * w, kOld);
}

// UNPACK command words: format bits 24-27, num, address and the USN / FLG / mask bits.
constexpr u32 kV4_32 = 0x6C000000, kV2_16 = 0x65000000, kV3_8 = 0x6A000000, kV4_5 = 0x6F000000;
constexpr u32 kUsn = 1u << 14, kFlg = 1u << 15, kMasked = 1u << 28;
// num is cut to its 8-bit field, but address is not masked and must stay clear of the flag bits.
// unpack_word(kV4_32, 2, 5) gives 0x6C020005.
constexpr u32 unpack_word(u32 format, u32 num, u32 address) { return format | (num & 0xFF) << 16 | address; }
constexpr u32 cycle(u32 cl, u32 wl) { return wl << 8 | cl; }

// payload must hold exactly the words the command reads. expect pairs a qword index with its
// contents and may name untouched qwords, to catch an overrun. row_after defaults to the ROW
// loaded before the call.
struct Case {
    const char* what;
    u32 unit;
    u32 command;
    u32 cycle;
    u32 mode;
    u32 mask;
    std::vector<u32> payload;
    std::vector<std::pair<u32, Qword>> expect;
    Qword row_after = {10, 20, 30, 40};
};

}  // namespace

TEST(Unpack, EdgeCases) {
    const Qword a = {1, 2, 3, 4}, b = {5, 6, 7, 8}, c = {9, 10, 11, 12}, d = {13, 14, 15, 16};
    const Qword row = {10, 20, 30, 40}, old = {kOld, kOld, kOld, kOld};
    const std::vector<u32> four = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Masks hold two bits a component, x lowest, and one byte a write cycle. In 0x3A00 the second
    // byte reads 2, 2, 3, 0 from x to w: COL of cycle 1 (102) twice, the old word, then ROW's w
    // (40), as a filling write has no data. V4-5 shifts 5-bit fields left by 3, so 31 becomes
    // 0xF8, and the top bit becomes 0x80.
    const Case cases[] = {
        {"V4-32 copies qwords", 1, unpack_word(kV4_32, 2, 5), cycle(4, 4), 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}, {{5, a}, {6, b}, {7, old}}},
        {"CL4/WL2 writes two then skips two", 1, unpack_word(kV4_32, 4, 0), cycle(4, 2), 0, 0, four,
         {{0, a}, {1, b}, {2, old}, {3, old}, {4, c}, {5, d}}},
        {"CL1/WL2 fills every second vector with ROW", 1, unpack_word(kV4_32, 4, 0), cycle(1, 2), 0, 0, {1, 2, 3, 4, 5, 6, 7, 8},
         {{0, a}, {1, row}, {2, b}, {3, row}, {4, old}}},
        {"CL1/WL2 filling by mask: COL, and 3 keeps the old word", 1, unpack_word(kV4_32, 2, 0) | kMasked, cycle(1, 2), 0,
         0x3A00, {1, 2, 3, 4}, {{0, a}, {1, {102, 102, kOld, 40}}}},
        {"V2-16 sign-extends, z and w repeat x and y", 1, unpack_word(kV2_16, 1, 0), cycle(4, 4), 0, 0, {0x00018000},
         {{0, {0xFFFF8000, 1, 0xFFFF8000, 1}}}},
        {"V2-16 with USN zero-extends", 1, unpack_word(kV2_16, 1, 0) | kUsn, cycle(4, 4), 0, 0, {0x00018000},
         {{0, {0x8000, 1, 0x8000, 1}}}},
        {"V3-8 reads three bytes a vector", 1, unpack_word(kV3_8, 3, 0), cycle(4, 4), 0, 0, {0x04030201, 0x08070605, 0x89},
         {{0, {1, 2, 3, 0}}, {1, {4, 5, 6, 0}}, {2, {7, 8, 0xFFFFFF89, 0}}}},
        {"V4-5 0xFFFF", 1, unpack_word(kV4_5, 1, 0), cycle(4, 4), 0, 0, {0xFFFF}, {{0, {0xF8, 0xF8, 0xF8, 0x80}}}},
        {"mask 3 keeps the old component", 1, unpack_word(kV4_32, 1, 0) | kMasked, cycle(4, 4), 0, 0xCC, {1, 2, 3, 4},
         {{0, {1, kOld, 3, kOld}}}},
        {"mask rows follow the write cycle", 1, unpack_word(kV4_32, 2, 0) | kMasked, cycle(4, 4), 0, 0x5500, {1, 2, 3, 4, 5, 6, 7, 8},
         {{0, a}, {1, row}}},
        {"VIF1 wraps to qword 0", 1, unpack_word(kV4_32, 2, 0x3FF), cycle(4, 4), 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}, {{0x3FF, a}, {0, b}}},
        {"VIF0 wraps at 4 KiB", 0, unpack_word(kV4_32, 2, 0xFF), cycle(4, 4), 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}, {{0xFF, a}, {0, b}}},
        {"FLG adds TOPS on VIF1", 1, unpack_word(kV4_32, 1, 2) | kFlg, cycle(4, 4), 0, 0, {1, 2, 3, 4}, {{0x12, a}, {2, old}}},
        {"FLG is ignored by VIF0", 0, unpack_word(kV4_32, 1, 2) | kFlg, cycle(4, 4), 0, 0, {1, 2, 3, 4}, {{2, a}, {0x12, old}}},
        {"MODE 1 adds ROW", 1, unpack_word(kV4_32, 1, 0), cycle(4, 4), 1, 0, {1, 2, 3, 4}, {{0, {11, 22, 33, 44}}}},
        {"MODE 2 accumulates into ROW", 1, unpack_word(kV4_32, 2, 0), cycle(4, 4), 2, 0, {1, 1, 1, 1, 1, 2, 3, 4},
         {{0, {11, 21, 31, 41}}, {1, {12, 23, 34, 45}}}, {12, 23, 34, 45}},
        {"MODE 3 counts as none", 1, unpack_word(kV4_32, 1, 0), cycle(4, 4), 3, 0, {1, 2, 3, 4}, {{0, a}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // unpack gets a bare pointer with no length, so a wrong size has to stop the test before
        // the call.
        ASSERT_EQ(vif::unpack_payload_words(k.command, k.cycle), k.payload.size());
        fill_memory(k.unit);
        vif::State s{};
        s.cycle = k.cycle;
        s.mode = k.mode;
        s.mask = k.mask;
        // The FLG cases rest on this: address 2 plus 0x10 is qword 0x12 on VIF1, while VIF0 stays
        // at 2.
        s.tops = 0x10;
        // A non-zero start shows that unpack itself brings NUM to 0.
        s.num = 99;
        std::memcpy(s.row, row.data(), 16);
        const u32 col[4] = {101, 102, 103, 104};
        std::memcpy(s.col, col, 16);
        vif::unpack(k.unit, s, k.command, k.payload.data());
        for (const auto& [q, value] : k.expect) EXPECT_EQ(qword_at(k.unit, q), value) << "qword " << q;
        EXPECT_EQ(Qword({s.row[0], s.row[1], s.row[2], s.row[3]}), k.row_after);
        EXPECT_EQ(s.num, 0u);
    }
}

// With WL above CL, only CL vectors of a block of WL come from the payload. For num 5 at CL2/WL3,
// the full block reads 2 and the 2 writes left over read 2 more: 4 vectors of 4 words make 16.
TEST(Unpack, PayloadWords) {
    const struct {
        u32 command, cycle, words;
    } cases[] = {
        {unpack_word(kV4_32, 0, 0), cycle(4, 4), 1024},    // num 0 is 256 vectors
        {unpack_word(kV3_8, 3, 0), cycle(4, 4), 3},        // 9 bytes round up
        {unpack_word(kV2_16, 3, 0), cycle(1, 1), 3},       // 12 bytes
        {unpack_word(0x62000000, 5, 0), cycle(4, 4), 2},   // S-8: 5 bytes
        {unpack_word(kV4_5, 3, 0), cycle(4, 4), 2},        // 16 bits a vector
        {unpack_word(kV4_32, 5, 0), cycle(1, 2), 12},      // reads 2 + min(1, 1) vectors
        {unpack_word(kV4_32, 5, 0), cycle(2, 3), 16},      // reads 2 + min(2, 2) vectors
        {unpack_word(kV4_32, 4, 0), cycle(0, 2), 0},       // every write a filling one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vif::unpack_payload_words(c.command, c.cycle), c.words) << std::hex << c.command << " cycle " << c.cycle;
    }
}

// The specialised writers must write exactly what the per-component path writes.
TEST(Unpack, FastWritersAgreeWithTheGeneralPath) {
    const u32 cycles[] = {cycle(4, 4), cycle(1, 1), cycle(4, 2), cycle(3, 1), cycle(8, 5), cycle(0, 0)};
    // 0x3F9 plus TOPS 0x21 is 0x41A, beyond VIF1's last qword 0x3FF, so the start itself wraps to
    // 0x1A. VIF0 takes no TOPS and has 256 qwords, which puts the same start at 0xF9, and longer
    // runs cross the end.
    const u32 starts[] = {0, 0x3F9};
    // Xorshift never leaves 0, so the seed must be non-zero; being fixed, it gives the same
    // payloads on a rerun.
    u32 seed = 0x1234567;
    std::vector<u8> fast(vu::kVu1MemorySize);
    for (u32 unit = 0; unit < 2; ++unit) {
        for (u32 format = 0; format < 15; ++format) {  // every vl and vn but V4-5
            for (u32 usn = 0; usn < 2; ++usn) {
                for (u32 cyc : cycles) {
                    for (u32 num : {1u, 7u, 0u}) {
                        for (u32 start : starts) {
                            const u32 command = 0x60000000 | format << 24 | (usn ? kUsn : 0) | unpack_word(0, num, start) | kFlg;
                            std::vector<u32> payload(vif::unpack_payload_words(command, cyc));
                            for (u32& w : payload) w = test::xorshift(seed);
                            vif::State s{};
                            s.cycle = cyc;
                            s.tops = 0x21;
                            fill_memory(unit);
                            vif::unpack(unit, s, command, payload.data());
                            std::memcpy(fast.data(), vu::data_memory[unit], fast.size());
                            // Filled again so that words left by the first writer cannot pass for
                            // the second's.
                            fill_memory(unit);
                            vif::unpack_general(unit, s, command, payload.data());
                            // Comparing the whole memory also catches writes outside the target.
                            // The assert ends the sweep of 2160 combinations at its first
                            // mismatch.
                            ASSERT_EQ(std::memcmp(fast.data(), vu::data_memory[unit], fast.size()), 0)
                                << "unit " << unit << " format " << format << " usn " << usn << " cycle " << std::hex << cyc
                                << " num " << num << " start " << start;
                        }
                    }
                }
            }
        }
    }
}
