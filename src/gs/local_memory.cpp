#include <cstring>

#include "gs/state.h"

// Placeholder addressing until the swizzle exists: 32-bit pixels in rows of the buffer width.
namespace ps2::gs {

namespace {
u8 memory[kLocalMemoryBytes];
}  // namespace

u8* local_memory() { return memory; }

u32 pixel_address(u32, s32 block_pointer, u32 buffer_width, s32 x, s32 y) {
    const u32 width = buffer_width == 0 ? 64 : buffer_width * 64;
    return (static_cast<u32>(block_pointer) * kBlockBytes + (static_cast<u32>(y) * width + static_cast<u32>(x)) * 4) %
           kLocalMemoryBytes & ~3u;
}

u32 read_pixel(u32 psm, s32 block_pointer, u32 buffer_width, s32 x, s32 y) {
    u32 value = 0;
    std::memcpy(&value, memory + pixel_address(psm, block_pointer, buffer_width, x, y), 4);
    return value;
}

void write_pixel(u32 psm, s32 block_pointer, u32 buffer_width, s32 x, s32 y, u32 value) {
    std::memcpy(memory + pixel_address(psm, block_pointer, buffer_width, x, y), &value, 4);
}

u32 bits_per_pixel(u32) { return 32; }
void export_swizzle_tables(std::vector<u32>& words) { words.clear(); }
void build_swizzle_tables() {}
bool swizzle_tables_built() { return true; }

}  // namespace ps2::gs
