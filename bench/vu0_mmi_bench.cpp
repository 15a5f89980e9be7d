// Interpreted VU0 macro and multimedia operations per second, on guest loops of 8 such operations and
// a 3-instruction loop step (guest/ee/bench_vu0.S, bench_mmi.S).
#include <cstdio>
#include <string>

#include "ee/dispatch.h"
#include "guest_loop.h"

namespace {

constexpr double kOperationsPerInstruction = 8.0 / 11.0;

void run(const std::string& name, const char* what) {
    const double per_second = bench::guest_instructions_per_second(name);
    std::printf("%-16s %7.1f million %s per second (%.1f million guest instructions)\n", name.c_str(),
                per_second * kOperationsPerInstruction / 1e6, what, per_second / 1e6);
}

}  // namespace

int main() {
    ps2::ee::set_host_stack_base();
    run("bench_vu0.elf", "VU0 macro operations");
    run("bench_mmi.elf", "MMI operations");
    return 0;
}
