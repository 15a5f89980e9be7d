#include "platform/file.h"

#include <sys/types.h>

namespace ps2::platform {

bool seek_file(std::FILE* f, s64 offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }

s64 tell_file(std::FILE* f) { return static_cast<s64>(ftello(f)); }

s64 file_size(std::FILE* f) {
    if (fseeko(f, 0, SEEK_END) != 0) return -1;
    s64 size = tell_file(f);
    if (!seek_file(f, 0)) return -1;
    return size;
}

}  // namespace ps2::platform
