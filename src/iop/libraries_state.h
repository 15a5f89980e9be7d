#pragma once

namespace ps2::state {
class Stream;
}

namespace ps2::iop::kernel {

// The "ioplibs" section: the kernel objects and counters the native IOP libraries keep outside IOP memory.
void save_libs(state::Stream& s);

}  // namespace ps2::iop::kernel
