/*
 * Predicts, by replaying pairs straight from micro memory, how long a VU pair waits for earlier
 * results and whether a DIV, SQRT or RSQRT has finished when Q is read. Each pair is decoded into
 * the registers it reads and writes, and Replay turns that into issue cycles using a ready time
 * per register field. Stall and latency queries replay pairs in address order, while the Q
 * classification walks backwards along static control flow and replays the paths that reach a
 * Q-unit pair. The cached variants keep one value per pair slot and recompute it when the unit's
 * micro generation has moved on, so a change to micro memory must raise that generation.
 */
#include "vu/timing.h"

#include <algorithm>
#include <cstring>

#include "common/guest_word.h"
#include "ee/memory.h"
#include "vu/lower.h"
#include "vu/registers.h"
#include "vu/upper.h"

namespace ps2::vu {

namespace {

constexpr u8 kAllFields = 0xF;
constexpr u8 kCrossFields = 0xE;
constexpr u8 kW = 0x1;
constexpr u32 kResultLatency = 4;

// vf[0] is constant and an empty mask touches nothing, so neither can cause a wait. There is no
// bounds check: the upper and lower decoders add at most two reads each, which just fills the four
// entries.
void add_read(RegisterUse& use, u32 reg, u32 mask) {
    if (reg == 0 || mask == 0) return;
    use.reads[use.read_count++] = {static_cast<u8>(reg), static_cast<u8>(mask)};
}
void add_write(RegisterUse& use, u32 reg, u32 mask) {
    if (reg == 0 || mask == 0) return;
    use.writes[use.write_count++] = {static_cast<u8>(reg), static_cast<u8>(mask)};
}

void decode_upper_use(RegisterUse& use, u32 upper) {
    const u32 dest = upper_dest(upper);
    const u32 fs = (upper >> 11) & 31;
    const u32 ft = (upper >> 16) & 31;
    const u32 fd = (upper >> 6) & 31;
    // The low two opcode bits choose the broadcast field: 0 gives 8 (x), 3 gives 1 (w).
    const u32 bc = 8u >> (upper & 3);
    auto fs_dest = [&] {
        if (dest != 0) add_read(use, fs, dest);
    };
    if (!upper_is_special(upper)) {
        const u32 op = upper_op(upper);
        if (op == 46) {
            add_read(use, fs, kCrossFields);
            add_read(use, ft, kCrossFields);
            add_write(use, fd, kCrossFields);
            return;
        }
        fs_dest();
        if (op < 28) add_read(use, ft, bc);
        else if (op >= 40 && dest != 0) add_read(use, ft, dest);
        add_write(use, fd, dest);
        return;
    }
    const u32 index = upper_special_index(upper);
    if (index < 16 || (index >= 24 && index < 28)) {
        fs_dest();
        add_read(use, ft, bc);
    } else if (index < 24 || index == 29) {
        fs_dest();
        // The conversions and ABS put their result in ft, because the fd bits are part of their
        // opcode.
        add_write(use, ft, dest);
    } else if (index == 31) {
        add_read(use, fs, kCrossFields);
        add_read(use, ft, kW);
    } else if (index < 40) {
        fs_dest();
    } else if (index < 46) {
        fs_dest();
        if (dest != 0) add_read(use, ft, dest);
    } else if (index == 46) {
        add_read(use, fs, kCrossFields);
        add_read(use, ft, kCrossFields);
    }
}

// Of the integer writes only those of ILW and ILWR are recorded, as they load from memory. Other
// integer results never delay a later pair here.
void decode_lower_use(RegisterUse& use, u32 lower) {
    const u32 op = lower_op(lower);
    const auto [is, it, fs, ft, dest, field_s, field_t] = lower_fields(lower);
    const u32 fsf = 8u >> field_s;
    const u32 ftf = 8u >> field_t;
    bool reads_is = false;
    bool reads_it = false;
    switch (op) {
    case kLq: reads_is = true; add_write(use, ft, dest); break;
    case kSq: reads_it = true; add_read(use, fs, dest); break;
    case kIlw: reads_is = true; use.vi_written = static_cast<s32>(it); break;
    case kIsw: reads_is = reads_it = true; break;
    case kIaddiu: case kIsubiu: case kFmeq: case kFmand: case kFmor: case kJr: case kJalr:
    case kIbltz: case kIbgtz: case kIblez: case kIbgez: reads_is = true; break;
    case kIbeq: case kIbne: reads_is = reads_it = true; break;
    case kLowerTable: {
        if (!lower_is_special(lower)) {
            const u32 alu = lower & 63;
            // This ALU op has an immediate where the others have a second source register.
            if (alu == 0x32) reads_is = true;
            else if (alu >= 0x30 && alu <= 0x35 && alu != 0x33) reads_is = reads_it = true;
            break;
        }
        const u32 index = lower_special_index(lower);
        switch (index) {
        case kMove: add_read(use, fs, dest); add_write(use, ft, dest); break;
        // MR32 rotates the fields, so each one written reads its neighbour: dest x (8) reads y
        // (4), and dest w (1) reads x (8).
        case kMr32: add_read(use, fs, ((dest & 1) << 3) | (dest >> 1)); add_write(use, ft, dest); break;
        case kLqi: case kLqd: reads_is = true; add_write(use, ft, dest); break;
        case kSqi: case kSqd: reads_it = true; add_read(use, fs, dest); break;
        case kDiv: case kRsqrt: add_read(use, fs, fsf); add_read(use, ft, ftf); break;
        case kSqrt: add_read(use, ft, ftf); break;
        case kMtir: case kRinit: case kRxor: add_read(use, fs, fsf); break;
        case kMfir: reads_is = true; add_write(use, ft, dest); break;
        case kIlwr: reads_is = true; use.vi_written = static_cast<s32>(it); break;
        case kIswr: reads_is = reads_it = true; break;
        case kRnext: case kRget: case kMfp: add_write(use, ft, dest); break;
        case kXgkick: reads_is = true; break;
        default:
            if (index >= kEfuFirst) add_read(use, fs, kAllFields);
            break;
        }
        break;
    }
    default: break;
    }
    if (reads_is) use.vi_reads |= static_cast<u16>(1u << is);
    if (reads_it) use.vi_reads |= static_cast<u16>(1u << it);
    // vi[0] is constant, so nothing waits for it.
    use.vi_reads &= 0xFFFE;
}

// The issue model replayed over a sequence of pairs.
struct Replay {
    // Cycle from which each register can be read. Zero means available from the start, so results
    // from before the replayed window count as ready.
    u32 vf_ready[32 * 4] = {};
    u32 vi_ready[16] = {};
    u32 previous = 0;

