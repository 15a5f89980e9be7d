/*
 * Gives the kernel library installers their shared helpers. An installer passes each export to
 * def, which wraps the body so that every call is logged before it runs; the bodies then fetch
 * their inputs through argument and read_text.
 */
#include "iop/native.h"

#include "common/log.h"
#include "iop/bus.h"
#include "iop/memory.h"

namespace ps2::iop::kernel {

// The offset already counts the 16 bytes reserved for a0-a3: argument 4 is at sp + 16.
u32 argument(const Cpu& c, u32 n) { return n <= 3 ? c.gpr[kA0 + n] : read32(c.gpr[kSp] + 4 * n); }

std::string read_text(u32 address, std::size_t limit) {
    std::string text;
    for (u32 i = 0; text.size() < limit; ++i) {
        const char ch = static_cast<char>(ram[(address + i) & (kRamSize - 1)]);
        if (ch == 0) break;
        text.push_back(ch);
    }
    return text;
}

void def(const std::string& library, u32 number, const std::string& name, HleBody body) {
    define_export(library, number, [library, name, body = std::move(body)](Cpu& c) {
        log_hle_call(library, name, c);
        body(c);
    });
}

void install_kernel_modules() {
    install_sysmem();
    install_loadcore();
    install_intrman();
    install_thbase();
    install_thsemap();
    install_thevent();
    install_thmsgbx();
    install_thfpool();
    install_thvpool();
    install_sysclib();
    install_stdio();
    install_modload();
    install_vblank();
    install_timrman();
    install_dmacman();
    install_heaplib();
}

}  // namespace ps2::iop::kernel
