#pragma once

namespace ps2::gif {

void reset();
void dump_stats();

}  // namespace ps2::gif
