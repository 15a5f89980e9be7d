#include "common/file.h"

#include <cstdio>
#include <new>

#include "platform/file.h"

namespace ps2 {

bool read_file(const std::string& path, std::vector<u8>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    bool ok = false;
    s64 size = platform::file_size(f);
    if (size >= 0) {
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

}  // namespace ps2
