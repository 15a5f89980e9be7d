#include <cstring>

#include "ee/cpu.h"
#include "ee/kernel/kernel.h"

namespace ps2::kernel {

void reset() {}

void dump_threads() {}

void boot_main_thread(u32 entry, u32 gp, u32 argc, u32 argv) {
    ee::Cpu& c = ee::cpu;
    std::memset(&c, 0, sizeof c);
    c.pc = entry;
    c.gpr[ee::kGp].uw[0] = gp;
    c.gpr[ee::kA0].uw[0] = argc;
    c.gpr[ee::kA1].uw[0] = argv;
    c.cop0[ee::kCop0Status] = 0x70010C01;
    c.cop0[ee::kCop0PRId] = 0x2E20;
    c.vu0.vf[0][3] = vu::kOneFloat;
}

}  // namespace ps2::kernel
