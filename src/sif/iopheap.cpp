// The IOP heap service: blocks of IOP user memory and whole files loaded into IOP memory.
#include <string>
#include <vector>

#include "cdvd/ioman.h"
#include "common/guest_span.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "ee/memory.h"
#include "iop/kernel.h"
#include "iop/memory.h"
#include "sif/link.h"
#include "sif/servers.h"

namespace ps2::sif {

using namespace link;

namespace {

constexpr std::size_t kPathLimit = 256;
constexpr u32 kChunk = 0x10000;

// A file whose bytes run past the end of IOP RAM wraps to its start, as the address lines do.
s32 load_file(u32 address, const std::string& path) {
    const s32 fd = iop::kernel::io_open(path, 1);
    // A failed open hands its negative code back as the answer of the method.
    if (fd < 0) return fd;
    std::vector<u8> chunk(kChunk);
    u64 at = address;
    bool wrapped = false;
    for (;;) {
        std::fill(chunk.begin(), chunk.end(), 0);
        const s32 n = iop::kernel::io_read(fd, chunk.data(), kChunk);
        if (n < 1) break;
        // The warning is logged once per file. With 2 MiB of RAM, 0x200 bytes read at 0x1FFF00 put
        // their last 0x100 bytes at address 0.
        if (!wrapped && (at & kIopMask) + static_cast<u64>(n) > kIopRamSize) {
            log("[iopheap] %s loaded at 0x%X runs past the end of IOP RAM\n", path.c_str(), address);
            wrapped = true;
        }
        for (u32 k = 0; k < static_cast<u32>(n); ++k) iop::ram[(at + k) & kIopMask] = chunk[k];
        // The position is 64-bit and keeps growing past the end of RAM; the mask is applied only
        // where it is used.
        at += static_cast<u64>(n);
    }
    iop::kernel::io_close(fd);
    return 0;
}

}  // namespace

bool iopheap_server(u32 function, u32 send, u32, u32 receive, u32) {
    // The first word is a size, a block address or a load address, depending on the method.
    const u32 word0 = ee::read32(send);
    u32 result = 0;
    switch (function) {
    case 1:
    case 4: result = iop::kernel::alloc(word0, 0, 0); break;
    case 2:
        iop::kernel::free(word0);
        result = 0;
        break;
    case 3:
        // The path follows the load address, at byte 4 of the request. The answer is 0 once
        // loading ends, or the open's error code.
        result = static_cast<u32>(
            load_file(word0, bounded_text(ee::ram, kEeRamSize, (u64{send} + 4) & kEeMask, kPathLimit)));
        break;
    case 5: result = kIopRamSize; break;
    case 6: result = iop::kernel::max_free_memory(); break;
    case 7: result = iop::kernel::total_free_memory(); break;
    // An unlisted method clears 16 bytes of the receive buffer and skips the one-word answer
    // below.
    default: {
        log("[iopheap] method %u\n", function);
        const u8 zeros[16] = {};
        put_ee_bytes(receive & kEeMask, zeros, sizeof zeros);
        return true;
    }
    }
    u8 answer[4];
    store_le<u32>(answer, result);
    put_ee_bytes(receive & kEeMask, answer, 4);
    return true;
}

}  // namespace ps2::sif
