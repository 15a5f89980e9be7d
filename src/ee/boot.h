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

}  // namespace ps2
