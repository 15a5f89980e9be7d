#include "frontend/run_options.h"

namespace ps2 {

RunOptions options;

}  // namespace ps2
