#pragma once
#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::vif {

void reset();
void dump_stats();

// VIF0 (unit 0, 0x10003800) and VIF1 (unit 1, 0x10003C00) registers by offset 0-0x3FF.
u32 read_register(u32 unit, u32 offset);
void write_register(u32 unit, u32 offset, u32 value);
// Quadwords into a VIF FIFO.
void write_fifo(u32 unit, const void* data, u32 quadwords);

// The "vif" snapshot section: the registers VIF0 and VIF1 remember.
void save_state(state::Stream& s);

}  // namespace ps2::vif
