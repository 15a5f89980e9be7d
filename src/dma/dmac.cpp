#include "dma/dmac.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "common/types.h"
#include "ee/hw/hw.h"
#include "ee/kernel/kernel.h"
#include "ee/memory.h"
#include "frontend/host.h"
#include "gif/gif.h"
#include "gs/gs.h"
#include "ipu/ipu.h"
#include "state/stream.h"
#include "vif/vif.h"
#include "vu/registers.h"

namespace ps2::dmac {

namespace {

// One channel's registers and transfer state. Snapshots store the record byte for byte.
struct Channel {
    u32 chcr;  // bits 16-31: the upper half of the last tag read
    u32 madr;
    u32 qwc;
    u32 tadr;
    u32 asr[2];
    u32 sadr;
    u8 waiting;  // paused on a stalled VIF
    u8 ends;  // with waiting: the transfer ends once the VIF goes on
    u8 chain_ended;
    u8 unused;
};
static_assert(sizeof(Channel) == 32);
static_assert(offsetof(Channel, tadr) == 12);
static_assert(offsetof(Channel, sadr) == 24);
static_assert(offsetof(Channel, waiting) == 28);

struct Globals {
    u32 ctrl;
    u32 pcr;
    u32 sqwc;
    u32 rbsr;
    u32 rbor;
    u32 stadr;
    u32 reserved;
};
static_assert(sizeof(Globals) == 28);

constexpr u32 kChannels = 10;
constexpr u32 kVif0 = 0;
constexpr u32 kVif1 = 1;
constexpr u32 kGif = 2;
constexpr u32 kFromIpu = 3;
constexpr u32 kToIpu = 4;
constexpr u32 kFromSpr = 8;
constexpr u32 kToSpr = 9;

constexpr u32 kBlocks[kChannels] = {0x10008000, 0x10009000, 0x1000A000, 0x1000B000, 0x1000B400,
                                    0x1000C000, 0x1000C400, 0x1000C800, 0x1000D000, 0x1000D400};
constexpr u32 kDCtrl = 0x1000E000;
constexpr u32 kDPcr = 0x1000E020;
constexpr u32 kDSqwc = 0x1000E030;
constexpr u32 kDRbsr = 0x1000E040;
constexpr u32 kDRbor = 0x1000E050;
constexpr u32 kDStadr = 0x1000E060;

constexpr u32 kDir = 1u << 0;
constexpr u32 kTte = 1u << 6;
constexpr u32 kTie = 1u << 7;
constexpr u32 kStr = 1u << 8;
constexpr u32 kModeChain = 1;
constexpr u32 kModeInterleave = 2;

constexpr u32 kTagRefe = 0;
constexpr u32 kTagCnt = 1;
constexpr u32 kTagNext = 2;
constexpr u32 kTagRef = 3;
constexpr u32 kTagRefs = 4;
constexpr u32 kTagCall = 5;
constexpr u32 kTagRet = 6;
constexpr u32 kTagEnd = 7;

// No real chain comes near this; a chain that loops on itself stops here instead of holding the machine.
constexpr u32 kTagCap = 1000000;
// Pending VIF words above which a stalled VIF keeps a finished channel paused.
constexpr u32 kVif1PendingLimit = 64;
constexpr u32 kVif0PendingLimit = 32;
// Snapshot files before this version held the register map of the earlier register-only model.
constexpr u32 kRecordVersion = 13;

Channel channels[kChannels];
Globals globals;
u8 mfifo_pending;
u64 starts[kChannels];
// Blocks that wrap, mirror or come from VU memory are gathered here before a device sees them.
std::vector<u8> staging;

void report_tag_cap(u32 ch) { log("[dma] ch%u chain passed %u tags without an end; the channel stops\n", ch, kTagCap); }

bool trace_on() {
    static const bool on = env_switch("PS2_TRACE_DMA");
    return on;
}

bool trace_vif1_tags() {
    static const bool on = env_switch("PS2_TRACE_DMA1");
    return on;
}

u32 mode_of(const Channel& c) { return (c.chcr >> 2) & 3; }
bool chain_mode(const Channel& c) { return mode_of(c) == kModeChain; }
bool started(const Channel& c) { return (c.chcr & kStr) != 0; }
u32 tag_id(u32 tag) { return (tag >> 28) & 7; }
bool tag_irq(u32 tag) { return (tag >> 31) != 0; }
bool id_ends(u32 id) { return id == kTagRefe || id == kTagEnd; }
// An IRQ tag ends the chain when the channel has TIE set.
bool irq_ends(const Channel& c, u32 tag) { return tag_irq(tag) && (c.chcr & kTie) != 0; }
void keep_tag(Channel& c, u64 tag) { c.chcr = (c.chcr & 0xFFFF) | (static_cast<u32>(tag) & 0xFFFF0000); }

// MFD picks the channel that drains the ring channel 8 fills: 2 VIF1, 3 the GIF; none otherwise.
int drain_channel() {
    const u32 mfd = (globals.ctrl >> 2) & 3;
    if (mfd == 2) return kVif1;
    if (mfd == 3) return kGif;
    return -1;
}
bool mfifo_on() { return drain_channel() >= 0; }
u32 ring(u32 address) { return globals.rbor | (address & globals.rbsr); }
// fromSPR's destination runs around the ring whenever an MFIFO drain is chosen.
u32 spr_destination(u32 address) { return mfifo_on() ? ring(address) : address; }
bool ring_empty(const Channel& drain) { return ring(drain.tadr) == ring(channels[kFromSpr].madr); }

// Scratchpad offsets stay qword-aligned, so a qword copy never leaves the 16 KiB.
u32 spr_offset(u32 address) { return address & 0x3FF0; }

u8* host(Location at) {
    switch (at.memory) {
    case Memory::ram: return ee::ram + at.offset;
    case Memory::scratchpad: return ee::scratchpad + at.offset;
    case Memory::vu0_micro: return vu::micro_memory[0] + at.offset;
    case Memory::vu0_data: return vu::data_memory[0] + at.offset;
    case Memory::vu1_micro: return vu::micro_memory[1] + at.offset;
    case Memory::vu1_data: return vu::data_memory[1] + at.offset;
    }
    return ee::ram;
}

bool in_vu(Location at) { return at.memory != Memory::ram && at.memory != Memory::scratchpad; }

// How many of the qwords from address decode one after another in the same memory: a block ends early at
// a memory's end and where the address steps into another window (RAM into VU memory or the scratchpad).
u32 contiguous_qwords(u32 address, u32 qwords) {
    if (qwords == 0) return 0;
    const Location at = decode_address(address);
    u32 n = 1;
    while (n < qwords) {
        const Location q = decode_address(address + n * 16);
        if (q.memory != at.memory || q.offset != at.offset + n * 16) break;
        ++n;
    }
    return n;
}

// What VU1 wrote must be complete before DMA reads or overwrites VU memory.
void fence_vu(Location at) {
    if (in_vu(at)) drain_vu_thread();
}

// A transfer waits for the VU worker once, when it first touches VU memory (a block may run from RAM
// into the VU window).
class VuFence {
public:
    void touch(Location at) {
        if (!done_ && in_vu(at)) {
            drain_vu_thread();
            done_ = true;
        }
    }

private:
    bool done_ = false;
};

// The register, GS and boot ROM window (physical 0x10000000-0x1FFFFFFF outside VU memory) holds nothing a
// tag can come from.
bool tag_outside_memory(u32 address) {
    if ((address & 0x80000000) != 0 || (address & 0x1FFF0000) == 0x11000000) return false;
    return ((address >> 28) & 7) == 1;
}

// DMA writes into EE-side memory: RAM writes are reported to the watch, VU memory waits for the worker
// once per transfer and its micro memory counts as changed when the transfer is done.
class MemoryWrite {
public:
    explicit MemoryWrite(const char* via) : via_(via) {}
    MemoryWrite(const MemoryWrite&) = delete;
    MemoryWrite& operator=(const MemoryWrite&) = delete;
    ~MemoryWrite() {
        for (u32 unit = 0; unit < 2; ++unit) {
            if (micro_[unit]) vu::note_micro_write(unit);
        }
    }

