#pragma once
#include "common/types.h"

namespace ps2 {

// The count-bit field (1 to 32 bits) of a register value that starts at bit `first`.
inline u32 field(u64 value, u32 first, u32 count) { return static_cast<u32>((value >> first) & ((u64{1} << count) - 1)); }

}  // namespace ps2
