// Stores to the GIF FIFO reach the GIF's walk, and its registers answer the guest.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

TEST(GifFifo, PacketsAreWalkedAndCountedAtTheEndOfTheRun) {
    const test::RunResult r = test::run_velomar({test::guest("gif_fifo.elf")}, {"PS2_INTERP=1", "PS2_PEEK=190000,8"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> expected = {
        "[gif] path 1 tags: packed 0 reglist 0 image 0",
        "[gif] path 2 tags: packed 0 reglist 0 image 0",
        "[gif] path 3 tags: packed 1 reglist 1 image 1",
    };
    EXPECT_EQ(test::lines_starting(r.err, "[gif] path "), expected) << r.err;
    std::map<ps2::u32, ps2::u32> w = test::peeked_words(r.err);
    EXPECT_EQ(w[0x190000], 1u);  // GIF_MODE bit 0, PATH3 free
    EXPECT_EQ(w[0x190004], 0u);  // the reset cleared the mode word
}

}  // namespace
