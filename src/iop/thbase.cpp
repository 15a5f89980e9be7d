#include "iop/native.h"

namespace ps2::iop::kernel {

void install_thbase() { register_native_library("thbase", 0x101); }

}  // namespace ps2::iop::kernel
