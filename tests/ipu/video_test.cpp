// Intra clips that ffmpeg makes and decodes, played through the IPU by the host-side video code, against
// ffmpeg's own decode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "ipu/mpeg_player.h"
#include "state/stream.h"
#include "support/test_support.h"

namespace {

using namespace ipu_test;
using ps2::s16;

struct Planes {
    int width, height;
    std::vector<int> y, cb, cr;
};

// ffmpeg's frame f as planes.
Planes reference(const Clip& clip, int f) {
    const int w = clip.width, h = clip.height, frame = w * h * 3 / 2;
    const u8* p = clip.yuv.data() + static_cast<std::size_t>(f * frame);
    Planes out{w, h, {}, {}, {}};
    out.y.assign(p, p + w * h);
    out.cb.assign(p + w * h, p + w * h + w * h / 4);
    out.cr.assign(p + w * h + w * h / 4, p + frame);
    return out;
}

// BDEC output: 768 bytes of signed samples per macroblock, in raster order of macroblocks.
Planes from_samples(const std::vector<u8>& bytes, int w, int h) {
    Planes out{w, h, std::vector<int>(w * h), std::vector<int>(w * h / 4), std::vector<int>(w * h / 4)};
    const int mbw = w / 16;
    for (std::size_t m = 0; (m + 1) * 768 <= bytes.size(); ++m) {
        const int mx = static_cast<int>(m) % mbw, my = static_cast<int>(m) / mbw;
        auto sample = [&](int i) { return std::clamp<int>(ps2::load_le<s16>(bytes.data() + m * 768 + i * 2), 0, 255); };
        for (int r = 0; r < 16; ++r) {
            for (int c = 0; c < 16; ++c) out.y[(my * 16 + r) * w + mx * 16 + c] = sample(r * 16 + c);
        }
        for (int r = 0; r < 8; ++r) {
            for (int c = 0; c < 8; ++c) {
                out.cb[(my * 8 + r) * w / 2 + mx * 8 + c] = sample(256 + r * 8 + c);
                out.cr[(my * 8 + r) * w / 2 + mx * 8 + c] = sample(320 + r * 8 + c);
            }
        }
    }
    return out;
}

struct Difference {
    int max = 0;
    double psnr = 0;
};
Difference compare(const std::vector<int>& a, const std::vector<int>& b, int peak = 255) {
    Difference d;
    double squares = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const int e = std::abs(a[i] - b[i]);
        d.max = std::max(d.max, e);
        squares += static_cast<double>(e) * e;
    }
    const double mse = squares / static_cast<double>(std::max<std::size_t>(a.size(), 1));
    d.psnr = mse == 0 ? 99.0 : 10.0 * std::log10(peak * peak / mse);
    return d;
}

// RGB of ffmpeg's samples by the studio-range conversion in floating point, chroma taken per 2 x 2 pixels as
// the IPU takes it; an independent check of the IPU's integer matrix.
void reference_rgb(const Planes& p, int x, int y, int rgb[3]) {
    const double luma = 1.164383 * (std::max(p.y[y * p.width + x], 16) - 16);
    const double cb = p.cb[(y / 2) * p.width / 2 + x / 2] - 128, cr = p.cr[(y / 2) * p.width / 2 + x / 2] - 128;
    const double v[3] = {luma + 1.596027 * cr, luma - 0.391762 * cb - 0.812968 * cr, luma + 2.017232 * cb};
    for (int i = 0; i < 3; ++i) rgb[i] = std::clamp(static_cast<int>(std::lround(v[i])), 0, 255);
}

struct ClipCase {
    const char* name;
    int width, height;
    const char* options;
    bool mpeg1;
};
const ClipCase kClips[] = {
    {"plain", 64, 48, "-q:v 2", false},
    {"coarse", 64, 48, "-q:v 12", false},
    // Table one, alternate scan, the non-linear scale and 10-bit DC; alternate scan makes the stream
    // interlaced, whose pictures are whole pairs of macroblock rows.
    {"tools", 64, 64, "-q:v 2 -qmax 28 -intra_vlc 1 -alternate_scan 1 -non_linear_quant 1 -dc 10", false},
    {"fine", 48, 32, "-qscale:v 1 -dc 11", false},
    {"field_dct", 64, 64, "-q:v 3 -flags +ildct", false},
    {"mpeg1", 64, 48, "-q:v 2", true},
};

class Video : public ::testing::Test {
protected:
    void SetUp() override {
        ps2::ipu::state = ps2::ipu::State{};
        test::reset_machine();
    }
    static const Clip& clip(const ClipCase& c) {
        static std::map<std::string, Clip> made;
        auto it = made.find(c.name);
        if (it == made.end()) {
            Clip clip;
            EXPECT_TRUE(make_clip(clip, TEST_TMP_DIR, "ipu_" + std::to_string(getpid()) + "_" + c.name, c.width, c.height, 2, c.options, c.mpeg1))
                << c.name;
            it = made.emplace(c.name, std::move(clip)).first;
        }
        return it->second;
    }
    static std::vector<std::vector<u8>> play(const Clip& clip, Output output, Feed feed = {}) {
        Player player(std::move(feed));
        std::vector<std::vector<u8>> pictures;
        EXPECT_TRUE(player.play(clip.stream, output, pictures)) << player.error;
        EXPECT_EQ(pictures.size(), static_cast<std::size_t>(clip.frames));
        return pictures;
    }
};

