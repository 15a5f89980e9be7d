#include "iop/native.h"

namespace ps2::iop::kernel {

void install_heaplib() { register_native_library("heaplib", 0x101); }

}  // namespace ps2::iop::kernel
