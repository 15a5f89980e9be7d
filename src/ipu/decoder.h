#pragma once
#include <array>
#include <cstring>
#include <vector>

#include "common/types.h"

// The IPU's insides, shared by its files (registers and commands, bit reader and code tables,
// macroblock decoder, colour conversion) and by their tests. Everything runs on the emulation thread.
namespace ps2::ipu {

struct State {
    std::vector<u8> in_fifo;  // bytes in arrival order; the decoder reads from bit `bit` on
    u64 bit = 0;
    std::vector<u8> out_fifo;  // whole qwords of output not yet fully taken
    u64 out_pos = 0;
    u32 command = 0;
    s32 code = -1;
    u32 result = 0;
    u32 ctrl = 0;
    bool busy = false;
    bool decoding = false;
    bool stalled = false;
    bool irq_on_done = true;
    s32 idec_step = 0;
    s32 idec_qsc = 0;
    bool idec_reset_dc = true;
    s32 csc_remaining = 0;
    std::array<u8, 64> iq_intra{};
    std::array<u8, 64> iq_nonintra{};
    std::array<u16, 16> vqclut{};
    u16 th0 = 0, th1 = 0;
    std::array<s16, 3> dc_pred{};
    std::array<u64, 16> command_counts{};
    u64 stall_count = 0;
    u64 out_qwords = 0;
};
extern State state;

// IPU_CTRL bits the decoder reads.
constexpr u32 kCtrlEcd = 1u << 14, kCtrlScd = 1u << 15, kCtrlAs = 1u << 20, kCtrlIvf = 1u << 21,
              kCtrlQst = 1u << 22, kCtrlMp1 = 1u << 23;
inline u32 ctrl_idp() { return (state.ctrl >> 16) & 3; }

// The input ends before the code does (the command waits for more), and bits that start no code.
struct NeedData {};
struct BadCode {};

// Longest the input FIFO grows to: EE stores past it are refused, and a unit of work that would pull
// past it ends as a bad code, so no guest stream can make the host hold more.
constexpr std::size_t kInputLimit = 1u << 20;

// Appends the next qword of DMA channel 4; false when the channel has none.
bool pull_qword();
// Bits past the end of the FIFO read as 0; no pulling.
inline u32 bits_at(u64 position, u32 n) {
    if (n == 0) return 0;
    const std::vector<u8>& fifo = state.in_fifo;
    const u64 byte = position / 8;
    u64 window = 0;
    if (byte + 8 <= fifo.size()) {
        std::memcpy(&window, fifo.data() + byte, 8);
        window = __builtin_bswap64(window);
    } else {
        for (u64 i = 0; i < 8; ++i) window = window << 8 | (byte + i < fifo.size() ? fifo[byte + i] : 0);
    }
    return static_cast<u32>((window << (position % 8)) >> (64 - n));
}

// The next n (1-32) bits at `bit`, pulling from DMA channel 4 until they are present; NeedData when the
// channel refuses first.
u32 peek_bits_pulled(u32 n);
inline u32 peek_bits(u32 n) {
    if (state.bit + n <= state.in_fifo.size() * 8) return bits_at(state.bit, n);
    return peek_bits_pulled(n);
}
// The next n (0-32) bits with those past the end of the input read as 0, after pulling what the channel
// gives; never throws.
struct Peek {
    u32 value;
    u64 available;
};
Peek try_peek_bits_pulled(u32 n);
inline Peek try_peek_bits(u32 n) {
    const u64 have = state.in_fifo.size() * 8;
    if (state.bit + n <= have) return {bits_at(state.bit, n), have - state.bit};
    return try_peek_bits_pulled(n);
}
inline u32 read_bits(u32 n) {
    const u32 v = peek_bits(n);
    state.bit += n;
    return v;
}
// Moves past n bits once they are present (NeedData when the channel refuses first).
void skip_bits(u32 n);

struct VlcEntry {
    u8 length;  // 0: no code starts here
    s32 value;
};
struct VlcTable {
    u32 width = 0;
    std::vector<VlcEntry> entries;
    // Reads one code and consumes it; NeedData or BadCode as the input allows.
    s32 decode() const;
};
struct DctEntry {
    u8 length;
    u8 run;  // kEscapeRun marks the escape code
    s16 level;
};
static_assert(sizeof(DctEntry) == 4);
constexpr u8 kEscapeRun = 255;
struct DctTable {
    u32 width = 16;
    std::vector<DctEntry> entries;
};

struct Tables {
    VlcTable address_increment, mb_type_i, mb_type_p, mb_type_b, motion_code, dmvector, coded_block_pattern,
        dc_size_luminance, dc_size_chrominance;
    DctTable dct[2];
    double idct_basis[8][8];  // [x][u]
    u32 overlaps = 0;         // codes that met an index another code already held: a mistyped table
};
// Built on first use, never changed afterwards.
const Tables& build_tables();

extern const u8 kZigzag[64];
extern const u8 kAlternateScan[64];
extern const u8 kDefaultIntraMatrix[64];

// One macroblock's 384 samples: Y 16 x 16, then Cb and Cr 8 x 8, row by row.
using Macroblock = std::array<s16, 384>;
Macroblock decode_macroblock(bool intra, bool field_dct, bool reset_dc, u32 quantiser_scale_code);
// The two-pass inverse DCT of one block, natural order in and out, with its rounding and clamp.
void inverse_dct(const s32 coefficients[64], s16 samples[64]);

// Appends 256 pixels (1024 bytes RGB32 or 512 bytes RGB16) for 384 bytes of Y, Cb and Cr.
void convert_macroblock(const u8 samples[384], bool rgb16);
// The same, one pixel at a time: what the vector form must equal.
void convert_macroblock_reference(const u8 samples[384], bool rgb16);

}  // namespace ps2::ipu
