#include "iop/native.h"

namespace ps2::iop::kernel {

void install_thmsgbx() { register_native_library("thmsgbx", 0x101); }

}  // namespace ps2::iop::kernel
