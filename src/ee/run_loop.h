#pragma once
#include "common/types.h"

namespace ps2 {

extern bool save_state_due;
extern bool state_loaded;

// Scheduler event 0: one per displayed field.
void vblank();
// Scheduler event 101.
void iop_vblank_end();
u64 frame_count();
// Snapshot loading restores the counter.
void set_frame_count(u64 count);

}  // namespace ps2

namespace ps2::ee {

constexpr u32 kIdlePc = 0x1010;

int run_loop();

}  // namespace ps2::ee
