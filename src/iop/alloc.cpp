/*
 * Hands out IOP memory from two areas. User blocks live in an address-ordered map: alloc rounds
 * the size, lets one of three searches pick a start and records the block, and free drops the
 * record, so the gaps between entries are the free memory. The kernel area is a plain counter with
 * no way to give a piece back.
 */
#include <algorithm>
#include <cstring>

#include "common/guest_span.h"
#include "common/log.h"
#include "iop/kernel.h"
#include "iop/memory.h"

namespace ps2::iop::kernel {

std::map<u32, u32> allocations;
u32 kernel_area_next = kKernelAreaBase;

namespace {

constexpr u64 kUserSize = kUserTop - kUserBase;

// Fit tests are made in 64 bits: a request near 4 GiB must fail, not wrap to a small block.
u64 block_size(u32 size) {
    // Rounds up to 256 bytes, so 0x101 becomes 0x200; a size of 0 still takes a block, which gives
    // it an address of its own.
    const u64 d = (static_cast<u64>(size) + 255) & ~u64{255};
    return d == 0 ? 256 : d;
}

bool lowest_fit(u64 d, u64& at) {
    u64 candidate = kUserBase;
    for (const auto& [address, size] : allocations) {
        // Entries come in address order, so the first block that starts at or past the candidate's
        // end proves the gap.
        if (address >= candidate + d) break;
        candidate = std::max<u64>(candidate, static_cast<u64>(address) + size);
    }
    if (candidate + d > kUserTop) return false;
    at = candidate;
    return true;
}

bool highest_fit(u64 d, u64& at) {
    if (d > kUserSize) return false;
    u64 top = kUserTop;
    for (auto it = allocations.rbegin(); it != allocations.rend(); ++it) {
        const u64 end = static_cast<u64>(it->first) + it->second;
        // Tests the gap between this block's end and the start of the one above. Both tests add d
        // rather than subtract it, since unsigned values would wrap below zero.
        if (top >= kUserBase + d && end + d <= top) {
            at = top - d;
            return true;
        }
        top = it->first;
    }
    if (top < kUserBase + d) return false;
    at = top - d;
    return true;
}

bool fixed_fit(u64 d, u32 address, u64& at) {
    if (address < kUserBase) return false;
    // The start rounds down: 0x12345 asks for 0x12300.
    const u64 start = address & ~u32{255};
    if (start + d > kUserTop) return false;
    auto above = allocations.lower_bound(static_cast<u32>(start));
    if (above != allocations.end() && above->first < start + d) return false;
    // Blocks don't overlap, so only the nearest one below can reach into the range; one that ends
    // exactly at the start is no conflict.
    if (above != allocations.begin()) {
        auto below = std::prev(above);
        if (static_cast<u64>(below->first) + below->second > start) return false;
    }
    at = start;
    return true;
}

}  // namespace

u32 alloc(u32 size, s32 mode, u32 address) {
    const u64 d = block_size(size);
    u64 at = 0;
    bool fits = false;
    switch (mode) {
        case 1: fits = highest_fit(d, at); break;
        case 2: fits = fixed_fit(d, address, at); break;
        default: fits = lowest_fit(d, at); break;
    }
    if (!fits) {
        log("[iop] out of memory allocating 0x%llX\n", static_cast<unsigned long long>(d));
        return 0;
    }
    allocations[static_cast<u32>(at)] = static_cast<u32>(d);
    return static_cast<u32>(at);
}

// Masking the segment bits lets a pointer through another segment find its block; an address that
// starts no block is ignored.
void free(u32 address) { allocations.erase(address & 0x1FFFFFFF); }

u32 total_free_memory() {
    u64 used = 0;
    for (const auto& [address, size] : allocations) used += size;
    return static_cast<u32>(kUserSize - used);
}

u32 max_free_memory() {
    u64 end = kUserBase;
    u64 best = 0;
    for (const auto& [address, size] : allocations) {
        if (address > end && address - end >= best) best = address - end;
        end = std::max<u64>(end, static_cast<u64>(address) + size);
    }
    return static_cast<u32>(std::max<u64>(best, kUserTop - end));
}

u32 kernel_alloc(u32 size) {
    const u32 result = kernel_area_next;
    const u64 next = static_cast<u64>(result) + ((static_cast<u64>(size) + 15) & ~u64{15});
    // The clamp keeps the counter from wrapping to low memory after a huge request.
    kernel_area_next = static_cast<u32>(std::min<u64>(next, 0xFFFFFFF0u));
    if (next > kKernelAreaLimit) log("[iop] kernel area exhausted\n");
    // The piece is handed out all the same; only the part inside IOP RAM can be zeroed.
    if (const u64 n = clip_span(result, size, kRamSize)) std::memset(ram + result, 0, n);
    return result;
}

}  // namespace ps2::iop::kernel
