#include "gs/state.h"

// The render side's register file and the small state beside it; the register writes, transfers and
// renderers all work on these one copies.
namespace ps2::gs {

namespace {
RegisterState state{};
TransferState transfer{};
u32 generation = 0;
PacketInfo packet{};
}  // namespace

RegisterState& registers() { return state; }
TransferState& transfer_state() { return transfer; }
u32 state_generation() { return generation; }
void bump_state_generation() { ++generation; }

void set_packet_info(u32 path, float min_x, float max_x, u32 count) { packet = {path, min_x, max_x, count}; }
const PacketInfo& packet_info() { return packet; }

}  // namespace ps2::gs
