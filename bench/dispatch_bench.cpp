// Dispatches per second through the dispatcher into a translated unit, and headless idle frames per
// second (every thread waiting, the clock jumping from event to event).
#include <chrono>
#include <cstdio>

#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/dispatch.h"
#include "ee/registry.h"
#include "ee/run_loop.h"
#include "frontend/run_options.h"

namespace {

using namespace ps2;

constexpr u32 kStart = 0x00100000;

// One guest block that returns to its caller at once, as a leaf function does.
void leaf_unit(ee::Cpu* c, u32, u32) {
    c->budget -= 2;
    c->pc = c->gpr[ee::kRa].uw[0];
}

u16 entries[0x1000] = {1};
const ee::UnitInfo units[] = {{kStart, 0x4000, leaf_unit, entries}};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    ee::register_boot_executable(units, 1);
    ee::set_host_stack_base();
    ee::Cpu& c = ee::cpu;
    c.gpr[ee::kRa].uw[0] = kStart;
    hw::set_slice(c, 1 << 30);

    constexpr u64 kDispatches = 50'000'000;
    auto start = std::chrono::steady_clock::now();
    for (u64 i = 0; i < kDispatches; ++i) {
        c.pc = kStart;
        ee::dispatch(&c, 0, 0);
    }
    double t = seconds_since(start);
    std::printf("dispatch into a unit: %.1f million per second\n", static_cast<double>(kDispatches) / t / 1e6);

    // Idle frames: the frame event chain alone, with nothing to run.
    constexpr u64 kFrames = 200'000;
    options.frame_limit = kFrames;
    c.pc = ee::kIdlePc;
    hw::schedule_event(0, hw::cycle_now() + 0x5A0000, vblank);
    std::fflush(stdout);
    start = std::chrono::steady_clock::now();
    ee::run_loop();
    t = seconds_since(start);
    std::printf("headless idle frames: %.0f per second\n", static_cast<double>(kFrames) / t);
    return 0;
}
