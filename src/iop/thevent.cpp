#include "iop/native.h"

namespace ps2::iop::kernel {

void install_thevent() { register_native_library("thevent", 0x101); }

}  // namespace ps2::iop::kernel
