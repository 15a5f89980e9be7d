#include "sif/sif.h"

namespace ps2::sif {

// Nothing travels between the processors until the SIF is built.
void pump() {}

}  // namespace ps2::sif
