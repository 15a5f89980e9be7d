#include "gs/state.h"

// Placeholders until the register writes exist.
namespace ps2::gs {

void write_register(u32, u64) {}
void write_packed(u32, const u8*) {}

}  // namespace ps2::gs
