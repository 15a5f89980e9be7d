#include "ipu/ipu.h"

namespace ps2::ipu {

void reset() {}

// The decoder's end-of-run line comes with the decoder itself.
void dump_stats() {}

}  // namespace ps2::ipu
