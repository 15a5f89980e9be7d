#pragma once
#include <string>
#include <vector>

#include "common/types.h"

namespace ps2 {

// Reads a whole host file in byte mode; false when it cannot be opened or read.
bool read_file(const std::string& path, std::vector<u8>& bytes);

}  // namespace ps2
