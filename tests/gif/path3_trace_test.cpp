// PS2_TRACE_PATH3 is read once, so this program holds the one test that sets it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gif/gif.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

TEST(Path3Trace, EachMaskChangeIsTold) {
    setenv("PS2_TRACE_PATH3", "1", 1);
    test::reset_machine();
    test::StderrCapture capture;
    gif::set_path3_mask(1);
    gif::set_path3_mask(0);
    EXPECT_EQ(capture.text(), "[gif] path3 masked\n[gif] path3 unmasked\n");
}

}  // namespace
