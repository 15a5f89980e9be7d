// Guest instructions per second of the EE interpreter on compiled guest loops (integer, loads and
// stores, floating point). Every instruction costs one cycle, so the cycles used count them.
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

namespace {

using namespace ps2;

// One run of the guest loop; the instructions per second.
double run_once(const std::string& name) {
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
void run(const std::string& name) {
    double best = 0;
    for (int i = 0; i < 3; ++i) best = std::max(best, run_once(name));
    std::printf("%-16s %7.1f million guest instructions per second\n", name.c_str(), best / 1e6);
}

}  // namespace

int main() {
    ee::set_host_stack_base();
    run("bench_int.elf");
    run("bench_mem.elf");
    run("bench_float.elf");
    return 0;
}
