#include "gs/gs.h"

// Placeholders until the privileged registers and the transfer copies exist.
namespace ps2::gs {

void write_event_register(u32, u64) {}
void write_transfer_register(u32, u64) {}

}  // namespace ps2::gs
