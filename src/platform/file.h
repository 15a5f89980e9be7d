#pragma once
#include <cstdio>

#include "common/types.h"

namespace ps2::platform {

// 64-bit file positions: disc images pass 4 GiB.
bool seek_file(std::FILE* f, s64 offset);
s64 tell_file(std::FILE* f);
// Size of an open file in bytes (the position is left at the start); -1 when it cannot be found.
s64 file_size(std::FILE* f);

}  // namespace ps2::platform
