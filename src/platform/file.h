#pragma once
#include <cstdio>

#include "common/types.h"

namespace ps2::platform {

// 64-bit file positions: disc images pass 4 GiB.
bool seek_file(std::FILE* f, s64 offset);
s64 tell_file(std::FILE* f);
// Size of an open regular file in bytes (the position is left at the start); -1 for anything else.
s64 file_size(std::FILE* f);
// A folder opens for reading on Linux; callers that want a file ask first.
bool is_directory(std::FILE* f);

}  // namespace ps2::platform
