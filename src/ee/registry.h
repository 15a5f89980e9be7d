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

// The slots of the active index, for the dispatcher's lookup in place: the same steps as find_unit.
struct UnitSlots {
    const UnitInfo* const* slots = nullptr;
    u32 count = 0;
    u32 base = 0;
    u32 stride = 1;
    s32 stride_shift = 0;  // log2 of a power-of-two stride, else -1
};
extern UnitSlots unit_slots;

// find_unit, returned: no unit when nothing is found.
inline UnitHit lookup_unit(u32 pc) {
    const UnitSlots& u = unit_slots;
    if (pc < u.base) return {};
    const u32 offset = pc - u.base;
    const u32 slot = u.stride_shift >= 0 ? offset >> u.stride_shift : offset / u.stride;
    if (slot >= u.count || u.slots[slot] == nullptr) return {};
    const UnitInfo* unit = u.slots[slot];
    const u32 word = (pc - unit->start) >> 2;
    // A table that breaks the equal-size rule is unsupported, but must not read past an entry map.
    if (word >= unit->size / 4) return {};
    const u16 entry = unit->entries[word];
    if (entry == 0) return {};
    return {unit, entry};
}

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
