#pragma once
#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::sio2 {

// A DMA channel's start, kept until the SIO2's start bit moves its bytes.
struct DmaRequest {
    u8 pending;
    u8 padding[3];
    u32 address;
    u32 block_words;
    u32 blocks;
};
static_assert(sizeof(DmaRequest) == 16);

// The SIO2 register block at 0x1F808200-0x1F80827F, as the IOP bus hands it over.
u32 read(u32 address);
void write(u32 address, u32 value);
// The IOP hardware reset: controller, pads, and the memory card's first load.
void reset();
// IOP DMA channel 11 (to the SIO2) or 12 (from it); the transfer runs when the guest starts the SIO2.
void dma_setup(u32 channel, u32 madr, u32 block_words, u32 blocks);

// The "sio2" snapshot section.
void save_state(state::Stream& s);

}  // namespace ps2::sio2
