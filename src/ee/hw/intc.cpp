// The interrupt controller (I_STAT, I_MASK), the DMA status word and the vertical-blank causes.
#include "ee/clock.h"
#include "ee/hw/hw.h"
#include "ee/kernel/kernel.h"
#include "gs/gs.h"

namespace ps2::hw {

u32 i_stat = 0;
u32 i_mask = 0;
u32 d_stat = 0;
u32 raised_latch = 0;

namespace {

constexpr u32 kCauseVblankStart = 2;
constexpr u32 kCauseVblankEnd = 3;
constexpr u32 kVblankLines = 22;

}  // namespace

void vblank_end() { raise_intc(kCauseVblankEnd); }

// The status bit is set even when the cause is masked, so intc_pending reports it as soon as the
// mask bit is turned on. Only an enabled cause asks the kernel to reschedule.
void raise_intc(u32 cause) {
    if (cause > 31) return;
    const u32 bit = 1u << cause;
    i_stat |= bit;
    raised_latch |= bit;
    if (i_mask & bit) kernel::request_reschedule();
}

void raise_dmac(u32 channel) {
    if (channel > 9) return;
    const u32 bit = 1u << channel;
    d_stat |= bit;
    if (d_stat & (bit << 16)) kernel::request_reschedule();
}

u32 intc_pending() { return i_stat & i_mask; }
// Mask bits sit 16 above their status bits: d_stat 0x00060002 enables channels 1 and 2, but only
// channel 1 is raised, so the result is 2.
u32 dmac_pending() { return (d_stat >> 16) & d_stat & 0x3FF; }

void ack_intc(u32 cause) {
    // raised_latch is left set on purpose: read32 uses it to show the guest causes already
    // acknowledged here.
    if (cause <= 31) i_stat &= ~(1u << cause);
}

void ack_dmac(u32 channel) {
    if (channel <= 15) d_stat &= ~(1u << channel);
}

// Guest numbers beyond the register's bits change nothing rather than wrapping onto another cause.
u32 enable_intc(u32 cause, bool on) {
    if (cause > 31) return 0;
    const u32 bit = 1u << cause;
    const u32 old = i_mask;
    i_mask = on ? i_mask | bit : i_mask & ~bit;
    // Enabling a cause that is already enabled returns 0.
    return old != i_mask ? 1 : 0;
}

u32 enable_dmac(u32 channel, bool on) {
    if (channel > 15) return 0;
    const u32 bit = 1u << (16 + channel);
    const u32 old = d_stat;
    d_stat = on ? d_stat | bit : d_stat & ~bit;
    return old != d_stat ? 1 : 0;
}

void vblank_start() {
    raise_intc(kCauseVblankStart);
    gs::vsync(true);
    schedule_event(kVblankEndEvent, cycle_now() + kVblankLines * cycles_per_scanline(), vblank_end);
}

}  // namespace ps2::hw
