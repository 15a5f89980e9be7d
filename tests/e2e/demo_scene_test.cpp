// The demo scene run by the real velomar headless: its frame images must show what the guest drew
// through DMA chains, the IMAGE transfer, the software renderer and the display registers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using ps2::u32;

struct Picture {
    u32 width = 0;
    u32 height = 0;
    std::vector<u32> rgb;  // red in the low byte
    u32 at(u32 x, u32 y) const { return rgb[std::size_t{y} * width + x]; }
};

// A binary PPM as run_loop writes it: "P6\n<w> <h>\n255\n" and three bytes a pixel.
Picture read_ppm(const std::string& path) {
    const std::string data = test::read_text(path);
    std::istringstream header(data);
    std::string magic;
    Picture p;
    u32 depth = 0;
    header >> magic >> p.width >> p.height >> depth;
    const std::size_t start = static_cast<std::size_t>(header.tellg()) + 1;
    if (magic != "P6" || depth != 255 || data.size() != start + std::size_t{p.width} * p.height * 3) return {};
    p.rgb.resize(std::size_t{p.width} * p.height);
    for (std::size_t i = 0; i < p.rgb.size(); ++i) {
        const auto byte = [&](std::size_t k) { return static_cast<u32>(static_cast<unsigned char>(data[start + 3 * i + k])); };
        p.rgb[i] = byte(0) | byte(1) << 8 | byte(2) << 16;
    }
    return p;
}

u32 rgb(u32 r, u32 g, u32 b) { return r | g << 8 | b << 16; }

// The guest's texel formula: red = 8u, green = 8v, blue a checkerboard of 4x4 texel squares.
u32 texel(u32 u, u32 v) { return rgb(u * 8, v * 8, ((u ^ v) >> 2) & 1 ? 0xF0 : 0x30); }

class DemoScene : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(test::temp_path("demo_frames"));
        std::remove(dir_->c_str());
        ASSERT_EQ(std::system(("mkdir -p '" + *dir_ + "'").c_str()), 0);
        run_ = new test::RunResult(test::run_velomar(
            {test::guest("demo_scene.elf"), "--frames", "60", "--frames-dir", *dir_, "--frame-every", "30"},
            {"PS2_INTERP=1", "PS2_PEEK=190000,18"}));
    }
    static void TearDownTestSuite() {
        std::system(("rm -rf '" + *dir_ + "'").c_str());
        delete run_;
        delete dir_;
    }
    static Picture frame(u32 n) {
        char name[32];
        std::snprintf(name, sizeof name, "/frame_%05u.ppm", n);
        return read_ppm(*dir_ + name);
    }
    static std::string* dir_;
    static test::RunResult* run_;
};

std::string* DemoScene::dir_ = nullptr;
test::RunResult* DemoScene::run_ = nullptr;

TEST_F(DemoScene, DrawsANewPictureEveryFrameThroughCntRefAndEndChains) {
    ASSERT_EQ(run_->exit_code, 0) << run_->err;
    std::map<u32, u32> w = test::peeked_words(run_->err);
    // A frame that never saw FINISH would stall the guest: every vertical blank shows a new picture.
    EXPECT_EQ(w[0x190000], 60u) << run_->err;
    // The first two chains: the texture upload, then the first frame.
    std::vector<std::string> ids;
    for (const std::string& line : test::lines_starting(run_->err, "[dma] gif tag id ")) ids.push_back(line.substr(17, 1));
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "7", "1", "3", "1", "7"})) << run_->err;
    // Three packed tags a frame and two for the texture; after each frame's chain one decoded video
    // picture goes up by an IMAGE transfer with two packed tags of its own.
    EXPECT_EQ(test::lines_starting(run_->err, "[gif] path 3 tags:"),
              std::vector<std::string>{"[gif] path 3 tags: packed 302 reglist 0 image 61"});
}

// Every frame one DMA transfer feeds VIF1 the square's matrix and vertices and an MSCAL; the VU1 program
// transforms them and kicks one PATH1 packet, drawn over the dark top of the background.
TEST_F(DemoScene, Vu1DrawsTheSquareFedThroughVif1EveryFrame) {
    ASSERT_EQ(run_->exit_code, 0) << run_->err;
    EXPECT_EQ(test::lines_starting(run_->err, "[gif] path 1 tags:"),
              std::vector<std::string>{"[gif] path 1 tags: packed 60 reglist 0 image 0"});
    EXPECT_EQ(test::lines_starting(run_->err, "[vif1]"),
              std::vector<std::string>{"[vif1] 00:365 01:1 02:1 03:1 04:1 14:60 4A:1 6C:60"});
    const Picture p = frame(60);
    ASSERT_EQ(p.width, 640u);
    const u32 centre = p.at(320, 60);
    for (u32 shift : {0u, 8u, 16u}) EXPECT_GE(centre >> shift & 0xFF, 140u) << std::hex << centre;
    EXPECT_EQ(p.at(250, 20), p.at(251, 20));  // the background beside it
}

