// IOP interpreter instructions per second on a small guest loop (guest/iop/bench_loop.S), straight
// through ps2::iop::interpret and through the IOP run loop's 512-cycle steps. The console's IOP runs
// 36.864 million instructions per second at most.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/guest_word.h"
#include "iop/cpu.h"
#include "iop/kernel.h"
#include "iop/memory.h"

namespace {

using namespace ps2;

constexpr double kIopHz = 36.864e6;
// The loop rounds per run; a first argument sets another count (small ones suit callgrind).
u32 rounds = 20'000'000;
// The guest loop counts as 12 instructions a round, so the default is 240 million. The LL factor
// makes the product 64-bit, and rounds is read at each call, so a count from the command line
// takes effect.
s64 instructions() { return 12LL * rounds; }

// Copies the loadable segments of a 32-bit little-endian ELF file into IOP RAM and returns its
// entry point. Zero means failure, which main checks for; 52 bytes is the size of the ELF header.
u32 load(const std::string& path) {
    std::vector<u8> image;
    if (!read_file(path, image) || image.size() < 52) return 0;
    const u32 phoff = load_le<u32>(image.data() + 28);
    const u32 phnum = load_le<u16>(image.data() + 44);
    for (u32 k = 0; k < phnum; ++k) {
        const u8* ph = image.data() + phoff + 32 * k;
        // Type 1 is a loadable segment; the others put nothing in memory.
        if (load_le<u32>(ph) != 1) continue;
        // The mask turns a segment address into an offset in RAM, so 0x80010000 lands at 0x10000.
        // It relies on kRamSize being a power of two.
        const u32 vaddr = load_le<u32>(ph + 8) & (iop::kRamSize - 1);
        const u32 filesz = load_le<u32>(ph + 16);
        if (vaddr + filesz > iop::kRamSize) return 0;
        std::memcpy(iop::ram + vaddr, image.data() + load_le<u32>(ph + 4), filesz);
    }
    return load_le<u32>(image.data() + 24);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double interpret_once(u32 entry) {
    iop::kernel::reset();
    std::memset(&iop::cpu, 0, sizeof iop::cpu);
    iop::cpu.pc = entry;
    // MIPS branches have a delay slot, so the CPU state carries the following address too, and
    // both must be set to start at entry.
    iop::cpu.next_pc = entry + 4;
    iop::cpu.gpr[iop::kA0] = rounds;
    // The budget is the expected instruction count, and the rate divides that same count by the
    // time taken, not a measured one.
    s64 budget = instructions();
    const auto start = std::chrono::steady_clock::now();
    iop::interpret(iop::cpu, budget);
    return static_cast<double>(instructions()) / seconds_since(start);
}

double run_loop_once(u32 entry) {
    iop::kernel::reset();
    const s32 id = iop::kernel::create_thread(entry, 0x1000, 10, 0, 0, 0);
    iop::kernel::start_thread(id, rounds, 0);
    const auto start = std::chrono::steady_clock::now();
    // The limit is eight times the instruction count, the ratio of the 294.912 MHz EE clock to the
    // IOP's 36.864 MHz. The rate then uses the cycles the IOP reports.
    iop::run(static_cast<u64>(instructions()) * 8);
    return static_cast<double>(iop::cycles()) / seconds_since(start);
}

// Takes the measurement as a function pointer so both paths are run and reported alike. A best of
// 368.64 million per second prints as 10.0 x.
void report(const char* what, double (*once)(u32), u32 entry) {
    double best = 0;
    for (int k = 0; k < 3; ++k) best = std::max(best, once(entry));  // noise only slows a run down
    std::printf("%-22s %7.1f million IOP instructions per second (%.1f x 36.864 MHz)\n", what, best / 1e6,
                best / kIopHz);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) rounds = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
    const u32 entry = load(std::string(GUEST_DIR) + "/iop/bench_loop.elf");
    if (entry == 0) {
        std::fprintf(stderr, "cannot load iop/bench_loop.elf\n");
        return 1;
    }
    report("interpret", interpret_once, entry);
    report("run loop (512 steps)", run_loop_once, entry);
    return 0;
}
