#pragma once
// The two interpreters of micro programs and the rules of a pair they both follow. Inside the VU
// component only: everything else starts programs through run_program.
#include <cstdio>

#include "common/types.h"
#include "vu/lower.h"
#include "vu/registers.h"
#include "vu/timing.h"
#include "vu/upper.h"
#include "vu/vu0.h"

namespace ps2::vu {

constexpr u32 kPairLimit = 1000000;

// Upper halves with the console's float rules; every VU0 program and VU1 on request. The fast
// interpreter, `interpret` (vu0.h), decodes upper halves once per pair slot and computes them in host
// single precision.
void run_exact(int unit, u32 start);

// Flag reads and links are seen by a conditional branch in the next pair; other vi results are not.
inline bool sets_hazard(u32 lower) {
    switch (lower_op(lower)) {
    case kFceq: case kFcand: case kFcor: case kFseq: case kFsand: case kFsor: case kFmeq: case kFmand: case kFmor:
    case kFcget: case kBal: case kJalr:
        return false;
    default:
        return true;
    }
}

// Whatever a pair wrote there, vf[0] and vi[0] read as constants.
inline void restore_constants(Registers& r) {
    r.vf[0][0] = r.vf[0][1] = r.vf[0][2] = 0;
    r.vf[0][3] = kOneFloat;
    r.vi[0] = 0;
}

// A run's machine over the unit, with its pipeline attached and the constant registers in place.
inline Machine start_run(int unit, PipelineState& pipeline) {
    Machine m = machine_for(unit);
    pipeline.start(*m.vu);
    m.pipeline = &pipeline;
    restore_constants(*m.vu);
    return m;
}

// FSSET's sticky bits land at the end of the pair and are seen by the next one.
inline void apply_pending_status(Machine& m, Registers& r, PipelineState& pipeline) {
    if (m.pending_status < 0) return;
    r.status = (r.status & 0x3F) | static_cast<u32>(m.pending_status);
    pipeline.push_mac_status(pipeline.pair_counter - 4, r.mac, r.status);
    m.pending_status = -1;
}

// The start of a pair: its count, its stalls, and whether a pending Q has arrived for its upper half.
inline void begin_pair(Machine& m, PipelineState& pipeline, Registers& r, u32 pc, u32 upper) {
    ++pipeline.pair_counter;
    pipeline.stall_total += m.stall(pc);
    if (pipeline.q_pending && upper_reads_q(upper)) {
        const int q_class = cached_classify_q_read(m.micro, m.micro_mask, pc);
        if (q_class == 1 || (q_class == 0 && pipeline.pair_counter >= pipeline.q_ready)) pipeline.commit_q(r);
    }
}

// The lower half, or the I immediate, with the vi a conditional branch sees after a hazard. Returns the
// hazard it leaves for the next pair.
inline bool run_lower(Machine& m, Registers& r, u32 lower, u32 upper, u32 pc, u32& next_next, bool hazard,
                      const u16* saved_vi) {
    if (hazard) m.previous_vi = saved_vi;
    bool leaves_hazard = false;
    if (upper_i_bit(upper)) {
        r.i = lower;
    } else {
        if (lower != kLowerNop) {
            bool taken = false;
            m.execute_lower(lower, pc, next_next, taken);
        }
        leaves_hazard = sets_hazard(lower);
    }
    m.previous_vi = nullptr;
    return leaves_hazard;
}

// The end of a pair: the constants come back, and the delay slot of an E-bit pair ends the run with
// TPC after it. Returns whether the run ended.
inline bool end_pair(Registers& r, PipelineState& pipeline, bool e_seen, u32 next) {
    restore_constants(r);
    if (!e_seen) return false;
    pipeline.commit_q(r);
    r.tpc = next;
    return true;
}

inline void report_no_end(int unit, u32 start) {
    std::fprintf(stderr, "[vu%d] program at 0x%04X did not end\n", unit, start);
}

// The fast interpreter's decoded upper half of one pair slot, valid while both words still match.
// Aligned so that a slot's record is found with one shift.
struct alignas(32) Predecoded {
    u32 lower;
    u32 upper;
    u8 valid;
    u8 kind;  // one of the FastClass values
    u8 operand;  // one of the FastOperand values
    u8 destination;  // vf number, 32 for ACC; 0 without a register result
    u8 mask;  // 8 x, 4 y, 2 z, 1 w
    u8 fs;
    u8 ft;
    u8 bc;
    u8 fraction_bits;  // ITOF and FTOI
    u8 sets_flags;
    // The lower half, decoded for the common instructions; the rest go to the shared executor.
    u8 lower_kind;  // one of the FastLower values
    u8 hazard;  // whether the pair leaves the branch hazard
    u8 la;  // the first register field an instruction reads (is, or fs for MOVE and MR32)
    u8 lb;  // the second (it, or ft for loads, MOVE and MR32)
    u8 lc;  // the third (id of the integer ALU ops; the special index of DIV, SQRT and RSQRT)
    u8 ldest;  // field mask; DIV, SQRT and RSQRT: fsf in bits 0-1, ftf in bits 2-3
    u32 limm;  // immediate, or a branch's target address
};
static_assert(sizeof(Predecoded) == 32);

enum FastClass : u8 {
    kNone, kAdd, kSub, kMadd, kMsub, kMax, kMini, kMul, kAbs, kFtoi, kItof, kClip, kOpmula, kOpmsub,
};
enum FastOperand : u8 { kFromVector, kFromBroadcast, kFromQ, kFromI };
enum FastLower : u8 {
    kLowerShared, kLowerNothing, kLowerImmediate, kLowerIaddiu, kLowerIsubiu, kLowerIadd, kLowerIsub,
    kLowerIaddi, kLowerIand, kLowerIor, kLowerLq, kLowerSq, kLowerLqi, kLowerSqi, kLowerLqd, kLowerSqd,
    kLowerMove, kLowerMr32, kLowerWaitq, kLowerQUnit, kLowerB, kLowerIbeq, kLowerIbne, kLowerIbltz, kLowerIbgtz,
    kLowerIblez, kLowerIbgez,
};

// Both halves of a pair slot at address pc.
void predecode(Predecoded& d, u32 lower, u32 upper, u32 pc, u32 micro_mask);
const Predecoded& predecoded(int unit, u32 pc);
// Whether the unit's micro memory holds a flag instruction that reads MAC or status; the fast
// interpreter produces MAC and status only then.
bool reads_mac_status(int unit);

}  // namespace ps2::vu
