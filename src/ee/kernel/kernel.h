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

// SYSCALL at pc: the call number is in v1; the pc after it is already stored.
void syscall(ee::Cpu& context, u32 pc);

// COP0 for MFC0, MTC0, ERET, EI and DI.
u32 read_cop0(ee::Cpu& context, u32 index);
void write_cop0(ee::Cpu& context, u32 index, u32 value);
u32 eret(ee::Cpu& context);
void set_eie(ee::Cpu& context, bool on);

// The action of kernel alarm n, rebuilt after a snapshot load.
std::function<void()> alarm_action(s32 n);

}  // namespace ps2::kernel
