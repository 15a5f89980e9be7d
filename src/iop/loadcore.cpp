/*
 * Registers the native loadcore and intrman exports, which take their arguments from the guest's
 * a0-a3 and answer in v0, mostly by forwarding to the kernel's library table and interrupt
 * functions.
 */
#include "iop/bus.h"
#include "iop/native.h"

namespace ps2::iop::kernel {

void install_loadcore() {
    register_native_library("loadcore", 0x101);
    def("loadcore", 4, "FlushIcache", [](Cpu& c) { c.gpr[kV0] = 0; });
    def("loadcore", 5, "FlushDcache", [](Cpu& c) { c.gpr[kV0] = 0; });
    def("loadcore", 6, "RegisterLibraryEntries", [](Cpu& c) {
        // The name sits 12 bytes into the guest's table. The table address itself is kept because
        // bind_imports later reads the export addresses from it.
        register_library(read_text(c.gpr[kA0] + 12, 8), c.gpr[kA0]);
        c.gpr[kV0] = 0;
    });
    // A released library stays registered: modules linked to it keep their jumps.
    def("loadcore", 7, "ReleaseLibraryEntries", [](Cpu& c) { c.gpr[kV0] = 0; });
    def("loadcore", 12, "QueryBootMode", [](Cpu& c) { c.gpr[kV0] = 0; });
    def("loadcore", 27, "SetRebootTimeLibraryHandlingMode", [](Cpu& c) { c.gpr[kV0] = 0; });
}

void install_intrman() {
    register_native_library("intrman", 0x102);
    def("intrman", 4, "RegisterIntrHandler", [](Cpu& c) {
        // The guest passes line, mode, handler, argument, while register_interrupt takes the mode
        // last.
        register_interrupt(c.gpr[kA0], c.gpr[kA2], c.gpr[kA3], c.gpr[kA1]);
        c.gpr[kV0] = 0;
    });
    def("intrman", 5, "ReleaseIntrHandler", [](Cpu& c) {
        release_interrupt(c.gpr[kA0]);
        c.gpr[kV0] = 0;
    });
    def("intrman", 6, "EnableIntr", [](Cpu& c) {
        enable_interrupt(c.gpr[kA0], true);
        c.gpr[kV0] = 0;
    });
    def("intrman", 7, "DisableIntr", [](Cpu& c) {
        enable_interrupt(c.gpr[kA0], false);
        if (c.gpr[kA1] != 0) write32(c.gpr[kA1], c.gpr[kA0]);
        c.gpr[kV0] = 0;
    });
    def("intrman", 8, "CpuDisableIntr", [](Cpu& c) {
        set_intr_suspended(true);
        c.gpr[kV0] = 0;
    });
    def("intrman", 9, "CpuEnableIntr", [](Cpu& c) {
        set_intr_suspended(false);
        c.gpr[kV0] = 0;
    });
    def("intrman", 17, "CpuSuspendIntr", [](Cpu& c) {
        const bool was = intr_suspended();
        // The stored value is what CpuResumeIntr takes back. In a nested pair the inner call
        // stores 0, so its resume leaves interrupts suspended; the outer call stored 1, and its
        // resume enables them.
        if (c.gpr[kA0] != 0) write32(c.gpr[kA0], was ? 0 : 1);
        set_intr_suspended(true);
        c.gpr[kV0] = was ? static_cast<u32>(-102) : 0;
    });
    def("intrman", 18, "CpuResumeIntr", [](Cpu& c) {
        set_intr_suspended(c.gpr[kA0] == 0);
        c.gpr[kV0] = 0;
    });
    def("intrman", 23, "QueryIntrContext", [](Cpu& c) { c.gpr[kV0] = in_guest_call() ? 1 : 0; });
}

}  // namespace ps2::iop::kernel
