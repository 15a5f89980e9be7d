#pragma once
#include <optional>

#include "common/types.h"

namespace ps2::ee {

constexpr u32 kRamSize = 0x2000000;
constexpr u32 kScratchpadSize = 0x4000;
// Every guest array has this many zeroed bytes past its end, never saved: an inline access of up to
// 16 bytes at any offset below the size stays inside the host array.
constexpr u32 kGuestSpare = 16;

extern u8 ram[kRamSize + kGuestSpare];
extern u8 scratchpad[kScratchpadSize + kGuestSpare];

struct Cpu;

u32 physical_address(u32 virtual_address);
// The EE RAM offset an address reaches through the memory map (mirrors and KSEG views folded); none for
// the scratchpad, registers and unmapped space.
std::optional<u32> ram_offset(u32 address);

u8 read8(u32 address);
u16 read16(u32 address);
u32 read32(u32 address);
u64 read64(u32 address);
void read128(u32 address, void* destination);
void write8(u32 address, u8 value);
void write16(u32 address, u16 value);
void write32(u32 address, u32 value);
void write64(u32 address, u64 value);
void write128(u32 address, const void* source);

// The PS2_WATCH range, read inline by every guest store of translated code.
struct WatchRange {
    u8 enabled = 0;
    u32 low = 0;
    u32 high = 0;  // exclusive and not masked: a range may end beyond 32 MiB
};
extern WatchRange watch;

inline bool watched(u32 offset) { return watch.enabled && offset >= watch.low && offset < watch.high; }

// "%x,%x" (address, length); false unless both parse and the length is not 0.
bool parse_watch(const char* text, WatchRange& out);
void watch_init();
void watch_write(u32 address, u32 value, const char* via);
void watch_span(u32 start, u32 length, const char* via);

}  // namespace ps2::ee

namespace ps2::vu {

constexpr u32 kVu0MemorySize = 0x1000;
constexpr u32 kVu1MemorySize = 0x4000;

// Indexed by unit; VU0 uses the first 4 KiB of its row.
extern u8 micro_memory[2][kVu1MemorySize + ee::kGuestSpare];
extern u8 data_memory[2][kVu1MemorySize + ee::kGuestSpare];

}  // namespace ps2::vu
