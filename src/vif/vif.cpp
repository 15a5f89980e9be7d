#include "vif/vif.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "common/log.h"
#include "common/types.h"
#include "dma/dmac.h"
#include "dma/ring.h"
#include "ee/hw/hw.h"
#include "ee/memory.h"
#include "frontend/host.h"
#include "gif/gif.h"
#include "state/stream.h"
#include "vif/unpack.h"
#include "vu/registers.h"
#include "vu/vu0.h"

namespace ps2::vif {

namespace {

State vif0;
State vif1;
State worker_vif1;
u64 command_counts[2][128];
TestHooks hooks;

constexpr u32 kInterruptBit = 1u << 31;
constexpr u32 kStatFdr = 1u << 23;
constexpr u32 kStatInterrupts = 3u << 10;
constexpr u32 kMicroBytes[2] = {vu::kVu0MemorySize, vu::kVu1MemorySize};

bool on_worker() { return hw::thread_kind() == hw::kWorkerThread; }

// The emulation side's VIF1 while the worker runs: it keeps what the EE sees in step and leaves VU1,
// micro memory and the GIF's PATH2 data to the worker's copy.
bool shadow(u32 unit) { return unit == 1 && hw::worker_ring_active() && !on_worker(); }

State& copy(u32 unit) {
    if (unit == 0) return vif0;
    return on_worker() ? worker_vif1 : vif1;
}

void clear(State& s) { s = State{}; }

// Words after the command word, by command number; UNPACK's depend on CYCLE.
u32 payload_words(const State& s, u32 word) {
    const u32 command = (word >> 24) & 0x7F;
    const u32 num = (word >> 16) & 0xFF;
    const u32 imm = word & 0xFFFF;
    if (command >= 0x60) return unpack_payload_words(word, s.cycle);
    switch (command) {
        case 0x20: return 1;
        case 0x30:
        case 0x31: return 4;
        case 0x4A: return (num == 0 ? 256 : num) * 2;
        case 0x50:
        case 0x51: return (imm == 0 ? 65536 : imm) * 4;
        default: return 0;
    }
}

// A null address starts at the unit's TPC (MSCNT), read only where the unit runs.
void start_vu(u32 unit, State& s, const u32* address) {
    const int which = static_cast<int>(unit);
    if (unit == 1) {
        s.top = s.tops;
        s.itop = s.itops;
        s.tops = s.dbf == 0 ? s.base + s.ofst : s.base;
        s.dbf ^= 1;
        if (shadow(unit)) return;
        vu::set_top_itop(1, s.top, s.itop);
    } else {
        s.itop = s.itops;
        vu::set_top_itop(0, 0, s.itop);
    }
    vu::run_program(which, address != nullptr ? *address : vu::read_tpc(which));
}

// The emulation side's UNPACK writes no VU memory; in MODE 2 it runs into a scratch memory so that
// ROW, which the EE can read, advances as on the worker.
void shadow_unpack(State& s, u32 word, const u32* data) {
    static u8 scratch[vu::kVu1MemorySize];
    if ((s.mode & 3) == 2) return unpack_general(1, s, word, data, scratch);
    s.num = 0;
}

// Compares before it writes, so that re-sending the same microcode keeps every cache built on it.
void upload_micro(u32 unit, u32 word, const u32* code) {
    const u32 num = (word >> 16) & 0xFF;
    const u32 n = num == 0 ? 256 : num;
    const u32 bytes = kMicroBytes[unit];
    u8* micro = vu::micro_memory[unit];
    bool changed = false;
    for (u32 k = 0; k < n; ++k) {
        u8* at = micro + (((word & 0xFFFF) * 8 + 8 * k) & (bytes - 1));
        if (std::memcmp(at, code + 2 * k, 8) == 0) continue;
        std::memcpy(at, code + 2 * k, 8);
        changed = true;
    }
    if (changed) vu::note_micro_write(unit);
}

bool known_command(u32 command) {
    if (command >= 0x60 || command <= 0x07) return true;
    switch (command) {
        case 0x10: case 0x11: case 0x13: case 0x14: case 0x15: case 0x17:
        case 0x20: case 0x30: case 0x31: case 0x4A: case 0x50: case 0x51: return true;
        default: return false;
    }
}

void execute(u32 unit, State& s, u32 word, const u32* data) {
    const u32 command = (word >> 24) & 0x7F;
    const u32 imm = word & 0xFFFF;
    switch (command) {
        case 0x01: s.cycle = imm; return;
        case 0x02:
            s.ofst = imm & 0x3FF;
            s.dbf = 0;
            s.tops = s.base;
            return;
        case 0x03: s.base = imm & 0x3FF; return;
        case 0x04: s.itops = imm & 0x3FF; return;
        case 0x05: s.mode = imm & 3; return;
        case 0x06: gif::set_path3_mask(static_cast<u8>((imm >> 15) & 1)); return;
        case 0x07: s.mark = imm; return;
        case 0x14:
        case 0x15: {
            const u32 address = imm * 8;
            start_vu(unit, s, &address);
            return;
        }
        case 0x17: start_vu(unit, s, nullptr); return;
        case 0x20: s.mask = data[0]; return;
        case 0x30: std::memcpy(s.row, data, 16); return;
        case 0x31: std::memcpy(s.col, data, 16); return;
        case 0x4A:
            if (!shadow(unit)) upload_micro(unit, word, data);
            return;
        case 0x50:
        case 0x51:
            if (shadow(unit)) return gif::track_tags(2, data, imm == 0 ? 65536 : imm);
            return gif::transfer(2, data, imm == 0 ? 65536 : imm);
        default: break;
    }
    if (command >= 0x60) return shadow(unit) ? shadow_unpack(s, word, data) : unpack(unit, s, word, data);
    // The emulation side's copy of VIF1 reports for both.
    if (!known_command(command) && !on_worker()) log("[vif%u] unknown command 0x%08X\n", unit, word);
}

// Runs whole commands from the words; returns how many words they took. A command whose words have
// not all arrived, or a stall, ends the run.
u32 interpret(u32 unit, State& s, const u32* words, u32 count) {
    u32 p = 0;
    while (p < count && s.stalled == 0) {
        const u32 word = words[p];
        const u32 size = payload_words(s, word);
        if (size >= count - p) break;
        s.code = word;
        if (!on_worker()) ++command_counts[unit][(word >> 24) & 0x7F];
        execute(unit, s, word, words + p + 1);
        if ((word & kInterruptBit) != 0 && (s.err & 1) == 0) {
            s.stat |= kStatInterrupts;
            s.stalled = 1;
            if (!on_worker()) hw::raise_intc(4 + unit);
        }
        p += 1 + size;
    }
    s.consumed += p;
    return p;
}

void run_pending(u32 unit, State& s) {
    const u32 used = interpret(unit, s, s.pending.data(), static_cast<u32>(s.pending.size()));
    s.pending.erase(s.pending.begin(), s.pending.begin() + used);
}

u32* register_field(State& s, u32 index) {
    u32* const fields[] = {&s.cycle, &s.mode, &s.num, &s.mask, &s.code, &s.itops, &s.base, &s.ofst, &s.tops, &s.itop, &s.top};
    return index >= 4 && index <= 14 ? fields[index - 4] : nullptr;
}

}  // namespace

void reset() {
    clear(vif0);
    clear(vif1);
}

void reset_worker_vif1() { clear(worker_vif1); }

bool copies_agree() {
    auto same = [](const State& a, const State& b) {
        return a.stat == b.stat && a.err == b.err && a.mark == b.mark && a.cycle == b.cycle && a.mode == b.mode &&
               a.num == b.num && a.mask == b.mask && a.code == b.code && a.itops == b.itops && a.base == b.base &&
               a.ofst == b.ofst && a.tops == b.tops && a.itop == b.itop && a.top == b.top &&
               std::memcmp(a.row, b.row, sizeof a.row) == 0 && std::memcmp(a.col, b.col, sizeof a.col) == 0 &&
               a.dbf == b.dbf && a.stalled == b.stalled && a.consumed == b.consumed && a.pending == b.pending;
    };
    if (!hw::worker_ring_active() || same(vif1, worker_vif1)) return true;
    log("[vif1] the worker's copy stopped apart from the emulation side: words run %llu and %llu, held %zu and %zu, "
        "CODE 0x%08X and 0x%08X\n",
        static_cast<unsigned long long>(vif1.consumed), static_cast<unsigned long long>(worker_vif1.consumed),
        vif1.pending.size(), worker_vif1.pending.size(), vif1.code, worker_vif1.code);
    return false;
}

void dump_stats() {
    // The run's end is a fence too, so that every run checks its two copies of VIF1 once.
    drain_vu_thread();
    for (int unit = 0; unit < 2; ++unit) {
        std::string line = "[vif" + std::to_string(unit) + "]";
        char item[32];
        for (int code = 0; code < 128; ++code) {
            if (command_counts[unit][code] == 0) continue;
            std::snprintf(item, sizeof item, " %02X:%llu", code, static_cast<unsigned long long>(command_counts[unit][code]));
            line += item;
        }
        log("%s\n", line.c_str());
    }
}

u32 read_register(u32 unit, u32 offset) {
    State& s = copy(unit & 1);
    const u32 index = (offset & 0x3FF) >> 4;
    switch (index) {
        case 0: {
            u32 stat = s.stat | u32{s.dbf} << 7;
            if ((unit & 1) == 1 && (stat & kStatFdr) != 0) stat |= 1u << 28;
            return stat;
        }
        case 2: return s.err;
        case 3: return s.mark;
        default: break;
    }
    if (index >= 0x10 && index < 0x14) return s.row[index - 0x10];
    if (index >= 0x14 && index < 0x18) return s.col[index - 0x14];
    const u32* field = register_field(s, index);
    return field != nullptr ? *field : 0;
}

namespace {

void apply_register(u32 unit, State& s, u32 offset, u32 value) {
    const u32 index = (offset & 0x3FF) >> 4;
    switch (index) {
        case 0:
            if (unit == 1) s.stat = (s.stat & ~kStatFdr) | (value & kStatFdr);
            return;
        case 1:
            if ((value & 1) != 0) {
                // RST leaves ROW and COL as they were.
                u32 row[4], col[4];
                std::memcpy(row, s.row, 16);
                std::memcpy(col, s.col, 16);
                clear(s);
                std::memcpy(s.row, row, 16);
                std::memcpy(s.col, col, 16);
            }
            if ((value & 8) != 0) {
                s.stat &= ~0x3F00u;
                if (s.stalled == 0) return;
                s.stalled = 0;
                run_pending(unit, s);
                if (s.stalled == 0 && !on_worker()) dmac::resume(unit);
            }
            return;
        case 2: s.err = value; return;
        case 3: s.mark = value; return;
        default: break;
    }
    if (index >= 0x10 && index < 0x14) s.row[index - 0x10] = value;
    if (index >= 0x14 && index < 0x18) s.col[index - 0x14] = value;
}

// Words a VIF holds for a command still short of data or behind a stall. The longest command (a
// DIRECT of 65536 qwords) needs 1 MiB; beyond 8 MiB only a guest storing into a stalled VIF's FIFO
// without end is left, and the rest is dropped rather than growing host memory.
constexpr std::size_t kPendingLimit = std::size_t{2} << 20;

void hold_words(u32 unit, State& s, const u32* words, u32 count) {
    thread_local std::set<u64> told;
    const std::size_t room = kPendingLimit - std::min(kPendingLimit, s.pending.size());
    if (count > room) {
        if (first_sighting(told, unit) && !on_worker()) log("[vif%u] held words passed 8 MiB; the rest is dropped\n", unit);
        count = static_cast<u32>(room);
    }
    s.pending.insert(s.pending.end(), words, words + count);
}

void write_words(u32 unit, State& s, const u32* words, u32 count) {
    if (s.pending.empty() && s.stalled == 0) {
        const u32 used = interpret(unit, s, words, count);
        hold_words(unit, s, words + used, count - used);
        return;
    }
    hold_words(unit, s, words, count);
    if (s.stalled == 0) run_pending(unit, s);
}

// The largest DMA block; longer writes go in pieces of it, on both copies of VIF1 alike, so that a
// ring record's length never wraps.
constexpr u32 kPieceQwords = 0x10000;

}  // namespace

void write_register(u32 unit, u32 offset, u32 value) {
    unit &= 1;
    if (shadow(unit)) {
        hw::gs_ring_push(hw::worker_ring(), hw::kRecordVif1Register, static_cast<s32>(offset), static_cast<s32>(value),
                         nullptr, 0);
    }
    apply_register(unit, copy(unit), offset, value);
}

void write_fifo(u32 unit, const void* data, u32 quadwords) {
    unit &= 1;
    if (hooks.fifo != nullptr) return hooks.fifo(unit, data, quadwords);
    const u8* bytes = static_cast<const u8*>(data);
    while (quadwords > 0) {
        const u32 n = std::min(quadwords, kPieceQwords);
        if (shadow(unit)) hw::gs_ring_push(hw::worker_ring(), hw::kRecordVif1Fifo, static_cast<s32>(n), 0, bytes, n * 16);
        write_words(unit, copy(unit), reinterpret_cast<const u32*>(bytes), n * 4);
        bytes += std::size_t{16} * n;
        quadwords -= n;
    }
}

bool is_stalled(u32 unit) {
    if (hooks.stalled != nullptr) return hooks.stalled(unit & 1);
    return copy(unit & 1).stalled != 0;
}

u32 pending_words(u32 unit) {
    if (hooks.pending != nullptr) return hooks.pending(unit & 1);
    return static_cast<u32>(copy(unit & 1).pending.size());
}

void set_test_hooks(const TestHooks& test_hooks) { hooks = test_hooks; }

void save_state(state::Stream& s) {
    s.section("vif");
    if (!s.saving && s.version < 18) {
        // Older files kept only the registers games had written, by offset.
        std::map<u32, u32> old[2];
        s.io_map(old[0]);
        s.io_map(old[1]);
        reset();
        for (u32 unit = 0; unit < 2; ++unit) {
            for (const auto& [offset, value] : old[unit]) apply_register(unit, unit == 0 ? vif0 : vif1, offset, value);
        }
        worker_vif1 = vif1;
        return;
    }
    for (State* v : {&vif0, &vif1, &worker_vif1}) {
        for (u32* field : {&v->stat, &v->err, &v->mark, &v->cycle, &v->mode, &v->num, &v->mask, &v->code, &v->itops, &v->base,
                           &v->ofst, &v->tops, &v->itop, &v->top}) {
            s.io_field(*field);
        }
        s.io_field(v->row);
        s.io_field(v->col);
        s.io_field(v->dbf);
        s.io_field(v->stalled);
        s.io_list(v->pending);
    }
    // At a fence both copies of VIF1 hold the same; a file saved on one thread has no worker's copy.
    if (!s.saving) worker_vif1 = vif1;
}

}  // namespace ps2::vif
