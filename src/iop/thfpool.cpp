#include <algorithm>

#include "iop/bus.h"
#include "iop/native.h"
#include "iop/objects.h"

namespace ps2::iop::kernel {

std::map<s32, FixedPool> fixed_pools;

namespace {

FixedPool* find_pool(Cpu& c, u32 id) { return find_object(fixed_pools, c, id, kErrorUnknownFixedPool); }

void create(Cpu& c) {
    const u32 block = c.gpr[kA0];
    FixedPool p;
    p.attr = read32(block);
    p.option = read32(block + 4);
    // In 64 bits: a size or count near 4 GiB asks for more than there is instead of wrapping to a
    // small area. Blocks of no size would put a guest-chosen number of entries on the free stack.
    const u64 block_size = (static_cast<u64>(read32(block + 8)) + 3) & ~u64{3};
    p.block_count = read32(block + 12);
    const u64 area = block_size * p.block_count;
    p.base = block_size == 0 ? 0 : alloc(static_cast<u32>(std::min<u64>(area, 0xFFFFFFFF)), 0, 0);
    if (p.base == 0) {
        c.gpr[kV0] = kErrorNoMemory;
        return;
    }
    p.block_size = static_cast<u32>(block_size);
    p.free_blocks.reserve(p.block_count);
    for (u32 i = p.block_count; i-- > 0;) p.free_blocks.push_back(p.base + i * p.block_size);
    insert_object(fixed_pools, std::move(p), c);
}

void try_allocate(Cpu& c) {
    FixedPool* p = find_pool(c, c.gpr[kA0]);
    if (p == nullptr) return;
    if (p->free_blocks.empty()) {
        c.gpr[kV0] = 0;
        return;
    }
    c.gpr[kV0] = p->free_blocks.back();
    p->free_blocks.pop_back();
}

}  // namespace

void install_thfpool() {
    fixed_pools.clear();
    register_native_library("thfpool", 0x101);
    def("thfpool", 4, "CreateFpl", create);
    def("thfpool", 5, "DeleteFpl", [](Cpu& c) {
        auto it = fixed_pools.find(static_cast<s32>(c.gpr[kA0]));
        if (it != fixed_pools.end()) {
            // Waiters learn that the pool is gone instead of waiting for a block that cannot come.
            release_all(it->second.waiters, kErrorWaitDeleted);
            free(it->second.base);
            fixed_pools.erase(it);
        }
        c.gpr[kV0] = 0;
    });
    def("thfpool", 6, "AllocateFpl", [](Cpu& c) {
        const s32 id = static_cast<s32>(c.gpr[kA0]);
        FixedPool* p = find_pool(c, c.gpr[kA0]);
        if (p == nullptr) return;
        if (!p->free_blocks.empty()) {
            c.gpr[kV0] = p->free_blocks.back();
            p->free_blocks.pop_back();
            return;
        }
        drop_stale(p->waiters);
        if (std::optional<Waiter> w = join_wait(c, kWaitFixedPool, id)) {
            p->waiters.push_back(*w);
        } else {
            c.gpr[kV0] = 0;  // where no thread can wait: no block, as pAllocateFpl answers
        }
    });
    def("thfpool", 7, "pAllocateFpl", try_allocate);
    def("thfpool", 8, "ipAllocateFpl", try_allocate);
    def("thfpool", 9, "FreeFpl", [](Cpu& c) {
        FixedPool* p = find_pool(c, c.gpr[kA0]);
        if (p == nullptr) return;
        const u32 block = c.gpr[kA1];
        c.gpr[kV0] = 0;
        if (Thread* t = take_waiter(p->waiters)) {
            release_wait(t, block);
            request_reschedule();
            return;
        }
        // Blocks are not checked, but a pool never holds more free blocks than it has: a guest that
        // frees in a loop cannot grow the stack without end.
        if (p->free_blocks.size() < p->block_count) p->free_blocks.push_back(block);
    });
}

}  // namespace ps2::iop::kernel
