// A threaded run with the VU worker against one without it and one on a single thread.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/types.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// DMA feeds VIF1 microcode, a GIF packet and an MSCAL; VU1's XGKICK sends the packet to the GS. The
// GS, VU1 memory and VIF1 registers end alike in every mode. Only the LABEL inside the kicked packet
// differs: with the worker, PATH1 packets reach no tag walk of the emulation side, so the EE does not
// see it.
TEST(VuWorkerRun, DmaToVif1ToVu1ToXgkickEndsAlikeWithAndWithoutTheWorker) {
    const struct {
        const char* what;
        std::vector<std::string> env;
        u32 label;
    } cases[] = {
        {"worker", {}, 0},
        {"no worker", {"PS2_NO_VU_THREAD=1"}, 0x1234ABCD},
        {"one thread", {"PS2_ONE_THREAD=1"}, 0x1234ABCD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "PS2_INTERP=1", "PS2_PEEK=180000,20"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        const test::RunResult run = test::run_velomar({test::guest("vif1_xgkick.elf"), "--window", "--frames", "1"}, env);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::map<u32, u32> expected = {
            {0x180000, 0x00000080}, {0x180004, 0x00000077}, {0x180008, 0x00000020}, {0x18000C, 0x00000060},
            {0x180010, 0x00000007}, {0x180014, c.label},    {0x180018, 0x00008001}, {0x18001C, 0x00000001},
        };
        EXPECT_EQ(test::peeked_words(run.err), expected) << run.err;
        EXPECT_EQ(test::lines_starting(run.err, "[vif1]"),
                  std::vector<std::string>{"[vif1] 00:10 01:1 02:1 03:1 04:1 07:1 14:1 4A:1 6C:1"});
        EXPECT_EQ(test::lines_starting(run.err, "[gs] 0 primitives"),
                  std::vector<std::string>{"[gs] 0 primitives drawn, register writes: 62:1"});
        EXPECT_EQ(test::lines_starting(run.err, "[gif] path 1"),
                  std::vector<std::string>{"[gif] path 1 tags: packed 1 reglist 0 image 0"});
    }
}

// The demo scene's VU1 square, PATH3 pictures and textures reach the GS alike with the worker between.
TEST(VuWorkerRun, TheDemoSceneDrawsAlikeWithAndWithoutTheWorker) {
    std::vector<std::string> seen[2];
    for (int worker = 0; worker < 2; ++worker) {
        std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "PS2_INTERP=1"};
        if (worker == 0) env.push_back("PS2_NO_VU_THREAD=1");
        const test::RunResult run = test::run_velomar({test::guest("demo_scene.elf"), "--window", "--frames", "20"}, env);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // What reached the GS (register writes by number, tags by path) and the VIF1 commands run.
        for (const std::string& line : test::lines_of(run.err)) {
            if (line.rfind("[gs] ", 0) == 0 && line.find(" primitives drawn, ") != std::string::npos) seen[worker].push_back(line);
            if (line.rfind("[gif] path", 0) == 0 || line.rfind("[vif1] ", 0) == 0) seen[worker].push_back(line);
        }
    }
    ASSERT_EQ(seen[0].size(), 5u);
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[0][1], "[gif] path 1 tags: packed 20 reglist 0 image 0");
}

}  // namespace
