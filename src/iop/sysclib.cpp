#include "iop/native.h"

namespace ps2::iop::kernel {

void install_sysclib() { register_native_library("sysclib", 0x103); }

}  // namespace ps2::iop::kernel