TEST_F(DemoScene, FrameIsTheWholeDisplayAndNotBlank) {
    const Picture p = frame(60);
    ASSERT_EQ(p.width, 640u);
    ASSERT_EQ(p.height, 448u);
    std::set<u32> colours(p.rgb.begin(), p.rgb.end());
    EXPECT_GE(colours.size(), 100u);
}

TEST_F(DemoScene, TexturedSpriteShowsEachTexelAsA4x4Square) {
    const Picture p = frame(60);
    ASSERT_EQ(p.width, 640u);
    // Corners and middle of texels along the edges and inside: a texel off by one shows at a corner.
    const struct {
        u32 u, v;
    } texels[] = {{0, 0}, {31, 0}, {0, 31}, {31, 31}, {3, 4}, {4, 3}, {17, 22}};
    for (const auto& t : texels) {
        for (u32 dy : {0u, 2u, 3u}) {
            for (u32 dx : {0u, 2u, 3u}) {
                const u32 x = 456 + 4 * t.u + dx;
                const u32 y = 60 + 4 * t.v + dy;
                EXPECT_EQ(p.at(x, y), texel(t.u, t.v)) << "texel " << t.u << "," << t.v << " at " << x << "," << y;
            }
        }
    }
    // The white border drawn behind it shows around it.
    EXPECT_EQ(p.at(454, 100), rgb(240, 240, 240));
    EXPECT_EQ(p.at(585, 190), rgb(240, 240, 240));
}

TEST_F(DemoScene, HalfTransparentRectangleBlendsWithTheBarBelow) {
    const Picture p = frame(60);
    ASSERT_EQ(p.width, 640u);
    // (Cs - Cd) x 0x40 / 128 + Cd with the shift arithmetic: cyan (0, 255, 255) over the red bar
    // (200, 40, 40): red (-200 x 64) >> 7 + 200 = 100, green and blue (215 x 64) >> 7 + 40 = 147.
    const struct {
        u32 x, y, colour;
    } cases[] = {
        {200, 320, rgb(200, 40, 40)},   // the bar alone
        {380, 300, rgb(100, 147, 147)}, // the rectangle's top left over the bar
        {500, 320, rgb(100, 147, 147)},
        {599, 339, rgb(100, 147, 147)}, // the bar's last pixel
        {379, 320, rgb(200, 40, 40)},   // left of the rectangle
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p.at(c.x, c.y), c.colour) << c.x << "," << c.y;
    }
}

TEST_F(DemoScene, TheVideoPlaysInItsFrameAtTheTopLeft) {
    ASSERT_EQ(run_->exit_code, 0) << run_->err;
    std::map<u32, u32> w = test::peeked_words(run_->err);
    EXPECT_EQ(w[0x19000C], 60u) << "a picture decoded every frame\n" << run_->err;
    EXPECT_EQ(w[0x190014], 0u) << "the video did not stop";
    const Picture a = frame(30);
    const Picture b = frame(60);
    ASSERT_EQ(a.width, 640u);
    ASSERT_EQ(b.width, 640u);
    // The 128x96 picture at (16, 16) inside a 4-pixel white frame.
    const struct {
        u32 x, y;
    } border[] = {{13, 13}, {146, 13}, {13, 110}, {146, 110}, {80, 14}, {80, 113}, {14, 60}, {145, 60}};
    for (const auto& at : border) EXPECT_EQ(b.at(at.x, at.y), rgb(240, 240, 240)) << at.x << "," << at.y;
    std::set<u32> colours;
    u32 differ = 0;
    for (u32 y = 16; y < 112; ++y) {
        for (u32 x = 16; x < 144; ++x) {
            colours.insert(b.at(x, y));
            differ += a.at(x, y) != b.at(x, y) ? 1 : 0;
        }
    }
    EXPECT_GE(colours.size(), 40u) << "the test pattern's bars and gradients";
    EXPECT_GT(differ, 100u) << "frames 30 and 60 show different pictures of the 25-picture loop";
}

TEST_F(DemoScene, TheTrianglesMoveAndTheRestStays) {
    const Picture a = frame(30);
    const Picture b = frame(60);
    ASSERT_EQ(a.width, 640u);
    ASSERT_EQ(b.width, 640u);
    u32 differ = 0;
    u32 differ_in_still_part = 0;
    for (u32 y = 0; y < a.height; ++y) {
        for (u32 x = 0; x < a.width; ++x) {
            if (a.at(x, y) == b.at(x, y)) continue;
            ++differ;
            // The textured sprite and the blended rectangle lie right of everything that moves.
            if (x >= 380) ++differ_in_still_part;
        }
    }
    EXPECT_GT(differ, 1000u);
    EXPECT_EQ(differ_in_still_part, 0u);
}

}  // namespace
