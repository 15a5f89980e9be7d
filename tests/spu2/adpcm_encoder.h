#pragma once
// A small PS-ADPCM encoder for the sound tests (no reference tool encodes the format), and the VAG
// container the reference decoder reads.
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/types.h"

namespace spu2_test {

using ps2::s16;
using ps2::s32;
using ps2::u16;
using ps2::u8;

constexpr u16 kLoopEnd = 0x100;
constexpr u16 kRepeat = 0x200;
constexpr u16 kLoopStart = 0x400;

struct Predictor {
    s32 c0, c1;
};
constexpr Predictor kPredictors[5] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

// One block of 28 samples with the filter given and the shift that fits best; the history {newest, older}
// follows the samples the decoder will rebuild.
inline std::array<u16, 8> encode_block(const s16* in, int filter, u16 flags, s32 history[2]) {
    const Predictor p = kPredictors[filter];
    std::array<u16, 8> best{};
    long long best_error = -1;
    s32 best_history[2] = {history[0], history[1]};
    for (int shift = 0; shift <= 12; ++shift) {
        std::array<u16, 8> block{};
        block[0] = static_cast<u16>(flags | (filter << 4) | shift);
        s32 s1 = history[0], s2 = history[1];
        long long error = 0;
        for (int j = 0; j < 28; ++j) {
            const s32 predicted = (s1 * p.c0 + s2 * p.c1 + 32) >> 6;
            const s32 residual = in[j] - predicted;
            // The nearest nibble n with (n << 12) >> shift close to the residual.
            long long n = (static_cast<long long>(residual) * (1 << shift) + (residual >= 0 ? 2048 : -2048)) / 4096;
            n = n < -8 ? -8 : (n > 7 ? 7 : n);
            s32 x = (static_cast<s16>(static_cast<u16>((n & 0xF) << 12)) >> shift) + predicted;
            x = x < -32768 ? -32768 : (x > 32767 ? 32767 : x);
            error += static_cast<long long>(x - in[j]) * (x - in[j]);
            block[1 + j / 4] = static_cast<u16>(block[1 + j / 4] | ((n & 0xF) << (4 * (j % 4))));
            s2 = s1;
            s1 = x;
        }
        if (best_error < 0 || error < best_error) {
            best_error = error;
            best = block;
            best_history[0] = s1;
            best_history[1] = s2;
        }
    }
    history[0] = best_history[0];
    history[1] = best_history[1];
    return best;
}

// A whole sample (a multiple of 28 long): loop start on the first block, loop end with repeat on the last
// when looping, the end mark alone otherwise.
inline std::vector<u16> encode(const std::vector<s16>& pcm, int filter, bool looping) {
    std::vector<u16> words;
    s32 history[2] = {0, 0};
    const std::size_t blocks = pcm.size() / 28;
    for (std::size_t b = 0; b < blocks; ++b) {
        u16 flags = 0;
        if (looping && b == 0) flags |= kLoopStart;
        if (b + 1 == blocks) flags |= looping ? kLoopEnd | kRepeat : kLoopEnd;
        const std::array<u16, 8> block = encode_block(pcm.data() + 28 * b, filter, flags, history);
        words.insert(words.end(), block.begin(), block.end());
    }
    return words;
}

// The VAG container: "VAGp", big-endian data size at 12 and sample rate at 16, the blocks from 48.
inline std::vector<u8> vag_file(const std::vector<u16>& words) {
    std::vector<u8> file(48, 0);
    file[0] = 'V';
    file[1] = 'A';
    file[2] = 'G';
    file[3] = 'p';
    auto put_be = [&](std::size_t at, ps2::u32 v) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<u8>(v >> (24 - 8 * i));
    };
    put_be(4, 0x20);
    put_be(12, static_cast<ps2::u32>(words.size() * 2));
    put_be(16, 48000);
    for (u16 w : words) {
        file.push_back(static_cast<u8>(w));
        file.push_back(static_cast<u8>(w >> 8));
    }
    return file;
}

}  // namespace spu2_test
