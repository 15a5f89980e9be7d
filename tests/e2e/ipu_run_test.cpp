// A guest that drives the IPU through its registers and DMA channels 3 and 4, run by the real velomar
// with the command trace.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using ps2::u32;
using test::lines_starting;

TEST(IpuRun, CscByDmaAndFdecOfStoredWords) {
    const test::RunResult r = test::run_velomar({test::guest("ipu_csc.elf")},
                                                {"PS2_INTERP=1", "PS2_TRACE_IPU=2", "PS2_PEEK=190000,18"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::map<u32, u32> w = test::peeked_words(r.err);
    EXPECT_EQ(w[0x190000], 0u) << "idle, both FIFOs empty\n" << r.err;
    EXPECT_EQ(w[0x190004], 0x80FFFFFFu) << "white, alpha 0x80";
    EXPECT_EQ(w[0x190008] & 0x100, 0u) << "channel 3 took its 64 qwords";
    EXPECT_EQ(w[0x19000C], 0x100u) << "the IPU interrupt";
    EXPECT_EQ(w[0x190010], 0x22334455u);
    EXPECT_EQ(w[0x190014], 0x00010008u);
    // From the second command on: CSC, BCLR, FDEC. The CSC waited once, for channel 4 to start.
    const std::vector<std::string> trace = lines_starting(r.err, "[ipu] cmd ");
    ASSERT_EQ(trace.size(), 3u) << r.err;
    EXPECT_EQ(trace[0].substr(0, 49), "[ipu] cmd 0x70000001 -> result 00000000 ctrl 0000");
    EXPECT_EQ(trace[2], "[ipu] cmd 0x40000008 -> result 22334455 ctrl 00000000 bit 8 next 2233445566778899");
    EXPECT_EQ(lines_starting(r.err, "[ipu] commands:"),
              std::vector<std::string>{"[ipu] commands: 0:1 4:1 7:1 9:1 stalls 1 out 64 qwords, busy 0 decoding 0 cmd "
                                       "0x40000008 in 16 bytes bit 8 out 0"});
}

}  // namespace
