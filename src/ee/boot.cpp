#include "ee/boot.h"

#include "ee/clock.h"
#include "ee/elf.h"
#include "ee/hw/hw.h"
#include "ee/kernel/kernel.h"
#include "ee/memory.h"
#include "ee/run_loop.h"
#include "frontend/run_options.h"
#include "iop/kernel.h"

namespace ps2 {

std::string guest_argument0(const std::string& path) {
    if (path.find(':') != std::string::npos) return path;
    std::size_t slash = path.find_last_of("\\/");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return "cdrom0:\\" + name + ";1";
}

void boot(u32 entry, std::vector<std::string> guest_args) {
    ee::watch_init();
    hw::reset();
    kernel::reset();
    iop::kernel::set_trace(options.trace_iop, options.trace_iop_hle);
    iop::kernel::reset();
    if (!guest_args.empty()) guest_args[0] = guest_argument0(guest_args[0]);
    u32 argv = write_guest_argv(guest_args);
    kernel::boot_main_thread(entry, 0, static_cast<u32>(guest_args.size()), argv);
    hw::schedule_event(0, options.pal ? 0x5A0000 : 0x4B0000, vblank);
}

}  // namespace ps2
