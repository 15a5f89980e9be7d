// The IPU's colour conversion of 4:2:0 macroblocks into GS pixels, with the SETTH alpha thresholds.
#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ipu/decoder.h"

namespace ps2::ipu {

namespace {

// The sums before the shift lie in [64 - 258 * 128, 149 * 239 + 64 + 258 * 127]; after the arithmetic
// shift by 7 a table gives the clamped component.
constexpr s32 kShiftedLow = (64 - 258 * 128) >> 7, kShiftedHigh = (149 * 239 + 64 + 258 * 127) >> 7;
// Replaces two comparisons per component with one lookup. The shifted sums run from -258 to 534,
// so the table has 793 entries, and subtracting kShiftedLow turns the lowest sum into index 0.
struct Clamp {
    std::array<u8, kShiftedHigh - kShiftedLow + 1> table;
    constexpr Clamp() : table() {
        for (s32 v = kShiftedLow; v <= kShiftedHigh; ++v) table[v - kShiftedLow] = static_cast<u8>(std::clamp(v, 0, 255));
    }
    // There is no bounds check: the sum must lie in the range given above. Changing a colour
    // factor or the luma scale therefore means working out both limits again.
    u32 operator()(s32 sum) const { return table[(sum >> 7) - kShiftedLow]; }
};
constexpr Clamp kClamp;

// The luma share of each component, in units of 1/128, with the rounding term already included.
struct Luma {
    std::array<s32, 256> t;
    constexpr Luma() : t() {
        // Values below 16 count as 16. The 64 is half of 128, so the later shift by 7 rounds to
        // nearest. For y = 235 the entry is 149 * 219 + 64 = 32695, which shifts down to 255.
        for (s32 y = 0; y < 256; ++y) t[y] = 149 * (std::max(y, 16) - 16) + 64;
    }
};
constexpr Luma kLuma;

}  // namespace

namespace {

// Reads 256 luma bytes, then 64 Cb and 64 Cr, and writes 512 bytes at p for RGB16 or 1024 for
// RGB32. The caller must have made that room.
template <bool kRgb16>
void convert(const u8 samples[384], u8* p) {
    const u32 th0 = state.th0, th1 = state.th1;
    // Each chroma pair serves a 2 x 2 square of pixels.
    s32 red_of[64], green_of[64], blue_of[64];
    // The products are worked out once per chroma pair instead of once for each of the four pixels
    // that share it.
    for (u32 i = 0; i < 64; ++i) {
        const s32 cb = samples[256 + i] - 128, cr = samples[320 + i] - 128;
        red_of[i] = 204 * cr;
        green_of[i] = -50 * cb - 104 * cr;
        blue_of[i] = 258 * cb;
    }
    for (u32 r = 0; r < 16; ++r) {
        for (u32 c = 0; c < 16; ++c) {
            // Row 5, column 9 uses chroma row 2, column 4, which is index 20.
            const u32 chroma = 8 * (r / 2) + c / 2;
            const s32 t = kLuma.t[samples[16 * r + c]];
            const u32 red = kClamp(t + red_of[chroma]);
            const u32 green = kClamp(t + green_of[chroma]);
            const u32 blue = kClamp(t + blue_of[chroma]);
            // All three below a threshold is the largest of them below it.
            const u32 top = std::max(red, std::max(green, blue));
            // Th0 is tested first, so it wins even if th1 is lower. With th0 = 16 and th1 = 64, a
            // largest component of 10 gives 0, 40 gives 0x40 and 64 gives 0x80.
            const u32 alpha = top < th0 ? 0 : top < th1 ? 0x40 : 0x80;
            if constexpr (kRgb16) {
                // Each colour keeps its top 5 bits. Alpha keeps only bit 7, which lands in bit 15,
                // so 0x40 and 0 both come out as 0.
                const u32 word = red >> 3 | (green >> 3) << 5 | (blue >> 3) << 10 | (alpha & 0x80) << 8;
                p[0] = static_cast<u8>(word);
                p[1] = static_cast<u8>(word >> 8);
                p += 2;
            } else {
                const u32 word = red | green << 8 | blue << 16 | alpha << 24;
                std::memcpy(p, &word, 4);
                p += 4;
            }
        }
    }
}

#if defined(__SSE2__)
// The same arithmetic four pixels at a time: each product pair is summed in 32 bits by madd, the shift is
// arithmetic, and the saturating packs are the clamp to 0..255.
__m128i pair_sum(__m128i a, __m128i b, __m128i factors) { return _mm_madd_epi16(_mm_unpacklo_epi16(a, b), factors); }
// Pairs up pixels 4 to 7, where pair_sum takes 0 to 3.
__m128i pair_sum_high(__m128i a, __m128i b, __m128i factors) { return _mm_madd_epi16(_mm_unpackhi_epi16(a, b), factors); }

// 8 pixels' components as 16-bit values from luma and chroma offsets.
__m128i component(__m128i luma, __m128i first, __m128i first_factors, __m128i second, __m128i second_factors) {
    const __m128i round = _mm_set1_epi32(64), zero = _mm_setzero_si128();
    // The sum needs 32 bits, because 149 * 239 alone is 35611 and exceeds a signed 16-bit lane.
    // The zero partner lets a lone third term go through the same pairwise multiply.
    __m128i low = _mm_add_epi32(pair_sum(luma, first, first_factors), pair_sum(second, zero, second_factors));
    __m128i high = _mm_add_epi32(pair_sum_high(luma, first, first_factors), pair_sum_high(second, zero, second_factors));
    low = _mm_srai_epi32(_mm_add_epi32(low, round), 7);
    high = _mm_srai_epi32(_mm_add_epi32(high, round), 7);
    // The shifted sums fit easily in 16 bits, so this pack changes no value; the clamp to 0..255
    // happens in the later unsigned pack.
    return _mm_packs_epi32(low, high);
}

// Pixels whose largest component is below th (9 bits).
__m128i below(__m128i top, u32 th) {
    // Without this case th - 1 would become 255 as a byte and every pixel would count as below.
    if (th == 0) return _mm_setzero_si128();
    // A byte is below any such threshold, and a larger limit would be cut to 8 bits: 300 would
    // turn into 43.
    if (th > 255) return _mm_set1_epi8(-1);
    const __m128i limit = _mm_set1_epi8(static_cast<char>(th - 1));
    // SSE2 has no unsigned byte less-than, so the test is whether the maximum of top and th - 1 is
    // still th - 1. For th = 16, a top of 15 passes and 16 does not.
    return _mm_cmpeq_epi8(_mm_max_epu8(top, limit), limit);
}

// Handles one row of 16 pixels per pass and must give the same bytes as convert, so a change to
// the arithmetic or the alpha rule belongs in both.
template <bool kRgb16>
void convert_simd(const u8 samples[384], u8* p) {
    const __m128i zero = _mm_setzero_si128(), sixteen = _mm_set1_epi16(16), centre = _mm_set1_epi16(128);
    // The arguments run from the highest lane down, so 149 sits in the even lanes, where the
    // unpack puts luma, and the chroma factor in the odd ones.
    const __m128i red_factors = _mm_set_epi16(204, 149, 204, 149, 204, 149, 204, 149);
    const __m128i green_factors = _mm_set_epi16(-50, 149, -50, 149, -50, 149, -50, 149);
    // Green has three terms and madd takes two, so Cr goes through a second madd with zero as its
    // partner.
    const __m128i green_cr = _mm_set_epi16(0, -104, 0, -104, 0, -104, 0, -104);
    const __m128i blue_factors = _mm_set_epi16(258, 149, 258, 149, 258, 149, 258, 149);
    for (u32 r = 0; r < 16; ++r) {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 16 * r));
        // Loads exactly 8 bytes. A 16-byte load of the last Cr row would run past the 384 samples.
        const __m128i cb8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples + 256 + 8 * (r / 2)));
        const __m128i cr8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples + 320 + 8 * (r / 2)));
        const __m128i cb = _mm_sub_epi16(_mm_unpacklo_epi8(cb8, zero), centre);
        const __m128i cr = _mm_sub_epi16(_mm_unpacklo_epi8(cr8, zero), centre);
        // Zeroed only to quiet a may-be-uninitialized warning some builds raise: the first half sets it.
        __m128i out[3] = {zero, zero, zero};
        for (int half = 0; half < 2; ++half) {
            const __m128i y16 = half == 0 ? _mm_unpacklo_epi8(y, zero) : _mm_unpackhi_epi8(y, zero);
            // The same floor of 16 as in Luma.
            const __m128i luma = _mm_sub_epi16(_mm_max_epi16(y16, sixteen), sixteen);
            // Each chroma sample serves two neighbouring pixels.
            const __m128i b2 = half == 0 ? _mm_unpacklo_epi16(cb, cb) : _mm_unpackhi_epi16(cb, cb);
            const __m128i r2 = half == 0 ? _mm_unpacklo_epi16(cr, cr) : _mm_unpackhi_epi16(cr, cr);
            const __m128i red = component(luma, r2, red_factors, zero, zero);
            const __m128i green = component(luma, b2, green_factors, r2, green_cr);
            const __m128i blue = component(luma, b2, blue_factors, zero, zero);
            if (half == 0) {
                out[0] = red;
                out[1] = green;
                out[2] = blue;
            } else {
                // The first eight pixels waited as 16-bit values; this clamps both halves and
                // joins them in pixel order.
                out[0] = _mm_packus_epi16(out[0], red);
                out[1] = _mm_packus_epi16(out[1], green);
                out[2] = _mm_packus_epi16(out[2], blue);
            }
        }
        const __m128i top = _mm_max_epu8(out[0], _mm_max_epu8(out[1], out[2]));
        const __m128i below0 = below(top, state.th0), below1 = below(top, state.th1);
        // Below1 chooses between 0x40 and 0x80, then below0 clears the result, which keeps the
        // precedence of the scalar form.
        const __m128i alpha = _mm_andnot_si128(below0, _mm_or_si128(_mm_and_si128(below1, _mm_set1_epi8(0x40)),
                                                                    _mm_andnot_si128(below1, _mm_set1_epi8(-128))));
        if constexpr (kRgb16) {
            for (int half = 0; half < 2; ++half) {
                auto widen = [&](__m128i v) { return half == 0 ? _mm_unpacklo_epi8(v, zero) : _mm_unpackhi_epi8(v, zero); };
                // Shifting right and then left drops the low 3 bits of a colour before it is
                // placed. Alpha shifted right by 7 is 1 only for 0x80.
                const __m128i word = _mm_or_si128(
                    _mm_or_si128(_mm_srli_epi16(widen(out[0]), 3), _mm_slli_epi16(_mm_srli_epi16(widen(out[1]), 3), 5)),
                    _mm_or_si128(_mm_slli_epi16(_mm_srli_epi16(widen(out[2]), 3), 10),
                                 _mm_slli_epi16(_mm_srli_epi16(widen(alpha), 7), 15)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p), word);
                p += 16;
            }
        } else {
            const __m128i rg_low = _mm_unpacklo_epi8(out[0], out[1]), rg_high = _mm_unpackhi_epi8(out[0], out[1]);
            const __m128i ba_low = _mm_unpacklo_epi8(out[2], alpha), ba_high = _mm_unpackhi_epi8(out[2], alpha);
            // Joining the red-green and blue-alpha pairs gives R, G, B, A bytes, and this order of
            // the four vectors keeps the pixels running from left to right.
            const __m128i pixels[4] = {_mm_unpacklo_epi16(rg_low, ba_low), _mm_unpackhi_epi16(rg_low, ba_low),
                                       _mm_unpacklo_epi16(rg_high, ba_high), _mm_unpackhi_epi16(rg_high, ba_high)};
            for (const __m128i& v : pixels) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
                p += 16;
            }
        }
    }
}
#endif

}  // namespace

void convert_macroblock(const u8 samples[384], bool rgb16) {
    std::vector<u8>& out = state.out_fifo;
    // The old size is kept as an offset because resize may move the buffer, so the pointer is
    // taken only afterwards. For the same reason samples must not point into out_fifo.
    const std::size_t at = out.size();
    out.resize(at + (rgb16 ? 512 : 1024));
#if defined(__SSE2__)
    if (rgb16) {
        convert_simd<true>(samples, out.data() + at);
    } else {
        convert_simd<false>(samples, out.data() + at);
    }
#else
    if (rgb16) {
        convert<true>(samples, out.data() + at);
    } else {
        convert<false>(samples, out.data() + at);
    }
#endif
}

// The per-pixel form, which hosts without SSE2 run and tests compare against.
void convert_macroblock_reference(const u8 samples[384], bool rgb16) {
    std::vector<u8>& out = state.out_fifo;
    const std::size_t at = out.size();
    // Appends the same number of bytes as convert_macroblock, so the two outputs can be compared
    // directly.
    out.resize(at + (rgb16 ? 512 : 1024));
    if (rgb16) {
        convert<true>(samples, out.data() + at);
    } else {
        convert<false>(samples, out.data() + at);
    }
}

}  // namespace ps2::ipu
