/*
 * Finds which known module or template the guest code at a pc belongs to, and the entry for that
 * pc. A lookup starts in find_relocated_entry, which tries find_template, then a stricter search,
 * then the fixed-address modules. Guest memory can change under a cached result, so a match rests
 * on fix-ups: words whose expected content is compared with what is in memory now. Successful
 * finds are kept in found_list and relocation_cache, failed template searches in negative_cache
 * with their frame. The module and template tables are borrowed from the caller and must outlive
 * their use here.
 */
#include "ee/templates.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <vector>

#include "common/env.h"
#include "common/log.h"
#include "ee/run_loop.h"
#include "ee/store.h"

namespace ps2::ee {

namespace {

constexpr u32 kJrRa = 0x03E00008;
constexpr u32 kMagicSnr2 = 0x32524E53;  // "SNR2"
constexpr u32 kMagicXff2 = 0x32666678;  // "xff2"
constexpr u32 kScanLimit = 0x40000;     // bytes a function start or end is looked for
constexpr u64 kRetryFrames = 120;
constexpr std::size_t kFoundListLimit = 64;
constexpr std::size_t kFoundListKeep = 32;
constexpr std::size_t kRelocationCacheLimit = 8193;
constexpr std::size_t kNegativeCacheLimit = 65536;

const RelocatedModule* modules = nullptr;
u32 module_count = 0;
u32 largest_module_size = 0;

const TemplateEntry* templates = nullptr;
u32 template_count = 0;
u32 window_low = 0;
u32 window_high = 0;

std::vector<Piece> found_list;
// Ordered, because the lookup needs the nearest load address at or below pc.
std::map<u32, Piece> relocation_cache;  // template pieces by load address
std::unordered_map<u32, u64> negative_cache;  // pc -> frame of its last failed template search
u32 spot_counter = 0;

bool stats_on = false;
TemplateStats stats;

// Read once at start-up, as the statistics must count from the first dispatch.
[[maybe_unused]] const bool stats_requested = [] {
    if (std::getenv("PS2_TEMPLATE_STATS") != nullptr) enable_template_stats();
    return true;
}();

u32 guest_word(u32 address) { return load_sized<u32>(address); }

// Bit 0 of the offset marks a word to be compared in masked form: offset 0x105 means the word at
// 0x104 after mask_instruction.
bool fixup_matches(u32 load_address, const FixUp& f) {
    u32 word = guest_word(load_address + (f.offset & ~3u));
    if (f.offset & 1) word = mask_instruction(word);
    return word == f.expected;
}

// True for an empty range, so callers that need evidence must test for emptiness themselves.
bool all_match(u32 load_address, const FixUp* first, const FixUp* last) {
    return std::all_of(first, last, [&](const FixUp& f) { return fixup_matches(load_address, f); });
}

const UnitInfo* unit_at(const RelocatedModule& m, u32 offset) {
    for (u32 i = 0; i < m.unit_count; ++i) {
        // Unsigned subtraction checks both bounds at once: an offset below the start wraps to a
        // huge value and fails.
        if (offset - m.units[i].start < m.units[i].size) return &m.units[i];
    }
    return nullptr;
}

struct FixUpRange {
    const FixUp* first;
    const FixUp* last;
};

// Relies on the fix-ups being sorted by word offset. The 64-bit offset lets callers pass an end
// beyond the 32-bit range without wrapping.
const FixUp* first_fixup_from(const FixUp* first, const FixUp* last, u64 offset) {
    return std::lower_bound(first, last, offset, [](const FixUp& f, u64 v) { return (f.offset & ~3u) < v; });
}

// The fix-ups whose words lie in [from, to) of the module.
FixUpRange fixups_in(const RelocatedModule& m, u64 from, u64 to) {
    const FixUp* end = m.fixups + m.fixup_count;
    const FixUp* first = first_fixup_from(m.fixups, end, from);
    return {first, first_fixup_from(first, end, to)};
}

// A unit's fix-ups: its words and the delay slot after its last one.
FixUpRange unit_fixups(const RelocatedModule& m, const UnitInfo& u) {
    return fixups_in(m, u.start, u64{u.start} + u.size + 4);
}

bool entry_of(const Piece& piece, u32 pc, RelocatedEntry& out) {
    const u32 offset = pc - piece.load_address;
    const UnitInfo* u = unit_at(*piece.module, offset);
    if (u == nullptr) return false;
    // One slot for each word of the unit, 0 meaning no entry: with the unit at 0x40, offset 0x48
    // reads slot 2.
    const u16 entry = u->entries[(offset - u->start) >> 2];
    if (entry == 0) return false;
    out = {u, entry, piece.load_address};
    return true;
}

bool same_piece(const Piece& a, const Piece& b) { return a.module == b.module && a.load_address == b.load_address; }

void drop_found(const Piece& piece) {
    std::erase_if(found_list, [&](const Piece& p) { return same_piece(p, piece); });
}

void trim_found_list() {
    // Cutting to half the limit keeps trims rare. The front of the list survives, which is where
    // find_fixed_module inserts.
    if (found_list.size() > kFoundListLimit) found_list.resize(kFoundListKeep);
}

void note_search_failed(u32 pc) {
    ++stats.not_found;
    if (stats_on) stats.unknown_pcs.insert(pc);
    // Emptied as a whole once over the limit; the cost is that some hopeless searches are
    // repeated.
    if (negative_cache.size() > kNegativeCacheLimit) negative_cache.clear();
    negative_cache[pc] = frame_count();
}

std::optional<Piece> search_templates(u32 pc) {
    if (!relocation_cache.empty()) {
        // The entry before the first load address above pc is the one candidate that starts
        // nearest below it.
        auto it = relocation_cache.upper_bound(pc);
        if (it != relocation_cache.begin()) {
            --it;
            // Copied, because the entry may be erased below.
            const Piece piece = it->second;
            if (pc - piece.load_address < piece.module->size) {
                if (spot_check(piece, pc)) return piece;
                // The memory no longer matches this piece, so it is forgotten and the full search
                // goes on.
                relocation_cache.erase(it);
            }
        }
    }
    // A failure at frame 300 is retried from frame 420. If a snapshot load sets the counter back,
    // the unsigned difference wraps to a large value and the search runs at once.
    if (auto failed = negative_cache.find(pc);
        failed != negative_cache.end() && frame_count() - failed->second < kRetryFrames) {
        return std::nullopt;
    }
    // The function around pc runs from just after the previous JR RA and its delay slot to its own.
    const u32 word_pc = pc & ~3u;
    u32 start = word_pc;
    bool have_start = false;
    while (start > window_low && start >= 8 && word_pc - start < kScanLimit) {
        // start - 8 is the previous function's return and start - 4 its delay slot, so start is
        // the first word after both. Reaching the window's low end or the scan limit first counts
        // as a failure.
        if (guest_word(start - 8) == kJrRa) {
            have_start = true;
            break;
        }
        start -= 4;
    }
    u32 end = 0;
    bool have_end = false;
    if (have_start) {
        for (u32 j = 0; j < kScanLimit && u64{start} + j < window_high; j += 4) {
            if (guest_word(start + j) == kJrRa) {
                end = j;
                have_end = true;
                break;
            }
        }
    }
    // A scan that gives up fails like a search without a match, so the negative cache keeps the pc from
    // being scanned again on every dispatch.
    if (!have_end) {
        note_search_failed(pc);
        return std::nullopt;
    }
    // end is the offset of the JR RA; the count takes in that word and its delay slot, so end 0x20
    // gives 10 words.
    const u32 n = end / 4 + 2;
    std::vector<u32> words(n);
    for (u32 i = 0; i < n; ++i) words[i] = guest_word(start + 4 * i);
    const u64 h = function_hash(words.data(), n);
    const TemplateEntry* table_end = templates + template_count;
    const TemplateEntry* row =
        std::lower_bound(templates, table_end, h, [](const TemplateEntry& t, u64 v) { return t.hash < v; });
    // Several rows can share a hash, so each is tested by word count and then by its fix-ups at
    // the load address it implies. A row without fix-ups in this range is accepted on hash and
    // count alone.
    for (; row != table_end && row->hash == h; ++row) {
        if (row->words != n || row->module >= module_count) continue;
        const RelocatedModule& m = modules[row->module];
        const u32 load = start - row->offset;
        const FixUpRange r = fixups_in(m, row->offset, u64{row->offset} + end + 8);
        if (!all_match(load, r.first, r.last)) continue;
        // Clearing before the insert bounds the cache at its limit.
        if (relocation_cache.size() >= kRelocationCacheLimit) relocation_cache.clear();
        const Piece piece{load, &m};
        relocation_cache.insert_or_assign(load, piece);
        ++stats.found;
        return piece;
    }
    note_search_failed(pc);
    return std::nullopt;
}

// Returns a copy of the first listed piece that covers pc and still matches memory. A relocatable
// piece settles the scan either way, while a fixed one that fails stays listed and the next is
// tried, as several fixed modules may cover one address.
std::optional<Piece> scan_found_list(u32 pc) {
    static const bool window_full = env_switch("PS2_WINDOW_FULL");
    std::optional<Piece> hit;
    for (auto it = found_list.begin(); it != found_list.end(); ++it) {
        const Piece& p = *it;
        if (pc - p.load_address >= p.module->size) continue;
        if (p.module->fixed_address == 0) {
            if (check_module_at(*p.module, p.load_address)) {
                hit = p;
            } else {
                // The scan must end after this, because the erase invalidates the iterator and p.
                found_list.erase(it);
            }
            break;
        }
        // Normally a sample of the fix-ups is enough here; PS2_WINDOW_FULL makes it the unit's
        // whole set.
        const bool ok = window_full ? check_window(*p.module, pc)
                                    : (p.module->fixup_count == 0 || spot_check(p, pc));
        if (ok) {
            hit = p;
            break;
        }
    }
    trim_found_list();
    return hit;
}

}  // namespace

// Clears the address or immediate bits that relocation may change and keeps the rest: 0x0C123456
// becomes 0x0C000000 and 0x3C041234 becomes 0x3C040000. Template hashes and the expected words of
// marked fix-ups are compared with its result, so a changed mask makes existing tables stop
// matching.
u32 mask_instruction(u32 w) {
    if ((w & 0xF8000000) == 0x08000000) return w & 0x0C000000;  // J, JAL
    if ((w & 0x80000000) != 0 ||                                  // loads and stores
        (w & 0xE8000000) == 0x68000000 ||                         // LDL, LDR, LQ, SQ
        (w & 0xF4000000) == 0x34000000 ||                         // ORI, LUI
        (w & 0xB8000000) == 0x20000000) {                         // ADDI, ADDIU, DADDI, DADDIU
        return w & 0xFFFF0000;
    }
    return w;
}

// Works on masked words, so the same function hashes alike at different load addresses. The count
// is mixed in first, and the products wrap modulo 2^64.
u64 function_hash(const u32* words, u32 count) {
    constexpr u64 kPrime = 0x100000001B3;
    u64 h = (0x14650FB0739D0383ull ^ count) * kPrime;
    for (u32 i = 0; i < count; ++i) h = (h ^ mask_instruction(words[i])) * kPrime;
    return h;
}

void register_modules(const RelocatedModule* table, u32 count) {
    modules = table;
    module_count = table == nullptr ? 0 : count;
    found_list.clear();
    for (u32 i = 0; i < module_count; ++i) {
        // Bounds how far below pc find_template looks for a header; template sources are left out
        // because they are not found that way.
        if ((table[i].flags & kTemplateSource) == 0) largest_module_size = std::max(largest_module_size, table[i].size);
    }
}

// The table must be sorted by hash, as it is searched by bisection. low and high limit the pcs for
// which templates are tried, high being exclusive.
void register_templates(const TemplateEntry* table, u32 count, u32 low, u32 high) {
    static const bool disabled = env_switch("PS2_NO_TEMPLATES");
    if (disabled) return;
    templates = table;
    template_count = table == nullptr ? 0 : count;
    window_low = low;
    window_high = high;
    relocation_cache.clear();
}

bool check_module_at(const RelocatedModule& m, u32 load) {
    if (m.flags & kTemplateSource) return false;
    if (m.fixed_address != 0) {
        if (load != m.fixed_address) return false;
    } else {
        // The header holds the module size at byte 20 for "xff2" and at byte 44 otherwise: for a
        // load address of 0x200000, at 0x200014 or 0x20002C. Comparing it first rejects most wrong
        // modules before their fix-ups are read.
        const u32 size_at = guest_word(load) == kMagicXff2 ? load + 20 : load + 44;
        if (guest_word(size_at) != m.size) return false;
    }
    return all_match(load, m.fixups, m.fixups + m.fixup_count);
}

bool check_window(const RelocatedModule& m, u32 pc) {
    const UnitInfo* u = unit_at(m, pc - m.fixed_address);
    if (u == nullptr) return false;
    const FixUpRange r = unit_fixups(m, *u);
    // A unit without fix-ups offers nothing to compare, so it counts as no match.
    if (r.first == r.last) return false;
    return all_match(m.fixed_address, r.first, r.last);
}

// A cheap test for repeated lookups: one fix-up picked in rotation plus up to twelve near pc. The
// rotation lets repeated calls notice changes far from pc that a fixed sample would miss.
bool spot_check(const Piece& piece, u32 pc) {
    const RelocatedModule& m = *piece.module;
    const u32 offset = pc - piece.load_address;
    const UnitInfo* u = unit_at(m, offset);
    if (u == nullptr) return false;
    const FixUpRange r = unit_fixups(m, *u);
    const std::ptrdiff_t count = r.last - r.first;
    if (count == 0) return false;
    const u32 pick = spot_counter++ % static_cast<u32>(count);
    if (!fixup_matches(piece.load_address, r.first[pick])) return false;
    // Twelve fix-ups around pc: four before the first one at or beyond it, that one and seven after.
    const FixUp* near = first_fixup_from(r.first, r.last, offset);
    // Clamped to the unit's range: with 100 fix-ups and near at index 50 it compares 46 to 57, and
    // with near at index 0 it compares 0 to 7.
    const FixUp* from = near - std::min<std::ptrdiff_t>(4, near - r.first);
    const FixUp* to = near + std::min<std::ptrdiff_t>(8, r.last - near);
    return all_match(piece.load_address, from, to);
}

// The thorough counterpart of spot_check: the pc's whole unit for templates and fixed modules, the
// whole module for relocatable ones.
bool check_piece(const Piece& piece, u32 pc) {
    if (piece.is_template()) {
        const UnitInfo* u = unit_at(*piece.module, pc - piece.load_address);
        if (u == nullptr) return false;
        const FixUpRange r = unit_fixups(*piece.module, *u);
        return r.first != r.last && all_match(piece.load_address, r.first, r.last);
    }
    if (piece.module->fixed_address != 0) return check_window(*piece.module, pc);
    return check_module_at(*piece.module, piece.load_address);
}

// Goes from cheap to costly: templates inside the window, pieces found earlier, modules with a
// fixed address, and last a walk down through memory for a module header. A new find is added to
// found_list, so the next lookup for that code can stop earlier.
std::optional<Piece> find_template(u32 pc) {
    if (template_count != 0 && pc >= window_low && pc < window_high) {
        if (auto piece = search_templates(pc)) return piece;
    }
    if (auto piece = scan_found_list(pc)) return piece;
    if (pc >= kRamSize || module_count == 0) return std::nullopt;
    for (u32 i = 0; i < module_count; ++i) {
        const RelocatedModule& m = modules[i];
        if (m.fixed_address == 0 || (m.flags & kTemplateSource) || pc - m.fixed_address >= m.size) continue;
        if (check_window(m, pc)) {
            found_list.push_back({m.fixed_address, &m});
            return found_list.back();
        }
    }
    if ((pc & 0xF) >= largest_module_size) return std::nullopt;
    // A relocatable module starts with a header at a 16-byte boundary somewhere below pc.
    for (u32 h = pc & ~0xFu; h > 0 && pc - h < largest_module_size; h -= 16) {
        const u32 magic = guest_word(h);
        if (magic != kMagicSnr2 && magic != kMagicXff2) continue;
        for (u32 i = 0; i < module_count; ++i) {
            const RelocatedModule& m = modules[i];
            if ((m.flags & kTemplateSource) || pc - h >= m.size || !check_module_at(m, h)) continue;
            found_list.push_back({h, &m});
            return found_list.back();
        }
        // The nearest header decides: if no registered module fits it, headers further down are
        // not tried.
        return std::nullopt;
    }
    return std::nullopt;
}

// Like find_template, but the result must also pass check_piece. A piece that fails is removed
// from both caches, since the second search would otherwise return it again; a second failure ends
// the attempt.
std::optional<Piece> find_relocated(u32 pc) {
    std::optional<Piece> piece = find_template(pc);
    if (!piece || check_piece(*piece, pc)) return piece;
    if (piece->is_template()) {
        auto it = relocation_cache.find(piece->load_address);
        // The slot may hold a different module by now, so it is compared before being erased.
        if (it != relocation_cache.end() && same_piece(it->second, *piece)) relocation_cache.erase(it);
    }
    drop_found(*piece);
    piece = find_template(pc);
    if (piece && check_piece(*piece, pc)) return piece;
    return std::nullopt;
}

std::optional<Piece> find_fixed_module(u32 pc) {
    for (u32 i = 0; i < module_count; ++i) {
        const RelocatedModule& m = modules[i];
        if (m.fixed_address == 0 || (m.flags & kTemplateSource) || pc - m.fixed_address >= m.size) continue;
        RelocatedEntry e;
        // The entry lookup comes first because it needs no guest memory reads.
        if (!entry_of({m.fixed_address, &m}, pc, e) || !check_window(m, pc)) continue;
        // Placed at the front so that scan_found_list tries it before other pieces covering the
        // same address.
        found_list.insert(found_list.begin(), Piece{m.fixed_address, &m});
        return found_list.front();
    }
    return std::nullopt;
}

bool relocated_code_present() { return module_count != 0 || template_count != 0 || !found_list.empty(); }

bool find_relocated_entry(u32 pc, RelocatedEntry& out) {
    if (!relocated_code_present()) return false;
    if (std::optional<Piece> piece = find_template(pc)) {
        if (entry_of(*piece, pc, out)) {
            if (stats_on && piece->is_template()) ++stats.served;
            return true;
        }
        if (piece->is_template()) {
            if (stats_on) {
                ++stats.no_entry;
                stats.no_entry_pcs.insert(pc);
            }
        } else if (std::optional<Piece> other = find_relocated(pc)) {
            // The same piece has already shown that it has no entry for pc, so just a different
            // one is worth asking.
            if (!same_piece(*other, *piece) && entry_of(*other, pc, out)) return true;
        }
    }
    if (std::optional<Piece> fixed = find_fixed_module(pc)) return entry_of(*fixed, pc, out);
    return false;
}

// The registered tables stay; later lookups start again from guest memory, and pcs that failed
// recently are searched without waiting for the retry interval.
void clear_relocation_caches() {
    found_list.clear();
    relocation_cache.clear();
    negative_cache.clear();
}

void enable_template_stats() {
    // A second call must not register the report again, or it would run twice at exit.
    if (stats_on) return;
    stats_on = true;
    // Registered after stats was constructed, so at exit the report runs before stats is
    // destroyed.
    std::atexit(template_stats_report);
}

const TemplateStats& template_stats() { return stats; }

void template_stats_report() { write_template_stats(stats, std::getenv("PS2_TEMPLATE_STATS")); }

void write_template_stats(const TemplateStats& s, const char* setting) {
    // A setting that starts with "/" is taken as the path for the pc lists, written in hex; other
    // values give the log line alone.
    if (setting != nullptr && setting[0] == '/') {
        if (std::FILE* f = std::fopen(setting, "w")) {
            for (u32 pc : s.no_entry_pcs) std::fprintf(f, "entry %x\n", pc);
            for (u32 pc : s.unknown_pcs) std::fprintf(f, "unknown %x\n", pc);
            std::fclose(f);
        }
    }
    log("[templates] pieces found %llu, not found %llu, entries served %llu, no entry %llu (%zu pcs)\n",
        static_cast<unsigned long long>(s.found), static_cast<unsigned long long>(s.not_found),
        static_cast<unsigned long long>(s.served), static_cast<unsigned long long>(s.no_entry),
        s.no_entry_pcs.size());
}

RelocationCacheSizes relocation_cache_sizes() {
    return {found_list.size(), relocation_cache.size(), negative_cache.size()};
}

}  // namespace ps2::ee
