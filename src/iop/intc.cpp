#include "iop/bus.h"

namespace ps2::iop {

u32 i_stat = 0;
u32 i_mask = 0;
u32 i_ctrl = 1;

namespace {

constexpr u32 kDmaSummary = 1u << 3;

// The enable bit of a DMA line in DICR or DICR2, or null for line 39 and lines above 45.
u32* dma_line_register(u32 line, u32& bit) {
    if (line >= 32 && line <= 38) {
        bit = line - 32;
        return &dicr;
    }
    if (line >= 40 && line <= 45) {
        bit = line - 40;
        return &dicr2;
    }
    return nullptr;
}

s32 lowest_dma_flag(u32 reg, u32 channels) {
    for (u32 n = 0; n < channels; ++n) {
        // Needs both the enable bit and the flag: channel 2 counts when bits 18 and 26 are set.
        if ((reg >> (16 + n) & 1) && (reg >> (24 + n) & 1)) return static_cast<s32>(n);
    }
    return -1;
}

}  // namespace

void raise_interrupt(u32 line) {
    if (line < 32) i_stat |= 1u << line;
}

void enable_line(u32 line, bool on) {
    if (line < 32) {
        if (on) {
            i_mask |= 1u << line;
        } else {
            i_mask &= ~(1u << line);
        }
        return;
    }
    u32 bit = 0;
    u32* reg = dma_line_register(line, bit);
    if (on) {
        // The summary and master bits are shared by all channels, so disabling one line leaves
        // them set.
        i_mask |= kDmaSummary;
        dicr |= 1u << 23;
        if (reg) *reg |= 1u << (16 + bit);
    } else if (reg) {
        *reg &= ~(1u << (16 + bit));
    }
}

s32 next_pending_line() {
    if (i_ctrl == 0) return -1;
    if (i_stat & i_mask & kDmaSummary) {
        s32 n = lowest_dma_flag(dicr, 7);
        if (n >= 0) return 32 + n;
        n = lowest_dma_flag(dicr2, 6);
        if (n >= 0) return 40 + n;
        i_stat &= ~kDmaSummary;  // nothing is left behind it
    }
    const u32 pending = i_stat & i_mask & ~kDmaSummary;
    if (pending == 0) return -1;
    return __builtin_ctz(pending);
}

void acknowledge_line(u32 line) {
    if (line < 32) {
        i_stat &= ~(1u << line);
        return;
    }
    if (line >= 32 && line <= 38) {
        dicr &= ~(1u << (line - 8));
    } else if (line >= 40 && line <= 45) {
        dicr2 &= ~(1u << (line - 16));
    } else {
        return;
    }
    if ((dicr & 0x7F000000) == 0 && (dicr2 & 0x3F000000) == 0) i_stat &= ~kDmaSummary;
}

void intc_reset() {
    i_stat = 0;
    i_mask = 0;
    i_ctrl = 1;
}

}  // namespace ps2::iop
