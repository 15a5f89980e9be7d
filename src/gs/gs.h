#pragma once
#include <vector>

#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::gs {

void reset();
u64 primitive_count();
// Waits until all GPU work submitted so far has finished; nothing without a GPU renderer.
void finish_gpu();
// The displayed picture, one word per pixel (red in the low byte); false when nothing is displayed.
bool read_current_display(std::vector<u32>& pixels, u32& width, u32& height);
void dump_stats();

// The privileged registers at 0x12000000-0x12001FFF (CSR 0x12001000, IMR 0x12001010 ...).
constexpr u32 kCsr = 0x12001000;
constexpr u32 kImr = 0x12001010;
u64 read_privileged(u32 address);
void write_privileged(u32 address, u64 value);
// Start (true) or end of vertical sync.
void vsync(bool start);
// Quadwords of the current local-to-host image transfer; zeros while none runs.
void read_image(void* destination, u32 quadwords);

// The "gs" snapshot section: CSR, IMR and the other privileged registers the GS remembers.
void save_state(state::Stream& s);

}  // namespace ps2::gs
