#pragma once
#include <cstdio>
#include <string>

#include "common/types.h"

namespace ps2::platform {

// 64-bit file positions: disc images pass 4 GiB.
bool seek_file(std::FILE* f, s64 offset);
s64 tell_file(std::FILE* f);
// Size of an open regular file in bytes (the position is left at the start); -1 for anything else.
s64 file_size(std::FILE* f);
// A folder opens for reading on Linux; callers that want a file ask first.
bool is_directory(std::FILE* f);

// Renames a file over another one in one step; false when it cannot.
bool replace_file(const std::string& from, const std::string& to);

}  // namespace ps2::platform
