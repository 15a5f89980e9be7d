/*
 * Holds the tables of translated code units and finds the unit and entry for a pc in the active
 * one. Registration fills a list; build_unit_index sorts a copy of one table, lays it out in slots
 * of equal stride, then publishes the slots and one bit per RAM word for quick lookups.
 * switch_executable rebuilds all of this for another table, chosen by name.
 */
#include "ee/registry.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "ee/dispatch.h"
#include "ee/templates.h"

namespace ps2::ee {

namespace {

std::vector<Executable> registry;

// The unit index of the active table: a sorted copy and one slot per stride.
struct UnitIndex {
    std::vector<UnitInfo> units;
    // These point into units, so they must be refilled whenever that vector changes.
    std::vector<const UnitInfo*> slots;
    u32 base = 0;
    u32 stride = 1;
    s32 stride_shift = 0;  // log2 of a power-of-two stride, else -1
} index;

// pc must not lie below base, or the unsigned offset wraps.
u32 slot_of(u32 pc) {
    const u32 offset = pc - index.base;
    return index.stride_shift >= 0 ? offset >> index.stride_shift : offset / index.stride;
}

void publish_slots() {
    unit_slots = {index.slots.data(), static_cast<u32>(index.slots.size()), index.base, index.stride,
                  index.stride_shift};
}

// The entry bits of the index just built: every word with an entry, where the lookup reaches it.
void mark_entries() {
    std::memset(ram_entry_bits, 0, sizeof ram_entry_bits);
    for (u32 s = 0; s < index.slots.size(); ++s) {
        const UnitInfo* unit = index.slots[s];
        if (unit == nullptr) continue;
        for (u32 word = 0; word < unit->size / 4; ++word) {
            const u64 pc = u64{unit->start} + 4 * u64{word};
            // A unit longer than the stride spills into the next slot, where the lookup would not
            // find it, so those words get no bit.
            if (unit->entries[word] == 0 || pc >= kRamSize || pc < index.base || slot_of(static_cast<u32>(pc)) != s) {
                continue;
            }
            // For example, pc 0x100104 sets bit 1 of element 0x1001.
            ram_entry_bits[pc >> 8] |= u64{1} << ((pc >> 2) & 63);
        }
    }
}


std::string current_name;

}  // namespace

u64 ram_entry_bits[kRamSize / 4 / 64];
UnitSlots unit_slots;

void register_boot_executable(const UnitInfo* units, u32 count) {
    // The boot table goes first because switch_executable compares against the front. Tables are
    // kept by pointer and must outlive their registry entries.
    registry.insert(registry.begin(), Executable{"", units, count});
    build_unit_index(units, count);
}

void register_executable(const std::string& name, const UnitInfo* units, u32 count) {
    registry.push_back(Executable{name, units, count});
}

void build_unit_index(const UnitInfo* units, u32 count) {
    if (count == 0) {
        // An empty table finds nothing, like no table at all.
        index = UnitIndex{};
        publish_slots();
        mark_entries();
        return;
    }
    index.units.assign(units, units + count);
    std::sort(index.units.begin(), index.units.end(),
              [](const UnitInfo& a, const UnitInfo& b) { return a.start < b.start; });
    index.base = index.units.front().start;
    index.stride = std::max<u32>(index.units.front().size, 1);
    index.stride_shift = std::has_single_bit(index.stride) ? std::countr_zero(index.stride) : -1;
    // slot_of needs the base and stride set above. Starts from 0x100000 to 0x103000 with stride
    // 0x1000 make 4 slots; gaps stay null.
    index.slots.assign(slot_of(index.units.back().start) + 1, nullptr);
    for (const UnitInfo& u : index.units) index.slots[slot_of(u.start)] = &u;
    publish_slots();
    mark_entries();
}

bool switch_executable(const std::string& name) {
    auto it = std::find_if(registry.begin(), registry.end(), [&](const Executable& e) { return e.name == name; });
    if (it == registry.end()) return false;
    build_unit_index(it->units, it->count);
    // An entry that shares the boot table also counts as the boot program.
    current_name = it->units == registry.front().units ? "" : name;
    clear_recorded_misses();
    clear_relocation_caches();
    return true;
}

const std::string& current_executable() { return current_name; }

bool find_unit(u32 pc, UnitHit& hit) {
    const UnitHit found = lookup_unit(pc);
    if (found.unit == nullptr) return false;
    hit = found;
    return true;
}

}  // namespace ps2::ee
