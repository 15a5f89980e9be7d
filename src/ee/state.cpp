/*
 * Saves or loads the EE side of a snapshot through one sequence of calls, so the field order is
 * the file format for both directions. The stream's saving flag matters just for the event list,
 * which is rebuilt on loading.
 */
#include "ee/state.h"

#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/memory.h"
#include "ee/run_loop.h"
#include "frontend/run_options.h"
#include "state/stream.h"

namespace ps2::ee {

namespace {
constexpr std::size_t kEventBytes = sizeof(s32) + sizeof(u64);
}

void save_state(state::Stream& s) {
    s.section("ee");
    s.io(&cpu, sizeof cpu);
    s.io_memory(ram, kRamSize);
    s.io_memory(scratchpad, kScratchpadSize);
    s.io_field(hw::clock_base);
    s.io_field(hw::slice_length);
    // The counter is private to the run loop, so it travels through a copy; when saving, the same
    // value is written back.
    u64 frames = frame_count();
    s.io_field(frames);
    set_frame_count(frames);
    s.io_field(hw::iop_clock);
    u8 pal = options.pal;
    s.io_field(pal);
    options.pal = pal != 0 ? 1 : 0;
    const u32 n = s.io_count(hw::events.size(), kEventBytes);
    if (!s.saving) {
        hw::events.clear();
        hw::events.resize(n);
    }
    for (hw::Event& e : hw::events) {
        s.io_field(e.id);
        s.io_field(e.due);
        if (!s.saving) e.action = event_action(e.id, e.due);
    }
    if (!s.saving) hw::check_loaded_events();
}

}  // namespace ps2::ee
