/*
 * Follows GIF tags through a VU's circular data memory, copies the packet into a flat per-thread
 * buffer and hands it to the GIF in one transfer. Suppression is per thread too.
 */
#include "vu/gif_packet.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "gif/gif.h"

namespace ps2::vu {

namespace {
// The worker's VU1 and the emulation thread's VU0 may kick at once.
thread_local bool suppressed_here = false;
thread_local std::vector<u8> packet;
}  // namespace

void set_gif_packets_suppressed(bool suppressed) { suppressed_here = suppressed; }

void collect_gif_packet(const u8* memory, u32 size, u32 address) {
    if (suppressed_here || size == 0 || (size & (size - 1)) != 0) return;
    const u32 mask = size - 1;
    packet.resize(std::size_t{16} * size);
    u32 a = address & mask;
    u32 i = 0;
    auto copy = [&] {
        std::memcpy(packet.data() + std::size_t{16} * i, memory + std::size_t{16} * a, 16);
        a = (a + 1) & mask;
        ++i;
    };
    while (i < size) {
        const u8* tag = memory + std::size_t{16} * a;
        const bool eop = (tag[1] & 0x80) != 0;
        const u64 data = gif::tag_data_qwords(tag);
        copy();
        // A tag may announce more data than is left; the cap keeps the copy within the buffer and
        // stops after one full turn of the memory.
        const u64 n = std::min<u64>(data, size - i);
        for (u64 j = 0; j < n; ++j) copy();
        if (eop) break;
    }
    gif::transfer(1, packet.data(), i);
}

}  // namespace ps2::vu
