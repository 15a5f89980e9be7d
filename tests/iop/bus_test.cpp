// The IOP bus: RAM mirrors, the scratchpad, the interrupt controller, DMA channels and the registers
// that are only stored and reported once.
#include <gtest/gtest.h>

#include <algorithm>

#include "iop_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
namespace iop = ps2::iop;

// Register accesses go through the bus functions read8 to write32, and the results are checked
// both by reading back and in the variables behind the registers, such as i_stat, dicr and
// dma_channels. Those variables are global, so the tests count on starting from reset state. DMA
// tests follow a transfer from the CHCR write that starts it to the point where bit 24 drops and
// the channel's flag comes up. Time moves only when a test calls run or sets cycle_count.
class IopBus : public Iop {};

TEST_F(IopBus, RamMirrorsAndScratchpad) {
    test::StderrCapture err;  // the I/O read past the scratchpad is reported
    iop::write32(0x4, 0xA1B2C3D4);
    for (u32 address : {0x00200004u, 0x80000004u, 0xA0600004u, 0x00000004u}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(iop::read32(address), 0xA1B2C3D4u);
    }
    // The word lies in memory as D4 C3 B2 A1 from address 4. A halfword read at 5 takes C3 and B2
    // and is not aligned down, unlike the scratchpad read below.
    EXPECT_EQ(iop::read16(0x80000005), 0xB2C3);
    EXPECT_EQ(iop::read8(0x00400007), 0xA1);
    iop::write32(0x1F800010, 0x11223344);
    EXPECT_EQ(iop::read32(0x9F800010), 0x11223344u) << "the scratchpad in another segment";
    EXPECT_EQ(iop::read32(0x1F800410), 0u) << "past its 1 KiB is an I/O register";
    // Address 0x13 drops to 0x12, where the bytes 22 11 give 0x1122.
    EXPECT_EQ(iop::read16(0x1F800013), 0x1122) << "halfwords are aligned inside the scratchpad";
    EXPECT_EQ(iop::read8(0x1F800013), 0x11);
}

TEST_F(IopBus, UndecodedRegistersAreStoredAndReportedOnce) {
    test::StderrCapture err;
    EXPECT_EQ(iop::read32(0x00800000), 0u);
    // This address was already reported by the read above, so the write adds no line to the
    // expected text.
    iop::write32(0x00800000, 5);
    EXPECT_EQ(iop::read32(0x00800000), 5u);
    iop::write16(0x1F801450, 0x1234);
    EXPECT_EQ(iop::read32(0x1F801450), 0x1234u);
    EXPECT_EQ(err.text(),
              "[iop-io] read 0x00800000 = 0x0 (pc 0x00000000)\n[iop-io] write 0x1F801450 = 0x1234 (pc 0x00000000)\n");
    // The reset empties the values, not the reports.
    const std::string before = err.text();
    iop::hw_reset();
    EXPECT_EQ(iop::read32(0x00800000), 0u);
    EXPECT_EQ(err.text(), before);
}

TEST_F(IopBus, InterruptControllerRegisters) {
    // A write to I_STAT is ANDed into it: 0xA05 with all ones stays 0xA05, with ~4 becomes 0xA01,
    // and with 0 becomes 0.
    iop::i_stat = 0x00000A05;
    iop::write32(0x1F801070, 0xFFFFFFFF);
    EXPECT_EQ(iop::read32(0x1F801070), 0xA05u) << "writing 1s acknowledges nothing";
    iop::write32(0x1F801070, ~0x4u);
    EXPECT_EQ(iop::i_stat, 0xA01u);
    iop::write32(0x1F801070, 0);
    EXPECT_EQ(iop::i_stat, 0u);
    iop::write32(0x1F801074, 0x1234);
    EXPECT_EQ(iop::read32(0x1F801074), 0x1234u);
    EXPECT_EQ(iop::read32(0x1F801078), 1u) << "I_CTRL is 1 after reset";
    EXPECT_EQ(iop::read32(0x1F801078), 0u) << "reading I_CTRL clears it";
    // Just bit 0 of I_CTRL is kept, so 3 is stored as 1.
    iop::write32(0x1F801078, 3);
    EXPECT_EQ(iop::i_ctrl, 1u);
}

TEST_F(IopBus, DicrWritesKeepFlagsUnlessWrittenAsOne) {
    // The start value 0x7C800000 has flags 26-30 and bit 23 set. The write of 0x84001234 clears
    // flag 26 because it carries a 1 there, and replaces the low 24 bits, which takes bit 23 away.
    // That leaves 0x78001234.
    iop::dicr = 0x7C000000 | 0x00800000;
    iop::write32(0x1F8010F4, (1u << 26) | 0x80001234);
    EXPECT_EQ(iop::dicr, 0x78000000u | 0x1234u) << "bit 26 cleared, others kept, low 24 bits written, bit 31 gone";
    iop::dicr2 = 0x3F000000;
    // DICR2 follows the same rule: flag 24 is cleared and the other five stay, 0x3F to 0x3E in the
    // top byte.
    iop::write32(0x1F801574, 1u << 24);
    EXPECT_EQ(iop::read32(0x1F801574), 0x3E000000u);
}

