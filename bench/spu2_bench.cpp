// SPU2 mixing ticks per second with all 48 voices sounding looping samples, half of them with volume
// sweeps, in two pitch ranges: 0x0800-0x1000 (samples of 24 to 48 kHz, as game sounds are kept) and
// 0x0800-0x2A80 (up to 2.6 source samples per output sample, so twice the decoding). The console needs
// 1500 ticks a second.
#include <cstdio>

#include "iop/kernel.h"
#include "rounds.h"
#include "spu2/spu2.h"

namespace {

using namespace ps2;

constexpr u32 kBase = 0x1F900000;
constexpr int kTicks = 15000;
s64 sink_sum = 0;  // the sink's work, so the output is used

void w16(u32 address, u32 value) { spu2::write(address, value, 2); }

// Twelve blocks of filter-1 data at shift 6, a noise well inside the range, the last block looping back to
// the first.
void put_sample(u32 at) {
    u32 seed = 99;
    for (u32 b = 0; b < 12; ++b) {
        const u16 flags = static_cast<u16>((b == 0 ? 0x400 : 0) | (b == 11 ? 0x300 : 0));
        spu2::ram()[at + 8 * b] = static_cast<u16>(flags | 0x10 | 6);
        for (u32 i = 1; i < 8; ++i) {
            seed = seed * 1103515245 + 12345;
            spu2::ram()[at + 8 * b + i] = static_cast<u16>(seed >> 16);
        }
    }
}

void set_up(u32 pitch_step) {
    iop::kernel::reset();
    spu2::reset();
    put_sample(0x5000);
    spu2::set_audio_sink([](const s16* frames, u64 count) { sink_sum += frames[count - 1]; });
    for (int core = 0; core < 2; ++core) {
        const u32 c = kBase + static_cast<u32>(core) * 0x400;
        for (u32 n = 0; n < 24; ++n) {
            w16(c + 0x1C0 + n * 12 + 2, 0x5000);
            w16(c + n * 16 + 4, 0x0800 + n * pitch_step);
            w16(c + n * 16 + 6, 0x000F);
            w16(c + n * 16 + 8, 0x1F00);
            w16(c + n * 16 + 0, (n & 1) != 0 ? 0x8000 | 0x40 : 0x1000);  // a slow rising sweep or fixed
            w16(c + n * 16 + 2, 0x0800);
        }
        w16(c + 0x1A0, 0xFFFF);
        w16(c + 0x1A2, 0xFF);
    }
}

void run(u32 pitch_step) {
    set_up(pitch_step);
    const bench::Times t = bench::time_rounds(7, kTicks, [] {
        for (int i = 0; i < kTicks; ++i) {
            iop::kernel::clear_events();
            spu2::mix_tick();
        }
    });
    int sounding = 0;
    for (int core = 0; core < 2; ++core) {
        for (int n = 0; n < spu2::kVoices; ++n) sounding += spu2::voice(core, n).phase != spu2::kOff;
    }
    std::printf("spu2 mixing tick, %d voices sounding, pitches 0x0800-0x%04X: %.0f / %.0f / %.0f ticks per second "
                "(min / median / max), %.0fx real time at the median\n",
                sounding, 0x0800 + 23 * pitch_step, 1e9 / t.most, 1e9 / t.median, 1e9 / t.least, 1e9 / t.median / 1500);
}

}  // namespace

int main() {
    run(0x800 / 23);
    run(0x180);
    spu2::set_audio_sink({});
    return 0;
}
