#pragma once
#include <cstring>

#include "common/types.h"

namespace ps2 {

// The one way to read and write little-endian guest words at any alignment.
template <typename T>
inline T load_le(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
inline void store_le(void* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace ps2