TEST_F(IopBus, ChcrStartsAChannelOnlyWhenTheWriteCoversBit24) {
    test::StderrCapture err;
    // Channels lie 16 bytes apart with CHCR at offset 8, so this is 0x1F801098.
    const u32 chcr1 = 0x1F801080 + 16 + 8;
    iop::write32(0x1F801090, 0x1000);  // MADR of channel 1
    iop::write8(chcr1, 0xFF);          // lowest byte: bit 24 untouched
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(iop::dma_channels[1].chcr, 0xFFu);
    iop::write8(chcr1 + 3, 0x01);  // highest byte: starts, and finishes at once (no device)
    EXPECT_EQ(err.text(), "[iop-dma] channel 1 start madr 0x00001000 bcr 0x00000000 chcr 0x010000FF (not emulated)\n");
    // The start made CHCR 0x010000FF, and finishing took bit 24 away again while the low byte
    // stayed.
    EXPECT_EQ(iop::dma_channels[1].chcr, 0xFFu);
    EXPECT_EQ(iop::dicr & (1u << 25), 1u << 25) << "the completion flag is set even with the interrupt disabled";
    EXPECT_EQ(iop::i_stat & 8, 8u);
    EXPECT_EQ(iop::read8(chcr1), 0xFF);
    EXPECT_EQ(iop::read16(chcr1 + 2), 0);
    // Channels 7-13 flag in DICR2.
    iop::write32(0x1F801500 + 16 * (9 - 7) + 8, 1u << 24);
    // The flag bit is 24 plus the channel's place in its own register: 24 + (9 - 7) = 26 here, and
    // 24 + 1 = 25 for channel 1 above.
    EXPECT_EQ(iop::dicr2 & (1u << 26), 1u << 26);
}

TEST_F(IopBus, SpuDmaStaysBusyUntilItsCompletionEvent) {
    const u32 chcr4 = 0x1F801080 + 16 * 4 + 8;
    // BCR sits just below CHCR and must be written first, since the transfer length is taken from
    // it: 2 * 16 = 32 words.
    iop::write32(chcr4 - 4, 0x00020010);  // 2 blocks of 16 words
    iop::write32(chcr4, (1u << 24) | 1);
    EXPECT_EQ(iop::dma_channels[4].chcr >> 24 & 1, 1u);
    // The transfer's completion, beside the mixing tick the first access started.
    const auto& heap = ps2::iop::kernel::event_heap;
    const auto done = std::find_if(heap.begin(), heap.end(), [](const auto& e) { return e.args.kind == 6; });
    ASSERT_NE(done, heap.end());
    EXPECT_EQ(done->args.word[0], 4u);
    // run counts EE cycles, eight to one IOP cycle. The event is due at 72, so the clock stands
    // one cycle short of it here. The next run reaches 72 without running the event, and the third
    // one runs it.
    iop::run(8 * 71);
    EXPECT_EQ(iop::dma_channels[4].chcr >> 24 & 1, 1u);
    iop::run(8);
    EXPECT_EQ(iop::dma_channels[4].chcr >> 24 & 1, 1u) << "a run ends at its target before the events due there";
    iop::run(8);
    EXPECT_EQ(iop::dma_channels[4].chcr >> 24 & 1, 0u) << "32 words, done 32 / 4 + 64 cycles after the start";
    EXPECT_EQ(iop::dicr & (1u << 28), 1u << 28);
}

TEST_F(IopBus, SioDmaEndsWhenTheSioRuns) {
    // Unlike channel 9 above, channel 11 stays busy after its start and is finished by the write
    // to 0x1F808268, with no run of the clock between.
    iop::write32(0x1F801500 + 16 * (11 - 7) + 8, 1u << 24);
    EXPECT_EQ(iop::dma_channels[11].chcr >> 24 & 1, 1u);
    iop::write32(0x1F808268, 1);
    EXPECT_EQ(iop::dma_channels[11].chcr >> 24 & 1, 0u);
    EXPECT_EQ(iop::i_stat & (1u << 17), 1u << 17);
}

