#include "iop/libraries_state.h"

#include "state/stream.h"

namespace ps2::iop::kernel {

// The libraries keep no objects outside IOP memory yet, so the section holds its tag alone.
void save_libraries_state(state::Stream& s) { s.section("ioplibs"); }

}  // namespace ps2::iop::kernel
