#include "platform/file.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace ps2::platform {

bool seek_file(std::FILE* f, s64 offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }

bool is_directory(std::FILE* f) {
    struct stat info;
    return fstat(fileno(f), &info) == 0 && S_ISDIR(info.st_mode);
}

s64 tell_file(std::FILE* f) { return static_cast<s64>(ftello(f)); }

s64 file_size(std::FILE* f) {
    // A folder opens for reading on Linux and seeks to a nonsense size.
    struct stat info;
    if (fstat(fileno(f), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    if (fseeko(f, 0, SEEK_END) != 0) return -1;
    s64 size = tell_file(f);
    if (!seek_file(f, 0)) return -1;
    return size;
}

bool replace_file(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

}  // namespace ps2::platform
