#include "vif/vif.h"

#include <cstdio>
#include <map>
#include <string>

#include "common/log.h"
#include "common/types.h"
#include "state/stream.h"

namespace ps2::vif {

namespace {
u64 command_counts[2][128];
std::map<u32, u32> registers[2];
TestHooks hooks;
}  // namespace

void reset() {
    registers[0].clear();
    registers[1].clear();
}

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

u32 read_register(u32 unit, u32 offset) {
    const auto& r = registers[unit & 1];
    auto it = r.find(offset & 0x3FF);
    return it == r.end() ? 0 : it->second;
}

void write_register(u32 unit, u32 offset, u32 value) { registers[unit & 1][offset & 0x3FF] = value; }

void write_fifo(u32 unit, const void* data, u32 quadwords) {
    if (hooks.fifo != nullptr) return hooks.fifo(unit & 1, data, quadwords);
    static std::set<u64> told;
    if (first_sighting(told, unit & 1)) log("[vif%u] FIFO data is not run by this build\n", unit & 1);
}

// The interpreter that stalls comes with the VIF commands; until then data never waits.
bool is_stalled(u32 unit) { return hooks.stalled != nullptr && hooks.stalled(unit & 1); }
u32 pending_words(u32 unit) { return hooks.pending != nullptr ? hooks.pending(unit & 1) : 0; }

void set_test_hooks(const TestHooks& test_hooks) { hooks = test_hooks; }

void save_state(state::Stream& s) {
    s.section("vif");
    s.io_map(registers[0]);
    s.io_map(registers[1]);
}

}  // namespace ps2::vif
