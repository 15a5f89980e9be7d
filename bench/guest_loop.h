#pragma once
// Runs a guest loop program in the EE interpreter and measures it. Every instruction costs one cycle,
// so the cycles used count the guest instructions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/dispatch.h"
#include "ee/elf.h"
#include "ee/interpreter.h"
#include "ee/run_loop.h"

namespace bench {

// One run of the guest loop; the instructions per second.
inline double run_guest_once(const std::string& name) {
    using namespace ps2;
    u32 entry = 0;
    const std::string path = std::string(GUEST_DIR) + "/" + name;
    if (!load_elf_file(path, entry)) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        return 0;
    }
    ee::Cpu& c = ee::cpu;
    c.pc = entry;
    c.gpr[ee::kRa].ud[0] = ee::kIdlePc;
    hw::set_slice(c, 0x7FFFFFFF);
    const s32 before = c.budget;
    const auto start = std::chrono::steady_clock::now();
    ee::interpret(&c, 0, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(before - c.budget) / seconds;
}

// The best of three runs: a shared machine's noise only ever slows a run down.
inline double guest_instructions_per_second(const std::string& name) {
    double best = 0;
    for (int i = 0; i < 3; ++i) best = std::max(best, run_guest_once(name));
    return best;
}

}  // namespace bench
