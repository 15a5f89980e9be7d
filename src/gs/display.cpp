#include "gs/gs.h"

// Placeholder until the displayed frame is read out: no display circuit is shown.
namespace ps2::gs {

bool read_display_image(const DisplayRegs&, std::vector<u32>&, u32&, u32&) { return false; }
bool compose_display(const DisplayRegs&, std::vector<u32>&, u32&, u32&) { return false; }
bool read_current_display(std::vector<u32>&, u32&, u32&) { return false; }
bool compose_current_display(std::vector<u32>&, u32&, u32&) { return false; }

}  // namespace ps2::gs
