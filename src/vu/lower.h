#pragma once
// The lower half of a VU pair (integer, memory, flag, branch, Q, EFU and GIF instructions), the
// working record an interpreter builds for one run, and the delayed views of the flags.
#include <atomic>

#include "common/types.h"
#include "vu/registers.h"
#include "vu/timing.h"

namespace ps2::vu {

constexpr u32 lower_op(u32 lower) { return lower >> 25; }
// Op 0x40 with low bits 0x3C-0x3F selects the special table.
constexpr bool lower_is_special(u32 lower) { return lower_op(lower) == 0x40 && (lower & 0x3C) == 0x3C; }
constexpr u32 lower_special_index(u32 lower) { return ((lower >> 6) & 31) * 4 + (lower & 3); }

// The register fields of a lower word; integer registers use four bits. fsf and ftf select a field
// (0 x .. 3 w).
struct LowerFields {
    u32 is, it, fs, ft, dest, fsf, ftf;
};
constexpr LowerFields lower_fields(u32 lower) {
    return {(lower >> 11) & 15, (lower >> 16) & 15, (lower >> 11) & 31, (lower >> 16) & 31,
            (lower >> 21) & 15, (lower >> 21) & 3,  (lower >> 23) & 3};
}

enum LowerOp : u32 {
    kLq = 0x00, kSq = 0x01, kIlw = 0x04, kIsw = 0x05, kIaddiu = 0x08, kIsubiu = 0x09,
    kFceq = 0x10, kFcset = 0x11, kFcand = 0x12, kFcor = 0x13, kFseq = 0x14, kFsset = 0x15, kFsand = 0x16,
    kFsor = 0x17, kFmeq = 0x18, kFmand = 0x1A, kFmor = 0x1B, kFcget = 0x1C,
    kB = 0x20, kBal = 0x21, kJr = 0x24, kJalr = 0x25, kIbeq = 0x28, kIbne = 0x29,
    kIbltz = 0x2C, kIbgtz = 0x2D, kIblez = 0x2E, kIbgez = 0x2F, kLowerTable = 0x40,
};

enum LowerSpecial : u32 {
    kMove = 0x30, kMr32 = 0x31, kLqi = 0x34, kSqi = 0x35, kLqd = 0x36, kSqd = 0x37,
    kDiv = 0x38, kSqrt = 0x39, kRsqrt = 0x3A, kWaitq = 0x3B, kMtir = 0x3C, kMfir = 0x3D, kIlwr = 0x3E, kIswr = 0x3F,
    kRnext = 0x40, kRget = 0x41, kRinit = 0x42, kRxor = 0x43, kMfp = 0x64, kXtop = 0x68, kXitop = 0x69,
    kXgkick = 0x6C, kEfuFirst = 0x70, kWaitp = 0x7B,
};

// MOVE with no fields: the lower NOP that assemblers write.
constexpr u32 kLowerNop = 0x8000033C;

// The Q unit's instruction in a pair without the I bit, or -1: its latency otherwise.
inline s32 q_unit_latency(u32 lower, u32 upper) {
    if ((upper >> 31) != 0 || !lower_is_special(lower)) return -1;
    const u32 index = lower_special_index(lower);
    if (index == kDiv || index == kSqrt) return 7;
    if (index == kRsqrt) return 13;
    return -1;
}
inline bool is_waitq(u32 lower, u32 upper) {
    return (upper >> 31) == 0 && lower_is_special(lower) && lower_special_index(lower) == kWaitq;
}

struct MacStatusEntry {
    u32 stamp;
    u32 mac;
    u32 status;
};
struct ClipEntry {
    u32 stamp;
    u32 clip;
};

// One run's pipeline: MAC and status become visible four pairs after they are produced, the clip
// flag four cycles after (stalls count), Q when its DIV/SQRT/RSQRT is done.
struct PipelineState {
    u32 pair_counter;
    u32 stall_total;
    MacStatusEntry mac_status[8];
    u32 mac_status_writes;
    ClipEntry clip[8];
    u32 clip_writes;
    u32 pending_q;
    u32 q_ready;
    bool q_pending;

    void start(const Registers& vu);
    void push_mac_status(u32 stamp, u32 mac, u32 status) {
        mac_status[mac_status_writes++ & 7] = {stamp, mac, status};
    }
    void push_clip(u32 stamp, u32 value) { clip[clip_writes++ & 7] = {stamp, value}; }
    void commit_q(Registers& vu) {
        if (!q_pending) return;
        vu.q = pending_q;
        q_pending = false;
    }
};

// The flags as an instruction issued now sees them.
u32 read_mac_flag(const PipelineState& pipeline, const Registers& vu);
u32 read_status_flag(const PipelineState& pipeline, const Registers& vu);
u32 read_clip_flag(const PipelineState& pipeline, const Registers& vu);

struct Machine {
    s32 unit;
    Registers* vu;
    u8* micro;
    u8* data;
    u32 micro_mask;
    u32 data_size;  // quadwords
    PipelineState* pipeline;
    const u16* previous_vi;  // while set, conditional branches compare the vi of before the last pair
    s32 pending_status;  // FSSET's sticky bits, applied at the end of the pair; -1 for none
    // Micro memory cannot change while a program runs (runs are synchronous on the unit's owner), so
    // the generation is read once.
    u32 generation;
    const SlotEntry* stall_slots;
    const SlotEntry* latency_slots;

    // A taken branch or jump puts its target into next_next (the pair after the delay slot).
    void execute_lower(u32 lower, u32 pc, u32& next_next, bool& taken);
    // DIV, SQRT or RSQRT (by special index) of the selected fields s and t: Q arrives when its latency
    // has passed.
    void start_q(u32 index, u32 s, u32 t, u32 pc);
    u32 stall(u32 pc) const {
        const SlotEntry& e = stall_slots[(pc & micro_mask) >> 3];
        return e.generation == generation ? e.value : cached_stall_cycles(micro, micro_mask, pc);
    }
};

// A machine over a unit's own registers and memories, with no run's pipeline attached yet.
Machine machine_for(int unit);

// Unhandled lower instructions are reported for the first 32 of the process, by whichever thread.
extern std::atomic<u32> unhandled_lower;

}  // namespace ps2::vu
