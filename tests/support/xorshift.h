#pragma once
#include "common/types.h"

namespace test {

// A quick repeatable stream of 32-bit patterns for tests that sweep random inputs.
inline ps2::u32 xorshift(ps2::u32& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

}  // namespace test
