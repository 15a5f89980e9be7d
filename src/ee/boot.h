#pragma once
#include <string>
#include <vector>

#include "common/types.h"

namespace ps2 {

// A host path without a colon becomes "cdrom0:\NAME;1" (the upper-cased file name); a device path or a
// path with a drive letter is handed on unchanged.
std::string guest_argument0(const std::string& path);

// Brings the machine up for the boot executable, already loaded at the entry point.
void boot(u32 entry, std::vector<std::string> guest_args);

namespace ee {
struct Cpu;
}
// Replaces the running program by an executable from the disc (the guest's LoadExecPS2); false, after
// saying why, when it was not started.
bool load_exec_ps2(ee::Cpu& context, const std::string& path, const std::vector<std::string>& extra);

}  // namespace ps2
