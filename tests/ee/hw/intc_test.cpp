/*
 * Checks how interrupt and DMA causes pass between the hardware model and the guest: the tests
 * raise them through hw:: calls, then read, toggle or clear them through the memory-mapped
 * registers. INTC causes are held in both i_stat and raised_latch, and a guest write of ones
 * clears them from both. The vertical-blank test drives the same causes from timed events. The
 * machine is global state, so a case starts from reset_machine before it sets its own values.
 */
#include <gtest/gtest.h>

#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/hw/hw.h"
#include "ee/kernel/kernel.h"
#include "ee/memory.h"
#include "gs/gs.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

constexpr u32 kIStat = 0x1000F000;
constexpr u32 kIMask = 0x1000F010;
constexpr u32 kDStat = 0x1000E010;

TEST(DStat, StatusBitsClearAndMaskBitsToggle) {
    const struct {
        u32 before, written, after;
    } cases[] = {
        {0x00010003, 0x00010002, 0x00000001},
        {0x00000000, 0x00030000, 0x00030000},
        {0x00030003, 0x00000003, 0x00030000},
        {0x03FF03FF, 0xFFFF0000, 0xFC0003FF},
        {0x00000010, 0x00000000, 0x00000010},
    };
    // The write goes to 0xB000E010 and the read to 0x1000E010, so both addresses must reach one
    // register. In the fourth case the upper half toggles, 0x03FF ^ 0xFFFF = 0xFC00, while the
    // zeros written below leave 0x03FF alone.
    for (const auto& c : cases) {
        test::reset_machine();
        hw::d_stat = c.before;
        ee::write32(0xB000E010, c.written);
        EXPECT_EQ(ee::read32(kDStat), c.after) << std::hex << c.before << " " << c.written;
    }
}

TEST(IntcRegisters, MaskTogglesAndStatusClears) {
    test::reset_machine();
    ee::write32(kIMask, 4);
    EXPECT_EQ(hw::i_mask, 4u);
    ee::write32(kIMask, 4);
    EXPECT_EQ(hw::i_mask, 0u);
    hw::raise_intc(2);
    hw::raise_intc(9);
    // Causes 2 and 9 make 0x204; writing 4 removes only bit 2 and leaves 0x200, in the latch too.
    ee::write32(kIStat, 4);
    EXPECT_EQ(hw::i_stat, 0x200u);
    EXPECT_EQ(hw::raised_latch, 0x200u);
}

TEST(IntcRegisters, AnAcknowledgedCauseStaysVisibleUntilTheGuestClearsIt) {
    const struct {
        const char* what;
        u32 status;
        bool in_handler;
        u32 seen;
    } cases[] = {
        {"deliverable", 0x70010C01, false, 4},
        {"EXL set", 0x70010C03, false, 0},
        {"EIE clear", 0x70000C01, false, 0},
        {"inside a handler", 0x70010C01, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::reset_machine();
        ee::cpu.cop0[ee::kCop0Status] = c.status;
        kernel::in_handler = c.in_handler;
        hw::raise_intc(2);
        hw::ack_intc(2);
        EXPECT_EQ(ee::read32(kIStat), c.seen);
        kernel::in_handler = false;
    }
    // The last row left cause 2 latched. With delivery possible again, a 0 here can only come from
    // the write.
    ee::write32(kIStat, 4);
    ee::cpu.cop0[ee::kCop0Status] = 0x70010C01;
    EXPECT_EQ(ee::read32(kIStat), 0u);
}

TEST(IntcRegisters, RaisingAsksForDeliveryOnlyWhenEnabled) {
    const struct {
        const char* what;
        void (*raise)();
        bool asks;
        u32 i_stat;
        u32 d_status;  // bits 0-15 of D_STAT
    } cases[] = {
        {"masked cause", [] { hw::raise_intc(3); }, false, 8, 0},
        {"enabled cause", [] { hw::enable_intc(3, true); hw::raise_intc(3); }, true, 8, 0},
        {"masked channel", [] { hw::raise_dmac(5); }, false, 0, 0x20},
        {"enabled channel", [] { hw::enable_dmac(5, true); hw::raise_dmac(5); }, true, 0, 0x20},
        {"no such channel", [] { hw::d_stat = 0xFFFF0000; hw::raise_dmac(10); }, false, 0, 0},
        {"no such cause", [] { hw::i_mask = ~0u; hw::raise_intc(32); }, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::reset_machine();
        c.raise();
        EXPECT_EQ(kernel::reschedule_pending, c.asks);
        EXPECT_EQ(hw::i_stat, c.i_stat);
        EXPECT_EQ(hw::raised_latch, c.i_stat);
        EXPECT_EQ(hw::d_stat & 0xFFFF, c.d_status);
    }
}

TEST(IntcRegisters, EnableReportsAChange) {
    test::reset_machine();
    EXPECT_EQ(hw::enable_intc(2, true), 1u);
    EXPECT_EQ(hw::enable_intc(2, true), 0u);
    EXPECT_EQ(hw::enable_intc(2, false), 1u);
    EXPECT_EQ(hw::enable_intc(40, true), 0u);
    EXPECT_EQ(hw::i_mask, 0u);
    EXPECT_EQ(hw::enable_dmac(5, true), 1u);
    // A channel's mask bit sits 16 above its status bit: channel 5 gives 1 << 21.
    EXPECT_EQ(hw::d_stat, 0x00200000u);
    EXPECT_EQ(hw::enable_dmac(5, false), 1u);
    EXPECT_EQ(hw::enable_dmac(16, true), 0u);
    EXPECT_EQ(hw::d_stat, 0u);
}

TEST(VerticalBlank, StartNowEndTwentyTwoLinesLaterAndTheGsCause) {
    test::reset_machine();
    hw::clock_base = 1000;
    hw::vblank_start();
    EXPECT_EQ(hw::i_stat, 4u);
    EXPECT_EQ(hw::event_time(1), 1000 + 22ull * hw::cycles_per_scanline());
    // The GS raises its own cause only once its vertical-sync interrupt is unmasked.
    EXPECT_EQ(hw::i_stat & 1, 0u);
    EXPECT_NE(hw::gs_csr() & 8, 0u);
    // Event 1 is the end of the blank. Running it adds cause 3 to the cause 2 still pending: 4 | 8
    // = 0xC.
    hw::clock_base = hw::event_time(1);
    hw::run_due_events();
    EXPECT_EQ(hw::i_stat, 0xCu);
    hw::gs_put_imr(0);
    // Bit 13 of CSR is the field, which has to flip with each vblank_start.
    const u64 field = hw::gs_csr() & 0x2000;
    hw::vblank_start();
    EXPECT_EQ(hw::i_stat & 1, 1u);
    EXPECT_NE(hw::gs_csr() & 0x2000, field);
    // Writing 1 to VSINT clears it.
    ee::write64(0x12001000, 8);
    EXPECT_EQ(hw::gs_csr() & 8, 0u);
}

}  // namespace
