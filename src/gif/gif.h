#pragma once
#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::gif {

void reset();
void dump_stats();

// The GIF registers at 0x10003000-0x100037FF.
u32 read_register(u32 address);
void write_register(u32 address, u32 value);
// GIF data of a path (1-3), in quadwords.
void transfer(u32 path, const void* data, u32 quadwords);
// PATH2 became idle (VIF1's DMA ended): PATH3 data held behind it may go on.
void path2_idle();

// Tests record what reaches the paths; null removes the recorder.
using TransferHook = void (*)(u32 path, const void* data, u32 quadwords);
void set_transfer_hook(TransferHook hook);

// The "gif" snapshot section: the registers the GIF remembers.
void save_state(state::Stream& s);

}  // namespace ps2::gif
