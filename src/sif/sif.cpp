#include "sif/sif.h"

#include <cstddef>

#include "common/log.h"

namespace ps2::sif {

// Nothing travels between the processors until the SIF is built.
void pump() {}

void dump() { log("[sif] %zu packets wait for the EE (processed %d)\n", std::size_t{0}, 0); }

}  // namespace ps2::sif
