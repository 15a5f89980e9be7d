// SIF RPC through the real velomar: the interpreted sif_rpc program without its IOP module. Every bind
// waits four seconds of EE time for a server that never comes and gets handle 0; calls through handle 0
// reach no server and end at once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/types.h"
#include "support/test_support.h"

namespace {

using ps2::u32;

TEST(SifRun, BindsToAbsentServersTimeOutWithHandleZeroAndTheirCallsEndAtOnce) {
    const test::RunResult r =
        test::run_velomar({test::guest("sif_rpc.elf"), "--frames", "700"}, {"PS2_INTERP=1", "PS2_PEEK=190000,80"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::map<u32, u32> w = test::peeked_words(r.err);
    const auto result = [&w](u32 n) { return w[0x190000 + 4 * n]; };
    ASSERT_EQ(result(31), 0xD0Eu) << r.err;
    EXPECT_EQ(result(0), 1u);
    EXPECT_EQ(result(1), 0u) << "handle 0 for the native server the run does not provide";
    EXPECT_EQ(result(2), 0xDEADBEF0u);
    EXPECT_EQ(result(13), 0u);
    EXPECT_EQ(result(21), 0u);
    EXPECT_GE(result(25) - result(24), 0x46500000u);
    EXPECT_LT(result(25) - result(24), 0x46500000u + 0x100000u);
    EXPECT_EQ(result(23), 8u) << "three bind answers, four call ends and the initialise answer";
    for (const char* id : {"0000BEEF", "00005EED", "00000BAD"}) {
        EXPECT_EQ(test::lines_starting(r.err, std::string("[sif] bind to 0x") + id),
                  (std::vector<std::string>{std::string("[sif] bind to 0x") + id + " waits for the server",
                                            std::string("[sif] bind to 0x") + id + " timed out"}));
    }
    EXPECT_EQ(test::lines_starting(r.err, "[sif] call "),
              (std::vector<std::string>{"[sif] call 3 to unknown server 0xACACACAC", "[sif] call 5 to unknown server 0xACACACAC",
                                        "[sif] call 1 to unknown server 0xACACACAC", "[sif] call 1 to unknown server 0xACACACAC"}));
}

}  // namespace
