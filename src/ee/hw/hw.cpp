#include "ee/hw/hw.h"

#include <cstring>

#include "common/guest_word.h"
#include "common/log.h"
#include "ee/cpu.h"
#include "dma/dmac.h"
#include "ee/clock.h"
#include "ee/kernel/kernel.h"
#include "frontend/run_options.h"
#include "gif/gif.h"
#include "gs/gs.h"
#include "ipu/ipu.h"
#include "vif/vif.h"
#include "vu/registers.h"

namespace ps2::hw {

std::map<u32, u64> io_values;
std::set<u64> io_logged;
u32 i_stat = 0;
u32 i_mask = 0;
u32 d_stat = 0;
u32 raised_latch = 0;

namespace {

constexpr u32 kIStat = 0x1000F000;
constexpr u32 kIMask = 0x1000F010;
constexpr u32 kDStat = 0x1000E010;
constexpr u32 kCauseVblankStart = 2;
constexpr u32 kCauseVblankEnd = 3;
constexpr u32 kVblankLines = 22;

constexpr u32 kSbusF130 = 0x1000F130;
constexpr u32 kSbusF520 = 0x1000F520;
constexpr u32 kSbusF590 = 0x1000F590;

bool in_gs_block(u32 a) { return a >= 0x12000000 && a <= 0x12001FFF; }

}  // namespace

void log_io(const char* operation, u32 address, u64 value) {
    if (!options.trace_io && !first_sighting(io_logged, address)) return;
    log("[io] %s 0x%08X = 0x%llX (pc 0x%08X)\n", operation, address, static_cast<unsigned long long>(value), ee::cpu.pc);
}

void raise_intc(u32 cause) {
    const u32 bit = 1u << (cause & 31);
    i_stat |= bit;
    raised_latch |= bit;
    if (i_mask & bit) kernel::request_reschedule();
}

void raise_dmac(u32 channel) {
    const u32 bit = 1u << (channel & 15);
    d_stat |= bit;
    if (d_stat & (bit << 16)) kernel::request_reschedule();
}

u32 intc_pending() { return i_stat & i_mask; }
u32 dmac_pending() { return (d_stat >> 16) & d_stat & 0x3FF; }

namespace {
void vblank_end() { raise_intc(kCauseVblankEnd); }
}  // namespace

void vblank_start() {
    raise_intc(kCauseVblankStart);
    schedule_event(1, cycle_now() + kVblankLines * cycles_per_scanline(), vblank_end);
}

u32 read32(u32 a) {
    if (a == kDStat) return d_stat;
    if (a == kIMask) return i_mask;
    if (a == kIStat) {
        // While interrupts are deliverable the guest still sees what the kernel already acknowledged.
        const bool deliverable = (ee::cpu.cop0[ee::kCop0Status] & 0x10007) == 0x10001;
        return deliverable && !kernel::in_interrupt() ? i_stat | raised_latch : i_stat;
    }
    if (a == kSbusF130) return 0;
    // The game polls F520 for what it wrote to F590.
    if (a == kSbusF520) return static_cast<u32>(io_values[kSbusF590]);
    u64 value = 0;
    if (auto it = io_values.find(a); it != io_values.end()) value = it->second;
    log_io("read", a, value);
    return static_cast<u32>(value);
}

void write32(u32 a, u32 v) {
    if (a == kDStat) {
        // Status bits clear where a 1 is written, mask bits toggle.
        d_stat = (d_stat & (~v | 0xFFFF0000)) ^ (v & 0xFFFF0000);
        return;
    }
    if (a == kIMask) {
        i_mask ^= v;
        return;
    }
    if (a == kIStat) {
        i_stat &= ~v;
        raised_latch &= ~v;
        return;
    }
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

void reset() {
    d_stat = 0;
    raised_latch = 0;
    i_mask = 0;
    i_stat = 0;
    gs::reset();
    gif::reset();
    vif::reset();
    vu::reset_vu1();
    dmac::reset();
    ipu::reset();
    io_values.clear();
}

std::function<void()> event_action(s32 id, u64) {
    if (id == 1) return vblank_end;
    // The timer bodies come with the timers.
    return [] {};
}

}  // namespace ps2::hw