// Within one step of ffmpeg's integer IDCT everywhere: the samples of a correct decode differ only in the
// IDCT's rounding, while a wrong code, scale or placement moves whole blocks.
TEST_F(Video, BdecSamplesMatchFfmpegWithinOne) {
    for (const ClipCase& c : kClips) {
        SCOPED_TRACE(c.name);
        const Clip& cl = clip(c);
        const auto pictures = play(cl, Output::samples);
        for (std::size_t f = 0; f < pictures.size(); ++f) {
            ASSERT_EQ(pictures[f].size(), static_cast<std::size_t>(c.width * c.height / 256 * 768));
            const Planes got = from_samples(pictures[f], c.width, c.height), want = reference(cl, static_cast<int>(f));
            for (const auto& [plane, a, b] : {std::tuple{"Y", &got.y, &want.y}, std::tuple{"Cb", &got.cb, &want.cb},
                                              std::tuple{"Cr", &got.cr, &want.cr}}) {
                const Difference d = compare(*a, *b);
                EXPECT_LE(d.max, 1) << plane;
                EXPECT_GE(d.psnr, 50.0) << plane;
            }
        }
    }
}

TEST_F(Video, IdecGivesBdecsSamplesInColour) {
    for (const ClipCase& c : kClips) {
        SCOPED_TRACE(c.name);
        const Clip& cl = clip(c);
        const auto rgb32 = play(cl, Output::rgb32);
        const auto rgb16 = play(cl, Output::rgb16);
        ASSERT_EQ(rgb32.size(), rgb16.size());
        for (std::size_t f = 0; f < rgb32.size(); ++f) {
            const std::size_t mbs = static_cast<std::size_t>(c.width * c.height / 256);
            ASSERT_EQ(rgb32[f].size(), mbs * 1024);
            ASSERT_EQ(rgb16[f].size(), mbs * 512);
            const Planes want = reference(cl, static_cast<int>(f));
            std::vector<int> got8, want8, got5, want5;
            int alpha_errors = 0;
            for (std::size_t m = 0; m < mbs; ++m) {
                const int mx = static_cast<int>(m) % (c.width / 16), my = static_cast<int>(m) / (c.width / 16);
                for (int i = 0; i < 256; ++i) {
                    int rgb[3];
                    reference_rgb(want, mx * 16 + i % 16, my * 16 + i / 16, rgb);
                    const u8* p32 = rgb32[f].data() + m * 1024 + i * 4;
                    const u32 p16 = ps2::load_le<ps2::u16>(rgb16[f].data() + m * 512 + i * 2);
                    for (int k = 0; k < 3; ++k) {
                        got8.push_back(p32[k]);
                        want8.push_back(rgb[k]);
                        got5.push_back(static_cast<int>((p16 >> (5 * k)) & 31));
                        want5.push_back(p32[k] >> 3);
                    }
                    alpha_errors += (p32[3] != 0x80) + ((p16 & 0x8000) == 0);
                }
            }
            const Difference d8 = compare(got8, want8);
            EXPECT_LE(d8.max, 4);
            EXPECT_GE(d8.psnr, 40.0);
            EXPECT_EQ(compare(got5, want5).max, 0) << "RGB16 keeps the top five bits of RGB32";
            EXPECT_EQ(alpha_errors, 0);
        }
    }
}

// The same slices given a few bytes at a time, by DMA or by 32-bit stores, stall and resume to the same bytes.
TEST_F(Video, InputInPiecesGivesTheSameOutput) {
    const Clip& cl = clip(kClips[0]);
    const auto whole = play(cl, Output::rgb32);
    const struct {
        u32 piece_bytes;
        bool words;
    } feeds[] = {{16, false}, {48, false}, {80, false}, {4, true}, {12, true}, {36, true}};
    for (const auto& feed : feeds) {
        SCOPED_TRACE(testing::Message() << feed.piece_bytes << (feed.words ? " by stores" : " by DMA"));
        const u64 stalls = ps2::ipu::state.stall_count;
        EXPECT_EQ(play(cl, Output::rgb32, Feed{feed.piece_bytes, feed.words, nullptr}), whole);
        EXPECT_GT(ps2::ipu::state.stall_count, stalls);
    }
}

// A snapshot of the IPU taken while a command waits for input, loaded over a machine that went on to other
// work, goes on to the output of a run without it.
TEST_F(Video, SaveWhileStalledThenLoadResumes) {
    const Clip& cl = clip(kClips[0]);
    const auto whole = play(cl, Output::rgb32);
    int saves = 0;
    Feed feed{32, true, [&saves] {
                  ps2::state::Writer w;
                  ps2::ipu::save_state(w);
                  // The machine goes on to something else, then the file is loaded.
                  ps2::ipu::write_register(kCtrl, 1u << 30);
                  ps2::ipu::write_register(kCmd, 0x70000001);
                  ps2::state::Reader r(w.bytes().data(), w.bytes().size());
                  r.version = 17;
                  ps2::ipu::save_state(r);
                  EXPECT_EQ(r.bytes_left(), 0u);
                  ++saves;
              }};
    EXPECT_EQ(play(cl, Output::rgb32, std::move(feed)), whole);
    EXPECT_EQ(saves, 1);
}

}  // namespace
