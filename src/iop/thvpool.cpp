#include "iop/native.h"

namespace ps2::iop::kernel {

void install_thvpool() { register_native_library("thvpool", 0x101); }

}  // namespace ps2::iop::kernel
