/*
 * Implements the 128-bit store and the unaligned load and store pairs. An unaligned access works
 * on the aligned unit around its address: read_unit fetches it, the method merges it with the
 * register by byte masks, and write_unit puts a changed unit back. The byte position k within the
 * unit decides how many bytes each side supplies.
 */
#include "ee/store.h"

#include <cstring>

namespace ps2::ee {

void store128(u32 address, const u8 (&value)[16]) {
    if (watched(address)) watch_write(address, load_le<u32>(value), "store");
    if (address < kRamSize) {
        std::memcpy(ram + address, value, 16);
    } else if ((address & 0xFFFFC000) == 0x70000000) {
        std::memcpy(scratchpad + (address & 0x3FFF), value, 16);
    } else {
        write128(address, value);
    }
}

namespace {

// The aligned unit for an unaligned access: EE RAM, the scratchpad (offset masked to the unit), else
// the slow read path of the aligned address.
template <typename T>
T read_unit(u32 address) {
    const u32 aligned = address & ~static_cast<u32>(sizeof(T) - 1);
    if (address < kRamSize) return load_le<T>(ram + aligned);
    if ((address & 0xFFFFC000) == 0x70000000) return load_le<T>(scratchpad + (aligned & 0x3FFF));
    if constexpr (sizeof(T) == 8) {
        return read64(aligned);
    } else {
        return read32(aligned);
    }
}

template <typename T>
void write_unit(u32 address, T value) {
    const u32 aligned = address & ~static_cast<u32>(sizeof(T) - 1);
    // The watch sees the aligned address and the low 32 bits of the merged unit, including bytes
    // the instruction did not change.
    if (watched(aligned)) watch_write(aligned, static_cast<u32>(value), "store");
    if (address < kRamSize) {
        store_le<T>(ram + aligned, value);
    } else if ((address & 0xFFFFC000) == 0x70000000) {
        store_le<T>(scratchpad + (aligned & 0x3FFF), value);
    } else if constexpr (sizeof(T) == 8) {
        write64(aligned, value);
    } else {
        write32(aligned, value);
    }
}

// Bits below byte k (k bytes) as a mask; k may be the full width.
constexpr u64 low_bytes(u32 k) { return k >= 8 ? ~u64{0} : (u64{1} << (8 * k)) - 1; }

}  // namespace

// With k = 2, unit bytes 0 to 2 become the top three register bytes and the lower five stay. For
// eight bytes at 0x1003, ldr at 0x1003 supplies the low five and ldl at 0x100A the top three.
void ldl(u64& reg, u32 address) {
    const u32 k = address & 7;
    const u64 m = read_unit<u64>(address);
    const u32 s = 56 - 8 * k;
    reg = (m << s) | (reg & low_bytes(7 - k));
}

void ldr(u64& reg, u32 address) {
    const u32 k = address & 7;
    const u64 m = read_unit<u64>(address);
    reg = (m >> (8 * k)) | (reg & ~low_bytes(8 - k));
}

// With k = 2, the top three register bytes go to unit bytes 0 to 2; bytes 3 to 7 keep their memory
// value.
void sdl(const u64& reg, u32 address) {
    const u32 k = address & 7;
    const u64 m = read_unit<u64>(address);
    write_unit<u64>(address, (reg >> (56 - 8 * k)) | (m & ~low_bytes(k + 1)));
}

void sdr(const u64& reg, u32 address) {
    const u32 k = address & 7;
    const u64 m = read_unit<u64>(address);
    write_unit<u64>(address, (reg << (8 * k)) | (m & low_bytes(k)));
}

// With k = 1, two bytes are loaded above the register's low two. Bit 31 always comes from memory
// here, so the result is sign-extended for each k.
void lwl(u64& reg, u32 address) {
    const u32 k = address & 3;
    const u32 m = read_unit<u32>(address);
    const u32 v = (m << (24 - 8 * k)) | (static_cast<u32>(reg) & (0x00FFFFFFu >> (8 * k)));
    reg = static_cast<u64>(static_cast<s64>(static_cast<s32>(v)));
}

void lwr(u64& reg, u32 address) {
    const u32 k = address & 3;
    const u32 m = read_unit<u32>(address);
    const u32 v = (m >> (8 * k)) | (static_cast<u32>(reg) & ~(0xFFFFFFFFu >> (8 * k)));
    // A whole word is sign-extended; a partial one leaves the upper half alone.
    reg = k == 0 ? static_cast<u64>(static_cast<s64>(static_cast<s32>(v))) : (reg & 0xFFFFFFFF00000000ull) | v;
}

void swl(const u64& reg, u32 address) {
    const u32 k = address & 3;
    const u32 m = read_unit<u32>(address);
    const u32 r = static_cast<u32>(reg);
    write_unit<u32>(address, (r >> (24 - 8 * k)) | (m & ~static_cast<u32>(low_bytes(k + 1))));
}

// With k = 1, the register's low three bytes go to unit bytes 1 to 3 and byte 0 is kept.
void swr(const u64& reg, u32 address) {
    const u32 k = address & 3;
    const u32 m = read_unit<u32>(address);
    const u32 r = static_cast<u32>(reg);
    write_unit<u32>(address, (r << (8 * k)) | (m & static_cast<u32>(low_bytes(k))));
}

}  // namespace ps2::ee
