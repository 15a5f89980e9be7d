/*
 * Opens, reads and writes whole host files, with failure reported in the result. read_file
 * measures through open_file before it allocates, so the limit is applied first. Whole-file
 * writes, write_ppm's too, meet in the first write_file_replacing: it resolves the target, writes
 * a temporary file and only then renames it, and this order keeps the old file intact. append_line
 * writes in place instead.
 */
#include "common/file.h"

#include <cstdio>
#include <new>
#include <vector>

#include "platform/file.h"

namespace ps2 {

std::FILE* open_file(const std::string& path, u64 limit, u64& size) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return nullptr;
    const s64 found = platform::file_size(f);
    if (found < 0 || static_cast<u64>(found) > limit) {
        std::fclose(f);
        return nullptr;
    }
    size = static_cast<u64>(found);
    return f;
}

bool read_file(const std::string& path, std::vector<u8>& bytes, u64 limit) {
    u64 size = 0;
    std::FILE* f = open_file(path, limit, size);
    if (f == nullptr) return false;
    bool ok = false;
    try {
        bytes.resize(static_cast<std::size_t>(size));
        // A file that shrank since it was measured gives fewer bytes than expected and counts as
        // failed; bytes may then hold partial data.
        ok = size == 0 || std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    } catch (const std::bad_alloc&) {
        // More than this host can hold: not read.
    }
    std::fclose(f);
    return ok;
}

WriteResult write_file_replacing(const std::string& path, std::span<const std::span<const u8>> pieces) {
    std::string target;
    if (platform::write_target(path, target) == platform::PathKind::other) return WriteResult::not_a_file;
    const std::string temporary = target + ".tmp";
    if (!platform::write_new_file(temporary, pieces)) return WriteResult::failed;
    if (!platform::replace_file(temporary, target)) {
        std::remove(temporary.c_str());
        return WriteResult::failed;
    }
    return WriteResult::written;
}

WriteResult write_file_replacing(const std::string& path, std::span<const u8> bytes) {
    return write_file_replacing(path, std::span<const std::span<const u8>>(&bytes, 1));
}

bool write_ppm(const std::string& path, u32 width, u32 height, std::span<const u32> pixels) {
    if (pixels.size() != u64{width} * height) return false;
    char header[48];
    const int length = std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", width, height);
    std::vector<u8> rgb;
    rgb.reserve(pixels.size() * 3);
    // The top byte is dropped: 0x80112233 gives 33, 22, 11 in hex.
    for (u32 p : pixels) {
        rgb.push_back(static_cast<u8>(p));
        rgb.push_back(static_cast<u8>(p >> 8));
        rgb.push_back(static_cast<u8>(p >> 16));
    }
    const std::span<const u8> pieces[] = {{reinterpret_cast<const u8*>(header), static_cast<std::size_t>(length)}, rgb};
    return write_file_replacing(path, pieces) == WriteResult::written;
}

bool append_line(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) return false;
    const bool written = std::fputs(text.c_str(), f) >= 0 && std::fputc('\n', f) != EOF;
    // fclose comes first in the test, so the file is closed even after a failed write, and a
    // failure to flush is noticed.
    return std::fclose(f) == 0 && written;
}

}  // namespace ps2
