// The EE register map: the order in which an access to 0x10000000-0x12FFFFFF finds its device.
#include "ee/hw/hw.h"

#include <cstring>

#include "common/guest_word.h"
#include "common/log.h"
#include "dma/dmac.h"
#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/kernel/kernel.h"
#include "frontend/run_options.h"
#include "gif/gif.h"
#include "gs/gs.h"
#include "ipu/ipu.h"
#include "sif/sif.h"
#include "vif/vif.h"
#include "vu/registers.h"

namespace ps2::hw {

std::map<u32, u64> io_values;
// reset() leaves this set alone, so an address already logged stays quiet after a reset.
std::set<u64> io_logged;
GsCrt gs_crt;

namespace {

constexpr u32 kIStat = 0x1000F000;
constexpr u32 kIMask = 0x1000F010;
constexpr u32 kDStat = 0x1000E010;

constexpr u32 kSbusF130 = 0x1000F130;
constexpr u32 kSbusF520 = 0x1000F520;
constexpr u32 kSbusF590 = 0x1000F590;

// Status bits 0 (IE), 1 (EXL), 2 (ERL) and 16 (EIE): interrupts get through when both enables are
// set and both exception levels are clear.
constexpr u32 kDeliverableMask = 0x10007;
constexpr u32 kDeliverable = 0x10001;

// kTimerClock (3) | kTimerCue (0x80) | kTimerCmpe (0x100).
constexpr u32 kTimer3ResetMode = 0x183;

bool in_gs_block(u32 a) { return a >= 0x12000000 && a <= 0x12001FFF; }
bool in_gif(u32 a) { return a >= 0x10003000 && a <= 0x100037FF; }
bool in_vif1(u32 a) { return a >= 0x10003C00 && a <= 0x10003FFF; }
bool in_vif0(u32 a) { return a >= 0x10003800 && a <= 0x10003BFF; }
bool in_ipu(u32 a) { return a >= 0x10002000 && a <= 0x1000203F; }
// Tested only for writes: reads of this range fall through to the unhandled path.
bool in_ipu_input(u32 a) { return a >= 0x10007010 && a <= 0x1000701F; }
bool in_sif(u32 a) { return a >= 0x1000F200 && a <= 0x1000F23F; }
// Timer n at 0x10000000 + n x 0x800, registers 0x10 apart; bits 0-3 of the address are ignored.
bool is_timer(u32 a) { return (a & ~0x183Fu) == 0x10000000; }
// For 0x10001810, bits 11-12 give timer 3 and bits 4-5 give register 1, the mode.
u32 timer_of(u32 a) { return (a >> 11) & 3; }
u32 timer_register(u32 a) { return (a >> 4) & 3; }
// Registers sit 0x10 apart and are numbered from 1: 0x1000F200 is 1, 0x1000F230 is 4.
u32 sif_register(u32 a) { return ((a >> 4) & 3) + 1; }
bool in_page(u32 a, u32 page) { return (a & 0xFFFFF000) == page; }

u32 read_timer(u32 a) {
    const u32 n = timer_of(a);
    switch (timer_register(a)) {
    case 0: return timer_count(n);
    case 1: return timers[n].mode;
    case 2: return timers[n].compare;
    default: return timers[n].hold;
    }
}

void write_timer(u32 a, u32 v) {
    const u32 n = timer_of(a);
    Timer& t = timers[n];
    switch (timer_register(a)) {
    case 0: set_timer_count(n, v); break;
    case 1: {
        // The count is taken under the old mode and put back under the new one, so a mode write
        // does not make it jump.
        const u32 c = timer_now(n);
        // EQUF and OVFF clear where a 1 is written and stay where a 0 is.
        t.mode = (v & 0x3FF) | (t.mode & ~v & 0xC00);
        set_timer_count(n, c);
        break;
    }
    case 2: t.compare = v & 0xFFFF; break;
    default: t.hold = v & 0xFFFF; break;
    }
    // A write may move the next compare or overflow point, so the pending event is worked out
    // again.
    timer_schedule(n);
}

}  // namespace

void log_io(const char* operation, u32 address, u64 value) {
    if (!options.trace_io && !first_sighting(io_logged, address)) return;
    log("[io] %s 0x%08X = 0x%llX (pc 0x%08X)\n", operation, address, static_cast<unsigned long long>(value), ee::cpu.pc);
}

// Exact addresses are tested first, then the device ranges; what no test claims is logged and
// answered from io_values, or 0 if it was never written.
u32 read32(u32 a) {
    if (a == kDStat) return d_stat;
    if (a == kIMask) return i_mask;
    if (a == kIStat) {
        // While interrupts are deliverable the guest still sees what the kernel already acknowledged.
        const bool deliverable = (ee::cpu.cop0[ee::kCop0Status] & kDeliverableMask) == kDeliverable;
        // ack_intc clears i_stat but not the latch, so a guest loop polling for cause 2 still sees
        // bit 0x4 after the kernel took the interrupt, until the guest writes that bit to I_STAT.
        return deliverable && !kernel::in_interrupt() ? i_stat | raised_latch : i_stat;
    }
    if (in_gs_block(a)) {
        // The mask rounds down to the 64-bit register; bit 2 of the address then picks the half to
        // return.
        const u64 value = gs::read_privileged(a & 0x12001FF8);
        return static_cast<u32>((a & 4) ? value >> 32 : value);
    }
    if (dmac::in_range(a)) return dmac::read_register(a);
    if (in_gif(a)) return gif::read_register(a);
    if (in_vif1(a)) return vif::read_register(1, a & 0x3FF);
    if (in_vif0(a)) return vif::read_register(0, a & 0x3FF);
    if (in_ipu(a)) return ipu::read_register(a);
    if (is_timer(a)) return read_timer(a);
    if (in_sif(a)) return sif::read_reg(sif_register(a));
    if (a == kSbusF130) return 0;
    // The game polls F520 for what it wrote to F590.
    if (a == kSbusF520) return static_cast<u32>(io_values[kSbusF590]);
    u64 value = 0;
    // find rather than operator[], so that reading an unknown register does not add an entry to
    // the map.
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
        // Writing a 1 flips a mask bit, so the same write twice restores the old mask; enable_intc
        // is the way to set a known state.
        i_mask ^= v;
        return;
    }
    if (a == kIStat) {
        i_stat &= ~v;
        // The latch must clear too, or read32 would go on reporting a cause the guest has
        // acknowledged.
        raised_latch &= ~v;
        return;
    }
    if (in_gs_block(a)) {
        // The high half of a 64-bit GS register has no 32-bit path.
        if ((a & 4) == 0) gs::write_privileged(a, v);
        return;
    }
    if (dmac::in_range(a)) return dmac::write_register(a, v);
    if (in_gif(a)) return gif::write_register(a, v);
    if (in_vif1(a)) return vif::write_register(1, a & 0x3FF, v);
    if (in_vif0(a)) return vif::write_register(0, a & 0x3FF, v);
    if (in_ipu(a) || in_ipu_input(a)) return ipu::write_register(a, v);
    if (is_timer(a)) return write_timer(a, v);
    if (in_sif(a)) return sif::write_reg(sif_register(a), v);
    log_io("write", a, v);
    io_values[a] = v;
}

