// Macroblocks per second of the IPU decoding an intra MPEG-2 clip at 640 x 448 through IDEC with colour
// conversion to RGB32 (input by DMA channel 4, output by channel 3), and of ffmpeg decoding the same clip
// on one thread in the same run (least, median and most of several rounds). The goal: 336 000 macroblocks
// per second (ten times a 30 frames/s video) and within 3x of ffmpeg.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/ipu/mpeg_player.h"
#include "ee/hw/hw.h"
#include "rounds.h"

namespace {

constexpr int kWidth = 640, kHeight = 448, kFrames = 60, kRounds = 7;
constexpr double kMacroblocks = double{kWidth / 16} * (kHeight / 16) * kFrames;

// ffmpeg's user time for one decode to nothing, from its -benchmark line; negative when it fails. The
// clip is decoded kFfmpegPasses times in one run, so that the time is well above the clock's grain.
constexpr int kFfmpegPasses = 5;
double ffmpeg_seconds(const std::string& path) {
    const std::string command = "ffmpeg -hide_banner -nostdin -benchmark -threads 1 -stream_loop " +
                                std::to_string(kFfmpegPasses - 1) + " -i " + path +
                                " -f null - 2>&1 | grep -o 'utime=[0-9.]*'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    double seconds = -1;
    if (std::fscanf(pipe, "utime=%lf", &seconds) != 1) seconds = -1;
    pclose(pipe);
    return seconds / kFfmpegPasses;
}

void print(const char* what, const std::vector<double>& seconds) {
    std::vector<double> rates;
    for (double s : seconds) rates.push_back(kMacroblocks / s);
    std::sort(rates.begin(), rates.end());
    std::printf("%-28s %10.0f %10.0f %10.0f macroblocks/s (least, median, most)\n", what, rates.front(),
                rates[rates.size() / 2], rates.back());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const std::string dir = "/tmp";
    ipu_test::Clip clip;
    const std::string name = "velomar_ipu_bench_" + std::to_string(getpid());
    if (!ipu_test::make_clip(clip, dir, name, kWidth, kHeight, kFrames, "-q:v 4")) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    const std::string path = dir + "/" + name + ".m2v";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(clip.stream.data(), 1, clip.stream.size(), f);
        std::fclose(f);
    }
    ps2::hw::reset();
    std::vector<double> ipu_seconds, ffmpeg;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::vector<ps2::u8>> pictures;
        ipu_test::Player player(ipu_test::Feed{0, false, nullptr, false});
        const bench::Times t = bench::time_rounds(1, 1e9, [&] { player.play(clip.stream, ipu_test::Output::rgb32, pictures); });
        if (pictures.size() != static_cast<std::size_t>(kFrames) || player.output_bytes != kMacroblocks * 1024) {
            std::fprintf(stderr, "the IPU decoded %zu pictures: %s\n", pictures.size(), player.error.c_str());
            return 1;
        }
        ipu_seconds.push_back(t.median);
        ffmpeg.push_back(ffmpeg_seconds(path));
    }
    std::remove(path.c_str());
    std::printf("intra MPEG-2 %dx%d, %d frames, %.0f macroblocks, %zu bytes\n", kWidth, kHeight, kFrames, kMacroblocks,
                clip.stream.size());
    print("IPU IDEC + CSC (RGB32)", ipu_seconds);
    if (*std::min_element(ffmpeg.begin(), ffmpeg.end()) <= 0) {
        std::printf("ffmpeg timing unavailable\n");
        return 0;
    }
    print("ffmpeg decode, one thread", ffmpeg);
    std::printf("IPU time / ffmpeg time (medians): %.2f\n", median(ipu_seconds) / median(ffmpeg));
    return 0;
}
