#pragma once
#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::dmac {

void reset();
void dump_stats();

// The channel and global DMA registers, 0x10008000-0x1000E06F (D_STAT is the EE hardware core's).
bool in_range(u32 address);
u32 read_register(u32 address);
void write_register(u32 address, u32 value);

// The "dmac" snapshot section: the registers the controller remembers.
void save_state(state::Stream& s);

}  // namespace ps2::dmac
