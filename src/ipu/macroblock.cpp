// The IPU's macroblock decoder: coefficients, inverse quantisation and the double-precision inverse DCT.
// Built with -ffp-contract=off: the IDCT's results depend on every multiply and add being rounded.
#include <algorithm>
#include <cmath>
#include <cstring>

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

// Decodes one block's run-level values into qf (scan order, zeroed by the caller).
void read_block(const Tables& t, u32 b, bool intra, s32 qf[64]) {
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
                    return;
                }
            } else if (peek_bits(2) == 0b10) {
                state.bit += 2;
                return;
            }
        }
        const RunLevel c = read_coefficient(table, mpeg1);
        k += c.run;
        if (k >= 64) throw BadCode{};
        qf[k] = c.level;
        k += 1;
    }
}

// Scan order in, natural order out, saturated; returns whether only F[0] may be non-zero.
bool dequantise(const s32 qf[64], bool intra, u32 quantiser_scale_code, s32 f[64]) {
    const u32 ctrl = state.ctrl;
    const bool mpeg1 = (ctrl & kCtrlMp1) != 0;
    const s32 scale = (ctrl & kCtrlQst) != 0 && !mpeg1 ? kNonLinearScale[quantiser_scale_code & 31]
                                                        : static_cast<s32>(2 * (quantiser_scale_code & 31));
    const u8* scan = (ctrl & kCtrlAs) != 0 ? kAlternateScan : kZigzag;
    const u8* weights = intra ? state.iq_intra.data() : state.iq_nonintra.data();
    s32 sum = 0;
    bool dc_only = true;
    for (u32 k = 0; k < 64; ++k) {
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
        if (pos != 0 && value != 0) dc_only = false;
    }
    if (!mpeg1 && (sum & 1) == 0) {
        f[63] += (f[63] & 1) != 0 ? -1 : 1;
        dc_only = false;
    }
    return dc_only;
}

s16 round_sample(double s) { return static_cast<s16>(std::clamp(std::floor(s + 0.5), -256.0, 255.0)); }

// The basis as [u][x], so that each pass runs along x in memory.
struct Basis {
    double t[8][8];
};
const Basis& transposed_basis() {
    static const Basis basis = [] {
        Basis b{};
        const Tables& t = build_tables();
        for (int x = 0; x < 8; ++x) {
            for (int u = 0; u < 8; ++u) b.t[u][x] = t.idct_basis[x][u];
        }
        return b;
    }();
    return basis;
}

// Both passes sum in index order from 0.0; a zero coefficient adds an exact zero, so skipping it leaves
// every sum as it was.
void idct(const s32 f[64], s16 out[64], bool dc_only) {
    const Basis& b = transposed_basis();
    if (dc_only) {
        const double t00 = b.t[0][0];
        const s16 s = round_sample(0.0 + t00 * (0.0 + static_cast<double>(f[0]) * t00));
        for (int i = 0; i < 64; ++i) out[i] = s;
        return;
    }
    double tmp[8][8];
    u32 rows = 0;
    for (int v = 0; v < 8; ++v) {
        double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        bool any = false;
        for (int u = 0; u < 8; ++u) {
            const s32 c = f[v * 8 + u];
            if (c == 0) continue;
            any = true;
            const double d = c;
            for (int x = 0; x < 8; ++x) acc[x] += d * b.t[u][x];
        }
        if (!any) continue;
        std::memcpy(tmp[v], acc, sizeof acc);
        rows |= 1u << v;
    }
    for (int y = 0; y < 8; ++y) {
        double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int v = 0; v < 8; ++v) {
            if ((rows & (1u << v)) == 0) continue;
            const double w = b.t[v][y];
            for (int x = 0; x < 8; ++x) acc[x] += w * tmp[v][x];
        }
        for (int x = 0; x < 8; ++x) out[y * 8 + x] = round_sample(acc[x]);
    }
}

}  // namespace

void inverse_dct(const s32 coefficients[64], s16 samples[64]) { idct(coefficients, samples, false); }

Macroblock decode_macroblock(bool intra, bool field_dct, bool reset_dc, u32 quantiser_scale_code) {
    const Tables& t = build_tables();
    Macroblock out{};
    const u32 pattern = intra ? 63u : static_cast<u32>(t.coded_block_pattern.decode());
    if (reset_dc) state.dc_pred.fill(static_cast<s16>(128 << ctrl_idp()));
    for (u32 b = 0; b < 6; ++b) {
        if ((pattern & (1u << (5 - b))) == 0) continue;
        s32 qf[64] = {};
        read_block(t, b, intra, qf);
        s32 f[64] = {};
        const bool dc_only = dequantise(qf, intra, quantiser_scale_code, f);
        s16 samples[64];
        idct(f, samples, dc_only);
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
