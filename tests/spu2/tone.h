#pragma once
// The pitch of a sound: the strongest frequency of the left channel, by a direct Fourier sum.
#include <cmath>
#include <cstddef>
#include <vector>

#include "common/types.h"

namespace spu2_test {

// Searches 200 Hz to 3 kHz in steps of 10 Hz over interleaved 48 kHz stereo frames.
inline int peak_frequency(const std::vector<ps2::s16>& frames) {
    const std::size_t n = frames.size() / 2;
    int best = 0;
    double best_power = -1;
    for (int f = 200; f <= 3000; f += 10) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < n; i += 4) {
            const double angle = 2 * M_PI * f * static_cast<double>(i) / 48000.0;
            re += frames[2 * i] * std::cos(angle);
            im += frames[2 * i] * std::sin(angle);
        }
        if (re * re + im * im > best_power) {
            best_power = re * re + im * im;
            best = f;
        }
    }
    return best;
}

}  // namespace spu2_test
