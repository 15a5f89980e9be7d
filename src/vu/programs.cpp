#include "vu/programs.h"

#include <unordered_map>

namespace ps2::vu {

namespace {
std::unordered_map<u64, ProgramFunction> programs;
}

void register_programs(const ProgramInfo* table, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        if (table[i].function != nullptr) programs[table[i].key] = table[i].function;
    }
}

ProgramFunction registered_program(u64 key) {
    auto it = programs.find(key);
    return it == programs.end() ? nullptr : it->second;
}

}  // namespace ps2::vu
