#pragma once
#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::dmac {

// Clears the ten channels, the global registers and the MFIFO flag; the start counters keep counting.
void reset();
// "[dma] starts:" with each channel's start count.
void dump_stats();
u64 start_count(u32 channel);

// The channel and global DMA registers, 0x10008000-0x1000E06F (D_STAT is the EE hardware core's). A CHCR
// store that sets STR runs the transfer inside the call.
bool in_range(u32 address);
u32 read_register(u32 address);
void write_register(u32 address, u32 value);

// The memory a DMA address (MADR, TADR, a tag's ADDR) reaches and the qword's offset inside it.
enum class Memory : u8 { ram, scratchpad, vu0_micro, vu0_data, vu1_micro, vu1_data };
struct Location {
    Memory memory;
    u32 offset;  // 16-byte aligned, so a whole qword always lies inside the memory
};
Location decode_address(u32 address);

// A VIF whose stall was cleared lets its paused channel (0 or 1) go on.
void resume(u32 channel);
// The IPU's ends of channel 4 (memory to IPU) and channel 3 (IPU to memory), one qword a call; false
// when the channel is not running or its data is used up.
bool ipu_pull(void* destination);
bool ipu_push(const void* source);

// The "dmac" snapshot section: the ten channel records and the global registers.
void save_state(state::Stream& s);

}  // namespace ps2::dmac
