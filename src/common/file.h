#pragma once
#include <string>
#include <vector>

#include "common/types.h"

namespace ps2 {

// Reads a whole host file in byte mode; false when it cannot be opened or read, or is larger than limit.
bool read_file(const std::string& path, std::vector<u8>& bytes, u64 limit = ~u64{0});
// Writes the bytes to a temporary file beside the path and renames it over the path once every write
// and the close succeeded, so an earlier file survives any failure; false on failure.
bool write_file_replacing(const std::string& path, const std::vector<u8>& bytes);
// Opens the file for appending, writes the text and a line feed, and closes it again; false when any
// step failed.
bool append_line(const std::string& path, const std::string& text);

}  // namespace ps2
