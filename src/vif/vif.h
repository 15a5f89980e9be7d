#pragma once

namespace ps2::vif {

void reset();
void dump_stats();

}  // namespace ps2::vif
