// The IPU's macroblock decoder: coefficients, inverse quantisation and the double-precision inverse DCT.
// Built with -ffp-contract=off: the IDCT's results depend on every multiply and add being rounded.
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ipu/decoder.h"

namespace ps2::ipu {

namespace {

constexpr u8 kNonLinearScale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
                                    24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

s32 sign(s32 v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// One coefficient code: the escape's run and level, or the entry's level with its sign bit.
struct RunLevel {
    u32 run;
    s32 level;
};
RunLevel read_coefficient(const DctTable& table, bool mpeg1) {
    const Peek p = try_peek_bits(16);
    const DctEntry& e = table.entries[p.value];
    if (e.length == 0) {
        if (p.available < 16) throw NeedData{};
        throw BadCode{};
    }
    if (e.length > p.available) throw NeedData{};
    state.bit += e.length;
    if (e.run != kEscapeRun) return {e.run, read_bits(1) != 0 ? -e.level : e.level};
    const u32 run = read_bits(6);
    if (!mpeg1) {
        const u32 raw = read_bits(12);
        return {run, static_cast<s32>(raw << 20) >> 20};
    }
    const u32 first = read_bits(8);
    if (first == 0x80) return {run, static_cast<s32>(read_bits(8)) - 256};
    if (first == 0) return {run, static_cast<s32>(read_bits(8))};
    return {run, static_cast<s8>(first)};
}

// Decodes one block's run-level values into qf (scan order, zeroed by the caller); returns the scan index
// after the last one.
u32 read_block(const Tables& t, u32 b, bool intra, s32 qf[64]) {
    const bool mpeg1 = (state.ctrl & kCtrlMp1) != 0;
    const bool table_one = intra && (state.ctrl & kCtrlIvf) != 0;
    const DctTable& table = t.dct[table_one ? 1 : 0];
    u32 k = 0;
    if (intra) {
        const VlcTable& sizes = b < 4 ? t.dc_size_luminance : t.dc_size_chrominance;
        const u32 size = static_cast<u32>(sizes.decode());
        s16& predictor = state.dc_pred[b < 4 ? 0 : b - 3];
        if (size != 0) {
            const s32 d = static_cast<s32>(read_bits(size));
            const s32 difference = d >= (1 << (size - 1)) ? d : d - (1 << size) + 1;
            predictor = static_cast<s16>(static_cast<u16>(predictor + difference));
        }
        qf[0] = predictor;
        k = 1;
    } else if (peek_bits(1) == 1) {
        qf[0] = (read_bits(2) & 1) != 0 ? -1 : 1;
        k = 1;
    }
    for (;;) {
        if (k > 0) {
            if (table_one) {
                if (peek_bits(4) == 0b0110) {
                    state.bit += 4;
                    return k;
                }
            } else if (peek_bits(2) == 0b10) {
                state.bit += 2;
                return k;
            }
        }
        const RunLevel c = read_coefficient(table, mpeg1);
        k += c.run;
        if (k >= 64) throw BadCode{};
        qf[k] = c.level;
        k += 1;
    }
}

// The first `coded` values of qf (scan order) into f (natural order), saturated, with mismatch control;
// returns the mask of the non-zero positions.
u64 dequantise(const s32 qf[64], u32 coded, bool intra, u32 quantiser_scale_code, s32 f[64]) {
    const u32 ctrl = state.ctrl;
    const bool mpeg1 = (ctrl & kCtrlMp1) != 0;
    const s32 scale = (ctrl & kCtrlQst) != 0 && !mpeg1 ? kNonLinearScale[quantiser_scale_code & 31]
                                                        : static_cast<s32>(2 * (quantiser_scale_code & 31));
    const u8* scan = (ctrl & kCtrlAs) != 0 ? kAlternateScan : kZigzag;
    const u8* weights = intra ? state.iq_intra.data() : state.iq_nonintra.data();
    s32 sum = 0;
    u64 nonzero = 0;
    for (u32 k = 0; k < coded; ++k) {
        const s32 q = qf[k];
        const u32 pos = scan[k];
        s32 value;
        if (intra && k == 0) {
            value = q * (1 << (3 - ctrl_idp()));
        } else {
            if (q == 0) continue;
            value = intra ? q * scale * weights[pos] / 16 : (2 * q + sign(q)) * scale * weights[pos] / 32;
            if (mpeg1 && value != 0 && (value & 1) == 0) value -= sign(q);
        }
        value = std::clamp(value, -2048, 2047);
        f[pos] = value;
        sum += value;
        nonzero |= static_cast<u64>(value != 0) << pos;
    }
    if (!mpeg1 && (sum & 1) == 0) {
        f[63] += (f[63] & 1) != 0 ? -1 : 1;
        nonzero = (nonzero & ~(u64{1} << 63)) | static_cast<u64>(f[63] != 0) << 63;
    }
    return nonzero;
}

// Two doubles per operation; each lane is its own IEEE sum, so the order of every sum stays as written.
typedef double Pair __attribute__((vector_size(16)));
struct alignas(16) Row {
    Pair h[4];
};

// basis.t[u] is the row of T[x][u] over x; basis.c[y] holds T[y][v] over v.
struct Basis {
    Row t[8];
    double c[8][8];
};
const Basis& basis() {
    static const Basis b = [] {
        Basis out{};
        const Tables& t = build_tables();
        for (int x = 0; x < 8; ++x) {
            for (int u = 0; u < 8; ++u) {
                out.t[u].h[x / 2][x % 2] = t.idct_basis[x][u];
                out.c[x][u] = t.idct_basis[x][u];
            }
        }
        return out;
    }();
    return b;
}

// floor(s + 0.5) clamped to -256..255 for a row of eight sums, two at a time and without branches. The
// sums stay far inside 32 bits (at most 64 x 2048 / 4 in magnitude), so the conversions cannot overflow.
[[gnu::always_inline]] inline void round_row(const Row& row, s16 out[8]) {
#if defined(__SSE2__)
    const __m128d half = _mm_set1_pd(0.5), one = _mm_set1_pd(1.0);
    __m128i words[4];
    for (int k = 0; k < 4; ++k) {
        const __m128d r = _mm_add_pd(_mm_load_pd(reinterpret_cast<const double*>(&row.h[k])), half);
        const __m128d truncated = _mm_cvtepi32_pd(_mm_cvttpd_epi32(r));
        words[k] = _mm_cvttpd_epi32(_mm_sub_pd(truncated, _mm_and_pd(_mm_cmpgt_pd(truncated, r), one)));
    }
    const __m128i packed = _mm_packs_epi32(_mm_unpacklo_epi64(words[0], words[1]), _mm_unpacklo_epi64(words[2], words[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_min_epi16(_mm_max_epi16(packed, _mm_set1_epi16(-256)), _mm_set1_epi16(255)));
#else
    // The cast truncates; one step down makes it the floor for negative fractions.
    for (int x = 0; x < 8; ++x) {
        const double r = std::clamp(row.h[x / 2][x % 2] + 0.5, -256.0, 255.0);
        const s32 i = static_cast<s32>(r);
        out[x] = static_cast<s16>(static_cast<double>(i) > r ? i - 1 : i);
    }
#endif
}

// Both passes sum in index order from 0.0; a zero coefficient adds an exact zero, so skipping it leaves
// every sum as it was (up to the sign of a zero, which the rounding does not see).
void idct(const s32 f[64], u64 nonzero, s16 out[64]) {
    const Basis& b = basis();
    Row tmp[8];
    u32 rows = 0;
    for (int v = 0; v < 8; ++v) {
        u32 columns = static_cast<u32>(nonzero >> (8 * v)) & 0xFF;
        if (columns == 0) continue;
        Row acc{};
        for (; columns != 0; columns &= columns - 1) {
            const int u = __builtin_ctz(columns);
            const double d = f[v * 8 + u];
            const Pair dd = {d, d};
            for (int k = 0; k < 4; ++k) acc.h[k] += dd * b.t[u].h[k];
        }
        tmp[v] = acc;
        rows |= 1u << v;
    }
    if (rows == 0) {
        std::fill(out, out + 64, s16{0});
        return;
    }
    if (rows == 1) {
        // Only the first row: every output row is T[y][0] times it, and T[y][0] is the same for all y.
        const double w = b.c[0][0];
        const Pair ww = {w, w};
        Row row;
        for (int k = 0; k < 4; ++k) row.h[k] = ww * tmp[0].h[k];
        round_row(row, out);
        for (int y = 1; y < 8; ++y) std::memcpy(out + y * 8, out, 16);
        return;
    }
    if ((nonzero & ~0x0101010101010101ull) == 0) {
        // Only the first column: each row of tmp holds one value (T[x][0] is the same for all x), so each
        // output row is one sum.
        for (int y = 0; y < 8; ++y) {
            double sum = 0.0;
            for (u32 left = rows; left != 0; left &= left - 1) {
                const int v = __builtin_ctz(left);
                sum += b.c[y][v] * tmp[v].h[0][0];
            }
            Row row;
            for (int k = 0; k < 4; ++k) row.h[k] = Pair{sum, sum};
            round_row(row, out + y * 8);
        }
        return;
    }
    for (int y = 0; y < 8; ++y) {
        Row acc{};
        for (u32 left = rows; left != 0; left &= left - 1) {
            const int v = __builtin_ctz(left);
            const double w = b.c[y][v];
            const Pair ww = {w, w};
            for (int k = 0; k < 4; ++k) acc.h[k] += ww * tmp[v].h[k];
        }
        round_row(acc, out + y * 8);
    }
}

}  // namespace

void inverse_dct(const s32 coefficients[64], s16 samples[64]) {
    u64 nonzero = 0;
    for (int i = 0; i < 64; ++i) nonzero |= static_cast<u64>(coefficients[i] != 0) << i;
    idct(coefficients, nonzero, samples);
}

Macroblock decode_macroblock(bool intra, bool field_dct, bool reset_dc, u32 quantiser_scale_code) {
    const Tables& t = build_tables();
    Macroblock out;
    const u32 pattern = intra ? 63u : static_cast<u32>(t.coded_block_pattern.decode());
    // Every coded block writes all its samples; only uncoded ones need the zeros.
    if (pattern != 63) out.fill(0);
    if (reset_dc) state.dc_pred.fill(static_cast<s16>(128 << ctrl_idp()));
    for (u32 b = 0; b < 6; ++b) {
        if ((pattern & (1u << (5 - b))) == 0) continue;
        s32 qf[64] = {};
        const u32 coded = read_block(t, b, intra, qf);
        s32 f[64] = {};
        const u64 nonzero = dequantise(qf, coded, intra, quantiser_scale_code, f);
        s16 samples[64];
        idct(f, nonzero, samples);
        if (b >= 4) {
            std::memcpy(&out[256 + (b - 4) * 64], samples, sizeof samples);
            continue;
        }
        // Field DCT interleaves the two top blocks' rows with the two bottom blocks'.
        const u32 first_row = field_dct ? b >> 1 : (b >> 1) * 8;
        const u32 row_step = field_dct ? 2 : 1;
        const u32 column = (b & 1) * 8;
        for (u32 y = 0; y < 8; ++y) {
            std::memcpy(&out[(first_row + y * row_step) * 16 + column], &samples[y * 8], 16);
        }
    }
    return out;
}

}  // namespace ps2::ipu
