#include "ee/kernel/kernel.h"

namespace ps2::kernel {

bool reschedule_pending = false;

void request_reschedule() { reschedule_pending = true; }

bool interrupt_pending() { return reschedule_pending; }

bool in_interrupt() { return false; }

void deliver_interrupts(ee::Cpu&) {
    // No guest handlers can be registered until the syscalls exist; a raised cause only ends the slice.
    reschedule_pending = false;
}

void vsync_flag_update() {}

std::function<void()> alarm_action(s32) {
    return [] {};
}

}  // namespace ps2::kernel
