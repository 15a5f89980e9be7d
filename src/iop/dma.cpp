/*
 * Keeps the registers of the IOP DMA channels and turns writes to them into transfers. A CHCR
 * write with the busy bit set goes through dma_start to the SPU2 or SIO2, and dma_finish later
 * clears the bit, sets the channel's flag and raises the shared DMA interrupt line.
 */
#include <cstring>

#include "common/log.h"
#include "iop/bus.h"
#include "iop/kernel.h"
#include "sio2/sio2.h"
#include "spu2/spu2.h"

namespace ps2::iop {

DmaChannel dma_channels[kDmaChannels];
u32 dicr = 0;
u32 dicr2 = 0;

namespace {

constexpr u32 kBusy = 1u << 24;

u32& channel_word(DmaChannel& ch, u32 p) {
    // Bits 2-3 pick the word: 0x1F8010C8 lies in channel 4 and selects CHCR.
    switch ((p >> 2) & 3) {
        case 0: return ch.madr;
        case 1: return ch.bcr;
        case 2: return ch.chcr;
        default: return ch.tadr;
    }
}

}  // namespace

s32 dma_channel_at(u32 p) {
    if (p >= 0x1F801080 && p < 0x1F8010F0) return static_cast<s32>((p - 0x1F801080) / 16);
    if (p >= 0x1F801500 && p < 0x1F801570) return static_cast<s32>(7 + (p - 0x1F801500) / 16);
    return -1;
}

u32 dma_read(u32 p) {
    // The caller must have checked the address, since -1 would index outside the array.
    DmaChannel& ch = dma_channels[dma_channel_at(p)];
    return channel_word(ch, p) >> ((p & 3) * 8);
}

void dma_write(u32 p, u32 value, u32 width) {
    const u32 channel = static_cast<u32>(dma_channel_at(p));
    DmaChannel& ch = dma_channels[channel];
    const u32 shift = (p & 3) * 8;
    // A narrow write changes only its own bytes: a halfword at BCR + 2 sets the block count and
    // keeps the block size.
    const u32 mask = width == 4 ? 0xFFFFFFFF : (width == 2 ? 0xFFFFu : 0xFFu) << shift;
    u32& word = channel_word(ch, p);
    const u32 old = word;
    word = ((value << shift) & mask) | (word & ~mask);
    // Only a write that covers bit 24 of CHCR can start or stop a channel.
    if (&word != &ch.chcr || (mask & kBusy) == 0) return;
    if (word & kBusy) {
        dma_start(channel);
    } else if ((old & kBusy) && (channel == 4 || channel == 7)) {
        spu2::clear_dma_queue(channel == 4 ? 0 : 1);
    }
}

void dma_start(u32 channel) {
    DmaChannel& ch = dma_channels[channel];
    if (kernel::trace_iop) {
        log("[iop-dma] start ch %u madr 0x%08X bcr 0x%08X chcr 0x%08X\n", channel, ch.madr, ch.bcr, ch.chcr);
    }
    if (channel == 4 || channel == 7) {
        const u32 blocks = ch.bcr >> 16;
        // A block count of 0 counts as 1: 0x00040010 gives 64 words, 0x00000010 gives 16.
        const u32 words = (ch.bcr & 0xFFFF) * (blocks == 0 ? 1 : blocks);
        spu2::dma_write(channel == 4 ? 0 : 1, ch.madr, words, ch.chcr & 1, static_cast<s32>(channel));
        return;
    }
    if (channel == 11 || channel == 12) {
        sio2::dma_setup(channel, ch.madr, ch.bcr & 0xFFFF, ch.bcr >> 16);
        return;
    }
    log("[iop-dma] channel %u start madr 0x%08X bcr 0x%08X chcr 0x%08X (not emulated)\n", channel, ch.madr, ch.bcr,
        ch.chcr);
    // No data moves, but completing at once keeps a guest that waits for the channel from hanging.
    dma_finish(channel);
}

void dma_finish(u32 channel) {
    if (channel >= kDmaChannels) return;
    DmaChannel& ch = dma_channels[channel];
    // A channel that is no longer busy is skipped, so a late or repeated completion raises no
    // interrupt.
    if ((ch.chcr & kBusy) == 0) return;
    if (channel < 7) {
        dicr |= 1u << (24 + channel);
    } else {
        // Channel 7 lands on bit 24 and channel 13 on bit 30.
        dicr2 |= 1u << (17 + channel);
    }
    ch.chcr &= ~kBusy;
    i_stat |= 1u << 3;
}

void dma_complete_event(kernel::EventArgs* args) { dma_finish(args->word[0]); }

void dma_reset() {
    std::memset(dma_channels, 0, sizeof dma_channels);
    dicr = 0;
    dicr2 = 0;
}

}  // namespace ps2::iop
