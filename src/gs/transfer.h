#pragma once
#include <atomic>
#include <cstddef>
#include <vector>

#include "common/types.h"

// Local-to-host reads across threads. The emulation thread keeps its own copies of the transfer
// registers and a small cache of earlier reads keyed by them, so a game that reads the same rectangle
// every frame is served at once; the render side refreshes a cached read one read late (record 13)
// or serves a miss straight into the waiting thread's buffer (record 7).
namespace ps2::gs {

// One read of a transfer; also the payload of ring record 13, so its layout is fixed.
struct ReadbackKey {
    u64 bitbltbuf = 0;
    u64 trxpos = 0;
    u64 trxreg = 0;
    u32 byte_offset = 0;  // where this read starts inside its transfer
    u32 quadwords = 0;
    bool operator==(const ReadbackKey&) const = default;
};
static_assert(sizeof(ReadbackKey) == 32);
static_assert(offsetof(ReadbackKey, byte_offset) == 24);
static_assert(offsetof(ReadbackKey, quadwords) == 28);

struct ReadbackEntry {
    ReadbackKey key;
    std::vector<u8> data;
    u64 stamp = 0;  // larger is more recently used
};

constexpr std::size_t kReadbackCacheEntries = 16;

// Emulation side. write_transfer_register (gs.h) keeps the register copies; any number but
// 0x50-0x52 (the GIF passes TRXDIR) starts a new transfer, so the byte offset returns to 0.
// The key of the next read of that many quadwords; the byte offset moves past it.
ReadbackKey take_readback_key(u32 quadwords);
// Clears the register copies and empties the cache (part of the GS reset).
void reset_readback();
// Render side: forgets the GPU ranges read before and any readback in flight (the renderer's reset).
void reset_gpu_readback();

// The cache, under its one lock. A hit copies exactly `bytes` bytes and makes the entry the most
// recently used; an entry of another length is a miss.
bool readback_cache_take(const ReadbackKey& key, u8* destination, std::size_t bytes);
void readback_cache_store(const ReadbackKey& key, const u8* data, std::size_t bytes);
void readback_cache_forget(const ReadbackKey& key);
std::vector<ReadbackEntry> readback_cache_entries();

// Raised by the render side after each record 7; the emulation thread waits on it.
std::atomic<u32>& readback_done();

// Render side: the records' handlers, given the record's payload and argument 0 (quadwords).
// Record 7 carries the destination's host address, record 13 a ReadbackKey.
void execute_readback(const u8* payload, u32 length, u32 quadwords);
void refresh_readback(const u8* payload, u32 length, u32 quadwords);

// The software local-to-local copy of the current BITBLTBUF, TRXPOS and TRXREG.
void local_copy();

}  // namespace ps2::gs