u64 read64(u32 a) {
    if (in_gs_block(a)) return gs::read_privileged(a);
    // Outside the GS block a 64-bit read is two 32-bit reads, each finding its device by its own
    // address.
    return read32(a) | static_cast<u64>(read32(a + 4)) << 32;
}

void write64(u32 a, u64 v) {
    if (in_gs_block(a)) return gs::write_privileged(a, v);
    write32(a, static_cast<u32>(v));
    write32(a + 4, static_cast<u32>(v >> 32));
}

void read128(u32 a, void* destination) {
    // Cleared first, so an address without a 128-bit source reads as zeros instead of leaving the
    // caller's buffer unset.
    std::memset(destination, 0, 16);
    if (in_page(a, 0x10005000)) return gs::read_image(destination, 1);
    if ((a & ~0xFu) == 0x10007000) return ipu::read_fifo(destination);
    log_io("read128", a, 0);
}

// Quadwords go to the GIF, VIF or IPU inputs. Unlike write32, an unmatched write is not kept in
// io_values, and only its low 8 bytes are logged.
void write128(u32 a, const void* source) {
    if (in_page(a, 0x10006000)) return gif::transfer(3, source, 1);
    if (in_page(a, 0x10005000)) return vif::write_fifo(1, source, 1);
    if (in_page(a, 0x10004000)) return vif::write_fifo(0, source, 1);
    if (in_ipu_input(a)) return ipu::write_fifo(source);
    log_io("write128", a, load_le<u64>(source));
}

u64 gs_get_imr() { return gs::read_privileged(gs::kImr); }
void gs_put_imr(u64 value) { gs::write_privileged(gs::kImr, value); }
u64 gs_csr() { return gs::read_privileged(gs::kCsr); }

void set_gs_crt(u32 interlace, u32 mode, u32 field) {
    gs_crt = {interlace, mode, field};
    log("[gs] SetGsCrt interlace %u mode 0x%X field %u\n", interlace, mode, field);
    // Mode 3 is PAL; --pal and --ntsc keep the frame timing the user asked for.
    if (!options.video_mode_forced) options.pal = mode == 3 ? 1 : 0;
}

// The interrupt words, the devices, the stored register values and the timers go back to their
// start state; timers are zeroed before timer 3 gets its mode, since the memset would wipe it.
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
    std::memset(timers, 0, sizeof timers);
    // Timer 3 counts scan lines with its compare interrupt on, as the console's kernel leaves it.
    timers[3].mode = kTimer3ResetMode;
}

// The actions are functions and cannot be stored in a snapshot, so they are rebuilt from the event
// id. A timer's action also captures its due cycle, which timer_event takes as an argument. An id
// not known here gets an action that does nothing, so the caller always has something callable.
std::function<void()> event_action(s32 id, u64 due) {
    if (id == kVblankEndEvent) return vblank_end;
    if (id >= kTimerEvent && id < kTimerEvent + 4) {
        const u32 n = static_cast<u32>(id - kTimerEvent);
        return [n, due] { timer_event(n, due); };
    }
    return [] {};
}

}  // namespace ps2::hw