// Lines from 32 up stand for DMA channels: 34 uses flag 26 of DICR and 41 uses flag 25 of DICR2.
// They share I_STAT bit 3, so the test checks when that shared bit is set, kept and dropped.
TEST_F(IopBus, NextPendingLine) {
    EXPECT_EQ(iop::next_pending_line(), -1);
    iop::raise_interrupt(9);
    // A DMA line cannot be raised this way; it comes from a channel flag together with I_STAT bit
    // 3.
    iop::raise_interrupt(40);  // ignored
    iop::enable_line(9, true);
    EXPECT_EQ(iop::next_pending_line(), 9);
    iop::i_ctrl = 0;
    EXPECT_EQ(iop::next_pending_line(), -1);
    iop::i_ctrl = 1;
    // A DMA line needs I_STAT bit 3, I_MASK bit 3, its enable bit and its flag.
    iop::dicr |= 1u << 26;  // channel 2 flag
    EXPECT_EQ(iop::next_pending_line(), 9);
    iop::enable_line(34, true);
    EXPECT_EQ(iop::i_mask & 8, 8u);
    EXPECT_EQ(iop::dicr & (1u << 23), 1u << 23);
    EXPECT_EQ(iop::next_pending_line(), 9) << "I_STAT bit 3 is not set";
    iop::i_stat |= 8;
    EXPECT_EQ(iop::next_pending_line(), 34) << "DMA lines come first";
    iop::enable_line(34, false);
    EXPECT_EQ(iop::next_pending_line(), 9);
    EXPECT_EQ(iop::i_stat & 8, 0u) << "bit 3 with nothing behind it is cleared";
    EXPECT_EQ(iop::i_mask & 8, 8u) << "disabling a DMA line keeps the summary enabled";
    // DICR2 channels.
    iop::enable_line(41, true);
    iop::dicr2 |= 1u << 25;
    iop::i_stat |= 8;
    EXPECT_EQ(iop::next_pending_line(), 41);
    // Acknowledging drops the line's own flag, and I_STAT bit 3 goes when no channel flag is left,
    // whether or not the remaining ones are enabled.
    iop::acknowledge_line(41);
    EXPECT_EQ(iop::dicr2 & (1u << 25), 0u);
    EXPECT_EQ(iop::i_stat & 8, 8u) << "channel 2's flag is still up, though disabled";
    iop::acknowledge_line(34);
    EXPECT_EQ(iop::i_stat & 8, 0u);
    iop::acknowledge_line(9);
    EXPECT_EQ(iop::next_pending_line(), -1);
}

TEST_F(IopBus, UsbIlinkAndTimerCounts) {
    test::StderrCapture err;  // i.LINK reads are reported like any stored register
    EXPECT_EQ(iop::read32(0x1F801600), 0x110u);
    iop::write32(0x1F801608, 0x5);
    EXPECT_EQ(iop::read32(0x1F801608), 0x4u) << "a reset request completes at once";
    iop::write32(0x1F801648, 7);
    EXPECT_EQ(iop::read32(0x1F801648), 0x202u);
    // Ones written at 0x610 set bits and ones written at 0x614 clear them, so 3 followed by 1
    // leaves 2.
    iop::write32(0x1F801610, 0x3);
    iop::write32(0x1F801614, 0x1);
    EXPECT_EQ(iop::read32(0x1F801610), 0x2u);
    iop::write32(0x1F80160C, 0xFF);
    EXPECT_EQ(iop::read32(0x1F80160C), 0u);
    iop::cycle_count = 36864 * 5 + 7;
    EXPECT_EQ(iop::read32(0x1F801638), 5u) << "the frame number counts milliseconds";
    // Both counters advance once per IOP cycle from reset and read 184327 here.
    EXPECT_EQ(iop::read32(0x1F801120), 36864u * 5 + 7);
    EXPECT_EQ(iop::read32(0x1F8014A0), 36864u * 5 + 7);
    EXPECT_EQ(iop::read32(0x1F808400), 0xFFC00001u);
    iop::write32(0x1F808414, 0x40000000 | (3u << 8) | 0x5A);  // PHY register 3 = 0x5A
    // This comes before the PHY read below, because completing that read sets bit 30 of 0x1F808420
    // and I_STAT bit 24 is expected along with it.
    iop::write32(0x1F808424, 0x40000000);
    iop::write32(0x1F808414, 0x80000000 | (3u << 24));        // read it back
    EXPECT_EQ(iop::read32(0x1F808414), 0x03000000u | (3u << 8) | 0x5Au);
    EXPECT_EQ(iop::read32(0x1F808420) & 0x40000000, 0x40000000u);
    EXPECT_EQ(iop::i_stat & (1u << 24), 1u << 24);
    // Bit 30 is cleared by writing a 1 to it, the opposite of I_STAT.
    iop::write32(0x1F808420, 0x40000000);
    EXPECT_EQ(iop::read32(0x1F808420), 0u);
}

}  // namespace
