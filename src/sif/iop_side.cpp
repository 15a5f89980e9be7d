#include "sif/iop_side.h"

#include "iop/kernel.h"

namespace ps2::sif {

// The SIF libraries are known by name and their two kernel stubs take their places after the boot's
// own, so the kernel area and the HLE ids are laid out as the full SIF will lay them out; the RPC
// servers and the file server are not provided yet.
void install_iop_side() {
    using namespace iop::kernel;
    make_native_stub([](iop::Cpu& c) { c.gpr[iop::kV0] = 0; });
    make_native_stub([](iop::Cpu& c) { c.gpr[iop::kV0] = 0; });
    register_native_library("sifman", 0x101);
    register_native_library("sifcmd", 0x101);
}

}  // namespace ps2::sif
