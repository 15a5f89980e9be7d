// The exact interpreter: pair by pair, upper halves with the console's float rules, and the visible
// timing of the pipeline (delayed flags, delayed Q, the branch hazard, the E bit's delay slot).
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/env.h"
#include "common/guest_word.h"
#include "vu/arith.h"
#include "vu/lower.h"
#include "vu/programs.h"
#include "vu/timing.h"
#include "vu/upper.h"
#include "vu/vu0.h"

namespace ps2::vu {

namespace {

constexpr u32 kPairLimit = 1000000;

// Flag reads and links are seen by a conditional branch in the next pair; other vi results are not.
bool sets_hazard(u32 lower) {
    switch (lower_op(lower)) {
    case kFceq: case kFcand: case kFcor: case kFseq: case kFsand: case kFsor: case kFmeq: case kFmand: case kFmor:
    case kFcget: case kBal: case kJalr:
        return false;
    default:
        return true;
    }
}

void write_back(Registers& r, PipelineState& pipeline, const UpperResult& up) {
    if (up.destination == kNoDestination) return;
    if (up.destination == kAccumulator) write_fields(r.acc, up.result, up.mask);
    else if (up.destination != 0) write_fields(r.vf[up.destination], up.result, up.mask);
    if (up.update_flags) {
        write_mac_status(r, up.result, up.mask);
        pipeline.push_mac_status(pipeline.pair_counter, r.mac, r.status);
    }
}

void restore_constants(Registers& r) {
    r.vf[0][0] = r.vf[0][1] = r.vf[0][2] = 0;
    r.vf[0][3] = kOneFloat;
    r.vi[0] = 0;
}

void run_exact(int unit, u32 start) {
    Machine m = machine_for(unit);
    PipelineState pipeline;
    pipeline.start(*m.vu);
    m.pipeline = &pipeline;
    Registers& r = *m.vu;
    restore_constants(r);
    const u32 mask = m.micro_mask;
    u32 pc = start & mask;
    u32 next = (pc + 8) & mask;
    bool hazard = false;
    bool e_seen = false;
    // The vi of before this pair's lower and of before the previous pair's, swapped each pair.
    u16 vi_copies[2][16] = {};
    u16* before_vi = vi_copies[0];
    u16* saved_vi = vi_copies[1];
    UpperResult up;
    for (u32 remaining = kPairLimit;;) {
        const u32 lower = load_le<u32>(m.micro + pc);
        const u32 upper = load_le<u32>(m.micro + pc + 4);
        u32 next_next = (next + 8) & mask;
        ++pipeline.pair_counter;
        pipeline.stall_total += m.stall(pc);
        if (pipeline.q_pending && upper_reads_q(upper)) {
            const int q_class = cached_classify_q_read(m.micro, mask, pc);
            if (q_class == 1 || (q_class == 0 && pipeline.pair_counter >= pipeline.q_ready)) pipeline.commit_q(r);
        }
        // Half the pairs of typical code have an upper NOP: it skips the executor and the write-back.
        const bool upper_idle = upper_does_nothing(upper);
        if (!upper_idle) execute_upper(up, r, upper);
        std::memcpy(before_vi, r.vi, sizeof r.vi);
        if (hazard) m.previous_vi = saved_vi;
        if (upper_i_bit(upper)) {
            r.i = lower;
            hazard = false;
        } else {
            if (lower != kLowerNop) {
                bool taken = false;
                m.execute_lower(lower, pc, next_next, taken);
            }
            hazard = sets_hazard(lower);
        }
        m.previous_vi = nullptr;
        std::swap(saved_vi, before_vi);
        if (!upper_idle) write_back(r, pipeline, up);
        if (m.pending_status >= 0) {
            r.status = (r.status & 0x3F) | static_cast<u32>(m.pending_status);
            pipeline.push_mac_status(pipeline.pair_counter - 4, r.mac, r.status);
            m.pending_status = -1;
        }
        if (!upper_idle && up.clip_write) {
            r.clip = up.clip_value;
            pipeline.push_clip(pipeline.pair_counter + pipeline.stall_total, r.clip);
        }
        restore_constants(r);
        if (e_seen) {
            pipeline.commit_q(r);
            r.tpc = next;
            return;
        }
        e_seen = upper_e_bit(upper);
        pc = next;
        next = next_next;
        if (--remaining == 0) {
            std::fprintf(stderr, "[vu%d] program at 0x%04X did not end\n", unit, start);
            return;
        }
    }
}

}  // namespace

void run_program(int unit, u32 start) {
    // Present with any value, even empty.
    static const bool exact_vu1 = env_text("PS2_VU_EXACT") != nullptr;
    if (unit != 0 && !exact_vu1) {
        continue_program(1, start);
        return;
    }
    run_exact(unit == 0 ? 0 : 1, start);
}

// Until the fast interpreter lands.
void interpret(int unit, u32 start) { run_exact(unit == 0 ? 0 : 1, start); }

void run_vu0(u32 start) { run_program(0, start); }

}  // namespace ps2::vu
