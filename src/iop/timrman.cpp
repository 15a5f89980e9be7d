#include "iop/native.h"

namespace ps2::iop::kernel {

void install_timrman() { register_native_library("timrman", 0x101); }

}  // namespace ps2::iop::kernel
