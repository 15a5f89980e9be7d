#pragma once
// Static timing of VU micro code: stalls on the results of earlier pairs, when a DIV/SQRT/RSQRT
// result is ready, and what a Q reader sees of a pending Q. All are pure functions of micro memory
// and a pair address, cached per pair slot under the unit's micro generation.
#include <vector>

#include "common/types.h"

namespace ps2::vu {

// Field masks here are 8 x, 4 y, 2 z, 1 w.
struct RegisterUse {
    struct Field {
        u8 reg;
        u8 mask;
    };
    Field reads[4];
    u32 read_count;
    Field writes[2];
    u32 write_count;
    u16 vi_reads;  // bit n: vi[n]; never bit 0
    s32 vi_written;  // 0 for none
};

void decode_register_use(RegisterUse& use, u32 lower, u32 upper);

// Ready cycles of the 32 x 4 vf fields (index register * 4 + field, x first) and of the 16 vi.
u32 issue_cycle(const RegisterUse& use, u32 lower_bound, const u32* vf_ready, const u32* vi_ready);

constexpr u32 kDivLatency = 7;
constexpr u32 kRsqrtLatency = 13;

int pairs_for_latency(const u8* micro, u32 mask, u32 address, u32 latency);
int cached_pairs_for_latency(const u8* micro, u32 mask, u32 address, u32 latency);
// 1: the reader sees a pending Q always, 2: never, 0: decided by the Q ready count at run time.
int classify_q_read(const u8* micro, u32 mask, u32 address);
int cached_classify_q_read(const u8* micro, u32 mask, u32 address);
// Stall cycles of the pair at that address behind the eight pairs physically before it.
u32 stall_cycles(const u8* micro, u32 mask, u32 address);
u32 cached_stall_cycles(const u8* micro, u32 mask, u32 address);

// One entry per pair slot (address / 8) of a unit, valid while its generation is the unit's micro
// generation. The interpreters look the stall cache up in place, once per pair, and the latency
// cache once per DIV/SQRT/RSQRT.
struct SlotEntry {
    u32 generation;
    u32 value;
};
constexpr u32 kSlots = 2048;
const SlotEntry* stall_slots(int unit);
const SlotEntry* latency_slots(int unit);

// The parts of the classification: the static branches of the whole micro memory (for each pair slot,
// the delay slots of the branches that target it, in address order), the pairs that may run just
// before u, and whether the Q of the DIV pair at the end of a path (reader first) is ready when the
// reader issues.
using BranchEdges = std::vector<std::vector<u32>>;
BranchEdges branch_edges(const u8* micro, u32 mask);
std::vector<u32> predecessors(const u8* micro, u32 mask, const BranchEdges& edges, u32 u);
bool q_ready_on_path(const u8* micro, u32 mask, const std::vector<u32>& path, u32 latency);

}  // namespace ps2::vu
