// The exact interpreter: pair by pair, upper halves with the console's float rules, and the visible
// timing of the pipeline (delayed flags, delayed Q, the branch hazard, the E bit's delay slot).
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/env.h"
#include "common/guest_word.h"
#include "vu/arith.h"
#include "vu/interpreters.h"
#include "vu/lower.h"
#include "vu/programs.h"
#include "vu/timing.h"
#include "vu/upper.h"
#include "vu/vu0.h"

namespace ps2::vu {

namespace {

void write_back(Registers& r, PipelineState& pipeline, const UpperResult& up) {
    if (up.destination == kNoDestination) return;
    if (up.destination == kAccumulator) write_fields(r.acc, up.result, up.mask);
    else if (up.destination != 0) write_fields(r.vf[up.destination], up.result, up.mask);
    if (up.update_flags) {
        write_mac_status(r, up.result, up.mask);
        pipeline.push_mac_status(pipeline.pair_counter, r.mac, r.status);
    }
}

}  // namespace

void run_exact(int unit, u32 start) {
    PipelineState pipeline;
    Machine m = start_run(unit, pipeline);
    Registers& r = *m.vu;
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
        begin_pair(m, pipeline, r, pc, upper);
        // Half the pairs of typical code have an upper NOP: it skips the executor and the write-back.
        const bool upper_idle = upper_does_nothing(upper);
        if (!upper_idle) execute_upper(up, r, upper);
        std::memcpy(before_vi, r.vi, sizeof r.vi);
        hazard = run_lower(m, r, lower, upper, pc, next_next, hazard, saved_vi);
        std::swap(saved_vi, before_vi);
        if (!upper_idle) write_back(r, pipeline, up);
        apply_pending_status(m, r, pipeline);
        if (!upper_idle && up.clip_write) {
            r.clip = up.clip_value;
            pipeline.push_clip(pipeline.pair_counter + pipeline.stall_total, r.clip);
        }
        if (end_pair(r, pipeline, e_seen, next)) return;
        e_seen = upper_e_bit(upper);
        pc = next;
        next = next_next;
        if (--remaining == 0) {
            report_no_end(unit, start);
            return;
        }
    }
}

void run_program(int unit, u32 start) {
    // Present with any value, even empty.
    static const bool exact_vu1 = env_text("PS2_VU_EXACT") != nullptr;
    if (unit != 0 && !exact_vu1) {
        continue_program(1, start);
        return;
    }
    run_exact(unit == 0 ? 0 : 1, start);
}

void run_vu0(u32 start) { run_program(0, start); }

}  // namespace ps2::vu
