// Cost of finding the translation of a VU1 start: the common case (the slot's stamp still matches), the
// re-validation of a remembered variant after an unrelated micro-memory change, and the reachable walk
// with its hash that only code never seen at that address pays. The program is a 64-pair loop body.
#include <cstdio>
#include <vector>

#include "../tests/vu/vu_assembler.h"
#include "rounds.h"
#include "vu/programs.h"

namespace {

using namespace ps2;
using namespace vuasm;

constexpr int kLookups = 100000;

void load_body() {
    clear_micro(1);
    std::vector<Pair> pairs;
    for (u32 i = 0; i < 60; ++i) pairs.push_back({IADDIU(1 + i % 8, 0, i), MUL(XYZW, 2, 3, 4)});
    pairs.push_back({IBNE(1, 0, static_cast<u32>(-20)), NOP});
    pairs.push_back({LNOP, NOP});
    pairs.push_back({LNOP, NOP | kEBit});
    pairs.push_back({LNOP, NOP});
    load_program(1, 0x800, pairs);
}

void report(const char* what, const bench::Times& t) {
    std::printf("%-34s %8.1f / %8.1f / %8.1f ns per lookup (min / median / max)\n", what, t.least, t.median, t.most);
}

}  // namespace

int main() {
    load_body();
    vu::find_program(0x800);
    volatile bool found = false;
    const bench::Times hit = bench::time_rounds(9, kLookups, [&] {
        for (int i = 0; i < kLookups; ++i) found = vu::find_program(0x800) != nullptr;
    });
    const bench::Times variant = bench::time_rounds(9, kLookups, [&] {
        for (int i = 0; i < kLookups; ++i) {
            vu::note_micro_write(1);
            found = vu::find_program(0x800) != nullptr;
        }
    });
    volatile u64 key = 0;
    const bench::Times walk = bench::time_rounds(9, kLookups / 10, [&] {
        for (int i = 0; i < kLookups / 10; ++i) {
            key = vu::program_key(vu::micro_memory[1], 0x800, vu::reachable_pairs(vu::micro_memory[1], 0x3FFF, 0x800));
        }
    });
    report("stamp hit", hit);
    report("variant after an unrelated change", variant);
    report("reachable walk and key", walk);
    return 0;
}
