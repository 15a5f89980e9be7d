#include "gs/gs.h"

// Placeholder until the privileged registers' events exist.
namespace ps2::gs {

void write_event_register(u32, u64) {}

}  // namespace ps2::gs
