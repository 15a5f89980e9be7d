// The GS privileged registers as the EE sees them: CSR and IMR with the GS interrupt, the events GS
// packets carry, the vertical sync, the display registers and the "gs" snapshot section.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ee/hw/hw.h"
#include "gs/gs.h"
#include "gs/state.h"
#include "support/state_support.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// The display trace is read once per process, so it is on for every test here.
const bool display_trace_on = setenv("PS2_TRACE_DISPLAY", "1", 1) == 0;

constexpr u32 kBase = 0x12000000;
constexpr u32 kCsr = 0x12001000;
constexpr u32 kImr = 0x12001010;
constexpr u32 kSiglblid = 0x12001080;
// Numbers the GS packets use for the event registers. These tests write them through
// write_event_register or write_register, not at a privileged address.
constexpr u32 kSignal = 0x60;
constexpr u32 kFinish = 0x61;
constexpr u32 kLabel = 0x62;
// FIELD (bit 13, 0x2000) is clear in this value, so a test either masks FIELD out of CSR or ORs
// the known field in before comparing.
constexpr u64 kCsrAtReset = 0x551B4000;

class GsPrivileged : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display_trace_on);
        test::reset_machine();
    }
    // Whether the GS interrupt was raised since the last call.
    bool raised() {
        // Bit 0 of i_stat is the GS interrupt. The whole register is zeroed afterwards, so a call
        // whose result is ignored serves to drop earlier interrupts before the step under test.
        const bool r = (hw::i_stat & 1) != 0;
        hw::i_stat = 0;
        return r;
    }
    u64 csr() { return gs::read_privileged(kCsr); }
    // FIELD survives resets, so earlier tests of the process may have left it either way.
    u64 csr_without_field() { return csr() & ~u64{0x2000}; }
};

TEST_F(GsPrivileged, ResetValuesAndWhatReadsGiveZero) {
    EXPECT_EQ(csr_without_field(), kCsrAtReset);
    EXPECT_EQ(gs::read_privileged(kImr), 0x7F00u);
    gs::write_privileged(kBase, 0x1234);  // PMODE
    gs::write_privileged(0x12001040, 0x11);  // BUSDIR
    gs::write_privileged(0x12001084, 0x22);  // SIGLBLID: bits 0-3 are ignored by writes
    const struct {
        u32 address;
        u64 value;
    } cases[] = {
        {kBase, 0},  // PMODE and the other display registers read 0
        {0x12000070, 0},
        {0x12001040, 0x11},
        {kSiglblid, 0x22},
        {0x12001044, 0},  // address bits 0-3 set read 0
        {0x12001008, 0},
        {0x12001001, 0},
        {0x12001020, 0},  // no register there
        {0x12003040, 0x11},  // bits 13 upward are not part of the choice
    };
    for (const auto& c : cases) EXPECT_EQ(gs::read_privileged(c.address), c.value) << std::hex << c.address;
}

