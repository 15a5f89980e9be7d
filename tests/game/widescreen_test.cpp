/*
 * Checks the arithmetic that fits a 4:3 picture to a wider display: the settings and the factor
 * first, then the two hooks that use them. The camera tests put floats in the EE's registers and
 * words in its RAM, call adjust_camera and read both back. The vertex tests build a two-vertex
 * primitive, pass it to adjust_vertices with a frame number and compare the new X values. Both
 * hooks carry a state object from call to call, so the order of calls and the frame numbers within
 * a test matter.
 */
#include "game/widescreen.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "ee/cpu.h"
#include "frontend/host.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
using namespace ps2::game;

// One float step below the nearest value to 4/3, which is 0x3FAAAAAB. It is what widen_factor
// returns for 16.0f / 9.0f, so the hooks are tested with the very value such a display gives them.
const float kWide = std::bit_cast<float>(0x3FAAAAAAu);  // 16:9
const float kUltraWide = widen_factor(21.0f / 9.0f);
const WidescreenSettings kDefaults;

TEST(WidescreenSettings, EachVariableHasItsOwnRule) {
    struct Case {
        const char* ws_3d;
        const char* ws_2d;
        const char* fov;
        const char* log;
        const char* dialog;
        bool camera, vertices, fov_on, log_on, dialog_on;
    };
    // The first row is the unset environment. An empty string is not the same as unset: it turns
    // the camera off. For the two switches that start on, 0 and text without a number mean off;
    // the field of view instead stays on unless the text starts with m, so even "no" keeps it.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, nullptr, true, true, true, false, false},
        {"0", "0", "m", "1", "1", false, false, false, true, true},
        {"2", "abc", "max", "0", "1x", true, false, false, false, true},
        {"", "7", "1", "x", "yes", false, true, true, false, false},
        {"1", "1", "no", "5", "0", true, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.ws_3d ? c.ws_3d : "-") << " " << (c.fov ? c.fov : "-"));
        const WidescreenSettings s = parse_widescreen_settings(c.ws_3d, c.ws_2d, c.fov, c.log, c.dialog);
        EXPECT_EQ(s.camera, c.camera);
        EXPECT_EQ(s.vertices, c.vertices);
        EXPECT_EQ(s.fov, c.fov_on);
        EXPECT_EQ(s.log, c.log_on);
        EXPECT_EQ(s.dialog, c.dialog_on);
    }
}

TEST(WidescreenFactor, FollowsTheDisplayAspect) {
    EXPECT_EQ(widen_factor(4.0f / 3.0f), 1.0f);
    // The tolerance is on the ratio, not on the difference: 1.3346 / 1.33333 is about 1.00095,
    // while the difference is about 0.00127.
    EXPECT_EQ(widen_factor(1.3346f), 1.0f);  // within a thousandth of 4:3
    EXPECT_EQ(std::bit_cast<u32>(widen_factor(16.0f / 9.0f)), 0x3FAAAAAAu);
    // 2.3333 / 1.3333 is 1.75 on paper. Single precision lands one float step lower, and this
    // exact comparison pins that.
    EXPECT_EQ(kUltraWide, 1.7499999f);

    struct Case {
        const char* setting;
        bool widescreen;
        float aspect;
    };
    // A refused setting falls back to the flag, not to a fixed shape: "4:5" with the flag set
    // still gives 16:9. The upper limit is inclusive, so "4:1" is taken as 4.0 while "9:1" is
    // refused.
    const Case cases[] = {
        {nullptr, false, 4.0f / 3.0f}, {nullptr, true, 16.0f / 9.0f}, {"21:9", false, 21.0f / 9.0f},
        {"4:5", true, 16.0f / 9.0f},   // taller than wide
        {"9:1", false, 4.0f / 3.0f},   // wider than 4
        {"0:3", false, 4.0f / 3.0f},   {"16", true, 16.0f / 9.0f}, {"4:1", false, 4.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compute_display_aspect(c.setting, c.widescreen), c.aspect) << (c.setting ? c.setting : "unset");
    }
}

