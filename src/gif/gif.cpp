#include "gif/gif.h"

#include "common/log.h"
#include "common/types.h"

namespace ps2::gif {

namespace {
struct TagCounts {
    u64 packed = 0;
    u64 reglist = 0;
    u64 image = 0;
} tags[3];
}  // namespace

void reset() {}

void dump_stats() {
    for (int path = 0; path < 3; ++path) {
        log("[gif] path %d tags: packed %llu reglist %llu image %llu\n", path + 1,
            static_cast<unsigned long long>(tags[path].packed), static_cast<unsigned long long>(tags[path].reglist),
            static_cast<unsigned long long>(tags[path].image));
    }
}

}  // namespace ps2::gif
