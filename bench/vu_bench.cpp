// Instruction pairs per second of the exact and the fast VU interpreter on a vertex-transform loop: a load, four
// multiply-accumulates against a matrix, a perspective DIV behind WAITQ, a store, an integer loop
// counter and one XGKICK per run into a GIF that drops its data. The first run after a micro-memory
// change pays for the timing analysis; steady-state runs find it cached.
#include <cstdio>
#include <vector>

#include "../tests/vu/vu_assembler.h"
#include "gif/gif.h"
#include "rounds.h"
#include "vu/interpreters.h"
#include "vu/registers.h"

namespace {

using namespace ps2;
using namespace vuasm;

constexpr u32 kVertices = 100;
constexpr u32 kPairsPerRun = 6 + 9 * kVertices;
constexpr int kSteadyRuns = 2000;

void load_transform() {
    clear_micro(1);
    const u32 loop = 3;
    load_program(1, 0, {
        {IADDIU(1, 0, 0), NOP},
        {IADDIU(2, 0, 512), NOP},
        {IADDIU(3, 0, kVertices), NOP},
        {LQI(XYZW, 1, 1), NOP},
        {DIV(0, 3, 1, 3), MULAbc(0, XYZW, 10, 1)},
        {LNOP, MADDAbc(1, XYZW, 11, 1)},
        {LNOP, MADDAbc(2, XYZW, 12, 1)},
        {WAITQ, MADDbc(3, XYZW, 2, 13, 1)},
        {ISUBIU(3, 3, 1), MULq(X | Y | Z, 2, 2)},
        {SQI(XYZW, 2, 2), NOP},
        {IBNE(3, 0, static_cast<u32>(loop - 11)), NOP},  // from pair 10 back to the loop
        {LNOP, NOP},
        {XGKICK(4), NOP},
        {LNOP, NOP | kEBit},
        {LNOP, NOP},
    });
    vu::Registers& r = vu::registers(1);
    r.vf[0][3] = 0x3F800000;
    for (u32 row = 0; row < 4; ++row) {
        for (u32 f = 0; f < 4; ++f) r.vf[10 + row][f] = row == f ? 0x40000000 : 0x3E800000;
    }
    for (u32 v = 0; v < kVertices; ++v) {
        for (u32 f = 0; f < 4; ++f) store_le<u32>(vu::data_memory[1] + 16 * v + 4 * f, 0x3F800000 + (v << 12) + (f << 16));
    }
    r.vi[4] = 1000;  // an end-of-packet tag with nothing after it
    store_le<u32>(vu::data_memory[1] + 16 * 1000, 0x00008000);
}

void drop(u32, const void*, u32) {}

void report(const char* what, const bench::Times& t) {
    // Times are nanoseconds per pair: the fastest round gives the most pairs per second.
    std::printf("%-28s %7.1f / %7.1f / %7.1f million pairs per second (min / median / max)\n", what, 1e3 / t.most,
                1e3 / t.median, 1e3 / t.least);
}

}  // namespace

int main() {
    gif::set_transfer_hook(drop);
    load_transform();
    struct Interpreter {
        const char* name;
        void (*run)(int, u32);
    };
    for (const Interpreter& it : {Interpreter{"exact", vu::run_exact}, Interpreter{"fast", vu::interpret}}) {
        const auto run = it.run;
        const bench::Times cold = bench::time_rounds(9, kPairsPerRun, [run] {
            vu::note_micro_write(1);
            run(1, 0);
        });
        run(1, 0);
        if (vu::registers(1).vi[2] != 512 + kVertices || vu::registers(1).tpc != 8 * 15) {
            std::printf("the transform loop did not run as written\n");
            return 1;
        }
        const bench::Times steady = bench::time_rounds(9, double{kPairsPerRun} * kSteadyRuns, [run] {
            for (int i = 0; i < kSteadyRuns; ++i) run(1, 0);
        });
        std::printf("%s interpreter\n", it.name);
        report("  first run (analysis cold)", cold);
        report("  steady state", steady);
    }
    return 0;
}
