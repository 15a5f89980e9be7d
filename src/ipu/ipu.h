#pragma once
#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::ipu {

void reset();
void dump_stats();

// IPU_CMD, IPU_CTRL, IPU_BP, IPU_TOP at 0x10002000-0x1000203F; writes to the input FIFO's words too.
u32 read_register(u32 address);
void write_register(u32 address, u32 value);
// One quadword into the input FIFO; the next 16 bytes of the output FIFO (zeros when there are none).
void write_fifo(const void* quadword);
void read_fifo(void* destination);
// DMA channel 3 or 4 was started: the IPU runs and moves its data through the DMAC's pull and push.
void on_dma_start(u32 channel);

// The "ipu" snapshot section: the registers the IPU remembers.
void save_state(state::Stream& s);

}  // namespace ps2::ipu
