#pragma once

namespace ps2::dmac {

void reset();
void dump_stats();

}  // namespace ps2::dmac
