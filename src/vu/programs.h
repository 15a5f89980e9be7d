#pragma once
#include "common/types.h"
#include "vu/registers.h"

namespace ps2::vu {

// A translated VU1 program: the key of the microcode reachable from its start, and its code.
using ProgramFunction = void (*)(Registers& vu1, u8* data_memory);
struct ProgramInfo {
    u64 key;
    ProgramFunction function;
};

// Files every record with a function under its key; a later record replaces an earlier one.
void register_programs(const ProgramInfo* table, u32 count);
ProgramFunction registered_program(u64 key);

}  // namespace ps2::vu
