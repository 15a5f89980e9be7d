#include "ipu/ipu.h"

#include <cstring>
#include <map>

#include "common/log.h"
#include "state/stream.h"

namespace ps2::ipu {

namespace {
std::map<u32, u32> registers;
}

void reset() { registers.clear(); }

// The decoder's end-of-run line comes with the decoder itself.
void dump_stats() {}

u32 read_register(u32 address) {
    auto it = registers.find(address);
    return it == registers.end() ? 0 : it->second;
}

void write_register(u32 address, u32 value) { registers[address] = value; }

void write_fifo(const void*) {
    static bool told = false;
    if (!told) {
        told = true;
        log("[ipu] input data is not decoded by this build\n");
    }
}

void read_fifo(void* destination) { std::memset(destination, 0, 16); }

// The decoder that pulls and pushes channel data comes with the IPU commands.
void on_dma_start(u32) {}

void save_state(state::Stream& s) {
    s.section("ipu");
    s.io_map(registers);
}

}  // namespace ps2::ipu
