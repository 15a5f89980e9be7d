#pragma once
#include "common/types.h"

namespace ps2::state {
class Stream;
}

// The image decoder: MPEG-2 macroblocks and colour conversion behind IPU_CMD, IPU_CTRL, IPU_BP and
// IPU_TOP and two 128-bit FIFO ports, fed by DMA channel 4 or EE stores, drained by channel 3 or EE loads.
namespace ps2::ipu {

// Empties both FIFOs, loads the default quantiser matrices and leaves the IPU idle.
void reset();
// "[ipu] commands: ..." with the counts of each command code, stalls and output qwords.
void dump_stats();

// IPU_CMD, IPU_CTRL, IPU_BP, IPU_TOP at 0x10002000-0x1000203F, and 32-bit stores to the input FIFO at
// 0x10007010-0x1000701F.
u32 read_register(u32 address);
void write_register(u32 address, u32 value);
// One quadword into the input FIFO; the next 16 bytes of the output FIFO (zeros when there are none).
void write_fifo(const void* quadword);
void read_fifo(void* destination);
// DMA channel 3 or 4 was started.
void on_dma_start(u32 channel);
// Runs the pending command as far as its input allows, hands output to channel 3, completes and
// prefetches input from channel 4.
void execute();

// The "ipu" snapshot section.
void save_state(state::Stream& s);

}  // namespace ps2::ipu
