#pragma once
#include <array>

#include "common/guest_word.h"
#include "gs/state.h"

// The per-pixel addressing of local memory as inline code, for the loops that touch many pixels (the
// software renderer, transfers, the display readout). They take the memory and the tables once
// (local_memory(), swizzle_tables()) and call these; read_pixel and write_pixel are the same code.
namespace ps2::gs {

constexpr u32 kSwizzleWords = 45056;
// Word offsets of each format's table in the exported array, which the GPU side uploads as it is.
constexpr u32 kTableT32 = 0;
constexpr u32 kTableZ32 = 2048;
constexpr u32 kTableT16 = 4096;
constexpr u32 kTableT16s = 8192;
constexpr u32 kTableZ16 = 12288;
constexpr u32 kTableZ16s = 16384;
constexpr u32 kTableT8 = 20480;
constexpr u32 kTableT4 = 28672;

// Which part of the addressed word, half-word, byte or nibble a format owns.
enum class PixelAccess : u8 { k32, k24, k16, k8, k4, k8h, k4hl, k4hh };

struct PixelLayout {
    u32 table;  // word offset of the format's table
    u8 width_shift;  // page width is 1 << width_shift pixels
    u8 height_shift;
    u8 row_shift;  // pages per buffer row = buffer width >> row_shift
    u8 nibble_shift;  // 1 where addresses count nibbles
    PixelAccess access;
};

namespace detail {
constexpr std::array<PixelLayout, 64> pixel_layouts() {
    constexpr PixelLayout ct32{kTableT32, 6, 5, 0, 0, PixelAccess::k32};
    std::array<PixelLayout, 64> layouts{};
    // Format numbers without a layout of their own address like PSMCT32.
    layouts.fill(ct32);
    layouts[kPsmCt24] = {kTableT32, 6, 5, 0, 0, PixelAccess::k24};
    layouts[kPsmCt16] = {kTableT16, 6, 6, 0, 0, PixelAccess::k16};
    layouts[kPsmCt16s] = {kTableT16s, 6, 6, 0, 0, PixelAccess::k16};
    layouts[kPsmT8] = {kTableT8, 7, 6, 1, 0, PixelAccess::k8};
    layouts[kPsmT4] = {kTableT4, 7, 7, 1, 1, PixelAccess::k4};
    layouts[kPsmT8h] = {kTableT32, 6, 5, 0, 0, PixelAccess::k8h};
    layouts[kPsmT4hl] = {kTableT32, 6, 5, 0, 0, PixelAccess::k4hl};
    layouts[kPsmT4hh] = {kTableT32, 6, 5, 0, 0, PixelAccess::k4hh};
    layouts[kPsmZ32] = {kTableZ32, 6, 5, 0, 0, PixelAccess::k32};
    layouts[kPsmZ24] = {kTableZ32, 6, 5, 0, 0, PixelAccess::k24};
    layouts[kPsmZ16] = {kTableZ16, 6, 6, 0, 0, PixelAccess::k16};
    layouts[kPsmZ16s] = {kTableZ16s, 6, 6, 0, 0, PixelAccess::k16};
    return layouts;
}
inline constexpr std::array<PixelLayout, 64> kPixelLayouts = pixel_layouts();
}  // namespace detail

inline const PixelLayout& pixel_layout(u32 psm) { return detail::kPixelLayouts[psm < 64 ? psm : kPsmCt32]; }

// The eight tables in export order; zeros until build_swizzle_tables has run.
const u32* swizzle_tables();

// Byte offset of (x, y), in nibbles for PSMT4. Coordinates, widths and block pointers are taken
// modulo 2^32, which keeps page indices modulo 512 and the result inside local memory for any value.
inline u32 swizzle_address(const u32* tables, const PixelLayout& layout, s32 block_pointer, u32 buffer_width, s32 x,
                           s32 y) {
    const u32 ux = static_cast<u32>(x);
    const u32 uy = static_cast<u32>(y);
    u32 pages_per_row = buffer_width >> layout.row_shift;
    if (pages_per_row == 0) pages_per_row = 1;
    const u32 page = ((uy >> layout.height_shift) * pages_per_row + (ux >> layout.width_shift)) & (kPages - 1);
    const u32 row = uy & ((1u << layout.height_shift) - 1);
    const u32 column = ux & ((1u << layout.width_shift) - 1);
    const u32 base = static_cast<u32>(block_pointer) * kBlockBytes + page * kPageBytes;
    const u32 offset = tables[layout.table + (row << layout.width_shift) + column];
    return ((base << layout.nibble_shift) + offset) & ((kLocalMemoryBytes << layout.nibble_shift) - 1);
}

// The table entries of the 32- and 16-bit formats are word and half-word aligned, so the loads below
// never run past the end of local memory.
inline u32 load_pixel(const u8* memory, const u32* tables, u32 psm, s32 block_pointer, u32 buffer_width, s32 x,
                      s32 y) {
    const PixelLayout& layout = pixel_layout(psm);
    const u32 a = swizzle_address(tables, layout, block_pointer, buffer_width, x, y);
    switch (layout.access) {
        case PixelAccess::k32: return load_le<u32>(memory + a);
        case PixelAccess::k24: return load_le<u32>(memory + a) & 0xFFFFFFu;
        case PixelAccess::k16: return load_le<u16>(memory + a);
        case PixelAccess::k8: return memory[a];
        case PixelAccess::k4: return (memory[a >> 1] >> ((a & 1) * 4)) & 0xFu;
        case PixelAccess::k8h: return memory[a + 3];
        case PixelAccess::k4hl: return memory[a + 3] & 0xFu;
        case PixelAccess::k4hh: return memory[a + 3] >> 4;
    }
    return 0;
}

inline void store_pixel(u8* memory, const u32* tables, u32 psm, s32 block_pointer, u32 buffer_width, s32 x, s32 y,
                        u32 value) {
    const PixelLayout& layout = pixel_layout(psm);
    const u32 a = swizzle_address(tables, layout, block_pointer, buffer_width, x, y);
    switch (layout.access) {
        case PixelAccess::k32: store_le<u32>(memory + a, value); return;
        case PixelAccess::k24:
            store_le<u32>(memory + a, (load_le<u32>(memory + a) & 0xFF000000u) | (value & 0xFFFFFFu));
            return;
        case PixelAccess::k16: store_le<u16>(memory + a, static_cast<u16>(value)); return;
        case PixelAccess::k8: memory[a] = static_cast<u8>(value); return;
        case PixelAccess::k4: {
            const u32 shift = (a & 1) * 4;
            u8& byte = memory[a >> 1];
            byte = static_cast<u8>((byte & ~(0xFu << shift)) | ((value & 0xFu) << shift));
            return;
        }
        case PixelAccess::k8h: memory[a + 3] = static_cast<u8>(value); return;
        case PixelAccess::k4hl: memory[a + 3] = static_cast<u8>((memory[a + 3] & 0xF0u) | (value & 0xFu)); return;
        case PixelAccess::k4hh: memory[a + 3] = static_cast<u8>((memory[a + 3] & 0x0Fu) | ((value & 0xFu) << 4)); return;
    }
}

}  // namespace ps2::gs
