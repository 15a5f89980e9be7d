// A module reading the disc through the natively provided ioman and cdvdman, run by the harness.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cdvd/disc_fixture.h"
#include "iop/irx_support.h"
#include "support/test_support.h"

namespace {

// The module's sum of the bytes it read.
std::string sum(const std::string& bytes) {
    // The sum wraps at 32 bits and has to match the module's arithmetic exactly. Bytes are widened
    // as unsigned, since a plain char of 0x80 or more could be negative and change the result.
    ps2::u32 s = 0;
    for (char c : bytes) s = s * 31 + static_cast<unsigned char>(c);
    char text[16];
    std::snprintf(text, sizeof text, "%x", s);
    return text;
}

TEST(DiscModule, ReadsFilesAndSectorsAndLoadsAModuleFromTheDisc) {
    // At 2048 bytes a sector, 40000 bytes fill 19 sectors and part of a twentieth, which leaves
    // room for reads that cross a boundary.
    const std::string data = disc_test::pattern(40000, 5);
    const std::vector<ps2::u8> hello = iop_test::fixture("hello.irx");
    const std::string iso =
        disc_test::make_iso("discio", {{"DATA/FILE.BIN", data}, {"MODULES/HELLO.IRX", std::string(hello.begin(), hello.end())}});
    const std::string out = iop_test::run_harness("--trace-iop-hle --disc '" + iso + "' " + GUEST_DIR + "/iop/discio.irx", "discio");
    // The read after the seek covers bytes 2040 to 2049 and so spans two sectors. The direct
    // sector read is compared with bytes 2048 to 6143, the file's second and third sectors.
    const std::vector<std::string> expected = {
        "[iop-tty] open 3 read 10 sum " + sum(data.substr(0, 10)),
        "[iop-tty] seek 2040",
        "[iop-tty] read 10 sum " + sum(data.substr(2040, 10)),
        "[iop-tty] end 40000, read 0",
        "[iop-tty] close 0 -9",
        "[iop-tty] missing -2",
        "[iop-tty] stat 0 mode 17 size 40000",
        "[iop-tty] stat 0 mode 27",
        "[iop-tty] search 1 FILE.BIN;1 size 40000",
        "[iop-tty] cd read 1 status 6",
        "[iop-tty] sync 0 status 10 sum " + sum(data.substr(2048, 4096)),
        "[iop-tty] hello from cdrom0:\\MODULES\\HELLO.IRX;1, argc 1",
        "[iop-tty] module 1 result 0",
        "[iop-tty] done",
    };
    EXPECT_EQ(test::lines_starting(out, "[iop-tty]"), expected) << out;
    EXPECT_EQ(test::lines_starting(out, "[harness] module 1 result"), std::vector<std::string>{"[harness] module 1 result 1"});
    // The trace switch also names the opened files and the sector reads.
    EXPECT_EQ(test::lines_starting(out, "[io] "), std::vector<std::string>{"[io] open cdrom0:\\DATA\\FILE.BIN;1 -> 3"});
    const std::vector<std::string> reads = test::lines_starting(out, "[cdvd] ");
    // One line is expected, for the direct two-sector read; the reads through the opened file add
    // none. The assertion also guards the indexing below.
    ASSERT_EQ(reads.size(), 1u) << out;
    // A search fixed at position 0 tests the prefix. The sector number depends on the image's
    // layout and is left open.
    EXPECT_EQ(reads[0].rfind("[cdvd] read lsn ", 0), 0u);
    EXPECT_NE(reads[0].find(" count 2 to 0x"), std::string::npos) << reads[0];
}

}  // namespace
