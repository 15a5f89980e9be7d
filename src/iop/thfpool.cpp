#include "iop/native.h"

namespace ps2::iop::kernel {

void install_thfpool() { register_native_library("thfpool", 0x101); }

}  // namespace ps2::iop::kernel
