#include "gs/gs.h"

// Placeholder until the transfer copies exist.
namespace ps2::gs {

void write_transfer_register(u32, u64) {}

}  // namespace ps2::gs
