#pragma once
#include <string>

#include "common/types.h"
#include "iop/kernel.h"

namespace ps2::iop::kernel {

// Registers every natively provided kernel library; run by each IOP boot. The order fixes the HLE ids.
void install_kernel_modules();
// One export, wrapped with its call trace.
void def(const std::string& library, u32 number, const std::string& name, HleBody body);

// One installer per library, run in this order (the export list order).
void install_sysmem();
void install_loadcore();
void install_intrman();
void install_thbase();
void install_thsemap();
void install_thevent();
void install_thmsgbx();
void install_thfpool();
void install_thvpool();
void install_sysclib();
void install_stdio();
void install_modload();
void install_vblank();
void install_timrman();
void install_dmacman();
void install_heaplib();

// Argument n of a native call: a0-a3, then the stack words from sp + 16.
u32 argument(const Cpu& c, u32 n);
// A text of IOP RAM, each byte's address wrapped into the 2 MB, up to a zero byte or the limit.
std::string read_text(u32 address, std::size_t limit);

// The formatter of Kprintf, printf and sprintf: the format at that address, arguments from index first.
std::string format(u32 format_address, const Cpu& c, u32 first);
// The IOP console: complete lines go to standard error as "[iop-tty] ..." lines.
void tty_put(const std::string& text);

}  // namespace ps2::iop::kernel
