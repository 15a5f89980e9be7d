#pragma once
#include "common/guest_word.h"
#include "common/types.h"
#include "ee/memory.h"

namespace ps2::ee {

// Every guest store: the watch test, then EE RAM, then the scratchpad, else the slow path.
// Translated code may inline exactly these steps.
template <typename T>
inline void store_sized(u32 address, T value) {
    if (watched(address)) [[unlikely]] watch_write(address, static_cast<u32>(value), "store");
    if (address < kRamSize) [[likely]] {
        store_le<T>(ram + address, value);
    } else if ((address & 0xFFFFC000) == 0x70000000) {
        store_le<T>(scratchpad + (address & 0x3FFF), value);
    } else if constexpr (sizeof(T) == 1) {
        write8(address, value);
    } else if constexpr (sizeof(T) == 2) {
        write16(address, value);
    } else if constexpr (sizeof(T) == 4) {
        write32(address, value);
    } else {
        write64(address, value);
    }
}

inline void store8(u32 address, u64 value) { store_sized<u8>(address, static_cast<u8>(value)); }
inline void store16(u32 address, u64 value) { store_sized<u16>(address, static_cast<u16>(value)); }
inline void store32(u32 address, u64 value) { store_sized<u32>(address, static_cast<u32>(value)); }
inline void store64(u32 address, u64 value) { store_sized<u64>(address, value); }
void store128(u32 address, const u8 (&value)[16]);

// Loads follow the same order without the watch.
template <typename T>
inline T load_sized(u32 address) {
    if (address < kRamSize) [[likely]] return load_le<T>(ram + address);
    if ((address & 0xFFFFC000) == 0x70000000) return load_le<T>(scratchpad + (address & 0x3FFF));
    if constexpr (sizeof(T) == 1) {
        return read8(address);
    } else if constexpr (sizeof(T) == 2) {
        return read16(address);
    } else if constexpr (sizeof(T) == 4) {
        return read32(address);
    } else {
        return read64(address);
    }
}

// Unaligned loads and stores: the aligned unit is read like a load, merged, and stored like a store.
// The register is the low 64 bits of a general register.
void ldl(u64& reg, u32 address);
void ldr(u64& reg, u32 address);
void sdl(const u64& reg, u32 address);
void sdr(const u64& reg, u32 address);
void lwl(u64& reg, u32 address);
void lwr(u64& reg, u32 address);
void swl(const u64& reg, u32 address);
void swr(const u64& reg, u32 address);

}  // namespace ps2::ee
