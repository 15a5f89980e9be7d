// The factor is computed once per process, so each display shape has its own test program.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>

#include "ee/cpu.h"
#include "ee/dispatch.h"
#include "game/widescreen.h"
#include "gs/gs.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

TEST(WidescreenFactor, A43DisplayChangesNothingAndSaysNothing) {
    test::reset_machine();
    unsetenv("PS2_ASPECT");
    test::StderrCapture capture;
    EXPECT_EQ(game::widescreen_factor(), 1.0f);

    ee::cpu.gpr[ee::kA0].ud[0] = game::kMainCamera;
    ee::cpu.fpr[13] = std::bit_cast<u32>(2.0f);
    test::put_words(game::kViewWidthWord, {game::kViewWidth43});
    ee::probe(&ee::cpu, game::kCameraHookPc);
    EXPECT_EQ(std::bit_cast<float>(ee::cpu.fpr[13]), 2.0f);
    EXPECT_EQ(test::word_at(game::kViewWidthWord), game::kViewWidth43);

    gs::VertexHookInfo r{};
    r.path = 2;
    r.prim = 0x16;
    r.count = 2;
    r.z[0] = r.z[1] = 0xFFFF00;
    r.x[1] = 640;
    EXPECT_FALSE(gs::vertex_hook()(r));
    EXPECT_EQ(r.x[1], 640.0f);
    EXPECT_EQ(capture.text(), "");  // neither a "[qfsg]" nor a "[probe]" line
}

}  // namespace
