#include "gs/gs.h"

#include "common/log.h"

namespace ps2::gs {

namespace {
u64 primitives = 0;
}

void reset() {}

u64 primitive_count() { return primitives; }

void finish_gpu() {}

bool read_current_display(std::vector<u32>&, u32&, u32&) {
    // No display circuit is enabled until the GS registers exist.
    return false;
}

void dump_stats() { log("[gs] %llu primitives drawn, register writes:\n", static_cast<unsigned long long>(primitives)); }

}  // namespace ps2::gs