    // Host bytes for `qwords` written at `at`; the run must lie inside its memory.
    u8* open(Location at, u32 qwords) {
        fence_.touch(at);
        if (at.memory == Memory::vu0_micro) micro_[0] = true;
        if (at.memory == Memory::vu1_micro) micro_[1] = true;
        pending_ = at;
        pending_qwords_ = qwords;
        return host(at);
    }
    // The bytes of the last open are in place.
    void written() const {
        if (pending_.memory == Memory::ram) ee::watch_span(pending_.offset, pending_qwords_ * 16, via_);
    }

private:
    const char* via_;
    VuFence fence_;
    bool micro_[2] = {false, false};
    Location pending_{Memory::ram, 0};
    u32 pending_qwords_ = 0;
};

// The qwords at address as one host block: in place when they follow each other in RAM or the scratchpad,
// else gathered qword by qword (each address decoded by itself, so memories wrap and mirror).
const u8* gather(u32 address, u32 qwords, bool in_place_allowed) {
    const Location at = decode_address(address);
    if (in_place_allowed && !in_vu(at) && contiguous_qwords(address, qwords) == qwords) return host(at);
    const u64 bytes = u64{qwords} * 16;
    if (staging.size() < bytes) staging.resize(bytes);
    VuFence fence;
    for (u32 k = 0; k < qwords; ++k) {
        const Location q = decode_address(address + k * 16);
        fence.touch(q);
        std::memcpy(staging.data() + u64{k} * 16, host(q), 16);
    }
    return staging.data();
}

// Source and destination may both be the scratchpad, down to the same qword.
void copy_into_spr(Channel& c, const u8* data, u32 qwords) {
    for (u32 k = 0; k < qwords; ++k) {
        std::memmove(ee::scratchpad + spr_offset(c.sadr), data + u64{k} * 16, 16);
        c.sadr = spr_offset(c.sadr + 16);
    }
}

void finish(u32 ch);
void run_chain(u32 ch);

void route(u32 ch, u32 address, u32 qwords) {
    if (qwords == 0) return;
    // toSPR may read the scratchpad it writes, so its source is always copied first.
    const u8* data = gather(address, qwords, ch != kToSpr);
    switch (ch) {
    case kVif0: vif::write_fifo(0, data, qwords); return;
    case kVif1: vif::write_fifo(1, data, qwords); return;
    case kGif: gif::transfer(3, data, qwords); return;
    case kToSpr: copy_into_spr(channels[kToSpr], data, qwords); return;
    default: return;
    }
}

// MFIFO data: the pieces between the address and the ring's end, then on from the ring's start.
void route_ring(u32 ch, u32 address, u32 qwords) {
    while (qwords > 0) {
        const u32 n = std::min(((globals.rbsr & ~address) >> 4) + 1, qwords);
        route(ch, address, n);
        address = ring(address + n * 16);
        qwords -= n;
    }
}

void copy_from_spr(Channel& c, u32 qwords) {
    MemoryWrite write("dma:spr_to_ram");
    for (u32 k = 0; k < qwords; ++k) {
        u8* d = write.open(decode_address(spr_destination(c.madr + k * 16)), 1);
        std::memmove(d, ee::scratchpad + spr_offset(c.sadr + k * 16), 16);
        write.written();
    }
    c.sadr = spr_offset(c.sadr + qwords * 16);
}

void advance_spr_destination(Channel& c, u32 qwords) {
    c.madr = mfifo_on() ? ring(c.madr + qwords * 16) : c.madr + qwords * 16;
}

// VIF1 with DIR clear: GS local memory into EE memory, in runs that stay inside one memory.
void read_gs_image(Channel& c) {
    MemoryWrite write("dma:gs_read_image");
    u32 address = c.madr;
    for (u32 left = c.qwc; left > 0;) {
        const Location at = decode_address(address);
        const u32 run = contiguous_qwords(address, left);
        gs::read_image(write.open(at, run), run);
        write.written();
        address += run * 16;
        left -= run;
    }
}

// Interleave: TQWC qwords moved, SQWC qwords skipped at the memory side, the scratchpad side contiguous.
void run_interleave(u32 ch) {
    Channel& c = channels[ch];
    const u32 skip = globals.sqwc & 0xFF;
    const u32 transfer = (globals.sqwc >> 16) & 0xFF;
    VuFence fence;
    MemoryWrite write("dma:spr_to_ram");
    for (u32 k = 0; k < c.qwc; ++k) {
        const Location at = decode_address(c.madr);
        if (ch == kFromSpr) {
            std::memmove(write.open(at, 1), ee::scratchpad + spr_offset(c.sadr), 16);
            write.written();
        } else {
            fence.touch(at);
            std::memmove(ee::scratchpad + spr_offset(c.sadr), host(at), 16);
        }
        c.sadr = spr_offset(c.sadr + 16);
        c.madr += 16;
        if ((k + 1) % transfer == 0) c.madr += skip * 16;
    }
    c.qwc = 0;
    finish(ch);
}

// Channel 8 in chain mode: the tags come from the scratchpad ahead of their data.
void run_destination_chain() {
    Channel& c = channels[kFromSpr];
    bool stop = false;
    if (c.qwc != 0) {
        copy_from_spr(c, c.qwc);
        advance_spr_destination(c, c.qwc);
        c.qwc = 0;
        stop = tag_id(c.chcr) == kTagEnd || irq_ends(c, c.chcr);
    }
    for (u32 tags = 1; !stop; ++tags) {
        const u64 tag = load_le<u64>(ee::scratchpad + spr_offset(c.sadr));
        c.sadr = spr_offset(c.sadr + 16);
        keep_tag(c, tag);
        c.madr = static_cast<u32>(tag >> 32);
        c.qwc = static_cast<u32>(tag) & 0xFFFF;
        copy_from_spr(c, c.qwc);
        advance_spr_destination(c, c.qwc);
        c.qwc = 0;
        stop = tag_id(static_cast<u32>(tag)) == kTagEnd || irq_ends(c, static_cast<u32>(tag));
        if (!stop && tags >= kTagCap) {
            report_tag_cap(kFromSpr);
            stop = true;
        }
    }
    finish(kFromSpr);
}

struct TagStep {
    u32 data;
    u32 next_tadr;
    bool ends;
};

// A source tag's effect on the data address, TADR and the address stack.
TagStep step_source_tag(Channel& c, u32 id, u32 addr, u32 qwc) {
    const u32 next = c.tadr + 16;
    switch (id) {
    case kTagRefe: return {addr, next, true};
    case kTagCnt: return {next, next + qwc * 16, false};
    case kTagNext: return {next, addr, false};
    case kTagRef:
    case kTagRefs: return {addr, next, false};
    case kTagCall: {
        const u32 asp = (c.chcr >> 4) & 3;
        if (asp < 2) {
            c.asr[asp] = next + qwc * 16;
            c.chcr = (c.chcr & ~0x30u) | ((asp + 1) << 4);
        }
        return {next, addr, false};
    }
    case kTagRet: {
        // ASP 3 is not a depth the stack has; it counts as full.
        const u32 asp = std::min((c.chcr >> 4) & 3, 2u);
        if (asp == 0) return {next, c.tadr, true};
        c.chcr = (c.chcr & ~0x30u) | ((asp - 1) << 4);
        return {next, c.asr[asp - 1], false};
    }
    default: return {next, c.tadr, true};
    }
}

bool vif_channel(u32 ch) { return ch == kVif0 || ch == kVif1; }
u32 pending_limit(u32 ch) { return ch == kVif1 ? kVif1PendingLimit : kVif0PendingLimit; }

void end_outside_memory(u32 ch) {
    Channel& c = channels[ch];
    log("[dma] ch%u tag address 0x%08X is outside memory; the chain ends\n", ch, c.tadr);
    c.qwc = 0;
    finish(ch);
}

void run_chain(u32 ch) {
    Channel& c = channels[ch];
    const bool mfifo = static_cast<int>(ch) == drain_channel();
    const bool vif = vif_channel(ch);
    if (c.qwc != 0) {
        const u32 id = tag_id(c.chcr);
        const bool done = id_ends(id) || irq_ends(c, c.chcr);
        if (mfifo && (id == kTagCnt || id == kTagEnd)) {
            route_ring(ch, c.madr, c.qwc);
            c.madr = ring(c.madr + c.qwc * 16);
        } else {
            route(ch, c.madr, c.qwc);
            c.madr += c.qwc * 16;
        }
        c.qwc = 0;
        if (vif && vif::is_stalled(ch)) {
            if (done && vif::pending_words(ch) <= pending_limit(ch)) return finish(ch);
            c.waiting = 1;
            c.ends = done ? 1 : 0;
            return;
        }
        if (done) return finish(ch);
    }
    for (u32 tags = 1;; ++tags) {
        if (mfifo && ring_empty(c)) {
            mfifo_pending = 1;
            return;
        }
        if (tag_outside_memory(c.tadr)) return end_outside_memory(ch);
        const Location tag_at = decode_address(c.tadr);
        fence_vu(tag_at);
        const u8* tag_bytes = host(tag_at);
        const u64 tag = load_le<u64>(tag_bytes);
        keep_tag(c, tag);
        if ((c.chcr & kTte) != 0) {
            if (vif) {
                // Only the upper two words act as VIF codes; the lower two arrive as NOPs.
                u8 codes[16] = {};
                std::memcpy(codes + 8, tag_bytes + 8, 8);
                vif::write_fifo(ch, codes, 1);
            } else if (ch == kToSpr) {
                copy_into_spr(c, tag_bytes, 1);
            }
        }
        const u32 low = static_cast<u32>(tag);
        const u32 id = tag_id(low);
        const u32 qwc = low & 0xFFFF;
        const u32 addr = static_cast<u32>(tag >> 32) & ~0xFu;
        const u32 tag_address = c.tadr;
        TagStep step = step_source_tag(c, id, addr, qwc);
        if (mfifo) {
            if (id == kTagCnt || id == kTagEnd) {
                step.data = ring(step.data);
                if (id == kTagCnt) step.next_tadr = step.data + qwc * 16;
            }
            step.next_tadr = ring(step.next_tadr);
        }
        c.tadr = step.next_tadr;
        c.madr = step.data;
        c.qwc = qwc;
        if (ch == kGif && !mfifo && starts[kGif] <= 2) {
            log("[dma] gif tag id %u qwc %u addr 0x%08X data 0x%08X\n", id, qwc, addr, step.data);
        }
        if (ch == kVif1 && trace_vif1_tags()) {
            log("[dma] ch1 tag at 0x%08X id %u qwc %u irq %d addr 0x%08X next 0x%08X\n", tag_address, id, qwc,
                tag_irq(low) ? 1 : 0, addr, step.next_tadr);
        }
        if (mfifo && (id == kTagCnt || id == kTagEnd)) {
            route_ring(ch, step.data, qwc);
            c.madr = ring(step.data + qwc * 16);
        } else {
            route(ch, step.data, qwc);
            c.madr = step.data + qwc * 16;
        }
        c.qwc = 0;
        const bool done = step.ends || irq_ends(c, low);
        if (vif && vif::is_stalled(ch)) {
            if (!done || vif::pending_words(ch) > pending_limit(ch)) {
                c.waiting = 1;
                c.ends = done ? 1 : 0;
                return;
            }
        }
        if (done) return finish(ch);
        if (tags >= kTagCap) {
            report_tag_cap(ch);
            return finish(ch);
        }
    }
}

void finish(u32 ch) {
    Channel& c = channels[ch];
    if (trace_on() && ch <= kToIpu) {
        log("[dma] ch%u done chcr 0x%08X tadr 0x%08X madr 0x%08X\n", ch, c.chcr, c.tadr, c.madr);
    }
    c.chcr &= ~kStr;
    if (ch == kVif1) gif::path2_idle();
    hw::raise_dmac(ch);
    if (ch == kFromSpr && mfifo_pending != 0) {
        const int drain = drain_channel();
        if (drain >= 0 && started(channels[drain]) && channels[drain].waiting == 0) {
            mfifo_pending = 0;
            run_chain(static_cast<u32>(drain));
        }
    }
}

void start(u32 ch) {
    Channel& c = channels[ch];
    c.waiting = 0;
    c.chain_ended = c.qwc != 0 && (id_ends(tag_id(c.chcr)) || irq_ends(c, c.chcr)) ? 1 : 0;
    ++starts[ch];
    if (trace_on()) {
        log("[dma] ch%u chcr 0x%08X madr 0x%08X qwc %u tadr 0x%08X thread %d%s\n", ch, c.chcr, c.madr, c.qwc, c.tadr,
            kernel::current_thread(), kernel::in_interrupt() ? " (handler)" : "");
    }
    const u32 mode = mode_of(c);
    if (ch >= 5 && ch <= 7) return finish(ch);
    if (ch == kFromIpu || ch == kToIpu) {
        if (ch == kFromIpu && c.qwc == 0) return finish(ch);
        return ipu::on_dma_start(ch);
    }
    if (mode == kModeChain) return ch == kFromSpr ? run_destination_chain() : run_chain(ch);
    if ((ch == kFromSpr || ch == kToSpr) && mode == kModeInterleave && ((globals.sqwc >> 16) & 0xFF) != 0) {
        return run_interleave(ch);
    }
    if (ch == kFromSpr) {
        copy_from_spr(c, c.qwc);
        advance_spr_destination(c, c.qwc);
        c.qwc = 0;
        return finish(ch);
    }
    if (ch == kVif1 && (c.chcr & kDir) == 0) {
        read_gs_image(c);
    } else {
        route(ch, c.madr, c.qwc);
    }
    c.madr += c.qwc * 16;
    c.qwc = 0;
    if (vif_channel(ch) && vif::is_stalled(ch) && vif::pending_words(ch) > pending_limit(ch)) {
        c.waiting = 1;
        c.ends = 1;
        return;
    }
    finish(ch);
}

// The register a channel-block or global address names, with the bits a store keeps.
struct Slot {
    u32* word = nullptr;
    u32 mask = 0xFFFFFFFF;
};

int channel_of(u32 address) {
    const u32 block = address & ~0xFFu;
    for (u32 ch = 0; ch < kChannels; ++ch) {
        if (kBlocks[ch] == block) return static_cast<int>(ch);
    }
    return -1;
}

Slot slot_of(u32 address) {
    switch (address) {
    case kDCtrl: return {&globals.ctrl};
    case kDPcr: return {&globals.pcr};
    case kDSqwc: return {&globals.sqwc};
    case kDRbsr: return {&globals.rbsr};
    case kDRbor: return {&globals.rbor};
    case kDStadr: return {&globals.stadr};
    default: break;
    }
    const int ch = channel_of(address);
    if (ch < 0) return {};
    Channel& c = channels[ch];
    switch (address & 0xFF) {
    case 0x00: return {&c.chcr};
    case 0x10: return {&c.madr};
    case 0x20: return {&c.qwc, 0xFFFF};
    case 0x30: return {&c.tadr};
    case 0x40: return {&c.asr[0]};
    case 0x50: return {&c.asr[1]};
    case 0x80: return {&c.sadr, 0x3FF0};
    default: return {};
    }
}

void clear_records() {
    std::memset(channels, 0, sizeof channels);
    globals = {};
    mfifo_pending = 0;
}

// Older files held the stored register values of the earlier register-only model; it never ran a
// transfer, so a channel it left started is idle here.
void load_register_map(state::Stream& s) {
    std::map<u32, u32> values;
    s.io_map(values);
    clear_records();
    for (const auto& [address, value] : values) {
        const Slot slot = slot_of(address);
        if (slot.word != nullptr) *slot.word = value & slot.mask;
    }
    for (Channel& c : channels) c.chcr &= ~kStr;
}

}  // namespace

void reset() { clear_records(); }

void dump_stats() {
    std::string line = "[dma] starts:";
    for (u32 ch = 0; ch < kChannels; ++ch) line += " ch" + std::to_string(ch) + "=" + std::to_string(starts[ch]);
    log("%s\n", line.c_str());
}

u64 start_count(u32 channel) { return channel < kChannels ? starts[channel] : 0; }

bool in_range(u32 address) { return address - 0x10008000u < 0x6070u; }

Location decode_address(u32 address) {
    if ((address & 0x80000000) != 0) return {Memory::scratchpad, spr_offset(address)};
    if ((address & 0x1FFF0000) == 0x11000000) {
        switch ((address >> 12) & 0xC) {
        case 0x0: return {Memory::vu0_micro, address & 0xFF0};
        case 0x4: return {Memory::vu0_data, address & 0xFF0};
        case 0x8: return {Memory::vu1_micro, address & 0x3FF0};
        default: return {Memory::vu1_data, address & 0x3FF0};
        }
    }
    return {Memory::ram, address & 0x1FFFFF0};
}

u32 read_register(u32 address) {
    const Slot slot = slot_of(address);
    if (trace_on() && channel_of(address) == static_cast<int>(kToIpu)) {
        const Channel& c = channels[kToIpu];
        log("[dma] ch4 read 0x%02X chcr 0x%08X madr 0x%08X qwc %u tadr 0x%08X\n", address & 0xFF, c.chcr, c.madr, c.qwc,
            c.tadr);
    }
    return slot.word != nullptr ? *slot.word : 0;
}

void write_register(u32 address, u32 value) {
    const Slot slot = slot_of(address);
    if (slot.word == nullptr) return;
    const int ch = channel_of(address);
    if (ch < 0 || (address & 0xFF) != 0) {
        *slot.word = value & slot.mask;
        return;
    }
    Channel& c = channels[ch];
    const u32 old = c.chcr;
    c.chcr = value;
    if ((value & kStr) != 0) {
        if ((old & kStr) == 0) start(static_cast<u32>(ch));
        return;
    }
    c.waiting = 0;
    if (ch == drain_channel()) mfifo_pending = 0;
}

void resume(u32 channel) {
    if (channel >= kChannels) return;
    Channel& c = channels[channel];
    if (c.waiting == 0) return;
    c.waiting = 0;
    const bool chains = channel == kVif0 || channel == kVif1 || channel == kGif || channel == kToSpr;
    if (c.ends == 0 && chain_mode(c) && chains) return run_chain(channel);
    c.qwc = 0;
    finish(channel);
}

bool ipu_pull(void* destination) {
    Channel& c = channels[kToIpu];
    if (!started(c)) return false;
    if (chain_mode(c)) {
        for (u32 tags = 0; c.qwc == 0; ++tags) {
            if (c.chain_ended != 0 || tags >= kTagCap) {
                if (tags >= kTagCap) report_tag_cap(kToIpu);
                finish(kToIpu);
                return false;
            }
            if (tag_outside_memory(c.tadr)) {
                end_outside_memory(kToIpu);
                return false;
            }
            const Location tag_at = decode_address(c.tadr);
            fence_vu(tag_at);
            const u64 tag = load_le<u64>(host(tag_at));
            keep_tag(c, tag);
            const u32 low = static_cast<u32>(tag);
            const u32 id = tag_id(low);
            const u32 addr = static_cast<u32>(tag >> 32) & ~0xFu;
            c.qwc = low & 0xFFFF;
            const u32 after = c.tadr + 16;
            u32 data = after;
            switch (id) {
            case kTagRefe:
                data = addr;
                c.tadr = after;
                c.chain_ended = 1;
                break;
            case kTagCnt: c.tadr = after + c.qwc * 16; break;
            case kTagNext: c.tadr = addr; break;
            case kTagRef:
            case kTagRefs:
                data = addr;
                c.tadr = after;
                break;
            default: c.chain_ended = 1; break;
            }
            if (irq_ends(c, low)) c.chain_ended = 1;
            c.madr = data;
            if (trace_on()) {
                log("[dma] ch4 tag id %u qwc %u addr 0x%08X data 0x%08X next 0x%08X end %d\n", id, c.qwc, addr, data,
                    c.tadr, c.chain_ended);
            }
            if (c.qwc == 0 && c.chain_ended != 0) {
                finish(kToIpu);
                return false;
            }
        }
    } else if (c.qwc == 0) {
        finish(kToIpu);
        return false;
    }
    const Location at = decode_address(c.madr);
    fence_vu(at);
    std::memcpy(destination, host(at), 16);
    c.madr += 16;
    c.qwc -= 1;
    if (c.qwc == 0 && (!chain_mode(c) || c.chain_ended != 0)) finish(kToIpu);
    return true;
}

bool ipu_push(const void* source) {
    Channel& c = channels[kFromIpu];
    if (c.qwc == 0 || !started(c)) return false;
    {
        MemoryWrite write("dma:ipu_push");
        std::memcpy(write.open(decode_address(c.madr), 1), source, 16);
        write.written();
    }
    c.madr += 16;
    c.qwc -= 1;
    if (c.qwc == 0) finish(kFromIpu);
    return true;
}

void save_state(state::Stream& s) {
    s.section("dmac");
    if (!s.saving && s.version < kRecordVersion) return load_register_map(s);
    for (Channel& c : channels) s.io_field(c);
    s.io_field(globals);
    if (s.saving) return;
    for (Channel& c : channels) {
        c.qwc &= 0xFFFF;
        c.sadr = spr_offset(c.sadr);
        c.waiting = c.waiting != 0 ? 1 : 0;
        c.ends = c.ends != 0 ? 1 : 0;
        c.chain_ended = c.chain_ended != 0 ? 1 : 0;
        c.unused = 0;
    }
    const int drain = drain_channel();
    mfifo_pending = 0;
    if (drain >= 0) {
        const Channel& d = channels[drain];
        mfifo_pending = started(d) && d.waiting == 0 && d.qwc == 0 && ring_empty(d) ? 1 : 0;
    }
}

}  // namespace ps2::dmac
