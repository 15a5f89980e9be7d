#include "iop/native.h"

namespace ps2::iop::kernel {

void install_dmacman() { register_native_library("dmacman", 0x101); }

}  // namespace ps2::iop::kernel
