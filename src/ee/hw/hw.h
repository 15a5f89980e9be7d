#pragma once
#include <functional>
#include <map>
#include <set>

#include "common/types.h"

namespace ps2::hw {

// The EE register block (physical 0x10000000-0x12FFFFFF), reached from the memory slow paths.
u32 read32(u32 address);
void write32(u32 address, u32 value);
u64 read64(u32 address);
void write64(u32 address, u64 value);
void read128(u32 address, void* destination);
void write128(u32 address, const void* source);

// Registers no device handles: a read returns the last value written.
extern std::map<u32, u64> io_values;
extern std::set<u64> io_logged;
// "[io]" line, once per address unless --trace-io.
void log_io(const char* operation, u32 address, u64 value);

// Interrupt controller and DMA status, as the devices raise them and the kernel delivers them.
extern u32 i_stat;
extern u32 i_mask;
extern u32 d_stat;
extern u32 raised_latch;  // causes raised since the guest last cleared them through I_STAT
void raise_intc(u32 cause);
void raise_dmac(u32 channel);
u32 intc_pending();
u32 dmac_pending();

// The frame event's part: vertical blank start now, its end 22 scan lines later.
void vblank_start();

void reset();

// The action of scheduler event id 1-16 rebuilt after a snapshot load.
std::function<void()> event_action(s32 id, u64 due);

}  // namespace ps2::hw