    // Issues one pair and returns its cycle, at least one after the previous pair's. The pair's
    // own writes are entered after its issue cycle is known, so it never waits for itself. A
    // writer at cycle 1 makes its result ready at 5, so a reader right behind it issues at 5
    // instead of 2.
    u32 step(const u8* micro, u32 mask, u32 address) {
        // Wraps at the ends of micro memory, so callers may pass address - 8 * k even near address
        // 0.
        address &= mask;
        RegisterUse use;
        decode_register_use(use, load_le<u32>(micro + address), load_le<u32>(micro + address + 4));
        const u32 issue = issue_cycle(use, previous + 1, vf_ready, vi_ready);
        for (u32 w = 0; w < use.write_count; ++w) {
            for (u32 f = 0; f < 4; ++f) {
                if (use.writes[w].mask & (8u >> f)) vf_ready[use.writes[w].reg * 4 + f] = issue + kResultLatency;
            }
        }
        if (use.vi_written != 0) vi_ready[use.vi_written] = issue + kResultLatency;
        previous = issue;
        return issue;
    }
};

u32 word(const u8* micro, u32 mask, u32 address, u32 offset) { return load_le<u32>(micro + (address & mask) + offset); }

// Branches whose target is encoded in the word. JR and JALR are left out because their target is
// in a register.
bool is_static_branch(u32 lower) {
    const u32 op = lower_op(lower);
    return op == kB || op == kBal || (op >= kIbeq && op <= kIbgez && op != 0x2A && op != 0x2B);
}

// The flow never falls from a pair with the E bit or an unconditional branch to the one after its delay slot.
bool ends_flow(const u8* micro, u32 mask, u32 address) {
    const u32 upper = word(micro, mask, address, 4);
    if (upper_e_bit(upper)) return true;
    if (upper_i_bit(upper)) return false;
    const u32 op = lower_op(word(micro, mask, address, 0));
    return op == kB || op == kBal || op == kJr || op == kJalr;
}

// Per unit and analysis, one entry per pair slot.
struct SlotCache {
    SlotEntry entries[2][kSlots];
};
SlotCache stall_cache;
SlotCache latency_cache;
SlotCache q_class_cache;

template <typename Compute>
u32 cached(SlotCache& cache, const u8* micro, u32 mask, u32 address, Compute compute) {
    // The unit is told from the base pointer, so callers must pass the start of a unit's micro
    // memory and not a pointer into it.
    const u32 unit = micro == micro_memory[1] ? 1 : 0;
    // Read before computing: if the memory changes meanwhile, the entry keeps the older generation
    // and is computed again on the next lookup.
    const u32 generation = micro_generation(unit);
    SlotEntry& entry = cache.entries[unit][((address & mask) >> 3) & (kSlots - 1)];
    if (entry.generation != generation) {
        entry.value = compute();
        entry.generation = generation;
    }
    return entry.value;
}

}  // namespace

void decode_register_use(RegisterUse& use, u32 lower, u32 upper) {
    use.read_count = 0;
    use.write_count = 0;
    use.vi_reads = 0;
    use.vi_written = 0;
    decode_upper_use(use, upper);
    if (!upper_i_bit(upper)) decode_lower_use(use, lower);
}

// The first cycle, not before lower_bound, at which every field and integer register the pair
// reads is ready. With lower_bound 2 and a source ready at 5 the result is 5.
u32 issue_cycle(const RegisterUse& use, u32 lower_bound, const u32* vf_ready, const u32* vi_ready) {
    u32 issue = lower_bound;
    for (u32 r = 0; r < use.read_count; ++r) {
        for (u32 f = 0; f < 4; ++f) {
            if (use.reads[r].mask & (8u >> f)) issue = std::max(issue, vf_ready[use.reads[r].reg * 4 + f]);
        }
    }
    for (u32 v = 1; v < 16; ++v) {
        if (use.vi_reads & (1u << v)) issue = std::max(issue, vi_ready[v]);
    }
    return issue;
}

// Results take four cycles and each pair at least one, so only writers in the last three pairs can
// still be pending. The earlier ones reproduce the stalls among those three. Branches are not
// followed.
u32 stall_cycles(const u8* micro, u32 mask, u32 address) {
    Replay replay;
    u32 before = 0;
    for (u32 k = 8; k > 0; --k) before = replay.step(micro, mask, address - 8 * k);
    // Without a stall the pair would issue one cycle after the last. Behind eight pairs issued at
    // 1 to 8, a reader of the eighth's result issues at 12 and stalls 12 - 9 = 3 cycles.
    return replay.step(micro, mask, address) - (before + 1);
}

const SlotEntry* stall_slots(int unit) { return stall_cache.entries[unit == 0 ? 0 : 1]; }
const SlotEntry* latency_slots(int unit) { return latency_cache.entries[unit == 0 ? 0 : 1]; }

u32 cached_stall_cycles(const u8* micro, u32 mask, u32 address) {
    return cached(stall_cache, micro, mask, address, [&] { return stall_cycles(micro, mask, address); });
}

// Counts the pairs after this one until one issues at least latency cycles later. Unstalled pairs
// give latency itself; for 7, a three-cycle stall on the second pair gives issues at d+1, d+5,
// d+6, d+7 and so 4.
int pairs_for_latency(const u8* micro, u32 mask, u32 address, u32 latency) {
    Replay replay;
    for (u32 k = 3; k > 0; --k) replay.step(micro, mask, address - 8 * k);
    const u32 d = replay.step(micro, mask, address);
    for (u32 k = 1; k <= latency; ++k) {
        if (replay.step(micro, mask, address + 8 * k) >= d + latency) return static_cast<int>(k);
    }
    return static_cast<int>(latency);
}

// The latency is not part of the cache key, so it must depend only on the instruction at that
// address.
int cached_pairs_for_latency(const u8* micro, u32 mask, u32 address, u32 latency) {
    return static_cast<int>(
        cached(latency_cache, micro, mask, address, [&] { return static_cast<u32>(pairs_for_latency(micro, mask, address, latency)); }));
}

// Grouped by target, so that a search over a hostile program full of branches stays short.
BranchEdges branch_edges(const u8* micro, u32 mask) {
    BranchEdges edges((mask + 1) / 8);
    for (u32 a = 0; a <= mask; a += 8) {
        const u32 lower = word(micro, mask, a, 0);
        if (upper_i_bit(word(micro, mask, a, 4)) || !is_static_branch(lower)) continue;
        // Sign-extends the low 11 bits, a distance in pairs counted from the delay slot.
        const s32 imm11 = static_cast<s32>(lower << 21) >> 21;
        // The delay slot runs last before the target, so it is stored as the predecessor. A branch
        // at 0x100 with offset -3 targets 0xF0 and files 0x108 under slot 30.
        edges[((a + 8 + static_cast<u32>(imm11) * 8) & mask) / 8].push_back((a + 8) & mask);
    }
    return edges;
}

std::vector<u32> predecessors(const u8* micro, u32 mask, const BranchEdges& edges, u32 u) {
    std::vector<u32> out;
    u &= mask;
    // If the pair at u - 16 ends the flow, u - 8 is its delay slot and control does not fall
    // through to u.
    if (!ends_flow(micro, mask, u - 16)) out.push_back((u - 8) & mask);
    if (u / 8 < edges.size()) out.insert(out.end(), edges[u / 8].begin(), edges[u / 8].end());
    return out;
}

bool q_ready_on_path(const u8* micro, u32 mask, const std::vector<u32>& path, u32 latency) {
    Replay replay;
    const u32 d = path.back();
    // The three pairs physically before the DIV supply results that may still be pending when it
    // issues.
    for (u32 k = 3; k > 0; --k) replay.step(micro, mask, d - 8 * k);
    const u32 div_issue = replay.step(micro, mask, d);
    u32 reader_issue = div_issue;
    // The path runs backwards in time, so it is replayed from the pair after the DIV down to the
    // reader at index 0. With latency 7, six unstalled pairs in between make Q ready, five do not.
    for (std::size_t i = path.size() - 1; i-- > 0;) reader_issue = replay.step(micro, mask, path[i]);
    return reader_issue >= div_issue + latency;
}

int classify_q_read(const u8* micro, u32 mask, u32 address) {
    address &= mask;
    const u32 reader_lower = word(micro, mask, address, 0);
    const u32 reader_upper = word(micro, mask, address, 4);
    if (is_waitq(reader_lower, reader_upper) || q_unit_latency(reader_lower, reader_upper) >= 0) return 1;
    const BranchEdges edges = branch_edges(micro, mask);
    // Bounds the search, since paths multiply at every join. Beyond the limit the answer is 0,
    // left to run time.
    constexpr u32 kPathLimit = 4095;
    // The last pair of a path this long is 15 pairs before the reader. Anything older has
    // outlasted even RSQRT's 13 cycles.
    constexpr std::size_t kLongestPath = 16;
    std::vector<std::vector<u32>> work{{address}};
    bool some_ready = false;
    bool some_late = false;
    u32 taken = 0;
    while (!work.empty()) {
        if (taken == kPathLimit) return 0;
        ++taken;
        std::vector<u32> path = std::move(work.back());
        work.pop_back();
        const u32 u = path.back();
        bool ended = false;
        // The reader itself is not examined, only the pairs before it.
        if (path.size() >= 2) {
            const u32 lower = word(micro, mask, u, 0);
            const u32 upper = word(micro, mask, u, 4);
            const s32 latency = q_unit_latency(lower, upper);
            // The Q-unit pair nearest to the reader decides its path; nothing before it is
            // searched.
            if (latency >= 0) {
                if (q_ready_on_path(micro, mask, path, static_cast<u32>(latency))) some_ready = true;
                else some_late = true;
                ended = true;
            } else if (is_waitq(lower, upper) || path.size() >= kLongestPath) {
                some_ready = true;
                ended = true;
            }
        }
        if (ended) continue;
        const std::vector<u32> before = predecessors(micro, mask, edges, u);
        for (u32 p : before) {
            // Each predecessor gets its own copy, because the replay later needs the exact route.
            std::vector<u32> longer = path;
            longer.push_back(p);
            work.push_back(std::move(longer));
        }
        if (before.empty()) some_ready = true;
        if (some_ready && some_late) return 0;
    }
    return some_late ? 2 : 1;
}

int cached_classify_q_read(const u8* micro, u32 mask, u32 address) {
    return static_cast<int>(
        cached(q_class_cache, micro, mask, address, [&] { return static_cast<u32>(classify_q_read(micro, mask, address)); }));
}

}  // namespace ps2::vu
