#pragma once
#include <map>
#include <set>

#include "common/types.h"

namespace ps2::iop::kernel {
struct EventArgs;
}

namespace ps2::state {
class Stream;
}

namespace ps2::iop {

constexpr u32 kScratchpadSize = 1024;
extern u8 scratchpad[kScratchpadSize];

// The bus: IOP RAM with its mirrors, the scratchpad, the I/O registers.
u8 read8(u32 address);
u16 read16(u32 address);
u32 read32(u32 address);
void write8(u32 address, u8 value);
void write16(u32 address, u16 value);
void write32(u32 address, u32 value);

// IOP RAM at a byte offset of any alignment; a word that runs past the top wraps to the bottom.
u32 ram_read32(u32 offset);
u16 ram_read16(u32 offset);
void ram_write32(u32 offset, u32 value);
void ram_write16(u32 offset, u16 value);

// Registers no device decodes, and the i.LINK registers.
extern std::map<u32, u32> io_registers;
// I/O addresses already reported; lives for the process.
extern std::set<u64> reported_io;
void trace_unknown_io(const char* kind, u32 address, u32 value);

// While a library routine walks a block through the bus, the registers it reaches that no device decodes
// are reported in one line for the whole block (by the first of them), not in one line per address.
class BusWalk {
public:
    explicit BusWalk(u32 length);
    ~BusWalk();
    BusWalk(const BusWalk&) = delete;
    BusWalk& operator=(const BusWalk&) = delete;
};

// Interrupt controller. Lines 0-31 are I_STAT bits, 32-38 DMA channels 0-6, 40-45 DMA channels 7-12.
extern u32 i_stat;
extern u32 i_mask;
extern u32 i_ctrl;
void raise_interrupt(u32 line);
void enable_line(u32 line, bool on);
s32 next_pending_line();
void acknowledge_line(u32 line);
void intc_reset();

// DMA.
struct DmaChannel {
    u32 madr;
    u32 bcr;  // low 16 bits block size in words, high 16 bits block count
    u32 chcr;  // bit 0 direction (1 = from IOP RAM), bit 24 busy
    u32 tadr;
};
constexpr u32 kDmaChannels = 14;
extern DmaChannel dma_channels[kDmaChannels];
extern u32 dicr;
extern u32 dicr2;
// The channel whose registers answer at an I/O address, or -1.
s32 dma_channel_at(u32 p);
u32 dma_read(u32 p);
void dma_write(u32 p, u32 value, u32 width);
void dma_start(u32 channel);
void dma_finish(u32 channel);
// Event kind 6: word 1 is the channel.
void dma_complete_event(kernel::EventArgs* args);
void dma_reset();

// Called by the kernel reset before the kernel boot; IOP RAM is kept.
void hw_reset();

// The "iophw" snapshot section.
void hw_save_state(state::Stream& s);

}  // namespace ps2::iop
