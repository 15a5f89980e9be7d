// Time to save and to load a full snapshot of a booted machine, to a file and in memory (least, median
// and most of several rounds). Saving stops the emulation thread for this long, at every F5 and
// --save-state.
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

struct Times {
    double least, median, most;
};

// prepare runs before each round, outside the time.
template <typename Step, typename Prepare>
Times times_ms(Step step, Prepare prepare) {
    std::vector<double> ms;
    for (int i = 0; i < kRounds; ++i) {
        prepare();
        const Clock::time_point start = Clock::now();
        if (!step()) return {-1, -1, -1};
        ms.push_back(ms_since(start));
    }
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2], ms.back()};
}

template <typename Step>
Times times_ms(Step step) {
    return times_ms(step, [] {});
}

void print(const char* what, Times t) {
    std::printf("  %-22s %7.2f / %7.2f / %7.2f ms (min / median / max)\n", what, t.least, t.median, t.most);
}

}  // namespace

int main() {
    ee::register_boot_executable(nullptr, 0);
    ps2::boot(ee::kIdlePc, {"bench"});
    fill_memories();
    const std::string path = "state_bench.state";
    std::vector<u8> bytes;
    const Times save_memory = times_ms([&bytes] {
        state::Writer w(40u << 20);
        state::serialize(w);
        bytes = w.bytes();
        return true;
    });
    const Times load_memory = times_ms([&bytes] { return state::load_buffer(bytes.data(), bytes.size()); });
    // F5 names a new file each time; --save-state and a repeated path replace the one before.
    const Times save_new = times_ms([&path] { return state::save_file(path); }, [&path] { std::remove(path.c_str()); });
    const Times save_file = times_ms([&path] { return state::save_file(path); });
    const Times load_file = times_ms([&path] { return state::load_file(path); });
    std::remove(path.c_str());
    std::printf("snapshot of %zu KB, %d rounds each:\n", bytes.size() / 1024, kRounds);
    print("save (new file)", save_new);
    print("save (replacing a file)", save_file);
    print("load (file)", load_file);
    print("save (memory)", save_memory);
    print("load (memory)", load_memory);
    return save_new.least < 0 || save_file.least < 0 || load_file.least < 0 ? 1 : 0;
}
