#include <gtest/gtest.h>

#include <map>

#include "common/types.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// The guest uploads a VU0 micro program by EE stores, starts it with VCALLMS and reads back what the
// program stored: a sum, a product with the Q of a DIV behind WAITQ, and vi2 set in the E bit's delay slot.
TEST(Vu0MicroGuest, VcallmsRunsTheUploadedProgram) {
    const test::RunResult run =
        test::run_velomar({test::guest("vu0_micro.elf"), "--frames", "1"}, {"PS2_INTERP=1", "PS2_PEEK=180000,24"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::map<u32, u32> words = test::peeked_words(run.err);
    const std::map<u32, u32> expected = {
        {0x180000, 0x41000000}, {0x180004, 0x40C00000}, {0x180008, 0x41100000}, {0x18000C, 0x40000000},
        {0x180010, 0x41900000}, {0x180014, 0x40C00000}, {0x180018, 0x40400000}, {0x18001C, 0x40400000},
        {0x180020, 0x00000077},
    };
    EXPECT_EQ(words, expected) << run.err;
    EXPECT_EQ(run.err.find("did not end"), std::string::npos) << run.err;
}

}  // namespace
