#include "gs/transfer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "common/env.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "dma/ring.h"
#include "gpu/gpu.h"
#include "gs/capture.h"
#include "gs/gs.h"
#include "gs/state.h"
#include "gs/swizzle.h"

namespace ps2::gs {

namespace {

// The GS addresses a 2048 x 2048 pixel space; every transfer coordinate wraps inside it.
constexpr u32 kCoordinateMask = 2047;
constexpr u32 kSpan = 2048;

enum Direction : u32 { kHostToLocal = 0, kLocalToHost = 1, kLocalToLocal = 2 };

// BITBLTBUF, TRXPOS and TRXREG taken apart once per call, with the memory and tables the pixel loops
// address.
struct Rectangle {
    u32 sbp, sbw, spsm;
    u32 dbp, dbw, dpsm;
    u32 ssax, ssay, dsax, dsay, dir;
    u32 rrw, rrh;
    u8* memory;
    const u32* tables;
};

Rectangle current_rectangle() {
    const RegisterState& r = registers();
    const u64 buf = r.bitbltbuf;
    const u64 pos = r.trxpos;
    const u64 reg = r.trxreg;
    auto bits = [](u64 word, u32 shift, u32 mask) { return static_cast<u32>(word >> shift) & mask; };
    return {bits(buf, 0, 0x3FFF), bits(buf, 16, 0x3F), bits(buf, 24, 0x3F), bits(buf, 32, 0x3FFF),
            bits(buf, 48, 0x3F),  bits(buf, 56, 0x3F), bits(pos, 0, 0x7FF),  bits(pos, 16, 0x7FF),
            bits(pos, 32, 0x7FF), bits(pos, 48, 0x7FF), bits(pos, 59, 3),    bits(reg, 0, 0xFFF),
            bits(reg, 32, 0xFFF), local_memory(), swizzle_tables()};
}

u32 direction() { return static_cast<u32>(registers().trxdir) & 3; }

s32 wrap(u32 start, u32 offset) { return static_cast<s32>((start + offset) & kCoordinateMask); }

// One pixel done: along the row, then down. ">=" rather than "==" so that a rectangle shrunk by a
// register write mid-transfer, or counters restored from a snapshot, still end.
void step(TransferState& t, const Rectangle& r) {
    if (++t.x >= r.rrw) {
        t.x = 0;
        if (++t.y >= r.rrh) t.active = false;
    }
}

void write_next(TransferState& t, const Rectangle& r, u32 value) {
    store_pixel(r.memory, r.tables, r.dpsm, static_cast<s32>(r.dbp), r.dbw, wrap(r.dsax, t.x), wrap(r.dsay, t.y),
                value);
    step(t, r);
}

u32 read_next(TransferState& t, const Rectangle& r) {
    const u32 value =
        load_pixel(r.memory, r.tables, r.spsm, static_cast<s32>(r.sbp), r.sbw, wrap(r.ssax, t.x), wrap(r.ssay, t.y));
    step(t, r);
    return value;
}

// A partial count restored from a snapshot is not trusted to index the three bytes.
u64 partial_count(TransferState& t) {
    if (t.partial_bytes > 3) t.partial_bytes = 0;
    return t.partial_bytes;
}

// Emulation-side copies and the cache; the mutex guards the entries and the stamp counter.
struct EmulationSide {
    u64 bitbltbuf = 0;
    u64 trxpos = 0;
    u64 trxreg = 0;
    u32 byte_offset = 0;
};
EmulationSide copies;

std::mutex cache_lock;
std::vector<ReadbackEntry> cache;
u64 stamp_counter = 0;

std::atomic<u32> done_counter{0};

ReadbackEntry* find_entry(const ReadbackKey& key) {
    for (ReadbackEntry& e : cache) {
        if (e.key == key) return &e;
    }
    return nullptr;
}

// Reused by every local copy so that a large rectangle does not allocate each time.
std::vector<u32> copy_source;

}  // namespace

void start_transfer(u64 trxdir) {
    static const bool trace = env_switch("PS2_TRACE_DISPLAY");
    RegisterState& regs = registers();
    if (trace) {
        log("[gs] trx dir %llu buf 0x%016llX pos 0x%016llX reg 0x%016llX\n",
            static_cast<unsigned long long>(trxdir & 3), static_cast<unsigned long long>(regs.bitbltbuf),
            static_cast<unsigned long long>(regs.trxpos), static_cast<unsigned long long>(regs.trxreg));
    }
    regs.trxdir = trxdir;
    capture_transfer(trxdir);
    TransferState& t = transfer_state();
    t.active = false;
    t.x = 0;
    t.y = 0;
    t.partial_bytes = 0;
    switch (direction()) {
    case kHostToLocal:
        t.active = true;
        if (gpu_mode() != 0) gpu::begin_transfer(regs);
        break;
    case kLocalToHost: t.active = true; break;
    case kLocalToLocal:
        if (gpu_mode() != 0) gpu::local_copy(regs);
        local_copy();
        break;
    default: break;
    }
}

void write_image(const u8* data, u32 quadwords) { write_image_bytes(data, u64{16} * quadwords); }

void write_image_bytes(const u8* data, u64 bytes) {
    TransferState& t = transfer_state();
    if (!t.active || direction() != kHostToLocal) return;
    if (gpu_mode() != 0) gpu::transfer_data(data, bytes);
    const Rectangle r = current_rectangle();
    const u32 bpp = bits_per_pixel(r.dpsm);
    // Without a row width nothing is written: the data is swallowed until the next TRXDIR, 24-bit
    // bytes still gathering into pixels.
    if (bpp == 24) {
        u64 held = partial_count(t);
        for (u64 i = 0; i < bytes && t.active; ++i) {
            t.partial[held++] = data[i];
            if (held == 3) {
                if (r.rrw != 0) write_next(t, r, t.partial[0] | u32{t.partial[1]} << 8 | u32{t.partial[2]} << 16);
                held = 0;
            }
        }
        t.partial_bytes = held;
        return;
    }
    if (r.rrw == 0) return;
    if (bpp == 4) {
        for (u64 i = 0; i < bytes && t.active; ++i) {
            write_next(t, r, data[i] & 0xFu);
            if (t.active) write_next(t, r, data[i] >> 4);
        }
        return;
    }
    const u32 size = bpp == 8 ? 1 : bpp == 16 ? 2 : 4;
    for (u64 i = 0; size <= bytes - i && t.active; i += size) {
        u32 value = 0;
        std::memcpy(&value, data + i, size);
        write_next(t, r, value);
    }
}

void read_local(u8* destination, u32 quadwords) {
    const u64 bytes = u64{16} * quadwords;
    if (bytes == 0) return;
    std::memset(destination, 0, bytes);
    TransferState& t = transfer_state();
    if (!t.active || direction() != kLocalToHost) return;
    const Rectangle r = current_rectangle();
    const u32 bpp = bits_per_pixel(r.spsm);
    if (bpp == 24) {
        // The three bytes of a pixel run on across reads; partial_bytes counts those still to send.
        u64 left = partial_count(t);
        for (u64 i = 0; i < bytes; ++i) {
            if (left == 0) {
                if (!t.active) break;
                const u32 value = read_next(t, r);
                t.partial[0] = static_cast<u8>(value);
                t.partial[1] = static_cast<u8>(value >> 8);
                t.partial[2] = static_cast<u8>(value >> 16);
                left = 3;
            }
            destination[i] = t.partial[3 - left];
            --left;
        }
        t.partial_bytes = left;
        return;
    }
    if (bpp == 4) {
        for (u64 i = 0; i < bytes && t.active; ++i) {
            destination[i] = static_cast<u8>(read_next(t, r) & 0xF);
            if (t.active) destination[i] |= static_cast<u8>((read_next(t, r) & 0xF) << 4);
        }
        return;
    }
    const u32 size = bpp == 8 ? 1 : bpp == 16 ? 2 : 4;
    for (u64 i = 0; size <= bytes - i && t.active; i += size) {
        const u32 value = read_next(t, r);
        std::memcpy(destination + i, &value, size);
    }
}

void local_copy() {
    const Rectangle r = current_rectangle();
    if (r.rrw == 0 || r.rrh == 0) return;
    // Coordinates wrap at 2048, so in a rectangle wider or taller than that the element 2048 further on
    // reads the same source pixel and overwrites the same destination pixel: one period of 2048 x 2048
    // gives the final picture, and the work stays bounded whatever the guest wrote.
    const u32 columns = std::min(r.rrw, kSpan);
    const u32 rows = std::min(r.rrh, kSpan);
    copy_source.resize(std::size_t{columns} * rows);
    // The whole source first: an overlapping destination must not feed the copy its own writes.
    for (u32 i = 0; i < rows; ++i) {
        for (u32 j = 0; j < columns; ++j) {
            copy_source[std::size_t{i} * columns + j] = load_pixel(r.memory, r.tables, r.spsm, static_cast<s32>(r.sbp),
                                                                   r.sbw, wrap(r.ssax, j), wrap(r.ssay, i));
        }
    }
    const bool mirror_x = (r.dir & 1) != 0;
    const bool mirror_y = (r.dir & 2) != 0;
    for (u32 i = 0; i < rows; ++i) {
        const u32 source_row = (mirror_y ? r.rrh - 1 - i : i) & kCoordinateMask;
        for (u32 j = 0; j < columns; ++j) {
            const u32 source_column = (mirror_x ? r.rrw - 1 - j : j) & kCoordinateMask;
            store_pixel(r.memory, r.tables, r.dpsm, static_cast<s32>(r.dbp), r.dbw, wrap(r.dsax, j), wrap(r.dsay, i),
                        copy_source[std::size_t{source_row} * columns + source_column]);
        }
    }
}

// ---- Emulation side ----

void write_transfer_register(u32 number, u64 value) {
    switch (number) {
    case 0x50: copies.bitbltbuf = value; break;
    case 0x51: copies.trxpos = value; break;
    case 0x52: copies.trxreg = value; break;
    default: copies.byte_offset = 0; break;
    }
}

ReadbackKey take_readback_key(u32 quadwords) {
    const ReadbackKey key{copies.bitbltbuf, copies.trxpos, copies.trxreg, copies.byte_offset, quadwords};
    copies.byte_offset += 16 * quadwords;
    return key;
}

void reset_readback() {
    copies = {};
    std::lock_guard<std::mutex> hold(cache_lock);
    cache.clear();
}

bool readback_cache_take(const ReadbackKey& key, u8* destination, std::size_t bytes) {
    std::lock_guard<std::mutex> hold(cache_lock);
    ReadbackEntry* e = find_entry(key);
    if (e == nullptr || e->data.size() != bytes) return false;
    if (bytes != 0) std::memcpy(destination, e->data.data(), bytes);
    e->stamp = ++stamp_counter;
    return true;
}

void readback_cache_store(const ReadbackKey& key, const u8* data, std::size_t bytes) {
    std::lock_guard<std::mutex> hold(cache_lock);
    ReadbackEntry* e = find_entry(key);
    if (e == nullptr) {
        if (cache.size() >= kReadbackCacheEntries) {
            auto older = [](const ReadbackEntry& a, const ReadbackEntry& b) { return a.stamp < b.stamp; };
            cache.erase(std::min_element(cache.begin(), cache.end(), older));
        }
        e = &cache.emplace_back();
        e->key = key;
    }
    e->data.assign(data, data + bytes);
    e->stamp = ++stamp_counter;
}

void readback_cache_forget(const ReadbackKey& key) {
    std::lock_guard<std::mutex> hold(cache_lock);
    std::erase_if(cache, [&](const ReadbackEntry& e) { return e.key == key; });
}

std::vector<ReadbackEntry> readback_cache_entries() {
    std::lock_guard<std::mutex> hold(cache_lock);
    return cache;
}

std::atomic<u32>& readback_done() { return done_counter; }

void read_image(void* destination, u32 quadwords) {
    u8* out = static_cast<u8*>(destination);
    if (quadwords == 0) return;
    if (!hw::render_ring_active()) {
        read_local(out, quadwords);
        return;
    }
    const ReadbackKey key = take_readback_key(quadwords);
    const std::size_t bytes = std::size_t{16} * quadwords;
    const s32 count = static_cast<s32>(quadwords);
    // Records go out with the lock released: a full ring blocks the post until the render side drains
    // it, and the render side takes this lock for every record 13 it serves.
    if (readback_cache_take(key, out, bytes)) {
        hw::gs_ring_post(hw::kRecordReadbackRefresh, count, 0, &key, sizeof key);
        return;
    }
    const u32 seen = done_counter.load(std::memory_order_acquire);
    const u64 address = reinterpret_cast<std::uintptr_t>(out);
    if (!hw::gs_ring_post(hw::kRecordReadback, count, 0, &address, sizeof address)) {
        // Refused (it can never fit): nothing will answer, so the read gives zeros.
        std::memset(out, 0, bytes);
        return;
    }
    while (done_counter.load(std::memory_order_acquire) == seen) hw::wait_on_value(done_counter, seen);
    readback_cache_store(key, out, bytes);
}

// ---- Render side of records 7 and 13 ----

void execute_readback(const u8* payload, u32 length, u32 quadwords) {
    if (length == sizeof(u64)) {
        const u64 address = load_le<u64>(payload);
        read_local(reinterpret_cast<u8*>(static_cast<std::uintptr_t>(address)), quadwords);
    }
    // The requester waits on the counter whatever became of the record.
    done_counter.fetch_add(1, std::memory_order_acq_rel);
    hw::wake_all(done_counter);
}

void refresh_readback(const u8* payload, u32 length, u32 quadwords) {
    if (length != sizeof(ReadbackKey)) return;
    ReadbackKey key;
    std::memcpy(&key, payload, sizeof key);
    // Read even when the entry goes: the EE was served from the cache, and the render side's transfer
    // must advance exactly as that read would have advanced it.
    std::vector<u8> data(std::size_t{16} * quadwords);
    read_local(data.data(), quadwords);
    const RegisterState& regs = registers();
    if (key.bitbltbuf == regs.bitbltbuf && key.trxpos == regs.trxpos && key.trxreg == regs.trxreg) {
        readback_cache_store(key, data.data(), data.size());
    } else {
        readback_cache_forget(key);
    }
}

}  // namespace ps2::gs
