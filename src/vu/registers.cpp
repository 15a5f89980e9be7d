#include "vu/registers.h"

#include <atomic>
#include <cstring>

#include "dma/ring.h"
#include "ee/cpu.h"
#include "ee/memory.h"
#include "state/stream.h"

namespace ps2::vu {

namespace {
Registers vu1_registers;
u32 top[2];
u32 itop[2];
// Both start at 1 so that the first use of every cache computes afresh. The EE's stores raise them on
// the emulation thread while the worker's MPG and caches use VU1's, hence atomics; relaxed, because a
// reader that acts on what it sees was fenced against the writer (the worker ring or its fence).
std::atomic<u8> changed[2] = {1, 1};
std::atomic<u32> generation[2] = {1, 1};
}  // namespace

void note_micro_write(u32 unit) {
    unit &= 1;
    changed[unit].store(1, std::memory_order_relaxed);
    generation[unit].fetch_add(1, std::memory_order_relaxed);
}

u32 micro_generation(u32 unit) { return generation[unit & 1].load(std::memory_order_relaxed); }
bool micro_changed(u32 unit) { return changed[unit & 1].load(std::memory_order_relaxed) != 0; }
void clear_micro_changed(u32 unit) { changed[unit & 1].store(0, std::memory_order_relaxed); }

Registers& registers(int unit) { return unit == 0 ? ee::cpu.vu0 : vu1_registers; }

u32 read_tpc(int unit) { return registers(unit).tpc; }

void set_top_itop(int unit, u32 value_top, u32 value_itop) {
    top[unit != 0] = value_top;
    itop[unit != 0] = value_itop;
}
u32 read_top(int unit) { return top[unit != 0]; }
u32 read_itop(int unit) { return itop[unit != 0]; }

void reset_vu1() {
    // VU0's pair belongs to the emulation thread, VU1's to the worker while it runs.
    if (hw::thread_kind() != hw::kWorkerThread) top[0] = itop[0] = 0;
    if (hw::worker_ring_active() && hw::thread_kind() != hw::kWorkerThread) {
        hw::gs_ring_push(hw::worker_ring(), hw::kRecordVu1Reset, 0, 0, nullptr, 0);
        return;
    }
    std::memset(&vu1_registers, 0, sizeof vu1_registers);
    vu1_registers.vf[0][3] = kOneFloat;
    top[1] = 0;
    itop[1] = 0;
}

void save_state(state::Stream& s) {
    s.section("vu");
    s.io_field(vu1_registers);
    if (s.version >= 6) {
        s.io_field(top);
        s.io_field(itop);
    } else {
        // Older files keep one pair, which both units take.
        s.io_field(top[1]);
        s.io_field(itop[1]);
        top[0] = top[1];
        itop[0] = itop[1];
    }
    s.io_memory(micro_memory[0], kVu0MemorySize);
    s.io_memory(data_memory[0], kVu0MemorySize);
    s.io_memory(micro_memory[1], kVu1MemorySize);
    s.io_memory(data_memory[1], kVu1MemorySize);
    if (!s.saving) {
        note_micro_write(0);
        note_micro_write(1);
    }
}

}  // namespace ps2::vu
