/*
 * Holds the IOP's RAM, aligned to 64 bytes.
 */
#include "iop/memory.h"

namespace ps2::iop {

alignas(64) u8 ram[kRamSize + ee::kGuestSpare];

}  // namespace ps2::iop
