#include "ee/registry.h"

#include <algorithm>
#include <vector>

#include "ee/dispatch.h"
#include "ee/templates.h"

namespace ps2::ee {

namespace {

std::vector<Executable> registry;

// The unit index of the active table: a sorted copy and one slot per stride.
struct UnitIndex {
    std::vector<UnitInfo> units;
    std::vector<const UnitInfo*> slots;
    u32 base = 0;
    u32 stride = 1;
} index;

std::string current_name;

}  // namespace

void register_boot_executable(const UnitInfo* units, u32 count) {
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
        return;
    }
    index.units.assign(units, units + count);
    std::sort(index.units.begin(), index.units.end(),
              [](const UnitInfo& a, const UnitInfo& b) { return a.start < b.start; });
    index.base = index.units.front().start;
    index.stride = std::max<u32>(index.units.front().size, 1);
    index.slots.assign((index.units.back().start - index.base) / index.stride + 1, nullptr);
    for (const UnitInfo& u : index.units) index.slots[(u.start - index.base) / index.stride] = &u;
}

bool switch_executable(const std::string& name) {
    auto it = std::find_if(registry.begin(), registry.end(), [&](const Executable& e) { return e.name == name; });
    if (it == registry.end()) return false;
    build_unit_index(it->units, it->count);
    current_name = it->units == registry.front().units ? "" : name;
    clear_recorded_misses();
    clear_relocation_caches();
    return true;
}

const std::string& current_executable() { return current_name; }

bool find_unit(u32 pc, UnitHit& hit) {
    if (pc < index.base) return false;
    u32 slot = (pc - index.base) / index.stride;
    if (slot >= index.slots.size() || index.slots[slot] == nullptr) return false;
    const UnitInfo* unit = index.slots[slot];
    u32 word = (pc - unit->start) >> 2;
    // A table that breaks the equal-size rule is unsupported, but must not read past an entry map.
    if (word >= unit->size / 4) return false;
    u16 entry = unit->entries[word];
    if (entry == 0) return false;
    hit = {unit, entry};
    return true;
}

}  // namespace ps2::ee
