// The camera hook in a whole run: guest/ee/camera.S reaches the translated block at 0x001C9420, whose
// probe calls the hook registered by the program itself.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using ps2::u32;

TEST(CameraRun, TheWidescreenHookWidensTheViewOnlyWithAWideDisplay) {
    const float wide = std::bit_cast<float>(0x3FAAAAAAu);
    struct Case {
        std::vector<std::string> extra_args;
        std::vector<std::string> env;
        std::vector<std::string> qfsg;
        u32 f13;
        std::size_t view_writes;  // the guest's own 4:3 store, then the hook's
    };
    const Case cases[] = {
        {{}, {}, {}, std::bit_cast<u32>(1.5f), 1},
        {{"--widescreen"},
         {},
         {"[qfsg] widescreen: proporção 1.778, cena 1.333x mais larga"},
         std::bit_cast<u32>(1.5f / wide),
         2},
        {{"--widescreen"}, {"QFSG_WS_3D=0"}, {"[qfsg] widescreen: proporção 1.778, cena 1.333x mais larga"},
         std::bit_cast<u32>(1.5f), 1},
        {{}, {"PS2_ASPECT=4:3"}, {}, std::bit_cast<u32>(1.5f), 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {test::guest("camera.elf"), "--frames", "2"};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        std::vector<std::string> env = {"PS2_PEEK=180000,4", "PS2_WATCH=368C9C,4"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        test::RunResult r = test::run_velomar(args, env);
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(test::lines_starting(r.err, "[qfsg]"), c.qfsg);
        EXPECT_EQ(test::peeked_words(r.err)[0x00180000], c.f13);
        const std::vector<std::string> writes = test::lines_starting(r.err, "[watch] write 00368C9C");
        ASSERT_EQ(writes.size(), c.view_writes);
        if (c.view_writes == 2) {
            // The view widened by the same factor: -426.66666 x 1.3333333 = -568.8889.
            EXPECT_EQ(writes[1].substr(0, 35), "[watch] write 00368C9C = C40E38E3 (");
        }
    }
}

}  // namespace
