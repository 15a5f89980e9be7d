#include "iop/native.h"

namespace ps2::iop::kernel {

void install_thsemap() { register_native_library("thsemap", 0x101); }

}  // namespace ps2::iop::kernel