// The camera hook's inputs: f12-f14 and a0, the area and scene words and the view width in EE RAM.
class CameraHook : public ::testing::Test {
protected:
    // Tests also call this inside their loops, because the hook changes the registers and the view
    // width in place and a second pass would start from widened values. It does not touch the
    // state member; a test that needs a fresh one assigns it.
    void SetUp() override {
        test::reset_machine();
        set(12, 640.0f);
        set(13, 1.5f);
        set(14, 0.8f);
        ee::cpu.gpr[ee::kA0].ud[0] = kMainCamera;
        test::put_words(kViewWidthWord, {kViewWidth43});
    }
    // The register file holds raw 32-bit words, so floats go in and out by their bits, without a
    // numeric conversion.
    static void set(u32 r, float v) { ee::cpu.fpr[r] = std::bit_cast<u32>(v); }
    static float get(u32 r) { return std::bit_cast<float>(ee::cpu.fpr[r]); }
    static float view_width() { return std::bit_cast<float>(test::word_at(kViewWidthWord)); }
    CameraState state;
};

TEST_F(CameraHook, WidensTheViewByTheFactor) {
    struct Case {
        float s;
        bool fov;
        float b;
    };
    // At 16:9 the field of view stays; beyond it the main camera sees more by s / (16:9's factor).
    const Case cases[] = {{kWide, true, 1.0f}, {kUltraWide, true, 1.3125f}, {kUltraWide, false, 1.0f}};
    // Worked for 21:9 with the wider field of view: f13 is 1.5 / 1.75 * 1.3125 = 1.125, f14 is 0.8
    // * 1.3125 = 1.05 and the view width is 1.75 * -426.67 / 1.3125 = -568.89. f13 and the view
    // width thus match 16:9, and the gain shows in f14. The comparisons are exact, so the order of
    // the operations in the expected values matters.
    for (const Case& c : cases) {
        SetUp();
        state = {};
        WidescreenSettings settings;
        settings.fov = c.fov;
        adjust_camera(ee::cpu, c.s, settings, state);
        EXPECT_EQ(get(12), 640.0f);
        EXPECT_EQ(get(13), 1.5f / c.s * c.b);
        EXPECT_EQ(get(14), 0.8f * c.b);
        EXPECT_EQ(view_width(), c.s * -426.66666f / c.b);
    }
}

// Area 1 or scene 7 is enough for the zoom case. The whole factor then goes to f14, 0.8 * 1.75 =
// 1.4, and not just the part beyond 16:9.
TEST_F(CameraHook, ZoomWidensOnlyF14AndKeepsTheNarrowView) {
    for (auto [address, value] : {std::pair{kAreaWord, 1u}, std::pair{kSceneWord, 7u}}) {
        SetUp();
        state = {};
        test::put_words(address, {value});
        adjust_camera(ee::cpu, kUltraWide, kDefaults, state);
        EXPECT_EQ(get(13), 1.5f);
        EXPECT_EQ(get(14), 0.8f * kUltraWide);
        EXPECT_EQ(test::word_at(kViewWidthWord), kViewWidth43);
    }
}

TEST_F(CameraHook, TheViewWidthIsRewrittenOnlyWhileItHoldsOurValue) {
    adjust_camera(ee::cpu, kWide, kDefaults, state);
    const u32 ours = test::word_at(kViewWidthWord);
    EXPECT_EQ(ours, std::bit_cast<u32>(kWide * -426.66666f));
    adjust_camera(ee::cpu, kWide, kDefaults, state);  // still ours: written again
    EXPECT_EQ(test::word_at(kViewWidthWord), ours);
    test::put_words(kViewWidthWord, {0xC3000000});  // the game changed it
    adjust_camera(ee::cpu, kWide, kDefaults, state);
    EXPECT_EQ(test::word_at(kViewWidthWord), 0xC3000000u);

    // Another camera: the projection widens, the view width is not touched.
    SetUp();
    ee::cpu.gpr[ee::kA0].ud[0] = 0x00500000;
    CameraState other;
    adjust_camera(ee::cpu, kWide, kDefaults, other);
    EXPECT_EQ(get(13), 1.5f / kWide);
    EXPECT_EQ(test::word_at(kViewWidthWord), kViewWidth43);
}

TEST_F(CameraHook, DoesNothingAt43OrWhenSwitchedOff) {
    WidescreenSettings off;
    off.camera = false;
    for (auto [s, settings] : {std::pair{1.0f, kDefaults}, std::pair{kWide, off}}) {
        SetUp();
        adjust_camera(ee::cpu, s, settings, state);
        EXPECT_EQ(get(13), 1.5f);
        EXPECT_EQ(get(14), 0.8f);
        EXPECT_EQ(test::word_at(kViewWidthWord), kViewWidth43);
    }
}

