// An IOP with nothing to run is idle: whole-machine runs end exactly as without it and print no IOP
// line, with the IOP traces on too.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(IopIdle, ADemoRunEndsAsBeforeAndTheIopSaysNothing) {
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--trace-iop", "--trace-iop-hle"}}) {
        std::vector<std::string> args = {test::guest("demo.elf"), "--frames", "3"};
        args.insert(args.end(), extra.begin(), extra.end());
        const test::RunResult r = test::run_velomar(args, {"PS2_PEEK=180000,4"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(ends_with(r.err, "[ee] stopped after 3 frames, 17694720 cycles: frame limit reached\n")) << r.err;
        EXPECT_EQ(r.err.find("[iop"), std::string::npos) << r.err;
    }
}

}  // namespace
