#pragma once
#include <optional>

#include "common/types.h"

// Inside the GPU renderer: the pieces of host-to-local transfers and the upload cache that the
// recorder and the tests reach directly.
namespace ps2::gpu {

// Pending CLUT loads after which the next load submits first: each load writes a new slot, and the
// draws of one submission must not see a slot overwritten by a later load of the same submission.
constexpr u32 kClutSubmitAt = 2046;
// Payloads of this many bits and more are looked up in the upload cache.
constexpr u64 kCachedPayloadBits = 2041;
constexpr u32 kCacheWords = 4u << 20;
// The largest payload the cache holds (words, with the extra zero word).
constexpr u32 kCacheEntryWords = 1u << 20;
constexpr u32 kSightingsLimit = 65536;
// Flag in upload record word 10: the payload offset is in the cache ring, not the data words.
constexpr u32 kFromCache = 0x80000000;

// Pushes the whole pixels in bytes[0, length) from bit `bit_offset` of the first byte as one upload
// work item of the active transfer; returns the bits consumed, counted from the first byte's bit 0.
u64 push_transfer_words(const u8* bytes, u64 length, u32 bit_offset);
// After a push: ends a transfer whose pixels are all pushed, clearing the drawn-at-scale flag of the
// pages it rewrote whole.
void close_transfer();
bool transfer_active();
// Buffered bytes of the active transfer and the bit the next pixel starts at in the first of them.
u64 transfer_buffered();
u32 transfer_bit_offset();

// The upload cache: a ring of words on the GPU with an identical host copy, entries found by a hash
// of the payload and confirmed byte for byte.
struct CacheEntry {
    u64 hash;
    u32 offset;  // ring word
    u32 words;   // payload words + 1
    u64 length;  // payload bytes
    u64 stamp;   // submission it was last stored or used in
};
u64 payload_hash(const u8* bytes, u64 length, u64 bits);
// The ring word offset of an entry holding exactly these bytes, stamped as used now.
std::optional<u32> cache_find(u64 hash, const u8* bytes, u64 length);
// Stores the payload (with its hash) at the ring's write position; none when it is too large or an
// entry in the way is read by the submission being recorded.
std::optional<u32> cache_insert(u64 hash, const u8* bytes, u64 length);
// The payload's place in the upload cache, counting a sighting; none when it goes inline.
std::optional<u32> cache_payload(const u8* bytes, u64 length, u64 bits);
// Drops the oldest entry; false (nothing dropped) when the submission being recorded reads it.
bool cache_evict();
const CacheEntry* oldest_cache_entry();
u64 cache_entry_count();
// Empties the cache and its sightings (tests).
void clear_upload_cache();

}  // namespace ps2::gpu
