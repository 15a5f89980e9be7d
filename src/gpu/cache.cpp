#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "gpu/batch.h"
#include "gpu/device.h"
#include "gpu/work.h"

// The upload cache. Entries are written at a ring position that only moves forward, so the entry
// list in insertion order is also the order of their ring offsets from the write position on: the
// entries a new payload overwrites are always the oldest ones, and eviction only ever pops the front.
namespace ps2::gpu {

namespace {

struct Cache {
    std::vector<u32> ring;  // host copy of the `cache` buffer, sized on first use
    u32 position = 0;
    std::deque<CacheEntry> entries;  // oldest first
    u64 first_serial = 0;  // serial number of entries.front()
    std::unordered_multimap<u64, u64> by_hash;  // hash -> entry serial
    std::unordered_map<u64, u32> sightings;
};
Cache cache;

constexpr u64 kGolden = 0x9E3779B97F4A7C15;
constexpr u64 kMix = 0xBF58476D1CE4E5B9;

u64 load64(const u8* p) {
    u64 w;
    std::memcpy(&w, p, 8);
    return w;
}

const u8* ring_bytes(u32 offset) { return reinterpret_cast<const u8*>(cache.ring.data() + offset); }

}  // namespace

u64 payload_hash(const u8* bytes, u64 length, u64 bits) {
    u64 step = ((bits + 7) >> 9) & ~u64{7};
    if (step < 8) step = 8;
    u64 h = length * kGolden;
    const auto mix = [&](u64 w) { h = (h ^ ((h << 6) + (h >> 2) + w + kGolden)) * kMix; };
    if (length >= 8) {
        for (u64 at = 0; at <= length - 8; at += step) mix(load64(bytes + at));
        mix(load64(bytes + length - 8));
    }
    return h;
}

std::optional<u32> cache_find(u64 hash, const u8* bytes, u64 length) {
    const auto [first, last] = cache.by_hash.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        CacheEntry& e = cache.entries[it->second - cache.first_serial];
        if (e.length == length && std::memcmp(ring_bytes(e.offset), bytes, length) == 0) {
            e.stamp = submission_count();
            return e.offset;
        }
    }
    return std::nullopt;
}

bool cache_evict() {
    if (cache.entries.empty()) return true;
    const CacheEntry& e = cache.entries.front();
    if (e.stamp == submission_count()) return false;
    const auto [first, last] = cache.by_hash.equal_range(e.hash);
    for (auto it = first; it != last; ++it) {
        if (it->second == cache.first_serial) {
            cache.by_hash.erase(it);
            break;
        }
    }
    cache.entries.pop_front();
    ++cache.first_serial;
    return true;
}

std::optional<u32> cache_insert(u64 hash, const u8* bytes, u64 length) {
    const u64 needed = (length + 3) / 4 + 1;
    if (length == 0 || needed > kCacheEntryWords) return std::nullopt;
    if (cache.ring.empty()) cache.ring.assign(kCacheWords, 0);
    if (cache.position + needed > kCacheWords) {
        // The previous lap's tail: every entry still at or past the position.
        while (!cache.entries.empty() && cache.entries.front().offset >= cache.position) {
            if (!cache_evict()) return std::nullopt;
        }
        cache.position = 0;
    }
    const u64 end = cache.position + needed;
    while (!cache.entries.empty() && cache.entries.front().offset >= cache.position &&
           cache.entries.front().offset < end) {
        if (!cache_evict()) return std::nullopt;
    }
    const u32 at = cache.position;
    cache.ring[at + needed - 2] = 0;
    cache.ring[at + needed - 1] = 0;
    std::memcpy(cache.ring.data() + at, bytes, length);
    if (device() != nullptr) wgpuQueueWriteBuffer(queue(), buffer(kCache), u64{4} * at, cache.ring.data() + at, needed * 4);
    cache.entries.push_back({hash, at, static_cast<u32>(needed), length, submission_count()});
    cache.by_hash.emplace(hash, cache.first_serial + cache.entries.size() - 1);
    cache.position = static_cast<u32>(end);
    return at;
}

std::optional<u32> cache_payload(const u8* bytes, u64 length, u64 bits) {
    // Too large for any entry: it can be neither found nor stored, and a submission would not help.
    if ((length + 3) / 4 + 1 > kCacheEntryWords) return std::nullopt;
    const u64 hash = payload_hash(bytes, length, bits);
    std::optional<u32> at = cache_find(hash, bytes, length);
    if (at) return at;
    if (++cache.sightings[hash] > 1) {
        at = cache_insert(hash, bytes, length);
        if (!at && !cache.entries.empty() && cache.entries.front().stamp == submission_count()) {
            record_batch();
            submit();
            at = cache_insert(hash, bytes, length);
        }
    }
    if (cache.sightings.size() > kSightingsLimit) cache.sightings.clear();
    return at;
}

const CacheEntry* oldest_cache_entry() { return cache.entries.empty() ? nullptr : &cache.entries.front(); }
u64 cache_entry_count() { return cache.entries.size(); }

void clear_upload_cache() {
    cache.entries.clear();
    cache.by_hash.clear();
    cache.sightings.clear();
    cache.position = 0;
    cache.first_serial = 0;
}

}  // namespace ps2::gpu
