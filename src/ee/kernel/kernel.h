#pragma once
#include <functional>

#include "common/types.h"

namespace ps2::ee {
struct Cpu;
}

namespace ps2::kernel {

void reset();
// Thread 1 starts at the entry point with a0 = argc and a1 = argv; the EE context is cleared and seeded.
void boot_main_thread(u32 entry, u32 gp, u32 argc, u32 argv);

// Devices and interrupt-context syscalls ask for a delivery and thread switch through this flag.
extern bool reschedule_pending;
void request_reschedule();
bool interrupt_pending();
bool in_interrupt();
// Between slices of the run loop: runs the guest handlers of raised causes and performs thread switches.
void deliver_interrupts(ee::Cpu& context);
// The SetVSyncFlag words, written at each vertical blank.
void vsync_flag_update();
void dump_threads();

// The action of kernel alarm n, rebuilt after a snapshot load.
std::function<void()> alarm_action(s32 n);

}  // namespace ps2::kernel
