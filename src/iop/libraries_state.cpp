#include "iop/libraries_state.h"

#include "state/stream.h"

namespace ps2::iop::kernel {

// No native library keeps an object outside IOP memory, so the section holds its tag alone.
void save_libraries_state(state::Stream& s) { s.section("ioplibs"); }

}  // namespace ps2::iop::kernel