// The silent call with the routine projection must not mark scene 5 as seen. The call after it,
// with f12 back at 640, still has to print the scene 5 line.
TEST_F(CameraHook, LogsEachNewAreaSceneOrMainCameraOnce) {
    WidescreenSettings settings;
    settings.log = true;
    test::put_words(kAreaWord, {3});
    test::put_words(kSceneWord, {4});
    test::StderrCapture capture;
    adjust_camera(ee::cpu, kWide, settings, state);
    adjust_camera(ee::cpu, kWide, settings, state);  // nothing new
    set(12, 512.0f);
    set(13, 1.0f);
    set(14, 0.47f);
    test::put_words(kSceneWord, {5});
    adjust_camera(ee::cpu, kWide, settings, state);  // the routine projection is never logged
    set(12, 640.0f);
    adjust_camera(ee::cpu, kWide, settings, state);
    EXPECT_EQ(capture.text(),
              "[qfsg] área 3 cenário 4 câmera 005E2950 zoom 0\n"
              "[qfsg] área 3 cenário 5 câmera 005E2950 zoom 0\n");
}

// A primitive on a 640-pixel frame (FBW 10): c = 320, h = 560, m = 80 at 16:9.
gs::VertexHookInfo primitive(u32 path, u32 prim, std::vector<std::pair<float, float>> xy, float q, u32 z = 0) {
    // Value-initialised, so fields not set below are zero. The callers in these tests pass two
    // corners, and both get the same q and z.
    gs::VertexHookInfo r{};
    r.path = path;
    r.prim = prim;
    r.count = static_cast<s32>(xy.size());
    for (u32 i = 0; i < xy.size(); ++i) {
        r.x[i] = xy[i].first;
        r.y[i] = xy[i].second;
        r.q[i] = q;
        r.z[i] = z;
    }
    r.frame = 10u << 16;
    // With packet_right left at 0 the range is empty, so a primitive does not count as part of a
    // full-width packet unless a test sets both ends.
    r.packet_left = 1.0f;
    return r;
}
constexpr u32 kSprite = 6;
constexpr u32 kTextured = 0x10;
constexpr u32 kTextSprite = 0x106;
// The hook tells kinds of elements apart by Q among other things. These two values make the same
// rectangle shapes fall under the overlay rule or the edge rule.
constexpr float kOverlayQ = 1.0f / 27000.0f;
constexpr float kEdgeQ = 1.0f / 31000.0f;
// TW is the base-2 logarithm of the texture width, in TEX0 from bit 26: 8 means 256 texels.
u64 tex0_with_tw(u32 tw) { return u64{tw} << 26; }

