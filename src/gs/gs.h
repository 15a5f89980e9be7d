#pragma once
#include <vector>

#include "common/types.h"

namespace ps2::gs {

void reset();
u64 primitive_count();
// Waits until all GPU work submitted so far has finished; nothing without a GPU renderer.
void finish_gpu();
// The displayed picture, one word per pixel (red in the low byte); false when nothing is displayed.
bool read_current_display(std::vector<u32>& pixels, u32& width, u32& height);
void dump_stats();

}  // namespace ps2::gs
