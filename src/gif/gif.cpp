#include "gif/gif.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "common/env.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "dma/ring.h"
#include "gs/gs.h"
#include "gs/state.h"
#include "state/stream.h"

namespace ps2::gif {

namespace {

constexpr u32 kPacked = 0;
constexpr u32 kReglist = 1;
constexpr u32 kAddressData = 0xE;

// One path's place inside a tag's data; the render side and the emulation-side trackers each keep
// four (index 0 unused). Snapshots store it byte for byte.
struct PathState {
    u8 active;
    u8 unused0[3];
    u32 nloop;
    u32 loop;
    u32 nreg;  // 1-16
    u32 reg;  // register index inside a loop
    u32 flg;
    u64 regs;
    u8 eop;  // render side
    u8 has_ad;  // trackers: a PACKED tag with an A+D descriptor
    u8 unused1[6];
};
static_assert(sizeof(PathState) == 40);
static_assert(offsetof(PathState, nloop) == 4);
static_assert(offsetof(PathState, flg) == 20);
static_assert(offsetof(PathState, regs) == 24);
static_assert(offsetof(PathState, eop) == 32);
static_assert(offsetof(PathState, has_ad) == 33);

// Render thread.
PathState render[4];
// path x 4 + FLG. Raised only by the render side; the end-of-run line reads them from the emulation
// thread while a window thread may still walk packets, so the one writer stores them relaxed.
std::atomic<u64> tag_counts[16];
// Emulation thread.
PathState trackers[4];
u32 mode = 0;  // bit 0 GIF_MODE bit 0, bit 1 PATH3 masked as the EE sees it

// PATH3 holding, on the thread that owns VIF1.
struct Path3Hold {
    bool masked = false;
    bool in_packet = false;
    bool waiting_for_path2 = false;
    u64 remaining = 0;
    bool eop = false;
    std::vector<u8> held;  // whole qwords
} hold;
// A guest that masks PATH3 and streams data for ever would otherwise grow the host's memory without
// end; 32 MiB is far beyond what a game holds back.
constexpr std::size_t kHeldLimit = std::size_t{32} << 20;
// Ring records stay far below the ring's size; the render walk continues across them.
constexpr u32 kRecordQwords = 65536;

const GsSink* sink = nullptr;
TransferHook transfer_hook = nullptr;

// Files before this version kept a table of the registers as written.
constexpr u32 kPathStateVersion = 12;

struct Tag {
    u32 nloop;
    bool eop;
    bool pre;
    u32 prim;
    u32 flg;
    u32 nreg;
    u64 regs;
};

Tag decode(const u8* qword) {
    const u64 low = load_le<u64>(qword);
    const u32 nreg = static_cast<u32>(low >> 60);
    return {static_cast<u32>(low & 0x7FFF),
            ((low >> 15) & 1) != 0,
            ((low >> 46) & 1) != 0,
            static_cast<u32>((low >> 47) & 0x7FF),
            static_cast<u32>((low >> 58) & 3),
            nreg == 0 ? 16 : nreg,
            load_le<u64>(qword + 8)};
}

u64 data_qwords(const Tag& t) {
    if (t.flg == kPacked) return u64{t.nloop} * t.nreg;
    if (t.flg == kReglist) return (u64{t.nloop} * t.nreg + 1) / 2;
    return t.nloop;
}

void out_register(u32 number, u64 value) {
    if (sink != nullptr) return sink->write_register(number, value);
    gs::write_register(number, value);
}

void out_packed(u32 descriptor, const u8* item) {
    if (sink != nullptr) return sink->write_packed(descriptor, item);
    gs::write_packed(descriptor, item);
}

void out_image(const u8* data, u32 quadwords) {
    if (sink != nullptr) return sink->write_image(data, quadwords);
    gs::write_image(data, quadwords);
}

void out_event_register(u32 number, u64 value) {
    if (sink != nullptr) return sink->write_event_register(number, value);
    gs::write_event_register(number, value);
}

void out_transfer_register(u32 number, u64 value) {
    if (sink != nullptr) return sink->write_transfer_register(number, value);
    gs::write_transfer_register(number, value);
}

u32 descriptor(const PathState& p) { return static_cast<u32>(p.regs >> (4 * (p.reg & 15))) & 0xF; }

u64 registers_left(const PathState& p) { return u64{p.nloop - p.loop} * p.nreg - p.reg; }

void advance(PathState& p) {
    if (++p.reg < p.nreg) return;
    p.reg = 0;
    if (++p.loop >= p.nloop) p.active = 0;
}

void skip_registers(PathState& p, u64 n) {
    const u64 done = u64{p.loop} * p.nreg + p.reg + n;
    p.loop = static_cast<u32>(done / p.nreg);
    p.reg = static_cast<u32>(done % p.nreg);
    if (p.loop >= p.nloop) p.active = 0;
}

void begin_tag(PathState& p, const Tag& t) {
    p.nloop = t.nloop;
    p.flg = t.flg;
    p.nreg = t.nreg;
    p.regs = t.regs;
    p.loop = 0;
    p.reg = 0;
    p.active = t.nloop != 0;
}

// The one walk of tags and data, for the GS, the hook's extents and the trackers. A visitor that does
// not read some data lets the walk skip it whole.
template <typename Visitor>
void walk(PathState& p, const u8* data, u32 count, Visitor& visitor) {
    u32 i = 0;
    while (i < count) {
        const u8* q = data + std::size_t{16} * i;
        if (!p.active) {
            const Tag t = decode(q);
            begin_tag(p, t);
            visitor.tag(p, t);
            ++i;
            continue;
        }
        const u32 left = count - i;
        if (p.flg == kPacked) {
            if (!visitor.reads_packed(p)) {
                const u32 n = static_cast<u32>(std::min<u64>(registers_left(p), left));
                skip_registers(p, n);
                i += n;
                continue;
            }
            visitor.packed(descriptor(p), q);
            advance(p);
            ++i;
        } else if (p.flg == kReglist) {
            if constexpr (!Visitor::kReadsReglist) {
                const u64 h = registers_left(p);
                const u32 n = static_cast<u32>(std::min<u64>((h + 1) / 2, left));
                skip_registers(p, std::min<u64>(h, u64{2} * n));
                i += n;
                continue;
            }
            visitor.reg(descriptor(p), load_le<u64>(q));
            advance(p);
            // A tag ending on the low half leaves the high half as padding.
            if (p.active) {
                visitor.reg(descriptor(p), load_le<u64>(q + 8));
                advance(p);
            }
            ++i;
        } else {
            const u32 k = std::min(p.nloop - p.loop, left);
            visitor.image(q, k);
            p.loop += k;
            if (p.loop >= p.nloop || k == 0) p.active = 0;
            i += k;
        }
    }
}

struct RenderWalk {
    static constexpr bool kReadsReglist = true;
    int path;
    gs::PacketInfo info;
    void tag(PathState& p, const Tag& t) {
        p.eop = t.eop;
        std::atomic<u64>& count = tag_counts[path * 4 + static_cast<int>(t.flg)];
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        gs::set_packet_info(info.path, info.min_x, info.max_x, info.count);
        gs::registers().internal_q = 1.0f;
        if (t.flg == kPacked && t.pre) out_register(0x00, t.prim);
    }
    bool reads_packed(const PathState&) { return true; }
    void packed(u32 d, const u8* item) { out_packed(d, item); }
    void reg(u32 d, u64 value) { out_register(d, value); }
    void image(const u8* q, u32 k) { out_image(q, k); }
};

// The X range of a PATH1 packet's vertices and its runs of TEX0 values, for the widescreen hook.
struct ExtentsWalk {
    static constexpr bool kReadsReglist = true;
    u32 min_x = 0xFFFF;
    u32 max_x = 0;
    u32 runs = 0;
    bool seen_tex0 = false;
    u64 last_tex0 = 0;
    void tag(PathState&, const Tag&) {}
    bool reads_packed(const PathState&) { return true; }
    // PACKED descriptors 0x4-0x7 and 0xC-0xD name the same registers as their numbers.
    void packed(u32 d, const u8* item) { reg(d == kAddressData ? item[8] : d, load_le<u64>(item)); }
    void reg(u32 number, u64 value) {
        if (number == 0x04 || number == 0x05 || number == 0x0C || number == 0x0D) {
            const u32 x = static_cast<u32>(value & 0xFFFF);
            min_x = std::min(min_x, x);
            max_x = std::max(max_x, x);
        } else if (number == 0x06 || number == 0x07) {
            if (!seen_tex0 || value != last_tex0) ++runs;
            seen_tex0 = true;
            last_tex0 = value;
        }
    }
    void image(const u8*, u32) {}
};

struct TrackWalk {
    static constexpr bool kReadsReglist = false;
    void tag(PathState& p, const Tag& t) {
        p.has_ad = 0;
        if (t.flg != kPacked) return;
        for (u32 r = 0; r < t.nreg; ++r) {
            if (((t.regs >> (4 * r)) & 0xF) == kAddressData) p.has_ad = 1;
        }
    }
    bool reads_packed(const PathState& p) { return p.has_ad != 0; }
    void packed(u32 d, const u8* item) {
        if (d != kAddressData) return;
        const u32 address = item[8];
        const u64 value = load_le<u64>(item);
        if (address >= 0x60 && address <= 0x62) {
            out_event_register(address, value);
        } else if (address >= 0x50 && address <= 0x53) {
            out_transfer_register(address, value);
        }
    }
    void reg(u32, u64) {}
    void image(const u8*, u32) {}
};

bool valid_path(int path) { return path >= 1 && path <= 3; }

bool is_worker() { return hw::thread_kind() == hw::kWorkerThread; }

// VIF1, and with it the PATH3 holding, belongs to the worker while it runs, else to the emulation thread.
bool owns_vif1() { return hw::worker_ring_active() == is_worker(); }

void send(int path, const u8* data, u32 count) {
    if (!hw::render_ring_active()) {
        execute(path, data, count);
        return;
    }
    // The worker's data was tracked on the emulation thread already.
    const bool track = !is_worker();
    while (count > 0) {
        const u32 n = std::min(count, kRecordQwords);
        if (track) track_tags(path, data, n);
        hw::gs_ring_post(hw::kRecordGifData, path, static_cast<s32>(n), data, n * 16);
        data += std::size_t{16} * n;
        count -= n;
    }
}

// Walks PATH3 qwords through the packet state; one_packet stops after the qword that ends a packet.
// Returns the qwords walked.
u32 walk_packets(const u8* data, u32 count, bool one_packet) {
    for (u32 i = 0; i < count; ++i) {
        const u8* q = data + std::size_t{16} * i;
        if (hold.remaining == 0) {
            const Tag t = decode(q);
            hold.eop = t.eop;
            hold.remaining = data_qwords(t);
            hold.in_packet = true;
        } else {
            --hold.remaining;
        }
        if (hold.remaining == 0 && hold.eop) {
            hold.in_packet = false;
            if (one_packet) return i + 1;
        }
    }
    return count;
}

void keep(const u8* data, u32 count) {
    std::size_t bytes = std::size_t{16} * count;
    const std::size_t room = kHeldLimit - hold.held.size();
    if (bytes > room) {
        static std::set<u64> told;
        if (first_sighting(told, 0)) log("[gif] held PATH3 data passed 32 MiB; the rest is dropped\n");
        bytes = room;
    }
    hold.held.insert(hold.held.end(), data, data + bytes);
}

void transfer_path3(const u8* data, u32 count) {
    if (!hold.held.empty() || (hold.masked && !hold.in_packet)) {
        keep(data, count);
        return;
    }
    // While masked only the packet in progress goes on.
    const u32 n = walk_packets(data, count, hold.masked);
    if (n > 0) send(3, data, n);
    if (n < count) keep(data + std::size_t{16} * n, count - n);
}

void clear_path(PathState& p) { p = PathState{}; }

// A loaded state is guest data: an active one must have its fields in the range the walk relies on.
// An inactive one reads a tag next, which sets them all.
void sanitize(PathState& p) {
    p.active = p.active != 0;
    p.eop = p.eop != 0;
    p.has_ad = p.has_ad != 0;
    if (!p.active) return;
    p.flg &= 3;
    p.nloop &= 0x7FFF;
    if (p.nreg == 0 || p.nreg > 16) p.nreg = 16;
    if (p.loop >= p.nloop || p.reg >= p.nreg) p.active = 0;
}

}  // namespace

u64 tag_data_qwords(const void* tag) { return data_qwords(decode(static_cast<const u8*>(tag))); }

void set_gs_sink(const GsSink* s) { sink = s; }
void set_transfer_hook(TransferHook hook) { transfer_hook = hook; }

void reset_worker() {
    hold.in_packet = false;
    hold.waiting_for_path2 = false;
    hold.remaining = 0;
    hold.eop = false;
    hold.held.clear();
}

void reset_render() {
    for (PathState& p : render) clear_path(p);
}

void reset() {
    mode = 0;
    if (owns_vif1()) reset_worker();
    for (PathState& p : trackers) clear_path(p);
    if (hw::render_ring_active()) {
        hw::gs_ring_post(hw::kRecordGifReset, 0, 0, nullptr, 0);
    } else {
        reset_render();
    }
}

void dump_stats() {
    for (int path = 1; path <= 3; ++path) {
        u64 c[4];
        for (int flg = 0; flg < 4; ++flg) c[flg] = tag_counts[path * 4 + flg].load(std::memory_order_relaxed);
        log("[gif] path %d tags: packed %llu reglist %llu image %llu\n", path, static_cast<unsigned long long>(c[0]),
            static_cast<unsigned long long>(c[1]), static_cast<unsigned long long>(c[2] + c[3]));
    }
}

u32 read_register(u32 address) {
    if (((address >> 4) & 0xF) == 2) return mode | ((mode & 2) << 27);
    return 0;
}

void write_register(u32 address, u32 value) {
    switch ((address >> 4) & 0xF) {
        case 0:
            if (value & 1) reset();
            break;
        case 1:
            mode = (mode & ~1u) | (value & 1);
            break;
        default:
            break;
    }
}

void transfer(int path, const void* data, u32 quadwords) {
    if (transfer_hook != nullptr) return transfer_hook(static_cast<u32>(path), data, quadwords);
    if (!valid_path(path)) return;
    const u8* q = static_cast<const u8*>(data);
    if (owns_vif1()) {
        if (hold.waiting_for_path2 && !hold.masked) {
            hold.waiting_for_path2 = false;
            drain_path3(false);
        }
        if (path == 3) return transfer_path3(q, quadwords);
    }
    if (quadwords == 0) return;
    send(path, q, quadwords);
}

void drain_path3(bool one_packet) {
    std::size_t sent = 0;
    const std::size_t total = hold.held.size();
    while (sent < total && (!hold.masked || hold.in_packet)) {
        const u32 left = static_cast<u32>((total - sent) / 16);
        const u32 n = walk_packets(hold.held.data() + sent, left, true);
        send(3, hold.held.data() + sent, n);
        sent += std::size_t{16} * n;
        if (one_packet && !hold.in_packet) break;
    }
    hold.held.erase(hold.held.begin(), hold.held.begin() + static_cast<std::ptrdiff_t>(sent));
}

void set_path3_mask(u8 mask) {
    const bool masked = mask != 0;
    if (!is_worker()) mode = (mode & ~2u) | (masked ? 2u : 0u);
    static const bool trace = env_switch("PS2_TRACE_PATH3");
    if (trace) log("[gif] path3 %s\n", masked ? "masked" : "unmasked");
    // The worker applies the same MSKPATH3 from its own copy of VIF1.
    if (hw::worker_ring_active() && !is_worker()) return;
    const bool was = hold.masked;
    hold.masked = masked;
    if (was && !masked && !hold.held.empty()) {
        drain_path3(true);
        hold.waiting_for_path2 = !hold.held.empty();
    }
}

void path2_idle() {
    if (hw::worker_ring_active() && !is_worker()) {
        hw::gs_ring_push(hw::worker_ring(), hw::kRecordPath2Idle, 0, 0, nullptr, 0);
        return;
    }
    hold.waiting_for_path2 = false;
    if (!hold.masked) drain_path3(false);
}

void execute(int path, const void* data, u32 quadwords) {
    if (!valid_path(path)) return;
    const u8* q = static_cast<const u8*>(data);
    RenderWalk w{path, {static_cast<u32>(path), 1.0f, 0.0f, 0}};
    if (path == 1) {
        PathState copy = render[1];
        ExtentsWalk e;
        walk(copy, q, quadwords, e);
        w.info.min_x = static_cast<float>(e.min_x) / 16.0f;
        w.info.max_x = static_cast<float>(e.max_x) / 16.0f;
        w.info.count = e.runs;
    }
    gs::set_packet_info(w.info.path, w.info.min_x, w.info.max_x, w.info.count);
    walk(render[path], q, quadwords, w);
}

void track_tags(int path, const void* data, u32 quadwords) {
    if (!valid_path(path)) return;
    TrackWalk w;
    walk(trackers[path], static_cast<const u8*>(data), quadwords, w);
}

void save_state(state::Stream& s) {
    s.section("gif");
    if (s.version < kPathStateVersion) {
        // Older files kept the registers as written; only GIF_MODE's bit survives into the mode word.
        std::map<u32, u32> written;
        s.io_map(written);
        mode = 0;
        for (const auto& [address, value] : written) {
            if (((address >> 4) & 0xF) == 1) mode = value & 1;
        }
        reset_render();
        for (PathState& p : trackers) clear_path(p);
        return;
    }
    s.io_field(render);
    s.io_field(mode);
    u64 counts[16];
    for (int i = 0; i < 16; ++i) counts[i] = tag_counts[i].load(std::memory_order_relaxed);
    s.io_field(counts);
    for (int i = 0; i < 16; ++i) tag_counts[i].store(counts[i], std::memory_order_relaxed);
    s.io_field(trackers);
    if (!s.saving) {
        mode &= 3;
        for (PathState& p : render) sanitize(p);
        for (PathState& p : trackers) sanitize(p);
    }
}

}  // namespace ps2::gif
