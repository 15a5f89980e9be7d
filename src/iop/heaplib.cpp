/*
 * Registers a guest library whose heaps just record block addresses. The memory comes from the
 * shared kernel allocator, and the record lets deleting a heap free the blocks still in it.
 */
#include "iop/native.h"
#include "iop/thbase.h"

namespace ps2::iop::kernel {

std::map<u32, Heap> heaps;

namespace {
constexpr u32 kHandleSize = 16;
}

// Searches every heap, so the caller needs no handle; an address that none holds changes nothing.
void forget_heap_block(u32 address) {
    // The allocator names blocks by their physical address, whatever segment the caller used.
    for (auto& [handle, blocks] : heaps) blocks.erase(address & 0x1FFFFFFF);
}

void install_heaplib() {
    heaps.clear();

    const char* lib = "heaplib";
    register_native_library(lib, 0x101);
    def(lib, 4, "CreateHeap", [](Cpu& c) {
        const u32 handle = kernel_alloc(kHandleSize);
        heaps.try_emplace(handle);
        c.gpr[kV0] = handle;
    });
    def(lib, 5, "DeleteHeap", [](Cpu& c) {
        auto it = heaps.find(c.gpr[kA0]);
        if (it != heaps.end()) {
            for (u32 block : it->second) free(block);
            heaps.erase(it);
        }
        c.gpr[kV0] = 0;
    });
    def(lib, 6, "AllocHeapMemory", [](Cpu& c) {
        const u32 block = alloc(c.gpr[kA1], 0, 0);
        // A failed allocation returns 0 and is not recorded. An unknown handle gets a new entry
        // here.
        if (block != 0) heaps[c.gpr[kA0]].insert(block);
        c.gpr[kV0] = block;
    });
    def(lib, 7, "FreeHeapMemory", [](Cpu& c) {
        free(c.gpr[kA1]);
        heaps.try_emplace(c.gpr[kA0]);
        forget_heap_block(c.gpr[kA1]);
        c.gpr[kV0] = 0;
    });
}

}  // namespace ps2::iop::kernel
