// The demo scene's video as its guest code decodes it through the IPU, run by the real velomar, against
// ffmpeg's own decode of the same clip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "support/test_support.h"

namespace {

using ps2::u32;

constexpr u32 kWidth = 128, kHeight = 96, kPictures = 25, kRamSize = 32u << 20;

// PSNR over the red, green and blue of the guest's RGB32 picture against ffmpeg's rgb24 one.
double psnr(const std::string& rgb32, std::size_t at, const std::string& rgb24) {
    double squares = 0;
    for (u32 i = 0; i < kWidth * kHeight; ++i) {
        for (u32 c = 0; c < 3; ++c) {
            const int a = static_cast<unsigned char>(rgb32[at + 4 * i + c]);
            const int b = static_cast<unsigned char>(rgb24[3 * i + c]);
            squares += static_cast<double>((a - b) * (a - b));
        }
    }
    const double mse = squares / (kWidth * kHeight * 3);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(DemoVideo, DecodedPicturesAreCloseToFfmpegsDecode) {
    const std::string frames = test::temp_path("demo_video_reference.rgb");
    const std::string decode = "ffmpeg -hide_banner -loglevel error -y -i '" + test::guest("demo_clip.m2v") +
                               "' -f rawvideo -pix_fmt rgb24 '" + frames + "'";
    ASSERT_EQ(std::system(decode.c_str()), 0);
    const std::string reference = test::read_text(frames);
    std::remove(frames.c_str());
    ASSERT_EQ(reference.size(), std::size_t{kWidth} * kHeight * 3 * kPictures);

    // The frame count the run stops after, one picture decoded per frame: the first, the second, and
    // the second again once the clip has looped, past its last slice, which the clip's end code closes.
    for (const u32 run_frames : {1u, 2u, kPictures + 2}) {
        SCOPED_TRACE(run_frames);
        const std::string dump = test::temp_path("demo_video_ram.bin");
        const test::RunResult r = test::run_velomar({test::guest("demo_scene.elf"), "--frames", std::to_string(run_frames)},
                                                    {"PS2_INTERP=1", "PS2_PEEK=19000C,C", "PS2_DUMP=" + dump});
        const std::string ram = test::read_text(dump);
        std::remove(dump.c_str());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::map<u32, u32> w = test::peeked_words(r.err);
        ASSERT_EQ(w[0x19000C], run_frames) << r.err;
        EXPECT_EQ(w[0x190014], 0u) << "the video did not stop";
        const u32 at = w[0x190010];
        ASSERT_GE(ram.size(), kRamSize);
        ASSERT_LE(std::size_t{at} + kWidth * kHeight * 4, kRamSize);
        const u32 picture = (run_frames - 1) % kPictures;
        const double db = psnr(ram, at, reference.substr(std::size_t{picture} * kWidth * kHeight * 3));
        // Near 49 dB: ffmpeg converts to RGB with its own rounding and chroma filter. The neighbouring
        // picture lands near 40 dB; a wrong matrix or a misplaced macroblock far lower.
        EXPECT_GE(db, 44.0) << "picture " << picture;
        // The next picture of the clip differs enough to tell them apart.
        const u32 next = (picture + 1) % kPictures;
        EXPECT_LT(psnr(ram, at, reference.substr(std::size_t{next} * kWidth * kHeight * 3)), db) << "picture " << next;
    }
}

}  // namespace
