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

// The loops named on the command line (e.g. one of them under callgrind), else all three.
int main(int argc, char** argv) {
    ps2::ee::set_host_stack_base();
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) run(argv[i]);
        return 0;
    }
    run("bench_int.elf");
    run("bench_mem.elf");
    run("bench_float.elf");
    return 0;
}
