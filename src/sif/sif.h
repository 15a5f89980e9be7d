#pragma once
#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::sif {

// Delivers at most one queued IOP-to-EE packet when the EE's receive buffer is armed.
void pump();
// End-of-run status: calls waiting for replies, queued requests, packets waiting for the EE.
void dump();

// SIF registers: 1 EE command buffer, 2 IOP command buffer, 3 MSFLAG, 4 SMFLAG; 0x80000002 asks
// whether RPC is set up.
u32 read_reg(u32 reg);
void write_reg(u32 reg, u32 value);
// The SifSetDma transfer list (16-byte records: source, destination, size); returns the transfer id.
u32 dma_from_ee(u32 list, u32 count);
// 0 while transfer id is in flight, -1 when it is done or unknown.
s32 dma_stat(s32 id);
// Re-arms the EE receive buffer.
void set_dchain();

// The "sif" snapshot section: the registers, the last transfer id and the receive-armed flag.
void save_state(state::Stream& s);

}  // namespace ps2::sif
