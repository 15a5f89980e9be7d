#pragma once
#include <algorithm>
#include <string>

#include "common/types.h"

namespace ps2 {

// The one way to hold a guest span [start, start + length) against a host array of `size` bytes. The sums
// are taken in 64 bits: in 32 bits a start near 4 GiB plus a small length wraps to a small end and passes.
constexpr bool span_fits(u64 start, u64 length, u64 size) { return start <= size && length <= size - start; }

// How many bytes of the span lie inside the array: 0 when it starts at or past the end.
constexpr u64 clip_span(u64 start, u64 length, u64 size) { return start >= size ? 0 : std::min(length, size - start); }

// A guest text from a host array: the bytes from start up to a zero byte, at most limit of them, and
// never past the array's end.
inline std::string bounded_text(const u8* base, u64 size, u64 start, u64 limit) {
    std::string text;
    const u64 n = clip_span(start, limit, size);
    for (u64 i = 0; i < n && base[start + i] != 0; ++i) text.push_back(static_cast<char>(base[start + i]));
    return text;
}

}  // namespace ps2
