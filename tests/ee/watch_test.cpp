/*
 * Drives the store watch from its text form to its printed lines: a range is parsed or read from
 * the environment, then stores, direct reports and copied spans are checked against the exact
 * stderr text. The range, the registers and both memories are process-wide globals, so every test
 * here starts from a reset machine. The fixture then fixes the range to 0x1000..0x1008 and gives
 * pc and ra known values, which lets whole lines be compared. Each expected line is read back
 * through a stderr capture that must be open before the watch call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/guest_word.h"
#include "ee/cpu.h"
#include "ee/memory.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// Both numbers are hex, with or without 0x, and the second is a length: "1000,8" gives 0x1000 to
// 0x1008, end excluded. For "81001000,10" only the low 25 bits of the address survive, so it
// starts at 0x1001000.
TEST(Watch, ParseTable) {
    const struct {
        const char* text;
        bool ok;
        u32 low;
        u32 high;
    } cases[] = {
        {"1000,8", true, 0x1000, 0x1008},
        {"0x1000,0x8", true, 0x1000, 0x1008},
        {"81001000,10", true, 0x1001000, 0x1001010},   // the address is taken as a RAM offset
        {"1FFFFFC,10", true, 0x1FFFFFC, 0x200000C},    // the end is not masked
        {"1000,FFFFFFFF", true, 0x1000, 0xFFFFFFFF},   // nor wrapped below the start
        {"1000,0", false, 0, 0},
        {"1000", false, 0, 0},
        {"1000,", false, 0, 0},
        {",8", false, 0, 0},
        {"", false, 0, 0},
        {"watch", false, 0, 0},
        {nullptr, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        ee::WatchRange range;
        ASSERT_EQ(ee::parse_watch(c.text, range), c.ok);
        // A refused row checks the return value alone; its two zeros are fillers, not a promise
        // about what is left in range.
        if (!c.ok) continue;
        EXPECT_EQ(range.enabled, 1);
        EXPECT_EQ(range.low, c.low);
        EXPECT_EQ(range.high, c.high);
    }
}

// Refused or absent text must leave the watch off and silent, and only a good range announces
// itself.
TEST(Watch, InitReadsTheEnvironment) {
    test::reset_machine();
    {
        // The inner scope ends this capture before the second one starts, so the announcement is
        // compared on its own.
        test::StderrCapture capture;
        setenv("PS2_WATCH", "1000,0", 1);
        ee::watch_init();
        setenv("PS2_WATCH", "1000", 1);
        ee::watch_init();
        unsetenv("PS2_WATCH");
        ee::watch_init();
        EXPECT_EQ(capture.text(), "");
        EXPECT_EQ(ee::watch.enabled, 0);
    }
    test::StderrCapture capture;
    setenv("PS2_WATCH", "1000,8", 1);
    ee::watch_init();
    unsetenv("PS2_WATCH");
    EXPECT_EQ(capture.text(), "[watch] writes to 0x00001000..0x00001008 will print\n");
    EXPECT_EQ(ee::watch.enabled, 1);
    EXPECT_EQ(ee::watch.low, 0x1000u);
    EXPECT_EQ(ee::watch.high, 0x1008u);
}

class WatchOn : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_machine();
        // Parsed straight into the global range, after the reset so that the reset cannot undo it.
        // A failed assertion here makes the framework skip the test body.
        ASSERT_TRUE(ee::parse_watch("1000,8", ee::watch));
        ee::cpu.pc = 0x00200000;
        ee::cpu.gpr[ee::kRa].ud[0] = 0xFFFFFFFF00300000ull;  // only the low word is printed
    }
};

TEST_F(WatchOn, SlowStoresIntoTheRangePrintTheirRamOffset) {
    const struct {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; each one fixes
        // the width and the value of its store.
        void (*store)(u32 address);
        u32 address;
        const char* line;  // nullptr: no line
    } cases[] = {
        {"write32 KSEG0", [](u32 a) { ee::write32(a, 0x11223344); }, 0x80001004,
         "[watch] write 00001004 = 11223344 (was CAFEBABE) via store-slow, pc 0x00200000 ra 0x00300000\n"},
        {"write32 mirror", [](u32 a) { ee::write32(a, 0x11223344); }, 0x02001004,
         "[watch] write 00001004 = 11223344 (was CAFEBABE) via store-slow, pc 0x00200000 ra 0x00300000\n"},
        {"write8 0x20000000 view", [](u32 a) { ee::write8(a, 0xAB); }, 0x20001000,
         "[watch] write 00001000 = 000000AB (was 00000000) via store-slow, pc 0x00200000 ra 0x00300000\n"},
        {"write16 unaligned", [](u32 a) { ee::write16(a, 0xBEEF); }, 0x00001007,
         "[watch] write 00001007 = 0000BEEF (was 000000CA) via store-slow, pc 0x00200000 ra 0x00300000\n"},
        {"write64 prints its low word", [](u32 a) { ee::write64(a, 0x1111111122222222ull); }, 0xA0001000,
         "[watch] write 00001000 = 22222222 (was 00000000) via store-slow, pc 0x00200000 ra 0x00300000\n"},
        // Only the offset decides, not the bytes the store covers.
        {"below the range", [](u32 a) { ee::write64(a, ~0ull); }, 0x00000FFC, nullptr},
        {"end is exclusive", [](u32 a) { ee::write32(a, 1); }, 0x00001008, nullptr},
        {"write128 is not watched", [](u32 a) { u8 q[16] = {1}; ee::write128(a, q); }, 0x00001000, nullptr},
        {"scratchpad is not watched", [](u32 a) { ee::write32(a, 1); }, 0x70001004, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Refilled for every row, since the row before may have changed these bytes. The old value
        // is read as four bytes whatever the store width: at 0x1007 that is CA, the top byte of
        // 0xCAFEBABE, followed by three zeros, hence 000000CA.
        std::memset(ee::ram + 0x0FF0, 0, 0x40);
        store_le<u32>(ee::ram + 0x1004, 0xCAFEBABE);
        test::StderrCapture capture;
        c.store(c.address);
        EXPECT_EQ(capture.text(), c.line ? c.line : "");
    }
    // The store itself still happens after the line.
    EXPECT_EQ(ee::read32(0x1004), 0xCAFEBABEu);
    // The last row wrote to the scratchpad, so RAM still held the refilled word until now. This
    // store goes in through 0x80001004 and must land at offset 0x1004.
    ee::write32(0x80001004, 0x55);
    EXPECT_EQ(load_le<u32>(ee::ram + 0x1004), 0x55u);
}

// watch_write does no range check of its own: three of these four addresses lie outside
// 0x1000..0x1008 and still print, so the caller has to decide. It prints the address as given, not
// as a RAM offset.
TEST_F(WatchOn, WriteReportsTheOldWordFromWhereTheAddressPoints) {
    store_le<u32>(ee::ram + 0x1004, 0x01020304);
    // Stored low byte first as A4 A3 A2 A1, so a word read from 0x1FFFFFE picks up A2 A1 and two
    // zeros: 0000A1A2.
    store_le<u32>(ee::ram + 0x1FFFFFC, 0xA1A2A3A4);
    store_le<u32>(ee::scratchpad + 0x10, 0x0A0B0C0D);
    test::StderrCapture capture;
    ee::watch_write(0x1004, 7, "store");
    ee::watch_write(0x70000010, 8, "store");
    ee::watch_write(0x1FFFFFE, 9, "hook");     // the last bytes of RAM, then the zeroed spare
    ee::watch_write(0x10000000, 10, "store");  // neither memory
    EXPECT_EQ(capture.text(),
              "[watch] write 00001004 = 00000007 (was 01020304) via store, pc 0x00200000 ra 0x00300000\n"
              "[watch] write 70000010 = 00000008 (was 0A0B0C0D) via store, pc 0x00200000 ra 0x00300000\n"
              "[watch] write 01FFFFFE = 00000009 (was 0000A1A2) via hook, pc 0x00200000 ra 0x00300000\n"
              "[watch] write 10000000 = 0000000A (was 00000000) via store, pc 0x00200000 ra 0x00300000\n");
}

// A span prints what memory holds at the time of the call, so a copy has to be finished before it
// is reported. Start and end are widened to whole words: 8 bytes from 0x0FFE end at 0x1006 and
// touch the words at 0x0FFC, 0x1000 and 0x1004, of which the last two are watched.
TEST_F(WatchOn, SpanPrintsTheWatchedWordsOfACopy) {
    // Each word repeats the low half of its own address, so a line with the wrong word shows where
    // it was read.
    store_le<u32>(ee::ram + 0x0FFC, 0xFFC0FFC0);
    store_le<u32>(ee::ram + 0x1000, 0x10001000);
    store_le<u32>(ee::ram + 0x1004, 0x10041004);
    store_le<u32>(ee::ram + 0x1008, 0x10081008);
    const struct {
        u32 start;
        u32 length;
        const char* lines;
    } cases[] = {
        {0x0FFE, 8,
         "[watch] span from 00000FFE: word 00001000 = 10001000 via boot:load_exec, pc 0x00200000\n"
         "[watch] span from 00000FFE: word 00001004 = 10041004 via boot:load_exec, pc 0x00200000\n"},
        {0x80001002, 1,
         "[watch] span from 80001002: word 00001000 = 10001000 via boot:load_exec, pc 0x00200000\n"},
        {0x0FF8, 8, ""},     // ends where the range starts
        {0x1008, 0x100, ""}, // starts where it ends
        {0x1000, 0, ""},
        {0x1006, 0x10,       // a word that only partly lies in the range is left out
         "[watch] span from 00001006: word 00001004 = 10041004 via boot:load_exec, pc 0x00200000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        test::StderrCapture capture;
        ee::watch_span(c.start, c.length, "boot:load_exec");
        EXPECT_EQ(capture.text(), c.lines);
    }
    // watch_span tests the flag itself: with it set, this span would print two words.
    ee::watch.enabled = 0;
    test::StderrCapture capture;
    ee::watch_span(0x1000, 8, "sif:pump");
    EXPECT_EQ(capture.text(), "");
}

// The range runs to 0x20FFFF0, past the end of RAM at 0x2000000, so only the limit on the span
// keeps the reads inside. Without the fixture, pc is the 0 left by the reset.
TEST(Watch, SpanPastTheEndOfRamReadsNothingBeyondIt) {
    test::reset_machine();
    ASSERT_TRUE(ee::parse_watch("1FFFFF0,100000", ee::watch));
    store_le<u32>(ee::ram + 0x1FFFFF8, 0x11111111);
    store_le<u32>(ee::ram + 0x1FFFFFC, 0x22222222);
    test::StderrCapture capture;
    ee::watch_span(0x1FFFFF8, 0x10000, "cdvd:read");
    // The start becomes offset 0x1FFFFFF, in the last word of RAM. Adding the length in 32 bits
    // would wrap to 0x1FFFFFE, below the start, yet that one word must still be printed.
    ee::watch_span(0xFFFFFFFF, 0xFFFFFFFF, "cdvd:read");
    EXPECT_EQ(capture.text(),
              "[watch] span from 01FFFFF8: word 01FFFFF8 = 11111111 via cdvd:read, pc 0x00000000\n"
              "[watch] span from 01FFFFF8: word 01FFFFFC = 22222222 via cdvd:read, pc 0x00000000\n"
              "[watch] span from FFFFFFFF: word 01FFFFFC = 22222222 via cdvd:read, pc 0x00000000\n");
}

}  // namespace
