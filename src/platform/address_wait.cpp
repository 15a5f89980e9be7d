/*
 * Waits with acquire order, so data stored before a releasing change is visible afterwards.
 */
#include "platform/address_wait.h"

namespace ps2::platform {

void wait_while_equal(const std::atomic<u32>& word, u32 value) { word.wait(value, std::memory_order_acquire); }

void wake_all(std::atomic<u32>& word) { word.notify_all(); }

}  // namespace ps2::platform
