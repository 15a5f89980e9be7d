/*
 * Maps EE guest addresses onto host arrays and register handlers. Each load or store first passes
 * through route, which turns the address into a region and an offset; the caller then copies
 * memory, calls the hw functions, or treats the address as unmapped. Accesses to VU1's memories
 * wait for its worker before touching any bytes. A debugging aid, set up by watch_init from an
 * environment variable, logs narrow stores and reported spans that hit a chosen RAM range.
 */
#include "ee/memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/guest_span.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "ee/cpu.h"
#include "ee/hw/hw.h"
#include "frontend/host.h"

namespace ps2::ee {

alignas(64) u8 ram[kRamSize + kGuestSpare];
alignas(64) u8 scratchpad[kScratchpadSize + kGuestSpare];
WatchRange watch;

}  // namespace ps2::ee

namespace ps2::vu {

alignas(64) u8 micro_memory[2][kVu1MemorySize + ee::kGuestSpare];
alignas(64) u8 data_memory[2][kVu1MemorySize + ee::kGuestSpare];

}  // namespace ps2::vu

namespace ps2::ee {

namespace {

enum class Region { scratchpad, ram, vu, io, unmapped };

// memory stays null for registers and unmapped space, and physical is filled in for VU routes
// alone, so bit tests on it belong in the VU cases.
struct Route {
    Region region;
    u32 address;  // offset inside the memory, or the physical address for registers and unmapped space
    u8* memory = nullptr;
    u32 physical = 0;
};

// The VU block: 16 slots of 4 KiB; slots 1-3 and 5-7 hold no memory.
constexpr u32 kVuUsedSlots = 0xFF11;

// The masks bring each memory offset below its array's size but do not align it, so a 16-byte
// access at RAM offset 0x1FFFFFF runs on into the spare bytes and does not wrap to offset 0.
Route route(u32 a) {
    if ((a & 0xFFFFC000) == 0x70000000) return {Region::scratchpad, a & 0x3FFF, scratchpad};
    u32 p = a;
    if (a >= 0x80000000 && a <= 0xBFFFFFFF) {
        p = a & 0x1FFFFFFF;
    } else if (a >= 0x20000000 && a <= 0x3FFFFFFF) {
        // Returning here keeps this window away from the register tests below: 0x30100000 is RAM
        // offset 0x100000.
        return {Region::ram, a & 0x1FFFFFF, ram};
    }
    if (p <= 0x0FFFFFFF) return {Region::ram, p & 0x1FFFFFF, ram};
    if ((p & 0xFFFF0000) == 0x11000000) {
        // For 0x1100C010 the slot is 12: bit 3 picks unit 1, bit 2 picks data memory, and the 16
        // KiB mask leaves offset 0x10. An empty slot falls through to the register case.
        u32 slot = (p >> 12) & 15;
        if ((kVuUsedSlots >> slot) & 1) {
            u32 unit = (slot >> 3) & 1;
            u32 mask = unit ? 0x3FFF : 0xFFF;
            u8* memory = (slot & 4) ? vu::data_memory[unit] : vu::micro_memory[unit];
            return {Region::vu, p & mask, memory, p};
        }
    }
    if (p < 0x13000000) return {Region::io, p};
    return {Region::unmapped, p};
}

// VU1's memories belong to the VU worker while it runs: an EE access waits until it is at rest.
void settle_vu1(const Route& r) {
    // Bit 15 marks unit 1, so an access to VU0 goes ahead without a wait.
    if ((r.physical & 0x8000) != 0) drain_vu_thread();
}

void report_unmapped(const char* operation, u32 address) {
    log("[mem] %s at unmapped 0x%08X (pc 0x%08X)\n", operation, address, cpu.pc);
}

template <typename T>
T read_narrow(u32 a) {
    Route r = route(a);
    switch (r.region) {
    case Region::vu:
        settle_vu1(r);
        return load_le<T>(r.memory + r.address);
    case Region::scratchpad:
    case Region::ram:
        return load_le<T>(r.memory + r.address);
    case Region::io:
        if constexpr (sizeof(T) == 8) {
            return hw::read64(r.address);
        } else {
            // Narrow register reads fetch the aligned word and shift the wanted byte down: an
            // address ending in 2 shifts by 16.
            return static_cast<T>(hw::read32(r.address & ~3u) >> ((r.address & 3) * 8));
        }
    case Region::unmapped:
        // Reads of the 4 MiB at physical 0x1FC00000 return 0 without a log line; the test uses the
        // folded address, so 0xBFC00000 counts too.
        if ((r.address & 0xFFC00000) != 0x1FC00000) report_unmapped("read", a);
        return 0;
    }
    return 0;
}

template <typename T>
void write_narrow(u32 a, T value) {
    Route r = route(a);
    switch (r.region) {
    case Region::ram:
        // This has to run before the store, because watch_write reads the old value from memory.
        if (watched(r.address)) watch_write(r.address, static_cast<u32>(value), "store-slow");
        store_le<T>(r.memory + r.address, value);
        return;
    case Region::scratchpad:
        store_le<T>(r.memory + r.address, value);
        return;
    case Region::vu:
        settle_vu1(r);
        store_le<T>(r.memory + r.address, value);
        // Bit 14 clear: micro memory (slot 0 or slots 8-11).
        if ((r.physical & 0x4000) == 0) vu::note_micro_write((r.physical >> 15) & 1);
        return;
    case Region::io:
        if constexpr (sizeof(T) == 8) {
            hw::write64(r.address, value);
        } else {
            hw::write32(r.address, static_cast<u32>(value));
        }
        return;
    case Region::unmapped:
        report_unmapped("write", a);
        return;
    }
}

}  // namespace

// Unlike route, this keeps the 32 MiB mirrors apart: 0x22000010 becomes 0x02000010, not 0x10.
// Scratchpad addresses come back unchanged.
u32 physical_address(u32 v) {
    if (v >= 0x80000000 && v <= 0xBFFFFFFF) return v & 0x1FFFFFFF;
    if (v >= 0x20000000 && v <= 0x3FFFFFFF) return v & 0x0FFFFFFF;
    return v;
}

std::optional<u32> ram_offset(u32 address) {
    const Route r = route(address);
    if (r.region != Region::ram) return std::nullopt;
    return r.address;
}

u8 read8(u32 address) { return read_narrow<u8>(address); }
u16 read16(u32 address) { return read_narrow<u16>(address); }
u32 read32(u32 address) { return read_narrow<u32>(address); }
u64 read64(u32 address) { return read_narrow<u64>(address); }
void write8(u32 address, u8 value) { write_narrow<u8>(address, value); }
void write16(u32 address, u16 value) { write_narrow<u16>(address, value); }
void write32(u32 address, u32 value) { write_narrow<u32>(address, value); }
void write64(u32 address, u64 value) { write_narrow<u64>(address, value); }

void read128(u32 address, void* destination) {
    Route r = route(address);
    switch (r.region) {
    case Region::vu:
        settle_vu1(r);
        std::memcpy(destination, r.memory + r.address, 16);
        return;
    case Region::scratchpad:
    case Region::ram:
        std::memcpy(destination, r.memory + r.address, 16);
        return;
    case Region::io:
        hw::read128(r.address, destination);
        return;
    case Region::unmapped:
        std::memset(destination, 0, 16);
        return;
    }
}

void write128(u32 address, const void* source) {
    Route r = route(address);
    switch (r.region) {
    case Region::vu:
        settle_vu1(r);
        std::memcpy(r.memory + r.address, source, 16);
        return;
    case Region::scratchpad:
    case Region::ram:
        std::memcpy(r.memory + r.address, source, 16);
        return;
    case Region::io:
        hw::write128(r.address, source);
        return;
    case Region::unmapped:
        report_unmapped("write128", address);
        return;
    }
}

// Both numbers are hexadecimal, and out is left alone on failure. The address folds to a RAM
// offset, so "80100000,10" gives low 0x100000 and high 0x100010.
bool parse_watch(const char* text, WatchRange& out) {
    unsigned address = 0;
    unsigned length = 0;
    if (text == nullptr || std::sscanf(text, "%x,%x", &address, &length) != 2 || length == 0) return false;
    out.low = address & 0x1FFFFFF;
    // A length near 4 GiB would wrap the end below the start and watch nothing.
    out.high = static_cast<u32>(std::min<u64>(u64{out.low} + length, 0xFFFFFFFF));
    out.enabled = 1;
    return true;
}

void watch_init() {
    WatchRange range;
    if (!parse_watch(std::getenv("PS2_WATCH"), range)) return;
    watch = range;
    log("[watch] writes to 0x%08X..0x%08X will print\n", watch.low, watch.high);
}

void watch_write(u32 address, u32 value, const char* via) {
    u32 old = 0;
    // The address is a RAM offset or a scratchpad guest address; for anything else the old value
    // shows as 0.
    if (address < kRamSize) {
        old = load_le<u32>(ram + address);
    } else if ((address & 0xFFFFC000) == 0x70000000) {
        old = load_le<u32>(scratchpad + (address & 0x3FFF));
    }
    log("[watch] write %08X = %08X (was %08X) via %s, pc 0x%08X ra 0x%08X\n", address, value, old, via, cpu.pc,
        cpu.gpr[kRa].uw[0]);
}

// Prints words as memory holds them now, so the data must already be in RAM when this is called,
// the opposite of watch_write.
void watch_span(u32 start, u32 length, const char* via) {
    if (!watch.enabled) return;
    const u64 o = start & 0x1FFFFFF;
    // A span reported past the end of EE RAM has nothing there to show.
    const u64 end = o + clip_span(o, length, kRamSize);
    // Rounding down shows the whole first word: start 0x102 with length 4 ends at 0x106 and covers
    // words 0x100 and 0x104.
    const u64 first = start & 0x1FFFFFC;
    if (end <= watch.low || o >= watch.high || first >= end) return;
    for (u64 w = first; w < end; w += 4) {
        if (w >= watch.low && w + 4 <= watch.high) {
            log("[watch] span from %08X: word %08X = %08X via %s, pc 0x%08X\n", start, static_cast<u32>(w),
                load_le<u32>(ram + w), via, cpu.pc);
        }
    }
}

}  // namespace ps2::ee
