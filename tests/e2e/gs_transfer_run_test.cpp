// Image transfers on a running machine: GIF packets carry the registers and the pixels in, the VIF1
// FIFO reads them back out.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

TEST(GsTransferRun, TwentyFourBitPixelsGoInThroughTheGifAndComeBackAsWords) {
    const test::RunResult r = test::run_velomar({test::guest("gs_transfer.elf")},
                                                {"PS2_INTERP=1", "PS2_TRACE_DISPLAY=1", "PS2_PEEK=190000,20"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> trace = {
        "[gs] trx dir 0 buf 0x0101000000000000 pos 0x0000000000000000 reg 0x0000000100000005",
        "[gs] trx dir 1 buf 0x0000000000010000 pos 0x0000000000000000 reg 0x0000000100000005",
    };
    EXPECT_EQ(test::lines_starting(r.err, "[gs] trx "), trace) << r.err;
    std::map<ps2::u32, ps2::u32> w = test::peeked_words(r.err);
    const ps2::u32 expected[8] = {0x030201, 0x060504, 0x090807, 0x0C0B0A, 0x0F0E0D, 0, 0, 0};
    for (ps2::u32 i = 0; i < 8; ++i) EXPECT_EQ(w[0x190000 + 4 * i], expected[i]) << i << "\n" << r.err;
}

}  // namespace
