#include "gif/gif.h"

#include <map>

#include "common/log.h"
#include "common/types.h"
#include "state/stream.h"

namespace ps2::gif {

namespace {
struct TagCounts {
    u64 packed = 0;
    u64 reglist = 0;
    u64 image = 0;
} tags[3];
std::map<u32, u32> registers;
TransferHook transfer_hook = nullptr;
}  // namespace

void reset() { registers.clear(); }

void dump_stats() {
    for (int path = 0; path < 3; ++path) {
        log("[gif] path %d tags: packed %llu reglist %llu image %llu\n", path + 1,
            static_cast<unsigned long long>(tags[path].packed), static_cast<unsigned long long>(tags[path].reglist),
            static_cast<unsigned long long>(tags[path].image));
    }
}

u32 read_register(u32 address) {
    auto it = registers.find(address);
    return it == registers.end() ? 0 : it->second;
}

void write_register(u32 address, u32 value) { registers[address] = value; }

void transfer(u32 path, const void* data, u32 quadwords) {
    if (transfer_hook != nullptr) return transfer_hook(path, data, quadwords);
    static std::set<u64> told;
    if (first_sighting(told, path)) log("[gif] path %u data is not drawn by this build\n", path);
}

// PATH3 holds nothing back until the paths are arbitrated.
void path2_idle() {}

void set_transfer_hook(TransferHook hook) { transfer_hook = hook; }

void save_state(state::Stream& s) {
    s.section("gif");
    s.io_map(registers);
}

}  // namespace ps2::gif