// Single-precision results land within a thousandth of a pixel of the exact ones, far inside the
// GS's 1/16-pixel steps.
void expect_xs(const gs::VertexHookInfo& r, const std::vector<float>& expected) {
    // A failed ASSERT leaves only this helper, not the calling test. It stops the loop from
    // reading past the expected values.
    ASSERT_EQ(static_cast<std::size_t>(r.count), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(r.x[i], expected[i], 1e-3) << "vertex " << i;
}

// GoogleTest builds a new fixture object for each test, so line starts and detections remembered
// in state do not leak from one test to the next.
class VertexHook : public ::testing::Test {
protected:
    bool adjust(gs::VertexHookInfo& r, u64 frame, float s = kWide) {
        return adjust_vertices(r, s, settings, frame, state);
    }
    WidescreenSettings settings;
    VertexState state;
};

// The squeeze is (x - 320) / s + 320, so 0 goes to 80 and 640 to 560. The second sprite differs
// only in its depth, which is enough to leave it alone.
TEST_F(VertexHook, Path2SpritesAreSqueezedTowardTheCentre) {
    gs::VertexHookInfo r = primitive(2, kSprite | kTextured, {{0, 0}, {640, 448}}, 1.0f, 0xFFFF00);
    ASSERT_TRUE(adjust(r, 10));
    expect_xs(r, {80, 560});

    gs::VertexHookInfo behind = primitive(2, kSprite | kTextured, {{0, 0}, {640, 448}}, 1.0f, 0xFFFE00);
    EXPECT_FALSE(adjust(behind, 10));
    expect_xs(behind, {0, 640});
}

TEST_F(VertexHook, GlyphsOfOneLineNarrowAboutTheLineStart) {
    struct Glyph {
        float left;
        float top;
        float drawn_left;
    };
    // The rows depend on each other: the state remembers the line start and the previous glyph.
    // The distance that decides is between the undrawn positions, 124 to 154. Offsets shrink from
    // the line start, so 12 pixels become 9.
    const Glyph glyphs[] = {
        {100, 50, 100},                // a line starts
        {112, 50, 100 + 12 / kWide},   // 12 pixels on: same line
        {124, 51, 100 + 24 / kWide},   // a pixel lower is still the line
        {154, 51, 154},                // 30 pixels on: a new line
        {152, 51, 154 - 2 / kWide},    // 2 pixels back (a kerned pair) stays on it
        {160, 80, 160},                // another row
    };
    for (const Glyph& g : glyphs) {
        SCOPED_TRACE(g.left);
        gs::VertexHookInfo r = primitive(1, kTextSprite, {{g.left, g.top}, {g.left + 10, g.top + 16}}, 1.0f, 0xFFFF00);
        ASSERT_TRUE(adjust(r, 10));
        EXPECT_FLOAT_EQ(r.x[0], g.drawn_left);
        EXPECT_FLOAT_EQ(r.x[1] - r.x[0], 10 / kWide);
    }
}

TEST_F(VertexHook, FullScreenOverlaysReachTheEdgesForTwoFrames) {
    gs::VertexHookInfo full = primitive(1, kSprite, {{0, 0}, {640, 560}}, kOverlayQ);
    ASSERT_TRUE(adjust(full, 100));
    expect_xs(full, {-80, 720});

    // Frames 100 and 101 count, the detection's own included. The partial element moves by 80
    // without changing its width, and being moved at 101 does not renew the detection, or 102
    // would move too.
    for (const auto& [frame, moved] : {std::pair{100u, true}, std::pair{101u, true}, std::pair{102u, false}}) {
        gs::VertexHookInfo part = primitive(1, kSprite, {{500, 10}, {600, 50}}, kOverlayQ);
        EXPECT_EQ(adjust(part, frame), moved) << frame;
        expect_xs(part, moved ? std::vector<float>{580, 680} : std::vector<float>{500, 600});
    }
}

TEST_F(VertexHook, EdgeElementsMoveOutward) {
    struct Case {
        std::vector<std::pair<float, float>> xy;
        bool moved;
        std::vector<float> x;
    };
    // Only the end near the screen's edge moves, by m = 80, so a bar is stretched and its inner
    // end stays put. The last case moves both ends although its right one stops 40 pixels short of
    // the edge.
    const Case cases[] = {
        {{{0, 10}, {200, 60}}, true, {-80, 200}},       // a bar from the left edge
        {{{440, 10}, {640, 60}}, true, {440, 720}},     // and one from the right
        {{{200, 10}, {400, 60}}, false, {200, 400}},    // touches neither edge
        {{{0, 10}, {60, 60}}, false, {0, 60}},          // too small to be a bar
        {{{0, 0}, {600, 300}}, true, {-80, 680}},       // spans most of the picture
    };
    for (const Case& c : cases) {
        gs::VertexHookInfo r = primitive(1, kSprite, c.xy, kEdgeQ);
        EXPECT_EQ(adjust(r, 10), c.moved);
        expect_xs(r, c.x);
    }
}

TEST_F(VertexHook, TexturesOfFullWidthPacketsStretchFor30Frames) {
    gs::VertexHookInfo wide = primitive(1, kSprite | kTextured, {{100, 10}, {200, 20}}, kEdgeQ);
    wide.tex0 = (u64{1} << 40) | 0x1234;  // bits above 33 are not part of the texture
    wide.packet_left = 0;
    wide.packet_right = 640;
    wide.texture_runs = 1;
    ASSERT_TRUE(adjust(wide, 50));
    EXPECT_FLOAT_EQ(wide.x[0], (100 - 320) * kWide + 320);

    // The texture was seen at frame 50, so 80 is the last frame that counts. Being stretched at 80
    // does not renew it.
    for (const auto& [frame, stretched] : {std::pair{80u, true}, std::pair{81u, false}}) {
        gs::VertexHookInfo later = primitive(1, kSprite | kTextured, {{100, 10}, {200, 20}}, kEdgeQ);
        later.tex0 = 0x1234;
        later.packet_right = 0;  // not a full-width packet this time
        EXPECT_EQ(adjust(later, frame), stretched) << frame;
    }
    // Two textures in the packet: not a full-width texture.
    gs::VertexHookInfo mixed = primitive(1, kSprite | kTextured, {{100, 10}, {200, 20}}, kEdgeQ);
    mixed.tex0 = 0x5678;
    mixed.packet_left = 0;
    mixed.packet_right = 640;
    mixed.texture_runs = 2;
    EXPECT_FALSE(adjust(mixed, 100));
}

TEST_F(VertexHook, TheLowerAreaMovesAfterADetection) {
    // Nothing detected yet, even at frame 0.
    gs::VertexHookInfo early = primitive(1, kSprite | kTextured, {{300, 400}, {400, 460}}, kEdgeQ);
    early.tex0 = tex0_with_tw(8);
    // A detection time that simply started at 0 would look current at frame 0, so the state must
    // tell "never" from "just now".
    EXPECT_FALSE(adjust(early, 0));
    expect_xs(early, {300, 400});

    // The dialogue box: wide, low, small texture.
    gs::VertexHookInfo box = primitive(1, kSprite, {{130, 400}, {530, 500}}, kEdgeQ);
    ASSERT_TRUE(adjust(box, 20));
    expect_xs(box, {50, 610});

    // What sits on it moves as a whole; an element in the upper area does not.
    gs::VertexHookInfo icon = primitive(1, kSprite | kTextured, {{280, 400}, {320, 460}}, kEdgeQ);
    icon.tex0 = tex0_with_tw(8);
    ASSERT_TRUE(adjust(icon, 21));
    expect_xs(icon, {200, 240});
    gs::VertexHookInfo upper = primitive(1, kSprite | kTextured, {{300, 100}, {340, 160}}, kEdgeQ);
    upper.tex0 = tex0_with_tw(8);
    EXPECT_FALSE(adjust(upper, 21));

    // Text in the lower area follows the box to the left.
    gs::VertexHookInfo glyph = primitive(1, kTextSprite, {{400, 420}, {410, 436}}, 1.0f, 0xFFFF00);
    ASSERT_TRUE(adjust(glyph, 21));
    EXPECT_FLOAT_EQ(glyph.x[0], 400 - 80);

    // Two frames on the detection has lapsed.
    gs::VertexHookInfo late = icon;
    // The copy carries the already moved X values, so the original ones go back in first.
    late.x[0] = 280;
    late.x[1] = 320;
    EXPECT_FALSE(adjust(late, 22));
}

TEST_F(VertexHook, TheDialogSettingShiftsByAThirdBeyond169) {
    settings.dialog = true;
    gs::VertexHookInfo box = primitive(1, kSprite, {{160, 400}, {480, 500}}, kEdgeQ);
    ASSERT_TRUE(adjust(box, 20, kUltraWide));
    // 0.33333325 is kWide - 1. At 16:9 this gives 240 / 3 = 80, the usual shift, so the setting
    // shows a difference only on wider displays; here it is about 60.95.
    const float third = (320 / kUltraWide) * 0.33333325f;
    EXPECT_FLOAT_EQ(box.x[0], 160 - third);
    EXPECT_FLOAT_EQ(box.x[1], 480 + third);
}

TEST_F(VertexHook, NothingChangesAt43OrWhenSwitchedOff) {
    WidescreenSettings off;
    off.vertices = false;
    for (auto [s, with] : {std::pair{1.0f, kDefaults}, std::pair{kWide, off}}) {
        settings = with;
        gs::VertexHookInfo r = primitive(2, kSprite | kTextured, {{0, 0}, {640, 448}}, 1.0f, 0xFFFF00);
        EXPECT_FALSE(adjust(r, 10, s));
        expect_xs(r, {0, 640});
    }
}

TEST(VertexHookFixedPoint, AdjustedXGoesBackTo12Point4WithinTheRange) {
    struct Case {
        float x;
        float ofx;
        u32 fixed;
    };
    // The result is (x + ofx) * 16: (80 + 2048) * 16 = 34048. Results outside 0 to 65535 are
    // clamped, not wrapped, and a NaN becomes 0.
    const Case cases[] = {
        {80, 2048, 34048},  {0.2f, 0, 3},  {-5000, 0, 0},  {-2048, 2048, 0},
        {5000, 0, 65535},   {4095.9f, 0, 65534}, {std::nanf(""), 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(gs::fixed_x(c.x, c.ofx), c.fixed) << c.x;
}

}  // namespace
