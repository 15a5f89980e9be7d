#include "dma/dmac.h"

#include <map>
#include <string>

#include "common/log.h"
#include "common/types.h"
#include "state/stream.h"

namespace ps2::dmac {

namespace {

u64 starts[10];
std::map<u32, u32> registers;

constexpr u32 kChcrStart = 1u << 8;
// CHCR of each channel: VIF0, VIF1, GIF, fromIPU, toIPU, SIF0, SIF1, SIF2, fromSPR, toSPR.
constexpr u32 kChcr[10] = {0x10008000, 0x10009000, 0x1000A000, 0x1000B000, 0x1000B400,
                           0x1000C000, 0x1000C400, 0x1000C800, 0x1000D000, 0x1000D400};

int channel_of_chcr(u32 address) {
    for (int ch = 0; ch < 10; ++ch) {
        if (kChcr[ch] == address) return ch;
    }
    return -1;
}

}  // namespace

void reset() {
    registers.clear();
    for (u64& s : starts) s = 0;
}

void dump_stats() {
    std::string line = "[dma] starts:";
    for (int ch = 0; ch < 10; ++ch) line += " ch" + std::to_string(ch) + "=" + std::to_string(starts[ch]);
    log("%s\n", line.c_str());
}

bool in_range(u32 address) { return address >= 0x10008000 && address <= 0x1000E06F; }

u32 read_register(u32 address) {
    auto it = registers.find(address);
    return it == registers.end() ? 0 : it->second;
}

void write_register(u32 address, u32 value) {
    registers[address] = value;
    const int ch = channel_of_chcr(address);
    if (ch < 0 || (value & kChcrStart) == 0) return;
    ++starts[ch];
    // STR stays set: the guest sees a transfer that never ends rather than data that never arrived.
    static std::set<u64> told;
    if (first_sighting(told, static_cast<u64>(ch))) log("[dma] ch%d transfers are not carried by this build\n", ch);
}

void save_state(state::Stream& s) {
    s.section("dmac");
    s.io_map(registers);
}

}  // namespace ps2::dmac
