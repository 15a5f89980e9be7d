#include <gtest/gtest.h>

#include <map>

#include "common/types.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// DMA channel 1 feeds VIF1 a micro program, a GIF packet and an MSCAL: VU1 runs the program, its
// XGKICK sends the packet's LABEL to the GS, and the VIF1 registers show the double-buffer step.
TEST(Vif1Guest, DmaToVif1RunsVu1AndKicksToTheGs) {
    const test::RunResult run =
        test::run_velomar({test::guest("vif1_xgkick.elf"), "--frames", "1"}, {"PS2_INTERP=1", "PS2_PEEK=180000,20"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::map<u32, u32> expected = {
        {0x180000, 0x00000080},  // STAT: DBF set by the MSCAL
        {0x180004, 0x00000077},  // MARK
        {0x180008, 0x00000020},  // TOP = BASE after OFFSET
        {0x18000C, 0x00000060},  // TOPS = BASE + OFST
        {0x180010, 0x00000007},  // ITOP
        {0x180014, 0x1234ABCD},  // LBLID from the kicked packet
        {0x180018, 0x00008001},  // the GIF tag in VU1 data memory
        {0x18001C, 0x00000001},  // the channel ended
    };
    EXPECT_EQ(test::peeked_words(run.err), expected) << run.err;
    EXPECT_NE(run.err.find("[vif1] 00:10 01:1 02:1 03:1 04:1 07:1 14:1 4A:1 6C:1\n"), std::string::npos) << run.err;
}

}  // namespace
