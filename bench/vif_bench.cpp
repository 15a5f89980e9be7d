// UNPACK throughput in GB/s of payload read (least, median and most of several rounds): the fast writers
// of V4-32, V3-32, V4-16 and V4-8 and the general path of a masked V4-32, over blocks of 1 to 64 KiB
// split into commands of at most 256 vectors as a VIF1 DMA chain carries them.
#include <cstdio>
#include <vector>

#include "rounds.h"
#include "vif/unpack.h"

namespace {

using namespace ps2;

struct Format {
    const char* name;
    u32 command;
    u32 vector_bytes;
};

void run(const Format& f, u32 block_bytes) {
    std::vector<u32> payload(block_bytes / 4 + 4, 0x3F800000);
    vif::State s{};
    s.cycle = 0x0404;
    s.mask = 0x0000E4E4;
    const u32 vectors = block_bytes / f.vector_bytes;
    const u32 repeats = (64u << 20) / block_bytes;
    const bench::Times t = bench::time_rounds(7, static_cast<double>(block_bytes) * repeats, [&] {
        for (u32 r = 0; r < repeats; ++r) {
            const u8* in = reinterpret_cast<const u8*>(payload.data());
            for (u32 done = 0, address = 0; done < vectors;) {
                const u32 n = vectors - done < 256 ? vectors - done : 256;
                const u32 command = f.command | (n & 0xFF) << 16 | (address & 0x3FF);
                vif::unpack(1, s, command, reinterpret_cast<const u32*>(in));
                in += n * f.vector_bytes;
                address += n;
                done += n;
            }
        }
    });
    // Nanoseconds per byte turn into GB/s as their inverse.
    std::printf("  %-16s %3u KiB  %6.2f / %6.2f / %6.2f GB/s (min / median / max)\n", f.name, block_bytes >> 10, 1 / t.most,
                1 / t.median, 1 / t.least);
}

}  // namespace

int main() {
    const Format formats[] = {
        {"V4-32", 0x6C000000, 16}, {"V3-32", 0x68000000, 12},           {"V4-16", 0x6D000000, 8},
        {"V4-8", 0x6E000000, 4},   {"V4-32 masked", 0x7C000000, 16},
    };
    std::printf("UNPACK into VU1 data memory\n");
    for (const Format& f : formats) {
        for (u32 kib : {1u, 4u, 16u, 64u}) run(f, kib << 10);
    }
    return 0;
}
