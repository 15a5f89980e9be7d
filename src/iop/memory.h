/*
 * Declares IOP RAM: 2 MiB plus spare bytes after it.
 */
#pragma once
#include "common/types.h"
#include "ee/memory.h"

namespace ps2::iop {

constexpr u32 kRamSize = 0x200000;
extern u8 ram[kRamSize + ee::kGuestSpare];

}  // namespace ps2::iop
