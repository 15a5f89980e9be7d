#pragma once
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"

namespace ps2 {

// Opens a regular host file for reading in byte mode and gives its size; null when it cannot be
// opened, is no regular file, or is larger than limit.
std::FILE* open_file(const std::string& path, u64 limit, u64& size);
// Reads a whole host file in byte mode; false when it cannot be opened or read, or is larger than limit.
bool read_file(const std::string& path, std::vector<u8>& bytes, u64 limit = ~u64{0});
enum class WriteResult { written, not_a_file, failed };
// Writes the pieces in order to a temporary file beside the path and renames it over the path once
// every write and the close succeeded, so an earlier file survives any failure. Only a missing path or
// a regular file is replaced; a symbolic link is followed and its target replaced, so the link stays.
// Anything else (a device node, a FIFO, a folder) is left as it is: not_a_file. Every whole-file write
// of the runtime goes through here.
WriteResult write_file_replacing(const std::string& path, std::span<const std::span<const u8>> pieces);
WriteResult write_file_replacing(const std::string& path, std::span<const u8> bytes);
// Writes a binary PPM image of width x height pixels (row by row, red in the low byte of each word);
// false when the pixel count does not match or the file was not written.
bool write_ppm(const std::string& path, u32 width, u32 height, std::span<const u32> pixels);
// Opens the file for appending, writes the text and a line feed, and closes it again; false when any
// step failed.
bool append_line(const std::string& path, const std::string& text);

}  // namespace ps2
