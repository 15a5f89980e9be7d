// The IPU's colour conversion of 4:2:0 macroblocks into GS pixels, with the SETTH alpha thresholds.
#include <algorithm>

#include "ipu/decoder.h"

namespace ps2::ipu {

void convert_macroblock(const u8 samples[384], bool rgb16) {
    std::vector<u8>& out = state.out_fifo;
    const std::size_t at = out.size();
    out.resize(at + (rgb16 ? 512 : 1024));
    u8* p = out.data() + at;
    const u32 th0 = state.th0, th1 = state.th1;
    for (u32 r = 0; r < 16; ++r) {
        for (u32 c = 0; c < 16; ++c) {
            const s32 y = std::max<s32>(samples[16 * r + c], 16);
            const u32 chroma = 8 * (r / 2) + c / 2;
            const s32 cb = samples[256 + chroma] - 128;
            const s32 cr = samples[320 + chroma] - 128;
            const s32 t = 149 * (y - 16) + 64;
            const u32 red = static_cast<u32>(std::clamp((t + 204 * cr) >> 7, 0, 255));
            const u32 green = static_cast<u32>(std::clamp((t - 50 * cb - 104 * cr) >> 7, 0, 255));
            const u32 blue = static_cast<u32>(std::clamp((t + 258 * cb) >> 7, 0, 255));
            u32 alpha = 0x80;
            if (red < th0 && green < th0 && blue < th0) {
                alpha = 0;
            } else if (red < th1 && green < th1 && blue < th1) {
                alpha = 0x40;
            }
            if (rgb16) {
                const u32 word = red >> 3 | (green >> 3) << 5 | (blue >> 3) << 10 | (alpha == 0x80 ? 0x8000u : 0u);
                p[0] = static_cast<u8>(word);
                p[1] = static_cast<u8>(word >> 8);
                p += 2;
            } else {
                p[0] = static_cast<u8>(red);
                p[1] = static_cast<u8>(green);
                p[2] = static_cast<u8>(blue);
                p[3] = static_cast<u8>(alpha);
                p += 4;
            }
        }
    }
}

}  // namespace ps2::ipu
