/*
 * Checks that guest accesses to the I/O area are routed to the right device, and that mode setting
 * and reset leave the expected state. A typical test writes through ee::write32 or a wider form,
 * then compares what the device holds with what the guest reads back. Two side channels show a
 * routing miss: hw::io_values, which collects writes to unknown registers, and the text captured
 * from stderr. Options and devices are global, so reset_machine comes before a test's own
 * settings.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "dma/dmac.h"
#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/hw/hw.h"
#include "ee/memory.h"
#include "frontend/run_options.h"
#include "gif/gif.h"
#include "gs/gs.h"
#include "ipu/ipu.h"
#include "sif/sif.h"
#include "support/test_support.h"
#include "vif/vif.h"

namespace {

using namespace ps2;

// Each register block reaches its device: the device sees the write, the unknown-register map does not.
TEST(RegisterMap, EachBlockGoesToItsDevice) {
    const struct {
        const char* what;
        u32 address;
        // Asks the device directly, so a write that went astray cannot be hidden by a guest read
        // that goes astray in the same way.
        u32 (*device_value)();
    } cases[] = {
        {"DMA channel", 0x10008010, [] { return dmac::read_register(0x10008010); }},
        {"DMA global", 0x1000E000, [] { return dmac::read_register(0x1000E000); }},
        {"DMA last global", 0x1000E060, [] { return dmac::read_register(0x1000E060); }},
        {"VIF0", 0x10003830, [] { return vif::read_register(0, 0x30); }},
        {"VIF1", 0x10003C30, [] { return vif::read_register(1, 0x30); }},
        {"GS IMR", 0x12001010, [] { return static_cast<u32>(gs::read_privileged(0x12001010)); }},
        {"GS BUSDIR", 0x12001040, [] { return static_cast<u32>(gs::read_privileged(0x12001040)); }},
        {"SIF register 1", 0x1000F200, [] { return sif::read_reg(1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::reset_machine();
        test::StderrCapture capture;
        // Setting the top bits gives the uncached alias of the address; the read below uses the
        // plain one, so both have to lead to the same device.
        ee::write32(c.address | 0xA0000000, 0x1234);
        EXPECT_EQ(c.device_value(), 0x1234u);
        EXPECT_EQ(ee::read32(c.address), 0x1234u);
        EXPECT_TRUE(hw::io_values.empty());
        EXPECT_EQ(capture.text(), "");
    }
}

// GIF_STAT is read-only: the block is seen through GIF_MODE's bit, which GIF_STAT repeats.
TEST(RegisterMap, TheGifBlockGoesToTheGif) {
    test::reset_machine();
    test::StderrCapture capture;
    // The value is odd because only bit 0 of GIF_MODE shows up in GIF_STAT; the 0x1234 used for
    // the other blocks would read back as 0.
    ee::write32(0x10003010 | 0xA0000000, 0x1235);
    EXPECT_EQ(gif::read_register(0x10003020), 1u);
    EXPECT_EQ(ee::read32(0x10003020), 1u);
    EXPECT_TRUE(hw::io_values.empty());
    EXPECT_EQ(capture.text(), "");
}

TEST(RegisterMap, NeighboursOfTheBlocksAreUnknownRegisters) {
    // Several of these lie right behind a mapped block: 0x1000E070 follows the last DMA global,
    // 0x10007020 the IPU FIFOs, and 0x10000040 the four registers of timer 0. A range check that
    // is one step too wide fails here.
    for (u32 a : {0x1000E070u, 0x10007020u, 0x10002040u, 0x1000F240u, 0x10000040u, 0x10001840u}) {
        SCOPED_TRACE(a);
        test::reset_machine();
        test::StderrCapture capture;
        ee::write32(a, 5);
        EXPECT_EQ(hw::io_values.count(a), 1u);
    }
}

// IPU_CTRL keeps the bits a game sets (16-29); the input FIFO's words arrive as data at the decoder.
TEST(RegisterMap, TheIpuBlockAndItsInputFifoWordsGoToTheIpu) {
    test::reset_machine();
    test::StderrCapture capture;
    ee::write32(0x10002010 | 0xA0000000, 0x00A51234);
    EXPECT_EQ(ee::read32(0x10002010), 0x00A50000u);
    ee::write32(0x10007014, 9);
    // The decoder takes bytes in memory order, highest bits first: the word 9 is stored as 09 00
    // 00 00 and so reads as 0x09000000.
    EXPECT_EQ(ipu::read_register(0x10002030), 0x09000000u);
    EXPECT_TRUE(hw::io_values.empty());
    EXPECT_EQ(capture.text(), "");
}

TEST(RegisterMap, GsRegistersHalvesAndWholes) {
    test::reset_machine();
    ee::write64(0x12001010, 0x1122334455667788ull);
    EXPECT_EQ(ee::read64(0x12001010), 0x1122334455667788ull);
    EXPECT_EQ(ee::read32(0x12001010), 0x55667788u);
    EXPECT_EQ(ee::read32(0x12001014), 0x11223344u);
    // A 32-bit write to the high half does nothing; one to the low half replaces the whole register.
    ee::write32(0x12001014, 0xFFFFFFFF);
    EXPECT_EQ(ee::read64(0x12001010), 0x1122334455667788ull);
    // The upper half is not kept: 0x11223344 becomes 0.
    ee::write32(0x12001010, 0xAB);
    EXPECT_EQ(ee::read64(0x12001010), 0xABull);
    // Registers without a read path read 0.
    ee::write64(0x12000000, 7);
    EXPECT_EQ(ee::read64(0x12000000), 0u);
}

TEST(RegisterMap, QuadwordsToTheFifosAreNotUnknownRegisters) {
    test::reset_machine();
    options.trace_io = 1;
    test::StderrCapture capture;
    u8 q[16];
    // A non-zero fill, so that the 0 after the first FIFO read must have been stored by that read.
    std::memset(q, 0x5A, sizeof q);
    for (u32 a : {0x10004000u, 0x10005FF0u, 0x10006800u, 0x10007010u}) ee::write128(a, q);
    for (u32 a : {0x10005000u, 0x10007000u}) {
        ee::read128(a, q);
        EXPECT_EQ(q[0], 0);
    }
    const std::string fifo_lines = capture.text();
    EXPECT_EQ(fifo_lines.find("[io]"), std::string::npos) << fifo_lines;
    // The counterpart: with the same tracing on, a quadword just past the FIFOs is logged, so the
    // silence above is not merely tracing being off.
    ee::write128(0x10007020, q);
    EXPECT_NE(capture.text().find("[io] write128 0x10007020"), std::string::npos);
}

TEST(GsSetCrt, PalFollowsTheModeUnlessTheUserForcedIt) {
    const struct {
        u8 forced;
        u8 pal_before;
        u32 mode;
        u8 pal_after;
    } cases[] = {
        {0, 1, 2, 0}, {0, 0, 3, 1}, {0, 1, 3, 1}, {0, 1, 0x50, 0}, {1, 1, 2, 1}, {1, 0, 3, 0},
    };
    for (const auto& c : cases) {
        test::reset_machine();
        options.video_mode_forced = c.forced;
        options.pal = c.pal_before;
        test::StderrCapture capture;
        hw::set_gs_crt(1, c.mode, 0);
        EXPECT_EQ(options.pal, c.pal_after) << c.mode << " forced " << int(c.forced);
        EXPECT_EQ(hw::gs_crt.mode, c.mode);
        char line[80];
        std::snprintf(line, sizeof line, "[gs] SetGsCrt interlace 1 mode 0x%X field 0\n", c.mode);
        EXPECT_EQ(capture.text(), line);
    }
}

TEST(HwReset, ClearsTheControllerAndLeavesTimer3CountingScanLines) {
    test::reset_machine();
    // Non-zero everywhere, so the zeros after reset are the work of reset itself.
    hw::i_stat = hw::i_mask = hw::d_stat = hw::raised_latch = 5;
    hw::timers[0].mode = 0x80;
    hw::gs_crt = {1, 2, 3};
    hw::reset();
    EXPECT_EQ(hw::i_stat | hw::i_mask | hw::d_stat | hw::raised_latch, 0u);
    EXPECT_EQ(hw::timers[0].mode, 0u);
    // 0x183 is clock source 3 (scan lines) with the count enable 0x80 and the compare interrupt
    // enable 0x100.
    EXPECT_EQ(hw::timers[3].mode, 0x183u);
    EXPECT_EQ(hw::timers[3].compare, 0u);
    EXPECT_EQ(hw::gs_crt.mode, 2u);  // kept across reset
    // Event 5 belongs to timer 3. Although the timer counts with its compare interrupt enabled,
    // reset leaves nothing scheduled for it.
    EXPECT_EQ(hw::event_time(5), hw::kNever);
}

}  // namespace
