// Guest instructions per second of the EE interpreter on compiled guest loops (integer, loads and
// stores, floating point).
#include <cstdio>
#include <string>

#include "ee/dispatch.h"
#include "guest_loop.h"

namespace {

void run(const std::string& name) {
    std::printf("%-16s %7.1f million guest instructions per second\n", name.c_str(),
                bench::guest_instructions_per_second(name) / 1e6);
}

}  // namespace

int main() {
    ps2::ee::set_host_stack_base();
    run("bench_int.elf");
    run("bench_mem.elf");
    run("bench_float.elf");
    return 0;
}
