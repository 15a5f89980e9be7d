// Throughput of the GIF's walks with the GS calls left out (least, median and most of several
// rounds, in millions of qwords per second): the render walk of PACKED vertex data from PATH2 and,
// with the hook's extents walk before it, PATH1; REGLIST; IMAGE; and the emulation-side tracker over
// the same packets, which threaded rendering adds to every packet.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "gif/gif.h"

namespace {

using namespace ps2;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kRepeats = 200;

struct Qword {
    u64 low;
    u64 high;
};

Qword tag(u32 nloop, u32 flg, u32 nreg, u64 regs, bool eop) {
    return {nloop | (eop ? 1ull << 15 : 0) | u64{flg} << 58 | u64{nreg & 15} << 60, regs};
}

// Packets of 1000 qwords of data as a game's draw lists have them.
std::vector<Qword> packets(u32 flg, u32 nreg, u64 regs) {
    std::vector<Qword> d;
    for (int p = 0; p < 64; ++p) {
        const u32 nloop = flg == 2 ? 1000 : flg == 1 ? 2000 / nreg : 1000 / nreg;
        d.push_back(tag(nloop, flg, nreg, regs, true));
        for (u32 i = 0; i < 1000; ++i) d.push_back({0x0000800000008000ull + i, 0x3F800000ull << 32 | 0x4});
    }
    return d;
}

struct Figures {
    double least, median, most;
};

template <typename Walk>
Figures mqwords_per_second(const std::vector<Qword>& d, Walk walk) {
    std::vector<double> rates;
    for (int r = 0; r < kRounds; ++r) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kRepeats; ++i) walk(d.data(), static_cast<u32>(d.size()));
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        rates.push_back(static_cast<double>(d.size()) * kRepeats / s / 1e6);
    }
    std::sort(rates.begin(), rates.end());
    return {rates.front(), rates[rates.size() / 2], rates.back()};
}

void print(const char* what, Figures f) {
    std::printf("  %-34s %8.1f / %8.1f / %8.1f Mqword/s (min / median / max)\n", what, f.least, f.median, f.most);
}

const gif::GsSink kNothing = {
    [](u32, u64) {}, [](u32, const u8*) {}, [](const u8*, u32) {}, [](u32, u64) {}, [](u32, u64) {},
};

}  // namespace

int main() {
    gif::set_gs_sink(&kNothing);
    gif::reset();
    // RGBAQ, ST, XYZ2, A+D per vertex; registers of two A+D kinds; REGLIST of the same; IMAGE.
    const std::vector<Qword> packed = packets(0, 4, 0xE521);
    const std::vector<Qword> plain = packets(0, 4, 0x5321);
    const std::vector<Qword> reglist = packets(1, 4, 0x5321);
    const std::vector<Qword> image = packets(2, 1, 0);
    std::printf("GIF walks, %d rounds of %d passes:\n", kRounds, kRepeats);
    auto execute = [](int path) { return [path](const Qword* q, u32 n) { gif::execute(path, q, n); }; };
    auto track = [](const Qword* q, u32 n) { gif::track_tags(2, q, n); };
    print("PATH2 PACKED with A+D", mqwords_per_second(packed, execute(2)));
    print("PATH1 PACKED with A+D (extents)", mqwords_per_second(packed, execute(1)));
    print("PATH2 REGLIST", mqwords_per_second(reglist, execute(2)));
    print("PATH2 IMAGE", mqwords_per_second(image, execute(2)));
    print("tracker PACKED with A+D", mqwords_per_second(packed, track));
    print("tracker PACKED without A+D", mqwords_per_second(plain, track));
    print("tracker REGLIST", mqwords_per_second(reglist, track));
    print("tracker IMAGE", mqwords_per_second(image, track));
    gif::set_gs_sink(nullptr);
    return 0;
}
