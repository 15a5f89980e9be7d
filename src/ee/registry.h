#pragma once
#include <string>

#include "common/types.h"
#include "ee/memory.h"

namespace ps2::ee {

struct Cpu;

// Translated code, the dispatcher and the interpreter share this shape: (context, entry number, call depth).
using UnitFunction = void (*)(Cpu* context, u32 entry, u32 depth);

struct UnitInfo {
    u32 start;
    u32 size;
    UnitFunction function;
    const u16* entries;  // size / 4 slots: 0 = no entry at that word, else the entry number 1..N
};

struct Executable {
    std::string name;  // the file name on the disc; empty for the boot entry
    const UnitInfo* units;
    u32 count;
};

void register_boot_executable(const UnitInfo* units, u32 count);
void register_executable(const std::string& name, const UnitInfo* units, u32 count);
void build_unit_index(const UnitInfo* units, u32 count);
bool switch_executable(const std::string& name);
const std::string& current_executable();

struct UnitHit {
    const UnitInfo* unit = nullptr;
    u32 entry = 0;
};
// The unit and entry number for a pc, or false; bits 0 and 1 of the pc take no part.
bool find_unit(u32 pc, UnitHit& hit);

// One bit per EE RAM word, set exactly where find_unit finds an entry: a test without the table.
extern u64 ram_entry_bits[kRamSize / 4 / 64];
inline bool ram_word_has_entry(u32 pc) {
    const u32 word = pc >> 2;
    return (ram_entry_bits[word >> 6] >> (word & 63)) & 1;
}

}  // namespace ps2::ee

// The build's compiled-in tables.
void register_translated_executables();
void register_translated_vu1_programs();
