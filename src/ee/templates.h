#pragma once
#include <cstddef>
#include <optional>
#include <set>

#include "common/types.h"
#include "ee/registry.h"

namespace ps2::ee {

// Translated code for guest code the game loads at run time, at addresses the unit table cannot know:
// modules found by a fixed address or a header, and relocatable functions ("templates") found by a hash
// of their instructions with the relocated fields masked out. Nothing in this build registers either.

// A guest word, at load address + (offset AND NOT 3), that must equal the expected word; bit 0 of the
// offset compares the masked word instead.
struct FixUp {
    u32 offset;
    u32 expected;
};

constexpr u8 kTemplateSource = 1;  // RelocatedModule::flags: found by hash, never by header or address

struct RelocatedModule {
    const char* name;  // in miss lines
    u32 fixed_address;  // 0: relocatable
    u32 size;  // bytes from the load address; a relocatable module's header carries it too
    const FixUp* fixups;  // sorted by offset
    u32 fixup_count;
    const UnitInfo* units;  // start relative to the load address
    u32 unit_count;
    u8 flags;
};

struct TemplateEntry {
    u64 hash;
    u32 module;  // index into the module table
    u32 offset;  // of the function inside the template module
    u32 words;
};

struct Piece {
    u32 load_address;
    const RelocatedModule* module;
    bool is_template() const { return (module->flags & kTemplateSource) != 0; }
    bool relocatable() const { return is_template() || module->fixed_address == 0; }
};

void register_modules(const RelocatedModule* table, u32 count);
void register_templates(const TemplateEntry* table, u32 count, u32 window_low, u32 window_high);

std::optional<Piece> find_template(u32 pc);
std::optional<Piece> find_relocated(u32 pc);
std::optional<Piece> find_fixed_module(u32 pc);

bool check_module_at(const RelocatedModule& module, u32 load_address);
bool check_window(const RelocatedModule& module, u32 pc);
bool spot_check(const Piece& piece, u32 pc);
bool check_piece(const Piece& piece, u32 pc);

// The dispatcher's use of the lookups: the unit and entry of relocated code at pc, and its load
// address for the context's code base.
struct RelocatedEntry {
    const UnitInfo* unit = nullptr;
    u32 entry = 0;
    u32 load_address = 0;
};
bool find_relocated_entry(u32 pc, RelocatedEntry& out);
// Whether any lookup above can find anything: false until modules or templates are registered.
bool relocated_code_present();

// Executable switches forget every piece found so far.
void clear_relocation_caches();

// Hashing: J and JAL keep only their top bits, loads, stores and the immediate forms that carry
// addresses keep their upper half, every other word is used as it is.
u32 mask_instruction(u32 word);
// FNV-1a over the masked words, with the word count folded into the basis.
u64 function_hash(const u32* words, u32 count);

struct TemplateStats {
    u64 found = 0;
    u64 not_found = 0;
    u64 served = 0;
    u64 no_entry = 0;
    std::set<u32> no_entry_pcs;
    std::set<u32> unknown_pcs;
};
// PS2_TEMPLATE_STATS switches the statistics on at start-up and prints them when the process exits.
void enable_template_stats();
const TemplateStats& template_stats();
// The exit handler: the file (when the variable names one starting with '/') and the summary line.
void template_stats_report();
void write_template_stats(const TemplateStats& stats, const char* setting);

struct RelocationCacheSizes {
    std::size_t found = 0;
    std::size_t relocation = 0;
    std::size_t negative = 0;
};
RelocationCacheSizes relocation_cache_sizes();

}  // namespace ps2::ee
