#pragma once
#include <atomic>

#include "common/types.h"

namespace ps2::platform {

// Blocks while the word still holds the value (no time-out); the counters that threads hand each
// other (displayed frames, fences) wake their waiters with wake_all.
void wait_while_equal(const std::atomic<u32>& word, u32 value);
void wake_all(std::atomic<u32>& word);

}  // namespace ps2::platform
