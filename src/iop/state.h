#pragma once

namespace ps2::state {
class Stream;
}

namespace ps2::iop {

// The "iop" snapshot section: the IOP registers and RAM, then the sections of every IOP-side component.
void save_state(state::Stream& s);

}  // namespace ps2::iop

namespace ps2::iop::kernel {

// The "iopkern" section: threads, modules, guest libraries, allocations, interrupt handlers, timed
// events and the kernel's counters. Loading rebinds every trap to this build's HLE ids.
void save_state(state::Stream& s);

}  // namespace ps2::iop::kernel
