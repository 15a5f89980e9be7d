#include "common/file.h"

#include <cstdio>
#include <new>

#include "platform/file.h"

namespace ps2 {

bool read_file(const std::string& path, std::vector<u8>& bytes, u64 limit) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    bool ok = false;
    s64 size = platform::file_size(f);
    if (size >= 0 && static_cast<u64>(size) <= limit) {
        try {
            bytes.resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            std::fclose(f);
            return false;
        }
        ok = size == 0 || std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    std::fclose(f);
    return ok;
}

bool write_file_replacing(const std::string& path, const std::vector<u8>& bytes) {
    const std::string temporary = path + ".tmp";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    ok = ok && platform::replace_file(temporary, path);
    if (!ok) std::remove(temporary.c_str());
    return ok;
}

bool append_line(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) return false;
    const bool written = std::fputs(text.c_str(), f) >= 0 && std::fputc('\n', f) != EOF;
    return std::fclose(f) == 0 && written;
}

}  // namespace ps2
