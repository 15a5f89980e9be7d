// Cost of GS image transfers (least, median and most of several rounds, per pixel): a 640 x 448
// host-to-local upload in each packing, the local-to-host read of the same rectangle, and a local
// copy of it.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "gs/gs.h"
#include "gs/state.h"
#include "gs/transfer.h"
#include "rounds.h"

namespace {

using namespace ps2;

constexpr int kRounds = 7;
constexpr u32 kWidth = 640;
constexpr u32 kHeight = 448;
constexpr double kPixels = double{kWidth} * kHeight;

template <typename Step>
bench::Times times(Step step) {
    // Passing the pixel count as the divisor makes formats of different depths comparable per
    // pixel, not per byte.
    return bench::time_rounds(kRounds, kPixels, step);
}

void print(const char* what, bench::Times t) {
    std::printf("%-36s %8.3f %8.3f %8.3f ns/pixel\n", what, t.least, t.median, t.most);
}

// Sets up the whole rectangle and starts it; direction 0 is host to local, 1 local to host, 2
// local to local. The registers must be written before start_transfer. The source is block 0 and
// the destination block 0x2000, 2 MB further on at 256 bytes a block. The largest rectangle takes
// 640 x 448 x 4 = 1146880 bytes, so source and destination do not overlap, and the read direction
// does not return what the upload wrote.
void start(u32 psm, u32 direction) {
    gs::RegisterState& r = gs::registers();
    r.bitbltbuf = u64{10} << 16 | u64{psm} << 24 | u64{0x2000} << 32 | u64{10} << 48 | u64{psm} << 56;
    r.trxpos = 0;
    r.trxreg = u64{kWidth} | u64{kHeight} << 32;
    gs::start_transfer(direction);
}

}  // namespace

int main() {
    gs::build_swizzle_tables();
    std::printf("%-36s %8s %8s %8s\n", "", "least", "median", "most");
    const struct {
        u32 psm, bpp;
        const char* name;
    } formats[] = {{gs::kPsmCt32, 32, "PSMCT32"}, {gs::kPsmCt24, 24, "PSMCT24"}, {gs::kPsmCt16, 16, "PSMCT16"},
                   {gs::kPsmT8, 8, "PSMT8"},      {gs::kPsmT4, 4, "PSMT4"}};
    for (const auto& f : formats) {
        // Exact for each format: 71680 quadwords at 32 bits a pixel, 53760 at 24 and 8960 at 4.
        const u32 quadwords = static_cast<u32>(kPixels * f.bpp / 128);
        std::vector<u8> data(std::size_t{16} * quadwords);
        // An odd factor takes the low byte through all 256 values before it repeats.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 131);
        char label[64];
        std::snprintf(label, sizeof label, "host to local %s", f.name);
        // In the GIF's usual pieces: IMAGE packets of 2048 quadwords.
        print(label, times([&] {
                  start(f.psm, 0);
                  for (u32 q = 0; q < quadwords; q += 2048) {
                      // The minimum trims the last piece: PSMT4's 8960 quadwords go as four pieces
                      // of 2048 and one of 768.
                      gs::write_image(data.data() + std::size_t{16} * q, std::min(2048u, quadwords - q));
                  }
              }));
        std::snprintf(label, sizeof label, "local to host %s", f.name);
        print(label, times([&] {
                  start(f.psm, 1);
                  for (u32 q = 0; q < quadwords; q += 2048) {
                      gs::read_local(data.data() + std::size_t{16} * q, std::min(2048u, quadwords - q));
                  }
              }));
    }
    // Only the start is timed, since a local copy exchanges no data with the host.
    print("local to local PSMCT32", times([] { start(gs::kPsmCt32, 2); }));
    return 0;
}
