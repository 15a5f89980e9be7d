// Cost of the GS local-memory pixel path (least, median and most of several rounds): single pixels
// through read_pixel/write_pixel and through the inline forms the renderer loops use, and the readout
// and blending of a 640 x 448 interlaced frame.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "frontend/run_options.h"
#include "gs/gs.h"
#include "gs/state.h"
#include "gs/swizzle.h"

namespace {

using namespace ps2;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr s32 kWidth = 640;
constexpr s32 kHeight = 448;
// Comes to 286720. Being a double, it keeps the division in times() fractional, so costs below one
// nanosecond per pixel still show.
constexpr double kPixels = double{kWidth} * kHeight;

struct Times {
    double least, median, most;
};

// Runs step kRounds times on the steady clock and divides each elapsed time in nanoseconds by
// scale, so scale sets the unit: kPixels gives ns per pixel, 1e6 gives milliseconds per call.
template <typename Step>
Times times(Step step, double scale) {
    std::vector<double> figures;
    for (int i = 0; i < kRounds; ++i) {
        const Clock::time_point start = Clock::now();
        step();
        figures.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / scale);
    }
    std::sort(figures.begin(), figures.end());
    // Sorting must come first: the front and back are then the extremes, and with seven rounds
    // index 3 is the true median.
    return {figures.front(), figures[figures.size() / 2], figures.back()};
}

void print(const char* what, const char* unit, Times t) {
    std::printf("%-40s %8.3f %8.3f %8.3f %s\n", what, t.least, t.median, t.most, unit);
}

// The pixel loops store their sums here. A volatile store has to happen, so the compiler cannot
// drop the reads as unused work.
volatile u32 sink;

}  // namespace

int main() {
    // The tables have to exist before the first pixel access, as the inline forms below are handed
    // them directly.
    gs::build_swizzle_tables();
    options.pal = 0;
    std::printf("%-40s %8s %8s %8s\n", "", "least", "median", "most");
    const u32 formats[] = {gs::kPsmCt32, gs::kPsmCt16, gs::kPsmT8, gs::kPsmT4};
    const char* names[] = {"PSMCT32", "PSMCT16", "PSMT8", "PSMT4"};
    for (int f = 0; f < 4; ++f) {
        const u32 psm = formats[f];
        char label[64];
        std::snprintf(label, sizeof label, "write_pixel + read_pixel %s", names[f]);
        print(label, "ns/pixel", times([psm] {
                  u32 sum = 0;
                  for (s32 y = 0; y < kHeight; ++y) {
                      for (s32 x = 0; x < kWidth; ++x) {
                          // The buffer width of 10 counts units of 64 pixels, which gives 640.
                          // Each pixel is read straight after its write, so one figure covers the
                          // pair. x ^ y stays below 1024, which is wider than a PSMT8 or PSMT4
                          // pixel holds.
                          gs::write_pixel(psm, 0, 10, x, y, static_cast<u32>(x ^ y));
                          sum += gs::read_pixel(psm, 0, 10, x, y);
                      }
                  }
                  sink = sum;
              }, kPixels));
        std::snprintf(label, sizeof label, "store_pixel + load_pixel %s", names[f]);
        print(label, "ns/pixel", times([psm] {
                  // Fetched once outside the loops, so the figure leaves out the cost of these two
                  // calls per pixel.
                  u8* memory = gs::local_memory();
                  const u32* tables = gs::swizzle_tables();
                  u32 sum = 0;
                  for (s32 y = 0; y < kHeight; ++y) {
                      for (s32 x = 0; x < kWidth; ++x) {
                          gs::store_pixel(memory, tables, psm, 0, 10, x, y, static_cast<u32>(x ^ y));
                          sum += gs::load_pixel(memory, tables, psm, 0, 10, x, y);
                      }
                  }
                  sink = sum;
              }, kPixels));
    }
    // Sizes in the last value are stored less one: 639 at bit 32 and 447 at bit 44 describe 640 x
    // 448, and 50 at bit 12 is the vertical start. The 10 at bit 9 is the frame buffer width,
    // again in units of 64 pixels.
    const gs::DisplayRegs regs{2, 3, 0, 10u << 9, 0, u64{639} << 32 | u64{447} << 44 | u64{50} << 12};
    std::vector<u32> pixels;
    u32 width = 0;
    u32 height = 0;
    print("read_display_image 640 x 448", "ms", times([&] { gs::read_display_image(regs, pixels, width, height); }, 1e6));
    print("compose_display 640 x 448 blended", "ms", times([&] { gs::compose_display(regs, pixels, width, height); }, 1e6));
    return 0;
}
