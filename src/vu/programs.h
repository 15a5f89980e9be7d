#pragma once
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "vu/registers.h"

namespace ps2::vu {

// A translated VU1 program: the key of the microcode reachable from its start, and its code. The code
// runs from its entry through the pair after the E-bit pair on VU1's registers and data memory, and
// leaves TPC as the interpreter would. XGKICK, XTOP and XITOP call xgkick, read_top and read_itop; a
// register jump to an address it does not contain calls continue_program and returns at once.
using ProgramFunction = void (*)(Registers& vu1, u8* data_memory);
struct ProgramInfo {
    u64 key;
    ProgramFunction function;
};

// Files every record with a function under its key; a later record replaces an earlier one. Called once
// on the main thread before the run.
void register_programs(const ProgramInfo* table, u32 count);
ProgramFunction registered_program(u64 key);

// Runs a VU program: the translation of VU1 code when there is one, else the interpreter. Everything
// below runs on the thread that owns VU1 (the VU worker while it runs, else the emulation thread).
void dispatch_vu1(int vu, u32 address);
// The translation for the code now reachable from that start address of VU1 micro memory, or null.
ProgramFunction find_program(u32 address);
// Services of translated programs.
void xgkick(int vu, s32 address);
void continue_program(int vu, u32 address);

// Ascending byte offsets of the pairs reachable from entry: through branches, BAL and JALR return
// points and the delay slots of jumps and E bits, but not behind a register jump.
std::vector<u32> reachable_pairs(const u8* micro, u32 mask, u32 entry);
// FNV-1a 64 over each reachable pair's offset, lower and upper word, seeded with the entry.
u64 program_key(const u8* micro, u32 entry, std::span<const u32> offsets);
// "%016llX_%04X.bin": the name a program without translation is recorded under.
std::string learn_file_name(u64 key, u32 address);

// Whether programs without a translation are recorded for the translation tool: a recording folder
// (PS2_VU_RECORD, else the one of the run options) or a recording sink is set.
bool recording_programs();

// VU1 runs counted since the process started; the interpreted count is read by the window thread.
u64 translated_runs();
u64 interpreted_runs();
// How often a start address needed the reachable walk and the hash, for the tests of the cache.
u64 program_walks();

}  // namespace ps2::vu
