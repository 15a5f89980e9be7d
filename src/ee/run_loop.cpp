#include "ee/run_loop.h"

#include "common/log.h"
#include "ee/clock.h"
#include "frontend/run_options.h"
#include "iop/kernel.h"

namespace ps2 {

bool save_state_due = false;
bool state_loaded = false;

namespace {
u64 frames = 0;
}

u64 frame_count() { return frames; }

void vblank() {
    ++frames;
    if (options.frame_limit != 0 && frames >= options.frame_limit) halt("frame limit reached");
    hw::schedule_event(0, hw::cycle_now() + (options.pal ? 0x5A0000 : 0x4B0000), vblank);
}

void iop_vblank_end() { iop::kernel::vblank_edge(false); }

}  // namespace ps2

namespace ps2::ee {

int run_loop() {
    // Guest code cannot run yet: the dispatcher and the translated tables are the next step.
    if (!halted()) halt("this build cannot run guest code yet");
    log("[ee] stopped after %llu frames, %llu cycles: %s\n", static_cast<unsigned long long>(frame_count()),
        static_cast<unsigned long long>(hw::cycle_now()), halt_reason().c_str());
    return 0;
}

}  // namespace ps2::ee
