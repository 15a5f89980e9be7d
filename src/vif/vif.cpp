#include "vif/vif.h"

#include <cstdio>
#include <string>

#include "common/log.h"
#include "common/types.h"

namespace ps2::vif {

namespace {
u64 command_counts[2][128];
}

void reset() {}

void dump_stats() {
    for (int unit = 0; unit < 2; ++unit) {
        std::string line = "[vif" + std::to_string(unit) + "]";
        char item[32];
        for (int code = 0; code < 128; ++code) {
            if (command_counts[unit][code] == 0) continue;
            std::snprintf(item, sizeof item, " %02X:%llu", code, static_cast<unsigned long long>(command_counts[unit][code]));
            line += item;
        }
        log("%s\n", line.c_str());
    }
}

}  // namespace ps2::vif
