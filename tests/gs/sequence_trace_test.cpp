// PS2_TRACE_GSSEQ: register writes and PACKED items each numbered from 1, traced in a window of
// 100000 from the start index. The variable is read once, so this program sets it before main.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gs/state.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

const bool trace_on = setenv("PS2_TRACE_GSSEQ", "3", 1) == 0;

TEST(GsSequenceTrace, RegisterWritesAndPackedItemsCountApartInAWindowFromTheStart) {
    ASSERT_TRUE(trace_on);
    test::reset_machine();
    test::StderrCapture capture;
    for (u32 i = 1; i <= 100005; ++i) gs::write_register(0x4C, i);
    std::vector<u8> item(16, 0);
    item[0] = 0xAB;
    item[8] = 0x4E;  // A+D to ZBUF_1: also a register write, but past the window
    for (int i = 0; i < 3; ++i) gs::write_packed(0xE, item.data());
    const std::vector<std::string> lines = test::lines_of(capture.text());
    ASSERT_EQ(lines.size(), 100000u + 1);
    EXPECT_EQ(lines.front(), "[gs] w 4C 0000000000000003");
    EXPECT_EQ(lines[99999], "[gs] w 4C 00000000000186A2");  // write 100002, the window's last
    EXPECT_EQ(lines.back(), "[gs] w 0E 00000000000000AB");  // the third PACKED item
}

}  // namespace
