/*
 * Routes IOP loads and stores. An address loses its top three bits, then goes to RAM, the
 * scratchpad or the I/O decoder, which tries the devices and falls back to a map of plain stored
 * values. Accesses that reach the fallback are reported once per address, or once per block while
 * a BusWalk is alive. The interrupt and DMA registers handled here are shared with the interrupt
 * and DMA code, and hw_reset and hw_save_state cover the state of all these parts together.
 */
#include "iop/bus.h"

#include <cstring>

#include "common/guest_word.h"
#include "common/log.h"
#include "iop/cpu.h"
#include "iop/kernel.h"
#include "iop/memory.h"
#include "sio2/sio2.h"
#include "spu2/spu2.h"
#include "state/stream.h"

namespace ps2::iop {

u8 scratchpad[kScratchpadSize];
std::map<u32, u32> io_registers;
std::set<u64> reported_io;

namespace {

constexpr u32 kRamMask = kRamSize - 1;

constexpr u32 kUsbBase = 0x1F801600;
constexpr u32 kUsbWords = 24;
u32 usb[kUsbWords];
u8 ilink_phy[16];

// The block walk in progress (BusWalk) and the first unknown register it reached.
struct Walk {
    bool active = false;
    bool reached = false;
    u32 length = 0;
    const char* kind = "";
    u32 address = 0;
    u32 value = 0;
} walk;

// This window is wider than the RAM; the accessors apply kRamMask, which turns the rest of it into
// mirrors.
bool is_ram(u32 p) { return p <= 0x7FFFFF; }
bool is_scratchpad(u32 p) { return (p & 0x1FFFFC00) == 0x1F800000; }
bool is_spu2(u32 p) { return p >= 0x1F900000 && p < 0x1F900800; }
bool is_sio2(u32 p) { return p >= 0x1F808200 && p < 0x1F808280; }
bool is_usb(u32 p) { return p >= kUsbBase && p < kUsbBase + 4 * kUsbWords; }
// The count is at offset 0 of each 16-byte timer block, three blocks in each range. The other
// timer registers fall through to io_registers.
bool is_timer_count(u32 p) {
    return (p & 0xF) == 0 && ((p >= 0x1F801100 && p < 0x1F801130) || (p >= 0x1F801480 && p < 0x1F8014B0));
}

// Uses find because operator[] would add an entry for each address read, and the map goes into the
// snapshot.
u32 stored(u32 p) {
    auto it = io_registers.find(p);
    return it == io_registers.end() ? 0 : it->second;
}

u32 usb_read(u32 p) {
    const u32 i = (p - kUsbBase) / 4;
    switch (i) {
        case 0: return 0x110;  // revision
        case 2: return usb[2] & ~1u;  // a reset request completes at once
        // At 36864 cycles per millisecond, 368640 cycles read as frame 10; the number wraps at 16
        // bits.
        case 14: return static_cast<u32>(cycles() / 36864) & 0xFFFF;  // frame number: milliseconds
        case 18: return 0x202;  // root hub descriptor A: two ports
        default: return usb[i];
    }
}

// Words 4 and 5 work on the one mask in usb[4]: with 0x3 there, writing 0x1 to word 5 leaves 0x2.
void usb_write(u32 p, u32 value) {
    const u32 i = (p - kUsbBase) / 4;
    switch (i) {
        case 3: usb[3] &= ~value; break;  // interrupt status: a 1 acknowledges
        case 4: usb[4] |= value; break;   // interrupt enable set
        case 5: usb[4] &= ~value; break;  // interrupt enable clear
        default: usb[i] = value; break;
    }
}

// What no device decodes returns its stored value, or 0 if it has none. Only the SPU2 is told the
// width; for the rest, read8 and read16 cut the result to size.
u32 io_read(u32 p, u32 width) {
    if (p == 0x1F808400) return 0xFFC00001;
    if (p == 0x1F80847C) return 0x10000001;
    if (is_spu2(p)) return spu2::read(p, width);
    if (is_usb(p)) return usb_read(p);
    if (is_sio2(p)) return sio2::read(p);
    switch (p) {
        case 0x1F801070: return i_stat;
        case 0x1F801074: return i_mask;
        case 0x1F801078: {
            // Reading I_CTRL disables interrupts: the BIOS's way of entering a critical section.
            const u32 v = i_ctrl;
            i_ctrl = 0;
            return v;
        }
        case 0x1F8010F4: return dicr;
        case 0x1F801574: return dicr2;
        default: break;
    }
    if (dma_channel_at(p) >= 0) return dma_read(p);
    if (is_timer_count(p)) return static_cast<u32>(cycles());
    const u32 v = stored(p);
    trace_unknown_io("read", p, v);
    return v;
}

void ilink_phy_access(u32 value) {
    if (value & 0x40000000) {
        ilink_phy[(value >> 8) & 0xF] = static_cast<u8>(value);
        io_registers[0x1F808414] = value & 0xBFFF0000;
    } else if (value & 0x80000000) {
        const u32 r = (value >> 24) & 0xF;
        io_registers[0x1F808414] = (r << 8) | (value & 0x3FFF0000) | ilink_phy[r];
        io_registers[0x1F808420] |= 0x40000000;
        if (stored(0x1F808424) & 0x40000000) i_stat |= 1u << 24;
    } else {
        io_registers[0x1F808414] = value;
    }
}

bool ilink_write(u32 p, u32 value) {
    switch (p) {
        case 0x1F808408: io_registers[p] = value & ~0x800000u; return true;
        case 0x1F808410: io_registers[p] = (value & 2) | 8; return true;
        case 0x1F808414: ilink_phy_access(value); return true;
        // A 1 clears its bit, so writing back the value just read acknowledges what it showed and
        // keeps anything that arrived since.
        case 0x1F808420:
        case 0x1F808428:
        case 0x1F808430: io_registers[p] = stored(p) & ~value; return true;
        default: return false;
    }
}

void io_write(u32 p, u32 value, u32 width) {
    // Goes first because most of these registers keep something other than the value written; the
    // fallback at the end would store it unchanged and report it.
    if (ilink_write(p, value)) return;
    if (is_spu2(p)) {
        spu2::write(p, value, width);
        return;
    }
    switch (p) {
        // A 0 bit acknowledges its line and a 1 keeps it, the reverse of the completion flags in
        // DICR.
        case 0x1F801070: i_stat &= value; return;
        case 0x1F801074: i_mask = value; return;
        case 0x1F801078: i_ctrl = value & 1; return;
        // Low 24 bits written; a completion flag written as 1 is cleared; bit 31 reads 0.
        case 0x1F8010F4: dicr = (value & 0xFFFFFF) | (dicr & ~value & 0x7F000000); return;
        case 0x1F801574: dicr2 = (value & 0xFFFFFF) | (dicr2 & ~value & 0x7F000000); return;
        default: break;
    }
    if (is_usb(p)) {
        usb_write(p, value);
        return;
    }
    if (is_sio2(p)) {
        sio2::write(p, value);
        return;
    }
    if (dma_channel_at(p) >= 0) {
        dma_write(p, value, width);
        return;
    }
    trace_unknown_io("write", p, value);
    io_registers[p] = value;
}

}  // namespace

u32 ram_read32(u32 offset) {
    offset &= kRamMask;
    if (offset <= kRamSize - 4) return load_le<u32>(ram + offset);
    // Only the top three offsets get here. At kRamSize - 2 the low half comes from the last two
    // bytes and the high half from bytes 0 and 1.
    u32 v = 0;
    for (u32 i = 0; i < 4; ++i) v |= static_cast<u32>(ram[(offset + i) & kRamMask]) << (8 * i);
    return v;
}

u16 ram_read16(u32 offset) {
    return static_cast<u16>(ram[offset & kRamMask] | (ram[(offset + 1) & kRamMask] << 8));
}

void ram_write32(u32 offset, u32 value) {
    offset &= kRamMask;
    if (offset <= kRamSize - 4) {
        store_le<u32>(ram + offset, value);
        return;
    }
    for (u32 i = 0; i < 4; ++i) ram[(offset + i) & kRamMask] = static_cast<u8>(value >> (8 * i));
}

void ram_write16(u32 offset, u16 value) {
    ram[offset & kRamMask] = static_cast<u8>(value);
    ram[(offset + 1) & kRamMask] = static_cast<u8>(value >> 8);
}

u8 read8(u32 address) {
    const u32 p = address & 0x1FFFFFFF;
    if (is_ram(p)) return ram[address & kRamMask];
    if (is_scratchpad(p)) return scratchpad[address & 0x3FF];
    return static_cast<u8>(io_read(p, 1));
}

u16 read16(u32 address) {
    const u32 p = address & 0x1FFFFFFF;
    if (is_ram(p)) return ram_read16(address);
    // The mask drops bit 0, so an odd address reads the halfword that holds it, whereas RAM takes
    // any alignment.
    if (is_scratchpad(p)) return load_le<u16>(scratchpad + (address & 0x3FE));
    return static_cast<u16>(io_read(p, 2));
}

u32 read32(u32 address) {
    const u32 p = address & 0x1FFFFFFF;
    if (is_ram(p)) return ram_read32(address);
    if (is_scratchpad(p)) return load_le<u32>(scratchpad + (address & 0x3FC));
    return io_read(p, 4);
}

void write8(u32 address, u8 value) {
    const u32 p = address & 0x1FFFFFFF;
    if (is_ram(p)) {
        ram[address & kRamMask] = value;
    } else if (is_scratchpad(p)) {
        scratchpad[address & 0x3FF] = value;
    } else {
        io_write(p, value, 1);
    }
}

void write16(u32 address, u16 value) {
    const u32 p = address & 0x1FFFFFFF;
    if (is_ram(p)) {
        ram_write16(address, value);
    } else if (is_scratchpad(p)) {
        store_le<u16>(scratchpad + (address & 0x3FE), value);
    } else {
        io_write(p, value, 2);
    }
}

void write32(u32 address, u32 value) {
    const u32 p = address & 0x1FFFFFFF;
    if (is_ram(p)) {
        ram_write32(address, value);
    } else if (is_scratchpad(p)) {
        store_le<u32>(scratchpad + (address & 0x3FC), value);
    } else {
        io_write(p, value, 4);
    }
}

void trace_unknown_io(const char* kind, u32 address, u32 value) {
    if (walk.active) {
        // Only the first register is kept, and the check against reported_io waits until the walk
        // ends.
        if (!walk.reached) {
            walk.reached = true;
            walk.kind = kind;
            walk.address = address;
            walk.value = value;
        }
        return;
    }
    if (first_sighting(reported_io, address)) {
        log("[iop-io] %s 0x%08X = 0x%X (pc 0x%08X)\n", kind, address, value, cpu.pc);
    }
}

// There is a single walk record, so walks must not nest: an inner one would replace the outer's
// state and switch it off on leaving.
BusWalk::BusWalk(u32 length) {
    walk = Walk{};
    walk.active = true;
    walk.length = length;
}

BusWalk::~BusWalk() {
    // The record is copied and cleared before the early return, so tracing goes back to one line
    // per address even when there is nothing to report.
    const Walk done = walk;
    walk = Walk{};
    if (!done.reached || !first_sighting(reported_io, done.address)) return;
    log("[iop-io] %s 0x%08X = 0x%X (pc 0x%08X), the first of a block of 0x%X bytes\n", done.kind, done.address,
        done.value, cpu.pc, done.length);
}

void hw_reset() {
    // Without this handler a DMA completion event would do nothing, and its channel would stay
    // busy.
    kernel::set_event_handler(kernel::kEventDmaComplete, dma_complete_event);
    intc_reset();
    io_registers.clear();
    dma_reset();
    std::memset(scratchpad, 0, sizeof scratchpad);
    spu2::reset();
    sio2::reset();
    std::memset(usb, 0, sizeof usb);
    std::memset(ilink_phy, 0, sizeof ilink_phy);
}

// The order and sizes of these calls are the snapshot format, so an added field needs a version
// test like the one for ilink_phy.
void hw_save_state(state::Stream& s) {
    s.section("iophw");
    s.io_field(i_stat);
    s.io_field(i_mask);
    s.io_field(i_ctrl);
    s.io_field(dicr);
    s.io_field(dicr2);
    s.io_map(io_registers);
    s.io(dma_channels, sizeof dma_channels);
    s.io(usb, sizeof usb);
    if (s.version >= 7) {
        s.io(ilink_phy, sizeof ilink_phy);
    } else {
        // Older snapshots lack these bytes; zeroing them keeps values of the running session out
        // of the loaded state.
        std::memset(ilink_phy, 0, sizeof ilink_phy);
    }
    s.io(scratchpad, sizeof scratchpad);
}

}  // namespace ps2::iop
