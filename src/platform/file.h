#pragma once
#include <cstdio>
#include <span>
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

// What stands where a write to a path lands. Symbolic links are followed to the end of their chain,
// whose path is left in target (the path itself when it is no link); a chain that never ends is other.
enum class PathKind { missing, regular, other };
PathKind write_target(const std::string& path, std::string& target);
// Creates or truncates the regular file at path and writes the pieces in order, straight from where
// they lie. Anything else at the path (a link, a FIFO, a device node, a folder) is neither written
// nor removed; a file that was opened but not written whole is removed. False on any failure.
bool write_new_file(const std::string& path, std::span<const std::span<const u8>> pieces);

}  // namespace ps2::platform
