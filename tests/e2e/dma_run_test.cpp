// A guest that starts DMA channels through their registers, run by the real velomar with the DMA traces.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using ps2::u32;
using test::lines_starting;

// The guest leaves its results in RAM from 0x190000. The test checks those words through the peek,
// then matches the DMA trace line by line, so an extra, missing or reordered transfer fails even
// when the memory came out right.
TEST(DmaRun, ChainsAndScratchpadCopiesRunInsideTheirStores) {
    // The peek's length is hexadecimal: 0x120 bytes end just past the last copied word, at
    // 0x19011C.
    const test::RunResult r = test::run_velomar(
        {test::guest("dma_chain.elf")},
        {"PS2_INTERP=1", "PS2_TRACE_DMA=1", "PS2_TRACE_DMA1=1", "PS2_PEEK=190000,120"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Indexing the map yields 0 for an address that was not printed, so a lost peek shows up as a
    // mismatch on the nonzero words.
    std::map<u32, u32> w = test::peeked_words(r.err);
    EXPECT_EQ(w[0x190000], 1u) << "channel 8's handler ran once\n" << r.err;
    EXPECT_EQ(w[0x190004], 0x4u) << "the GIF's status bit";
    EXPECT_EQ(w[0x190008], 0x70000005u) << "STR clear, the end tag's upper half kept";
    EXPECT_EQ(w[0x19000C], 0x170020u) << "the end tag's own address";
    EXPECT_EQ(w[0x190010], 8u);
    const u32 copied[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(w[0x190100 + 4 * i], copied[i]) << i;

    // The call tag (id 5) at 0x170000 has one qword at 0x170010, so its return address is
    // 0x170020. The chain goes on at 0x170100, and the return tag (id 6) at 0x170120 leads back to
    // the end tag at 0x170020, whose data address is 0x170030.
    EXPECT_EQ(lines_starting(r.err, "[dma] gif tag"),
              (std::vector<std::string>{"[dma] gif tag id 5 qwc 1 addr 0x00170100 data 0x00170010",
                                        "[dma] gif tag id 1 qwc 1 addr 0x00000000 data 0x00170110",
                                        "[dma] gif tag id 6 qwc 0 addr 0x00000000 data 0x00170130",
                                        "[dma] gif tag id 7 qwc 0 addr 0x00000000 data 0x00170030"}));
    // The done line still has STR (0x100) set; the guest later reads 0x70000005.
    EXPECT_EQ(lines_starting(r.err, "[dma] ch2 "),
              (std::vector<std::string>{"[dma] ch2 chcr 0x00000105 madr 0x00000000 qwc 0 tadr 0x00170000 thread 1",
                                        "[dma] ch2 done chcr 0x70000105 tadr 0x00170020 madr 0x00170030"}));
    // An end tag has no successor, so next repeats its own address.
    EXPECT_EQ(lines_starting(r.err, "[dma] ch1 tag"),
              std::vector<std::string>{
                  "[dma] ch1 tag at 0x00170300 id 7 qwc 1 irq 0 addr 0x00000000 next 0x00170300"});
    EXPECT_EQ(lines_starting(r.err, "[dma] starts:"),
              std::vector<std::string>{"[dma] starts: ch0=0 ch1=1 ch2=1 ch3=0 ch4=0 ch5=0 ch6=0 ch7=0 ch8=1 ch9=1"});
}

}  // namespace
