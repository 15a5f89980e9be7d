#include "ee/kernel/kernel.h"

namespace ps2::kernel {

bool reschedule_pending = false;

void request_reschedule() { reschedule_pending = true; }

bool interrupt_pending() { return reschedule_pending; }

bool in_interrupt() { return false; }

std::function<void()> alarm_action(s32) {
    return [] {};
}

}  // namespace ps2::kernel
