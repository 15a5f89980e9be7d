/*
 * Starts the EE's main thread for a program, either when the machine comes up or when the guest
 * asks for another executable. Both paths reset the kernel, write the arguments for the guest and
 * pass the entry point and argv to kernel::boot_main_thread. boot relies on a program that is
 * already loaded, while load_exec_ps2 finds it on the disc, reads it in whole sectors and loads it
 * as an ELF image.
 */
#include "ee/boot.h"

#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "disc/disc.h"
#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/elf.h"
#include "ee/hw/hw.h"
#include "ee/kernel/kernel.h"
#include "ee/memory.h"
#include "ee/registry.h"
#include "ee/run_loop.h"
#include "ee/script.h"
#include "frontend/run_options.h"
#include "iop/kernel.h"

namespace ps2 {

namespace {

// The disc name of an executable path: after the last "/", ":" or "\", before the first ";".
std::string executable_name(const std::string& path) {
    // The last separator of the three wins, so "cdrom0:\Main.elf;1" is cut at the backslash, not
    // the colon, and gives "MAIN.ELF".
    std::size_t cut = path.find_last_of("/:\\");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (std::size_t semicolon = name.find(';'); semicolon != std::string::npos) name.resize(semicolon);
    upper_case_ascii(name);
    return name;
}

}  // namespace

std::string guest_argument0(const std::string& path) {
    if (path.find(':') != std::string::npos) return path;
    std::size_t slash = path.find_last_of("\\/");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    upper_case_ascii(name);
    return "cdrom0:\\" + name + ";1";
}

void boot(u32 entry, std::vector<std::string> guest_args) {
    ee::watch_init();
    hw::reset();
    kernel::reset();
    // A disc that does not open is only logged, and the boot goes on without it.
    if (!options.disc_path.empty() && !disc::open(options.disc_path)) {
        log("[ee] cannot open disc image %s\n", options.disc_path.c_str());
    }
    iop::kernel::set_trace(options.trace_iop, options.trace_iop_hle);
    iop::kernel::reset();
    if (!guest_args.empty()) guest_args[0] = guest_argument0(guest_args[0]);
    u32 argv = write_guest_argv(guest_args);
    kernel::boot_main_thread(entry, 0, static_cast<u32>(guest_args.size()), argv);
    apply_patches(true);
    // Half of the cycles that cycles_per_scanline divides among the lines: at 294.912 MHz,
    // 0x5A0000 (5898240) is 1/50 s and 0x4B0000 (4915200) is 1/60 s.
    hw::schedule_event(hw::kFrameEvent, options.pal ? 0x5A0000 : 0x4B0000, vblank);
}

bool load_exec_ps2(ee::Cpu& ctx, const std::string& path, const std::vector<std::string>& extra) {
    if (kernel::in_interrupt()) {
        log("[ee] LoadExecPS2 from an interrupt handler is not supported\n");
        return false;
    }
    const std::string name = executable_name(path);
    std::optional<disc::FileEntry> file = disc::find_file(path);
    if (!file || file->directory) {
        log("[ee] LoadExecPS2: %s is not on the disc\n", path.c_str());
        return false;
    }
    if (!ee::switch_executable(name)) {
        log("[ee] LoadExecPS2: this build has no translation of %s; port.sh translates every executable on the disc\n",
            name.c_str());
        return false;
    }
    // Rounds up, so one byte over a full sector takes another sector; the 64-bit sum cannot wrap
    // for a size near 4 GiB.
    const u64 sectors = (static_cast<u64>(file->size) + disc::kSectorSize - 1) / disc::kSectorSize;
    // A record that claims more than the whole disc cannot be read; its size alone (up to 4 GiB) would
    // otherwise be allocated and zero-filled.
    if (sectors > disc::sector_count()) {
        log("[ee] LoadExecPS2: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<u8> image(sectors * disc::kSectorSize);
    if (!disc::read_sectors(file->first_sector, static_cast<u32>(sectors), image.data())) {
        log("[ee] LoadExecPS2: cannot read %s\n", path.c_str());
        return false;
    }
    // Drops the padding read with the last sector, so the loader sees exactly the file's bytes.
    image.resize(file->size);
    // Comes after the last disc check, so a file that cannot be read returns before the kernel is
    // reset.
    kernel::reset();
    u32 entry = 0;
    if (!load_elf_image(image, entry)) {
        log("[ee] LoadExecPS2: %s is not an executable\n", path.c_str());
        return false;
    }
    std::vector<std::string> args = {path};
    args.insert(args.end(), extra.begin(), extra.end());
    const s32 budget = ctx.budget;
    u32 argv = write_guest_argv(args);
    kernel::boot_main_thread(entry, 0, static_cast<u32>(args.size()), argv);
    // cycle_now works out the time from the CPU's budget, so a budget changed while the new thread
    // is set up would move the clock; the old value goes back.
    ctx.budget = budget;
    if (ee::current_executable().empty()) apply_patches(true);
    log("[ee] LoadExecPS2: running %s from 0x%08X\n", name.c_str(), entry);
    // MIPS instruction addresses are multiples of 4, so the low bit makes pc differ from every
    // real code address without losing the target.
    ctx.pc |= 1;
    return true;
}

}  // namespace ps2
