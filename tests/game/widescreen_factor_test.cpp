// The factor is computed once per process, so each display shape has its own test program.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>

#include "ee/cpu.h"
#include "ee/dispatch.h"
#include "frontend/run_options.h"
#include "game/widescreen.h"
#include "gs/gs.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

TEST(WidescreenFactor, AWideDisplaySaysOnceHowMuchWiderTheSceneIs) {
    test::reset_machine();
    unsetenv("PS2_ASPECT");
    options.widescreen = 1;
    test::StderrCapture capture;
    EXPECT_EQ(std::bit_cast<u32>(game::widescreen_factor()), 0x3FAAAAAAu);
    EXPECT_EQ(std::bit_cast<u32>(game::widescreen_factor()), 0x3FAAAAAAu);
    EXPECT_EQ(capture.text(), "[qfsg] widescreen: proporção 1.778, cena 1.333x mais larga\n");

    // The hooks are in place before anything runs: the probe at the camera address widens the view.
    EXPECT_EQ(gs::vertex_hook(), &game::widescreen_vertex_hook);
    ee::cpu.gpr[ee::kA0].ud[0] = game::kMainCamera;
    ee::cpu.fpr[13] = std::bit_cast<u32>(2.0f);
    test::put_words(game::kViewWidthWord, {game::kViewWidth43});
    ee::probe(&ee::cpu, game::kCameraHookPc);
    EXPECT_EQ(std::bit_cast<float>(ee::cpu.fpr[13]), 2.0f / std::bit_cast<float>(0x3FAAAAAAu));
    EXPECT_NE(test::word_at(game::kViewWidthWord), game::kViewWidth43);
}

}  // namespace
