// Time to save and to load a full snapshot of a booted machine, to a file and in memory (best of
// several rounds). Saving stops the emulation thread for this long, at every F5 and --save-state.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ee/boot.h"
#include "ee/memory.h"
#include "ee/registry.h"
#include "ee/run_loop.h"
#include "iop/memory.h"
#include "state/snapshot.h"
#include "state/stream.h"

namespace {

using namespace ps2;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Memories full of changing bytes, as a game leaves them.
void fill_memories() {
    u32 x = 0x12345678;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return static_cast<u8>(x);
    };
    std::generate(ee::ram, ee::ram + ee::kRamSize, next);
    std::generate(iop::ram, iop::ram + iop::kRamSize, next);
}

template <typename Step>
double best_ms(Step step) {
    double best = 1e300;
    for (int i = 0; i < kRounds; ++i) {
        const Clock::time_point start = Clock::now();
        if (!step()) return -1;
        best = std::min(best, ms_since(start));
    }
    return best;
}

}  // namespace

int main() {
    ee::register_boot_executable(nullptr, 0);
    ps2::boot(ee::kIdlePc, {"bench"});
    fill_memories();
    const std::string path = "state_bench.state";
    std::vector<u8> bytes;
    const double save_memory = best_ms([&bytes] {
        state::Writer w(40u << 20);
        state::serialize(w);
        bytes = w.bytes();
        return true;
    });
    const double load_memory = best_ms([&bytes] { return state::load_buffer(bytes.data(), bytes.size()); });
    const double save_file = best_ms([&path] { return state::save_file(path); });
    const double load_file = best_ms([&path] { return state::load_file(path); });
    std::remove(path.c_str());
    std::printf("snapshot of %zu KB: save %.2f ms, load %.2f ms (file); save %.2f ms, load %.2f ms (memory)\n",
                bytes.size() / 1024, save_file, load_file, save_memory, load_memory);
    return save_file < 0 || load_file < 0 ? 1 : 0;
}
