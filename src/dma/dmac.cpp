#include "dma/dmac.h"

#include <string>

#include "common/log.h"
#include "common/types.h"

namespace ps2::dmac {

namespace {
u64 starts[10];
}

void reset() {}

void dump_stats() {
    std::string line = "[dma] starts:";
    for (int ch = 0; ch < 10; ++ch) line += " ch" + std::to_string(ch) + "=" + std::to_string(starts[ch]);
    log("%s\n", line.c_str());
}

}  // namespace ps2::dmac