// Each event's IMR bit is its CSR bit shifted up by 8: 1 gives 0x100, 2 gives 0x200. A set mask
// bit holds back the interrupt but not the CSR bit.
TEST_F(GsPrivileged, EventsSetTheirCsrBitsAndRaiseUnlessMasked) {
    const struct {
        u32 number;
        u64 csr_bit, mask_bit;
    } cases[] = {{kSignal, 1, 0x100}, {kFinish, 2, 0x200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        for (bool masked : {true, false}) {
            // Each pass starts from a fresh machine, since an event bit left set by the previous
            // pass would change what the next write does.
            test::reset_machine();
            gs::write_privileged(kImr, masked ? c.mask_bit : 0);
            raised();
            gs::write_event_register(c.number, 0);
            EXPECT_EQ(csr() & 0x1F, c.csr_bit);
            EXPECT_EQ(raised(), !masked);
            // Writing the bit clears it; other written bits are not stored.
            gs::write_privileged(kCsr, c.csr_bit | 0xFF000000);
            // The top byte still reads 0x55 although 0xFF was written there.
            EXPECT_EQ(csr_without_field(), kCsrAtReset);
        }
    }
}

// SIGNAL raises on each write even with its CSR bit set, unlike FINISH, which is held back until
// the bit is cleared.
TEST_F(GsPrivileged, ASignalRaisesAgainWhileItIsStillSet) {
    gs::write_privileged(kImr, 0);
    gs::write_event_register(kSignal, 0);
    EXPECT_TRUE(raised());
    gs::write_event_register(kSignal, 0);
    EXPECT_TRUE(raised());
}

// The upper 32 bits of the written value are the mask and the lower 32 the data. SIGNAL changes
// the low word of SIGLBLID: 0xAAAA5555 with mask 0x0000FFFF and data 0x1234 becomes 0xAAAA1234.
// LABEL changes the high word: 0x89ABCDEF with mask 0xFF000000 and data 0x12FFFFFF becomes
// 0x12ABCDEF.
TEST_F(GsPrivileged, SignalAndLabelReplaceOnlyTheirMaskedBits) {
    gs::write_privileged(kSiglblid, 0x89ABCDEF'AAAA5555ull);
    gs::write_event_register(kSignal, 0x0000FFFF'00001234ull);
    EXPECT_EQ(gs::read_privileged(kSiglblid), 0x89ABCDEF'AAAA1234ull);
    gs::write_event_register(kLabel, 0xFF000000'12FFFFFFull);
    EXPECT_EQ(gs::read_privileged(kSiglblid), 0x12ABCDEF'AAAA1234ull);
    EXPECT_EQ(csr() & 0x1F, 1u);  // LABEL sets no event bit
}

TEST_F(GsPrivileged, AFinishArrivingWhileFinishIsSetComesBackOncePerPending) {
    gs::write_privileged(kImr, 0);
    gs::write_event_register(kFinish, 0);
    EXPECT_TRUE(raised());
    gs::write_event_register(kFinish, 0);
    gs::write_event_register(kFinish, 0);
    EXPECT_FALSE(raised());
    // Three FINISH writes set the bit once and leave two pending. Each clear uses up one pending
    // FINISH, which sets the bit and raises again, so only the third clear leaves it at 0.
    for (int pending = 2; pending > 0; --pending) {
        SCOPED_TRACE(pending);
        gs::write_privileged(kCsr, 2);
        EXPECT_EQ(csr() & 2, 2u);
        EXPECT_TRUE(raised());
    }
    gs::write_privileged(kCsr, 2);
    EXPECT_EQ(csr() & 2, 0u);
    EXPECT_FALSE(raised());
}

TEST_F(GsPrivileged, ClearingFinishWithNothingPendingOnlyClearsIt) {
    gs::write_privileged(kImr, 0);
    gs::write_event_register(kFinish, 0);
    raised();
    gs::write_privileged(kCsr, 3);
    EXPECT_EQ(csr() & 0x1F, 0u);
    EXPECT_FALSE(raised());
}

TEST_F(GsPrivileged, UnmaskingASetEventRaisesAtOnce) {
    // The vertical sync sets CSR bit 3, but IMR is 0x7F00 after the reset, so nothing is raised
    // yet.
    gs::vsync(true);
    EXPECT_FALSE(raised());
    const struct {
        u64 imr;
        bool raises;
    } cases[] = {{0x7F00, false}, {0x0800, false}, {0x7700, true}, {0x7700, true}, {0x0000, true}};
    for (const auto& c : cases) {
        gs::write_privileged(kImr, c.imr);
        EXPECT_EQ(raised(), c.raises) << std::hex << c.imr;
    }
    // With the event cleared first, opening the whole mask has nothing to raise.
    gs::write_privileged(kCsr, 8);
    gs::write_privileged(kImr, 0);
    EXPECT_FALSE(raised());
}

TEST_F(GsPrivileged, CsrShowsFieldAlternatingAtEachVerticalSync) {
    // FIELD may start either way, so the checks are relative to this value.
    const u64 start = csr() & 0x2000;
    for (int i = 1; i <= 4; ++i) {
        gs::vsync(true);
        EXPECT_EQ(csr() & 0x2000, (i % 2 == 1) ? start ^ 0x2000 : start);
        EXPECT_EQ(gs::field(), (csr() >> 13) & 1);
    }
    // Four syncs brought FIELD back to its start, and a vsync(false) leaves it there.
    gs::vsync(false);
    EXPECT_EQ(csr() & 0x2000, start);
    // Writing CSR neither sets nor clears FIELD.
    gs::vsync(true);
    gs::write_privileged(kCsr, 0x2000);
    EXPECT_EQ(csr() & 0x2000, start ^ 0x2000);
}

TEST_F(GsPrivileged, ACsrResetClearsDrawingStateButKeepsClutAndDisplay) {
    gs::write_privileged(0x12000070, 0xABC);  // DISPFB1
    gs::write_privileged(kImr, 0);
    gs::RegisterState& r = gs::registers();
    r.clut[3] = 9;
    // Register 0x00 sets prim and 0x05 queues a vertex, which gives the reset something to clear.
    gs::write_register(0x00, 3);
    gs::write_register(0x05, 1);
    gs::write_event_register(kFinish, 0);
    gs::write_event_register(kFinish, 0);  // pending
    raised();
    // Bit 9 of a CSR write is the GS reset. It puts IMR and the drawing registers back but, unlike
    // gs::reset(), keeps the CLUT.
    gs::write_privileged(kCsr, 0x200);
    EXPECT_EQ(r.prim, 0u);
    EXPECT_EQ(r.queued, 0u);
    EXPECT_EQ(r.clut[3], 9u);
    EXPECT_EQ(gs::display_registers().dispfb1, 0xABCu);
    EXPECT_EQ(csr_without_field(), kCsrAtReset);
    // The pending FINISH went with the reset.
    gs::write_privileged(kCsr, 2);
    EXPECT_EQ(csr() & 2, 0u);
    EXPECT_FALSE(raised());
}

TEST_F(GsPrivileged, AResetKeepsDisplayBusdirSiglblidAndField) {
    gs::write_privileged(0x120000A0, 0x55);  // DISPLAY2
    gs::write_privileged(0x12001040, 1);
    gs::write_privileged(kSiglblid, 0x77);
    gs::vsync(true);
    const u64 field = csr() & 0x2000;
    gs::write_privileged(kImr, 0);
    gs::write_event_register(kSignal, 0);
    gs::registers().clut[0] = 5;
    gs::reset();
    EXPECT_EQ(gs::display_registers().display2, 0x55u);
    EXPECT_EQ(gs::read_privileged(0x12001040), 1u);
    EXPECT_EQ(gs::read_privileged(kSiglblid), 0x77u);
    // The SIGNAL bit is gone, while FIELD keeps the value it had before the reset.
    EXPECT_EQ(csr(), kCsrAtReset | field);
    EXPECT_EQ(gs::read_privileged(kImr), 0x7F00u);
    EXPECT_EQ(gs::registers().clut[0], 0u);
}

TEST_F(GsPrivileged, DisplayRegistersInFrameOrderAndTracedWhenTheyChange) {
    test::StderrCapture capture;
    // The offsets follow the member order of DisplayRegs, not the addresses: 0x90 (DISPFB2) comes
    // before 0x80 (DISPLAY1). Each register gets its own value, so a swapped pair shows up.
    const u32 offsets[] = {0x00, 0x20, 0x70, 0x90, 0x80, 0xA0};
    for (u32 i = 0; i < 6; ++i) gs::write_privileged(kBase + offsets[i], 0x10 + i);
    gs::write_privileged(kBase + 0x70, 0x12);  // the same value again
    gs::write_privileged(kBase + 0x10, 0x99);  // SMODE1 is not traced
    const gs::DisplayRegs d = gs::display_registers();
    EXPECT_EQ(d.pmode, 0x10u);
    EXPECT_EQ(d.smode2, 0x11u);
    EXPECT_EQ(d.dispfb1, 0x12u);
    EXPECT_EQ(d.dispfb2, 0x13u);
    EXPECT_EQ(d.display1, 0x14u);
    EXPECT_EQ(d.display2, 0x15u);
    EXPECT_EQ(capture.text(),
              "[gs] pmode 0x10\n[gs] smode2 0x11\n[gs] dispfb1 0x12\n[gs] dispfb2 0x13\n[gs] display1 0x14\n"
              "[gs] display2 0x15\n");
}

TEST_F(GsPrivileged, EventRegisterWritesReachCsrWithoutARing) {
    gs::write_register(kSignal, 0);
    gs::write_register(kFinish, 0);
    // SIGNAL is bit 0 and FINISH bit 1, together 3.
    EXPECT_EQ(csr() & 0x1F, 3u);
}

TEST_F(GsPrivileged, TheSnapshotSectionRestoresBothSides) {
    gs::write_privileged(0x12000090, 0xD15);  // DISPFB2
    gs::write_privileged(kImr, 0x7000);
    gs::write_event_register(kFinish, 0);
    gs::write_event_register(kFinish, 0);  // one pending
    gs::vsync(true);
    gs::write_register(0x4C, 0xF00D);
    gs::write_register(0x00, 7);
    gs::write_register(0x05, 1);
    gs::registers().clut[511] = 3;
    gs::transfer_state().x = 12;
    const u64 primitives = gs::primitive_count();
    const u64 saved_csr = csr();
    const std::vector<u8> bytes = test::save_section(gs::save_state);
    // The parts add up to 2741 bytes. A change to the saved layout fails here, and the byte
    // offsets patched in the next test depend on the same layout.
    ASSERT_EQ(bytes.size(), 8u + 2536 + 19 * 8 + 4 + 8 + 1 + 20 + 4 + 8);

    // The reset keeps FIELD, so the extra sync is what makes it differ and lets the CSR check
    // prove that loading restores it.
    test::reset_machine();
    gs::vsync(true);  // FIELD differs from the saved one
    const u32 generation = gs::state_generation();
    EXPECT_EQ(test::load_section(bytes, gs::save_state), 0u);
    EXPECT_NE(gs::state_generation(), generation);
    EXPECT_EQ(csr(), saved_csr);
    EXPECT_EQ(gs::display_registers().dispfb2, 0xD15u);
    EXPECT_EQ(gs::read_privileged(kImr), 0x7000u);
    EXPECT_EQ(gs::registers().context[0].frame, 0xF00Du);
    EXPECT_EQ(gs::registers().clut[511], 3u);
    EXPECT_EQ(gs::transfer_state().x, 12u);
    EXPECT_EQ(gs::primitive_count(), primitives);
    // Saving again and comparing bytes also covers the saved fields that have no check of their
    // own above.
    EXPECT_EQ(test::save_section(gs::save_state), bytes);
    // The pending FINISH came along.
    gs::write_privileged(kCsr, 2);
    EXPECT_EQ(csr() & 2, 2u);
}

// Both counts are patched past their limit of 3. The section still loads, but the counts must come
// out within range.
TEST_F(GsPrivileged, ASnapshotCannotOverfillTheQueueOrThePartialPixel) {
    std::vector<u8> bytes = test::save_section(gs::save_state);
    bytes[8 + 484] = 200;  // queued vertices
    bytes[bytes.size() - 8] = 9;  // bytes held in the partial pixel
    EXPECT_EQ(test::load_section(bytes, gs::save_state), 0u);
    EXPECT_LE(gs::registers().queued, 3u);
    EXPECT_LE(gs::transfer_state().partial_bytes, 3u);
}

TEST_F(GsPrivileged, AVersion10SectionKeepsItsRegistersByAddress) {
    // Tag, CSR with FIELD inside, IMR, then two registers by address.
    std::vector<u8> bytes = {'g', 's', 0, 0, 0, 0, 0, 0};
    // Appends the low bytes of the value, least significant first.
    auto put = [&bytes](u64 value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<u8>(value >> (8 * i)));
    };
    // FIELD (0x2000) and the vertical sync event (8). CSR must read back as exactly this, without
    // the bits of the reset value.
    put(0x2008, 8);
    put(0x6F00, 8);
    // The number of registers that follow, each a 4-byte address and an 8-byte value.
    put(2, 4);
    put(0x12000080, 4);
    put(0x4321, 8);
    put(0x12001040, 4);
    put(1, 8);
    // This section holds no drawing registers, so loading it must set prim back to 0 and not leave
    // the 5.
    gs::registers().prim = 5;
    EXPECT_EQ(test::load_section(bytes, gs::save_state, 10), 0u);
    EXPECT_EQ(csr(), 0x2008u);
    EXPECT_EQ(gs::field(), 1u);
    EXPECT_EQ(gs::read_privileged(kImr), 0x6F00u);
    EXPECT_EQ(gs::display_registers().display1, 0x4321u);
    EXPECT_EQ(gs::read_privileged(0x12001040), 1u);
    EXPECT_EQ(gs::registers().prim, 0u);
}

}  // namespace
