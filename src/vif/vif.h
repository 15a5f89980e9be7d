#pragma once
#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::vif {

// Clears VIF0 and the emulation side's VIF1; the worker clears its own copy of VIF1 when it meets
// the VU1 reset record.
void reset();
void reset_worker_vif1();
void dump_stats();

// While the VU worker runs, VIF1 is executed twice: the emulation side keeps the registers, stalls and
// interrupts in step for the EE, the worker's copy writes VU1 memory, runs VU1 and sends PATH2. Both
// see the same words in the same order, so at rest (after a fence) they hold the same registers and
// have run and held the same words. Logs a "[vif1]" line and answers false when they do not.
bool copies_agree();

// VIF0 (unit 0, 0x10003800) and VIF1 (unit 1, 0x10003C00) registers by offset 0-0x3FF.
u32 read_register(u32 unit, u32 offset);
void write_register(u32 unit, u32 offset, u32 value);
// Quadwords into a VIF FIFO.
void write_fifo(u32 unit, const void* data, u32 quadwords);
// Whether the VIF stopped on an interrupt bit, and how many words it holds unexecuted: the DMAC pauses
// the unit's channel on them.
bool is_stalled(u32 unit);
u32 pending_words(u32 unit);

// A test hook in place of the interpreter: it sees the FIFO data and answers the stall questions. Null
// members keep this build's answers.
struct TestHooks {
    void (*fifo)(u32 unit, const void* data, u32 quadwords) = nullptr;
    bool (*stalled)(u32 unit) = nullptr;
    u32 (*pending)(u32 unit) = nullptr;
};
void set_test_hooks(const TestHooks& hooks);

// The "vif" snapshot section: the registers VIF0 and VIF1 remember.
void save_state(state::Stream& s);

}  // namespace ps2::vif
