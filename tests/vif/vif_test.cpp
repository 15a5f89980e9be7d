/*
 * Drives both VIF units through their FIFO and registers and checks the effects: register values,
 * microcode uploads and VU starts, GIF transfers, stalls, a paused DMA chain and snapshots. Tests
 * build command words with cmd and pass them to feed, which pads them to whole qwords for
 * vif::write_fifo, so pending word counts include that padding. The VifTest fixture resets the
 * machine and installs a GIF hook that appends PATH2 transfers to the global path2. Stall tests
 * send a command with the interrupt bit, let words wait behind it, then write FBRST to release or
 * drop them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/types.h"
#include "dma/dmac.h"
#include "ee/hw/hw.h"
#include "ee/memory.h"
#include "gif/gif.h"
#include "support/state_support.h"
#include "support/test_support.h"
#include "vif/vif.h"
#include "vu/registers.h"

using namespace ps2;

namespace {

// Byte offsets inside one unit's registers. ROW and COL are four registers each, 16 bytes apart,
// so kRow0 + 0x30 is the fourth ROW word.
constexpr u32 kStat = 0x00, kFbrst = 0x10, kErr = 0x20, kMark = 0x30, kCycle = 0x40, kMode = 0x50, kMask = 0x70,
              kCode = 0x80, kItops = 0x90, kBase = 0xA0, kOfst = 0xB0, kTops = 0xC0, kItop = 0xD0, kTop = 0xE0,
              kRow0 = 0x100, kCol0 = 0x140;
constexpr u32 kIrq = 1u << 31;

// Fields are not masked: an imm wider than 16 bits would spill into num. cmd(0x4A, 0x10, 2) gives
// 0x4A020010.
constexpr u32 cmd(u32 command, u32 imm = 0, u32 num = 0) { return command << 24 | num << 16 | imm; }

// Whole qwords into the FIFO; a short tail is padded with NOPs.
void feed(u32 unit, std::vector<u32> words) {
    while (words.size() % 4 != 0) words.push_back(0);
    // The count is in qwords. Padding follows the last command, so a DIRECT at the end takes these
    // zeros as the start of its data.
    vif::write_fifo(unit, words.data(), static_cast<u32>(words.size() / 4));
}

// MPG of a program that ends at once: nop | nop[e], then the delay slot.
std::vector<u32> mpg_ending_program(u32 address) {
    // Three NOPs put MPG in the last word of its qword, so the two 8-byte instructions begin on
    // the next one. address counts instructions: 0x10 is byte 0x80, with the delay slot at 0x88.
    return {0, 0, 0, cmd(0x4A, address, 2), 0x8000033C, 0x400002FF, 0x8000033C, 0x000002FF};
}

std::vector<std::vector<u32>> path2;

// The words are copied, so a record does not depend on the sender's buffer. One call adds one
// entry, which lets path2.size() count transfers.
void record_path2(u32 path, const void* data, u32 quadwords) {
    if (path != 2) return;
    const u32* w = static_cast<const u32*>(data);
    path2.emplace_back(w, w + quadwords * 4);
}

class VifTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_machine();
        path2.clear();
        gif::set_transfer_hook(record_path2);
    }
    void TearDown() override { gif::set_transfer_hook(nullptr); }
};

}  // namespace

TEST_F(VifTest, CommandsSetTheirRegisters) {
    const struct {
        const char* what;
        std::vector<u32> words;
        u32 offset, value;
    } cases[] = {
        {"STCYCL", {cmd(0x01, 0x0204)}, kCycle, 0x0204},
        {"OFFSET masks to 10 bits", {cmd(0x02, 0x1234)}, kOfst, 0x234},
        {"OFFSET sets TOPS to BASE", {cmd(0x03, 0x55), cmd(0x02, 1)}, kTops, 0x55},
        {"BASE", {cmd(0x03, 0xFFFF)}, kBase, 0x3FF},
        {"ITOP", {cmd(0x04, 0x1ABC)}, kItops, 0x2BC},
        {"STMOD", {cmd(0x05, 7)}, kMode, 3},
        {"MARK", {cmd(0x07, 0xBEEF)}, kMark, 0xBEEF},
        {"STMASK", {cmd(0x20), 0xDEADBEEF}, kMask, 0xDEADBEEF},
        {"STROW", {cmd(0x30), 1, 2, 3, 4}, kRow0 + 0x30, 4},
        {"STCOL", {cmd(0x31), 5, 6, 7, 8}, kCol0 + 0x10, 6},
        {"CODE holds the last command", {cmd(0x07, 1), cmd(0x01, 0x404)}, kCode, 0x01000404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vif::reset();
        std::vector<u32> words = c.words;
        while (words.size() % 4 != 0) words.insert(words.begin(), 0);  // NOPs first: the last command writes CODE
        feed(1, words);
        EXPECT_EQ(vif::read_register(1, c.offset), c.value);
        EXPECT_EQ(vif::pending_words(1), 0u);
    }
}

TEST_F(VifTest, OffsetAndThreeMscalsStepTheDoubleBuffer) {
    feed(1, mpg_ending_program(0));
    feed(1, {cmd(0x03, 0x10), cmd(0x02, 0x80)});
    const u32 tops[] = {0x10, 0x90, 0x10};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // MSCAL latches TOPS into TOP and ITOPS into ITOP, then switches TOPS between BASE and
        // BASE + OFFSET, so TOP reads 0x10, 0x90, 0x10. STAT bit 7 flips with it and reads 1, 0, 1
        // after the three starts.
        feed(1, {cmd(0x04, 0x20 + i), cmd(0x14, 0)});
        EXPECT_EQ(vif::read_register(1, kTop), tops[i]);
        EXPECT_EQ(vu::read_top(1), tops[i]);
        EXPECT_EQ(vu::read_itop(1), 0x20u + i);
        EXPECT_EQ(vif::read_register(1, kStat) >> 7 & 1, i % 2 == 0 ? 1u : 0u);
    }
}

TEST_F(VifTest, Vif0StartsVu0WithItop) {
    feed(0, mpg_ending_program(0x10));
    feed(0, {cmd(0x04, 9), cmd(0x15, 0x10)});
    EXPECT_EQ(vu::read_itop(0), 9u);
    EXPECT_EQ(vu::read_tpc(0), 0x90u);  // past the delay slot at 0x88
    // Instruction 0x12 is byte 0x90, exactly where the first program stopped. MSCNT takes no
    // address and ends two instructions on, at 0xA0.
    feed(0, mpg_ending_program(0x12));
    feed(0, {cmd(0x17)});  // MSCNT goes on from there
    EXPECT_EQ(vu::read_tpc(0), 0xA0u);
}

TEST_F(VifTest, IdenticalMicrocodeKeepsTheGeneration) {
    feed(1, mpg_ending_program(0));
    const u32 first = vu::micro_generation(1);
    feed(1, mpg_ending_program(0));
    EXPECT_EQ(vu::micro_generation(1), first);
    std::vector<u32> other = mpg_ending_program(0);
    // This is the last word of the delay slot instruction; a single changed bit must already count
    // as new code.
    other[7] = 0x000002FE;
    feed(1, other);
    EXPECT_NE(vu::micro_generation(1), first);
}

TEST_F(VifTest, MpgWrapsAroundMicroMemory) {
    feed(0, {0, 0, 0, cmd(0x4A, 0x1FF, 2), 1, 2, 3, 4});  // VU0: 512 instructions, the second wraps to 0
    u32 w[2];
    std::memcpy(w, vu::micro_memory[0], 8);
    EXPECT_EQ(w[0], 3u);
    EXPECT_EQ(w[1], 4u);
}

TEST_F(VifTest, DirectSplitOverBlocksWaitsForItsLastQword) {
    feed(1, {0, 0, 0, cmd(0x50, 2)});
    feed(1, {1, 2, 3, 4});
    EXPECT_TRUE(path2.empty());
    // The DIRECT word stays queued with its first 4 data words until the second qword arrives,
    // hence 5.
    EXPECT_EQ(vif::pending_words(1), 5u);
    feed(1, {5, 6, 7, 8, cmd(0x07, 3), 0, 0, 0});
    ASSERT_EQ(path2.size(), 1u);
    EXPECT_EQ(path2[0], (std::vector<u32>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(vif::pending_words(1), 0u);
    EXPECT_EQ(vif::read_register(1, kMark), 3u);
}

TEST_F(VifTest, DirectHlOnVif0GoesToPath2) {
    feed(0, {0, 0, 0, cmd(0x51, 1), 9, 9, 9, 9});
    ASSERT_EQ(path2.size(), 1u);
}

// An interrupt bit stops the VIF after its command; STC runs what waited. With ERR.MII set the bit is ignored.
TEST_F(VifTest, InterruptBitStallsUntilStc) {
    for (const bool masked : {false, true}) {
        SCOPED_TRACE(masked);
        // The masked pass must not see the interrupt raised by the first pass.
        test::reset_machine();
        if (masked) vif::write_register(1, kErr, 1);
        feed(1, {cmd(0x07, 1) | kIrq, cmd(0x07, 2), cmd(0x01, 0x404), 0});
        const u32 intc = ee::read32(0x1000F000) >> 5 & 1;
        if (masked) {
            EXPECT_FALSE(vif::is_stalled(1));
            EXPECT_EQ(vif::read_register(1, kMark), 2u);
            EXPECT_EQ(intc, 0u);
            continue;
        }
        EXPECT_TRUE(vif::is_stalled(1));
        EXPECT_EQ(vif::read_register(1, kMark), 1u);
        EXPECT_EQ(vif::read_register(1, kStat) & 0xC00, 0xC00u);
        // Four words went in and the stalling MARK is done, so 3 wait; the next feed adds a padded
        // qword and makes it 7.
        EXPECT_EQ(vif::pending_words(1), 3u);
        EXPECT_EQ(intc, 1u);
        feed(1, {cmd(0x07, 4)});  // more data waits behind the stall
        EXPECT_EQ(vif::pending_words(1), 7u);
        // Bit 3 is STC: it clears the stall bits in STAT and runs the 7 held words within this
        // write.
        vif::write_register(1, kFbrst, 8);
        EXPECT_FALSE(vif::is_stalled(1));
        EXPECT_EQ(vif::read_register(1, kMark), 4u);
        EXPECT_EQ(vif::read_register(1, kCycle), 0x404u);
        EXPECT_EQ(vif::read_register(1, kStat) & 0x3F00, 0u);
        EXPECT_EQ(vif::pending_words(1), 0u);
    }
}

// A guest that keeps storing into a stalled VIF's FIFO cannot grow host memory without end.
TEST_F(VifTest, WordsHeldBehindAStallStopAtTheirLimit) {
    test::StderrCapture capture;
    feed(1, {cmd(0x07, 1) | kIrq, cmd(0x07, 2)});
    ASSERT_TRUE(vif::is_stalled(1));
    const std::vector<u32> block(1u << 20, cmd(0x07, 3));  // 4 MiB of MARKs
    // 3 words already wait, so the second 4 MiB block has to be cut part-way to end at exactly 2
    // Mi words, and the third is dropped whole. The message still appears once.
    for (int i = 0; i < 3; ++i) vif::write_fifo(1, block.data(), static_cast<u32>(block.size() / 4));
    EXPECT_EQ(vif::pending_words(1), 2u << 20);
    EXPECT_EQ(capture.text(), "[vif1] held words passed 8 MiB; the rest is dropped\n");
    vif::write_register(1, kFbrst, 8);
    EXPECT_EQ(vif::pending_words(1), 0u);
    EXPECT_EQ(vif::read_register(1, kMark), 3u);
}

TEST_F(VifTest, ResetKeepsRowAndCol) {
    feed(1, {cmd(0x30), 1, 2, 3, 4, cmd(0x31), 5, 6, 7, 8, cmd(0x07, 9) | kIrq, cmd(0x07, 10)});
    ASSERT_TRUE(vif::is_stalled(1));
    // Bit 0 resets the unit: the stall and the held MARK 10 go and MARK reads 0, yet ROW and COL
    // survive.
    vif::write_register(1, kFbrst, 1);
    EXPECT_FALSE(vif::is_stalled(1));
    EXPECT_EQ(vif::pending_words(1), 0u);
    EXPECT_EQ(vif::read_register(1, kMark), 0u);
    EXPECT_EQ(vif::read_register(1, kRow0 + 0x30), 4u);
    EXPECT_EQ(vif::read_register(1, kCol0), 5u);
}

TEST_F(VifTest, UnknownCommandsTakeOneWord) {
    test::StderrCapture capture;
    // The MARK would be lost if 0x12 took a data word after it. The last word carries num 3, which
    // must not make it wait for data.
    feed(1, {0x12000000, cmd(0x07, 5), 0x16ABCDEF, cmd(0x40, 0x1FF, 3)});
    const std::string err = capture.text();
    EXPECT_NE(err.find("[vif1] unknown command 0x12000000\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[vif1] unknown command 0x16ABCDEF\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[vif1] unknown command 0x400301FF\n"), std::string::npos) << err;
    EXPECT_EQ(vif::read_register(1, kMark), 5u);
    EXPECT_EQ(vif::pending_words(1), 0u);
}

TEST_F(VifTest, Mskpath3SetsTheGifMask) {
    feed(1, {cmd(0x06, 0x8000)});
    EXPECT_EQ(gif::read_register(0x10003020) >> 1 & 1, 1u);
    feed(1, {cmd(0x06, 0)});
    EXPECT_EQ(gif::read_register(0x10003020) >> 1 & 1, 0u);
}

TEST_F(VifTest, UnpackThroughTheFifoUsesTops) {
    // FLG (0x8000) adds TOPS 0x40 to address 1, hence qword 0x41 below. OFFSET must follow BASE,
    // because it is OFFSET that copies BASE into TOPS.
    feed(1, {cmd(0x03, 0x40), cmd(0x02, 0), cmd(0x01, 0x404), cmd(0x6C, 0x8001, 1), 1, 2, 3, 4});
    u32 w[4];
    std::memcpy(w, vu::data_memory[1] + 16 * 0x41, 16);
    EXPECT_EQ(w[3], 4u);
    EXPECT_EQ(vif::read_register(1, 0x60), 0u);  // NUM
}

TEST_F(VifTest, StatWritesOnlyFdr) {
    vif::write_register(1, kStat, 0xFFFFFFFF);
    EXPECT_EQ(vif::read_register(1, kStat), (1u << 23) | (1u << 28));
    vif::write_register(0, kStat, 0xFFFFFFFF);
    EXPECT_EQ(vif::read_register(0, kStat), 0u);
}

// The counters live for the whole run, so the test reads how far its commands moved them.
std::map<std::string, u64> vif0_counts() {
    test::StderrCapture capture;
    vif::dump_stats();
    const std::string line = test::lines_starting(capture.text(), "[vif0]").at(0);
    std::map<std::string, u64> counts;
    // An entry is a space, a two-character command, one separator and the count, so the number
    // starts 4 characters after the space; stoull stops at the next space.
    for (std::size_t at = line.find(' '); at != std::string::npos; at = line.find(' ', at + 1)) {
        counts[line.substr(at + 1, 2)] = std::stoull(line.substr(at + 4));
    }
    return counts;
}

TEST_F(VifTest, StatsLineCountsCommands) {
    std::map<std::string, u64> expected = vif0_counts();
    // Four words fill a qword, so feed adds no NOPs that could disturb the comparison of whole
    // maps.
    feed(0, {cmd(0x07, 1), cmd(0x07, 2), cmd(0x01, 0), 0x12000000});
    expected["07"] += 2;
    expected["01"] += 1;
    expected["12"] += 1;
    EXPECT_EQ(vif0_counts(), expected);
}

TEST_F(VifTest, SnapshotKeepsRegistersStallAndPendingWords) {
    // Nine words are padded to 12. The stall comes after the seventh, so 5 wait: MARK 10, DIRECT
    // and three zeros. Once STC has run the MARK, DIRECT and those zeros remain, one data word
    // short.
    feed(1, {cmd(0x30), 1, 2, 3, 4, cmd(0x03, 0x22), cmd(0x07, 9) | kIrq, cmd(0x07, 10), cmd(0x50, 1)});
    const std::vector<u8> bytes = test::save_section(vif::save_state);
    vif::reset();
    EXPECT_EQ(test::load_section(bytes, vif::save_state), 0u);
    EXPECT_TRUE(vif::is_stalled(1));
    EXPECT_EQ(vif::pending_words(1), 5u);
    EXPECT_EQ(vif::read_register(1, kBase), 0x22u);
    EXPECT_EQ(vif::read_register(1, kRow0 + 0x20), 3u);
    vif::write_register(1, kFbrst, 8);
    EXPECT_EQ(vif::read_register(1, kMark), 10u);
    EXPECT_EQ(vif::pending_words(1), 4u);  // the DIRECT still waits for its qword
}

TEST_F(VifTest, OlderSnapshotsRestoreTheStoredRegisters) {
    std::map<u32, u32> old[2] = {{{kMark, 5}}, {{kErr, 1}, {kRow0, 7}}};
    // Writes the older layout by hand: a map of register offset to value for VIF0, then one for
    // VIF1. vif::save_state serves both saving and loading, and version 17 makes it read this
    // form.
    const std::vector<u8> bytes = test::save_section([&](state::Stream& s) {
        s.section("vif");
        s.io_map(old[0]);
        s.io_map(old[1]);
    });
    EXPECT_EQ(test::load_section(bytes, vif::save_state, 17), 0u);
    EXPECT_EQ(vif::read_register(0, kMark), 5u);
    EXPECT_EQ(vif::read_register(1, kErr), 1u);
    EXPECT_EQ(vif::read_register(1, kRow0), 7u);
}

// A stall pauses VIF1's DMA chain mid-way; STC runs the waiting words and the chain goes on to its end.
TEST_F(VifTest, StcResumesThePausedChannel) {
    constexpr u32 kChcr = 0x10009000, kTadr = 0x10009030, kStr = 1u << 8;
    // The first data qword stalls on its first word, leaving two NOPs and STCYCL waiting, with the
    // end tag and its MARK still ahead in the chain.
    const u32 chain[] = {
        0x10000001, 0, 0, 0,               // cnt, one qword
        cmd(0x07, 1) | kIrq, 0, 0, cmd(0x01, 0x101),
        0x70000001, 0, 0, 0,               // end, one qword
        cmd(0x07, 2), 0, 0, 0,
    };
    std::memcpy(ee::ram + 0x1000, chain, sizeof chain);
    dmac::write_register(kTadr, 0x1000);
    dmac::write_register(kChcr, kStr | 1u << 2 | 1);
    EXPECT_TRUE(vif::is_stalled(1));
    EXPECT_EQ(vif::read_register(1, kMark), 1u);
    EXPECT_NE(dmac::read_register(kChcr) & kStr, 0u);
    // This one write runs the held words and restarts the channel; STR, still set during the
    // stall, clears once the chain has reached its end.
    vif::write_register(1, kFbrst, 8);
    EXPECT_EQ(vif::read_register(1, kCycle), 0x101u);
    EXPECT_EQ(vif::read_register(1, kMark), 2u);
    EXPECT_EQ(dmac::read_register(kChcr) & kStr, 0u);
}
