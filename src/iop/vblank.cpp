#include "iop/native.h"

namespace ps2::iop::kernel {

void install_vblank() { register_native_library("vblank", 0x101); }

}  // namespace ps2::iop::kernel
