/*
 * Returns the native IOP kernel to its start state and hands it each vertical-blank edge. A boot
 * first empties the tables, counters and CPU registers, then makes the two return stubs, then lets
 * the libraries and devices install their exports; clearing any later would wipe what they had
 * installed.
 */
#include "iop/kernel.h"

#include <cstring>

#include "cdvd/cdvd.h"
#include "cdvd/ioman.h"
#include "iop/bus.h"
#include "iop/modules.h"
#include "iop/native.h"
#include "iop/thbase.h"
#include "sif/iop_side.h"

namespace ps2::iop::kernel {

bool trace_iop = false;
bool trace_iop_hle = false;

void set_trace(bool iop_trace, bool hle_trace) {
    trace_iop = iop_trace;
    trace_iop_hle = hle_trace;
}

void reset() {
    hw_reset();
    boot();
}

void boot() {
    hle_exports.clear();
    hle_ids.clear();
    native_stubs.clear();
    native_libraries.clear();
    guest_libraries.clear();
    clear_modules();
    threads.clear();
    allocations.clear();
    clear_events();
    current_id = 0;
    next_thread_id = 1;
    kernel_area_next = kKernelAreaBase;
    target_cycles = 0;
    cycle_count = 0;
    set_intr_suspended(false);
    reschedule_requested = false;
    guest_call_depth = 0;
    interrupt_handlers.clear();
    std::memset(&cpu, 0, sizeof cpu);
    // A guest function called from native code returns into this stub, which only raises a flag;
    // should_yield heeds it while guest_call_depth is above 0.
    guest_return_stub = make_native_stub([](Cpu&) { guest_call_returned = true; });
    thread_return_stub = make_native_stub(thread_return);
    install_kernel_modules();
    install_io();
    install_cdvd();
    sif::install_iop_side();
    install_cdvdfsv();
}

void vblank_edge(bool start) {
    raise_interrupt(start ? 0 : 11);
    wake_vblank_edge(start);
    call_vblank_handlers(start);
}

}  // namespace ps2::iop::kernel
