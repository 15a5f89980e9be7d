#pragma once

namespace ps2::ipu {

void reset();
void dump_stats();

}  // namespace ps2::ipu
