/*
 * Manages pools that hand out blocks of varying size from one area of IOP memory.
 * VariablePool::allocate finds room by walking the map of blocks in use; free space is whatever
 * lies between and after them. AllocateVpl queues the thread with its size when nothing fits, and
 * FreeVpl removes a block and then retries the queued requests.
 */
#include <algorithm>

#include "iop/bus.h"
#include "iop/native.h"
#include "iop/objects.h"

namespace ps2::iop::kernel {

std::map<s32, VariablePool> variable_pools;

// First fit: candidate moves past each block until a gap of s bytes opens, which relies on
// allocations being in address order. With base 0x1000 and blocks of 0x10 at 0x1000 and 8 at
// 0x1020, a request for 13 rounds to 16 and lands at 0x1010.
u32 VariablePool::allocate(u32 request) {
    // In 64 bits: a request near 4 GiB must fail, not wrap to a small block.
    u64 s = (static_cast<u64>(request) + 7) & ~u64{7};
    // A block of 0 bytes could get the address of a block in use and overwrite its entry in the
    // map.
    if (s == 0) s = 8;
    u64 candidate = base;
    for (const auto& [address, length] : allocations) {
        if (address >= candidate && address - candidate >= s) break;
        candidate = std::max<u64>(candidate, static_cast<u64>(address) + length);
    }
    // Decides the case where no gap was found and candidate lies behind the last block. 0 can mean
    // failure because create rejects a base of 0.
    if (candidate + s > static_cast<u64>(base) + size) return 0;
    allocations[static_cast<u32>(candidate)] = static_cast<u32>(s);
    return static_cast<u32>(candidate);
}

namespace {

VariablePool* find_pool(Cpu& c, u32 id) { return find_object(variable_pools, c, id, kErrorUnknownVariablePool); }

void create(Cpu& c) {
    const u32 block = c.gpr[kA0];
    VariablePool p;
    p.attr = read32(block);
    p.option = read32(block + 4);
    const u64 size = (static_cast<u64>(read32(block + 8)) + 7) & ~u64{7};
    p.base = alloc(static_cast<u32>(std::min<u64>(size, 0xFFFFFFFF)), 0, 0);
    if (p.base == 0) {
        c.gpr[kV0] = kErrorNoMemory;
        return;
    }
    p.size = static_cast<u32>(size);
    insert_object(variable_pools, std::move(p), c);
}

void try_allocate(Cpu& c) {
    VariablePool* p = find_pool(c, c.gpr[kA0]);
    if (p == nullptr) return;
    const u32 address = p->allocate(c.gpr[kA1]);
    c.gpr[kV0] = address != 0 ? address : kErrorNoMemory;
}

void refer_status(Cpu& c) {
    VariablePool* p = find_pool(c, c.gpr[kA0]);
    if (p == nullptr) return;
    c.gpr[kV0] = 0;
    if (c.gpr[kA1] == 0) return;
    u64 used = 0;
    // This gives the sum of free bytes, not the largest gap: a pool of 0x40 with blocks of 0x10
    // and 8 reports 0x28, even if no single request of that size fits.
    for (const auto& [address, length] : p->allocations) used += length;
    write_words(c.gpr[kA1], {p->attr, p->option, p->size, static_cast<u32>(p->size - used), live_waiters(p->waiters)});
}

}  // namespace

void install_thvpool() {
    variable_pools.clear();
    register_native_library("thvpool", 0x101);
    def("thvpool", 4, "CreateVpl", create);
    def("thvpool", 5, "DeleteVpl", [](Cpu& c) {
        VariablePool* p = find_pool(c, c.gpr[kA0]);
        if (p == nullptr) return;
        if (!p->waiters.empty()) request_reschedule();
        release_all(p->waiters, kErrorWaitDeleted);
        free(p->base);
        variable_pools.erase(static_cast<s32>(c.gpr[kA0]));
        c.gpr[kV0] = 0;
    });
    def("thvpool", 6, "AllocateVpl", [](Cpu& c) {
        const s32 id = static_cast<s32>(c.gpr[kA0]);
        VariablePool* p = find_pool(c, c.gpr[kA0]);
        if (p == nullptr) return;
        const u32 size = c.gpr[kA1];
        // A request that fits is served even while earlier ones wait; arrival order holds among
        // the queued ones.
        if (const u32 address = p->allocate(size); address != 0) {
            c.gpr[kV0] = address;
            return;
        }
        drop_stale(p->waiters);
        if (std::optional<Waiter> w = join_wait(c, kWaitVariablePool, id)) {
            VariablePoolRequest r;
            r.thread = w->thread;
            r.wait_serial = w->wait_serial;
            r.size = size;
            p->waiters.push_back(r);
        } else {
            c.gpr[kV0] = kErrorNoMemory;  // where no thread can wait: no room, as pAllocateVpl answers
        }
    });
    def("thvpool", 7, "pAllocateVpl", try_allocate);
    def("thvpool", 8, "ipAllocateVpl", try_allocate);
    def("thvpool", 9, "FreeVpl", [](Cpu& c) {
        VariablePool* p = find_pool(c, c.gpr[kA0]);
        if (p == nullptr) return;
        p->allocations.erase(c.gpr[kA1]);
        // In arrival order, and only while the front request fits: a large request is not overtaken.
        // A request whose thread no longer waits is dropped and takes no block.
        bool served = false;
        while (!p->waiters.empty()) {
            const VariablePoolRequest r = p->waiters.front();
            Thread* t = waiting_thread(r);
            if (t == nullptr) {
                p->waiters.pop_front();
                continue;
            }
            const u32 address = p->allocate(r.size);
            // The front request keeps its place. With one gap of 0x20 and requests for 0x18, 0x10
            // and 8 queued, the first is served and the second ends the loop, though the 8 bytes
            // left would fit the third.
            if (address == 0) break;
            release_wait(t, address);
            p->waiters.pop_front();
            served = true;
        }
        if (served) request_reschedule();
        c.gpr[kV0] = 0;
    });
    def("thvpool", 11, "ReferVplStatus", refer_status);
    def("thvpool", 12, "iReferVplStatus", refer_status);
}

}  // namespace ps2::iop::kernel
