#include "ee/hw/hw.h"

#include <cstring>

#include "common/guest_word.h"
#include "common/log.h"
#include "ee/cpu.h"
#include "frontend/run_options.h"

namespace ps2::hw {

std::map<u32, u64> io_values;
std::set<u64> io_logged;

namespace {

constexpr u32 kSbusF130 = 0x1000F130;
constexpr u32 kSbusF520 = 0x1000F520;
constexpr u32 kSbusF590 = 0x1000F590;

bool in_gs_block(u32 a) { return a >= 0x12000000 && a <= 0x12001FFF; }

}  // namespace

void log_io(const char* operation, u32 address, u64 value) {
    if (!options.trace_io && !first_sighting(io_logged, address)) return;
    log("[io] %s 0x%08X = 0x%llX (pc 0x%08X)\n", operation, address, static_cast<unsigned long long>(value), ee::cpu.pc);
}

u32 read32(u32 a) {
    if (a == kSbusF130) return 0;
    // The game polls F520 for what it wrote to F590.
    if (a == kSbusF520) return static_cast<u32>(io_values[kSbusF590]);
    u64 value = 0;
    if (auto it = io_values.find(a); it != io_values.end()) value = it->second;
    log_io("read", a, value);
    return static_cast<u32>(value);
}

void write32(u32 a, u32 v) {
    log_io("write", a, v);
    io_values[a] = v;
}

u64 read64(u32 a) {
    if (in_gs_block(a)) return 0;
    return read32(a) | static_cast<u64>(read32(a + 4)) << 32;
}

void write64(u32 a, u64 v) {
    if (in_gs_block(a)) return;
    write32(a, static_cast<u32>(v));
    write32(a + 4, static_cast<u32>(v >> 32));
}

void read128(u32 a, void* destination) {
    std::memset(destination, 0, 16);
    log_io("read128", a, 0);
}

void write128(u32 a, const void* source) { log_io("write128", a, load_le<u64>(source)); }

void reset() { io_values.clear(); }

std::function<void()> event_action(s32, u64) {
    // Vertical-blank end and the timers come with the interrupt controller and timers.
    return [] {};
}

}  // namespace ps2::hw
