// Translated VU1 programs: which native function serves a VU1 start, found by a key over the code
// reachable from the start and cached per start address, with the interpreter as the fallback.
#include "vu/programs.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "common/env.h"
#include "common/file.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "ee/memory.h"
#include "frontend/run_options.h"
#include "vu/gif_packet.h"
#include "vu/vu0.h"

namespace ps2::vu {

namespace {

constexpr u32 kVu1Mask = 0x3FFF;
constexpr u32 kSlots = kVu1MemorySize / 8;
constexpr std::size_t kMaxVariants = 8;
// Upper bound on the pairs followed from one start. VU1 has 2048 pairs, so there the visited table
// ends a path before this limit does.
constexpr u32 kPathLimit = 4096;
// The register file up to its reserved bytes, which a check neither compares nor restores.
constexpr std::size_t kCheckedRegisterBytes = offsetof(Registers, reserved);

struct Span {
    u32 offset;
    u32 length;
};

// One remembered resolution of a slot: the code it was made from and what it resolved to.
struct Variant {
    std::vector<Span> spans;
    std::vector<u8> bytes;
    u64 key = 0;
    ProgramFunction function = nullptr;
};

// key and function are valid while stamp equals the micro memory generation. A null function is
// also a cached answer: it means the interpreter has to run this start. replacements counts the
// evictions and so selects the next variant to overwrite.
struct Slot {
    s32 stamp = 0;
    u64 key = 0;
    ProgramFunction function = nullptr;
    std::vector<Variant> variants;
    s32 replacements = 0;
};

std::unordered_map<u64, ProgramFunction> make_map() {
    std::unordered_map<u64, ProgramFunction> m;
    m.max_load_factor(1.0f);
    return m;
}

std::unordered_map<u64, ProgramFunction> programs = make_map();

// The cache, the continuation state and the counters below belong to the thread that owns VU1 (the VU
// worker while it runs, else the emulation thread) and are deliberately unlocked: VU1 starts come from
// one thread at a time. Only the interpreted-run counter is read elsewhere (the window title).
Slot slots[kSlots];
u64 walks = 0;
u64 translated = 0;
std::atomic<u64> interpreted{0};

// Set while the outermost continue_program call is looping; inner calls then only leave their
// target in pending_address. That is 64 bits wide so that -1 cannot collide with a 32-bit address.
bool trampoline_active = false;
s64 pending_address = -1;
// While non-null, a VU1 register jump out of a translation is stored here instead of being
// followed.
s64* escape_slot = nullptr;

bool check_running = false;
u64 check_calls = 0;
u64 check_samples = 0;
u64 check_mismatches = 0;

// The environment variable takes precedence over the run options. The choice is made on the first
// call and kept, so later changes to either have no effect.
const std::string& recording_folder() {
    static const std::string folder = [] {
        const char* text = env_text("PS2_VU_RECORD");
        return text != nullptr ? std::string(text) : options.vu1_record_dir;
    }();
    return folder;
}

}  // namespace

bool recording_programs() { return !recording_folder().empty() || static_cast<bool>(options.vu1_record_sink); }

namespace {

// A missing program goes to the recording folder once; a file already there is left as it is.
void record_program(u64 key, u32 address) {
    const std::string& folder = recording_folder();
    if (folder.empty()) return;
    namespace fs = std::filesystem;
    const fs::path path = fs::path(folder) / learn_file_name(key, address);
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link counts as an existing file and
    // is not written through.
    if (fs::exists(fs::symlink_status(path, error))) return;
    fs::create_directories(folder, error);
    // A folder that cannot be made or a file that cannot be written loses the recording, not the run.
    write_file_replacing(path.string(), std::span<const u8>(micro_memory[1], kVu1MemorySize));
}

// Only the pairs reached by the walk are compared, so uploads elsewhere in micro memory do not
// spoil a match. Equal bytes are enough to reuse the key, because the walk from the same start
// takes its decisions from these pairs alone and would reach the same set again.
bool variant_matches(const Variant& v, const u8* micro) {
    const u8* saved = v.bytes.data();
    for (const Span& s : v.spans) {
        if (std::memcmp(micro + s.offset, saved, s.length) != 0) return false;
        saved += s.length;
    }
    return true;
}

// Merges adjacent pairs, which requires ascending offsets: 0, 8, 16, 64 become the spans {0, 24}
// and {64, 8}. bytes holds the contents of the spans back to back in the same order.
Variant make_variant(const u8* micro, const std::vector<u32>& offsets, u64 key, ProgramFunction function) {
    Variant v;
    v.key = key;
    v.function = function;
    for (u32 o : offsets) {
        if (!v.spans.empty() && v.spans.back().offset + v.spans.back().length == o) {
            v.spans.back().length += 8;
        } else {
            v.spans.push_back({o, 8});
        }
    }
    for (const Span& s : v.spans) v.bytes.insert(v.bytes.end(), micro + s.offset, micro + s.offset + s.length);
    return v;
}

void count_interpreted_run(u32 address) {
    static u64 runs = 0;
    static std::unordered_map<u32, u64> by_address = [] {
        std::unordered_map<u32, u64> m;
        m.max_load_factor(1.0f);
        return m;
    }();
    ++by_address[address];
    if (++runs % 5000 == 0) {
        std::string line = "[vu1] compiled " + std::to_string(translated) + " interpreted " + std::to_string(runs) + ":";
        char entry[32];
        for (const auto& [start, count] : by_address) {
            std::snprintf(entry, sizeof entry, " %04X:%llu", start, static_cast<unsigned long long>(count));
            line += entry;
        }
        log("%s\n", line.c_str());
    }
}

int first_difference(const u8* a, const u8* b, std::size_t element, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::memcmp(a + i * element, b + i * element, element) != 0) return static_cast<int>(i);
    }
    return -1;
}

// Runs the translation, then the interpreter on the same starting state, and reports where they part.
// The translation's results and GS packets are the ones that stay.
void checked_run(ProgramFunction f, u32 address) {
    // The buffers are static, so a second check must not begin while they are in use. escape_slot
    // keeps the translation from starting another program, and check_running keeps dispatch_vu1
    // from sampling during the interpreter's run.
    static Registers saved_registers;
    static Registers translated_registers;
    static u8 saved_memory[kVu1MemorySize];
    static u8 translated_memory[kVu1MemorySize];
    Registers& r = registers(1);
    u8* memory = data_memory[1];
    saved_registers = r;
    std::memcpy(saved_memory, memory, kVu1MemorySize);
    const u8* micro = micro_memory[1];
    const u64 key = program_key(micro, address, reachable_pairs(micro, kVu1Mask, address));

    s64 escape = -1;
    escape_slot = &escape;
    f(r, memory);
    escape_slot = nullptr;
    translated_registers = r;
    std::memcpy(translated_memory, memory, kVu1MemorySize);
    std::memcpy(&r, &saved_registers, kCheckedRegisterBytes);
    std::memcpy(memory, saved_memory, kVu1MemorySize);

    check_running = true;
    // The translation has already delivered its packets; without this the interpreter's run would
    // deliver them a second time.
    set_gif_packets_suppressed(true);
    interpret(1, address);
    set_gif_packets_suppressed(false);
    check_running = false;

    const u8* mine = reinterpret_cast<const u8*>(&translated_registers);
    const u8* theirs = reinterpret_cast<const u8*>(&r);
    const bool differs = std::memcmp(mine, theirs, kCheckedRegisterBytes) != 0 ||
                         std::memcmp(translated_memory, memory, kVu1MemorySize) != 0;
    // If the translation left through a register jump, its state is only that of the jump, not of
    // a finished program, so the two results are not compared.
    if (escape == -1 && differs) {
        if (++check_mismatches <= 20) {
            const Registers& t = translated_registers;
            const int vf = first_difference(reinterpret_cast<const u8*>(t.vf), reinterpret_cast<const u8*>(r.vf), 16, 32);
            const int vi = first_difference(reinterpret_cast<const u8*>(t.vi), reinterpret_cast<const u8*>(r.vi), 2, 16);
            const int specials = t.q != r.q || t.p != r.p || t.i != r.i || t.r != r.r;
            const int flags = t.mac != r.mac || t.status != r.status || t.clip != r.clip;
            const int mem = first_difference(translated_memory, memory, 1, kVu1MemorySize);
            log("[vu-check] key %016llX entry %04X call %llu: vf%d vi%d q/p/i/r %d flags %d mem %d\n",
                static_cast<unsigned long long>(key), address & kVu1Mask,
                static_cast<unsigned long long>(check_samples), vf, vi, specials, flags, mem);
        }
    }
    ++check_samples;
    if (check_samples == 1 || check_samples % 100 == 0) {
        log("[vu-check-summary] sampled %llu calls, %llu mismatches\n",
            static_cast<unsigned long long>(check_samples), static_cast<unsigned long long>(check_mismatches));
    }
    std::memcpy(&r, &translated_registers, kCheckedRegisterBytes);
    std::memcpy(memory, translated_memory, kVu1MemorySize);
    // Comes last, after the translation's state is back in place, because the next program starts
    // from that state and may itself be sampled and reuse the static buffers.
    if (escape != -1) continue_program(1, static_cast<u32>(escape));
}

}  // namespace

void register_programs(const ProgramInfo* table, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        if (table[i].function != nullptr) programs[table[i].key] = table[i].function;
    }
}

ProgramFunction registered_program(u64 key) {
    auto it = programs.find(key);
    return it == programs.end() ? nullptr : it->second;
}

// Walks depth first from a stack of starts, following each path in a straight line until it ends
// or meets a visited pair. Conditional branches push their target and fall through; unconditional
// ones set last, which lets the delay slot be recorded before the path stops.
std::vector<u32> reachable_pairs(const u8* micro, u32 mask, u32 entry) {
    // Pairs are 8-byte aligned whatever the caller passed, so no read runs past the memory.
    const u32 pair_mask = mask & ~7u;
    std::vector<u8> visited((mask + 1) / 8);
    std::vector<u32> starts{entry & pair_mask};
    std::vector<u32> offsets;
    auto push = [&](u32 target) { starts.push_back(target & pair_mask); };
    while (!starts.empty()) {
        u32 s = starts.back();
        starts.pop_back();
        bool last = false;
        for (u32 n = 0; n < kPathLimit; ++n) {
            if (visited[s >> 3]) break;
            visited[s >> 3] = 1;
            offsets.push_back(s);
            if (last) break;
            const u32 lower = load_le<u32>(micro + s);
            const u32 upper = load_le<u32>(micro + s + 4);
            if ((upper >> 30) & 1) last = true;
            // With bit 31 of the upper word set, the lower word is an immediate and must not be
            // decoded as a branch.
            if ((upper >> 31) == 0) {
                const s32 imm11 = static_cast<s32>(lower << 21) >> 21;
                const u32 target = s + 8 + static_cast<u32>(imm11) * 8;
                switch (lower >> 25) {
                case 0x20: push(target); last = true; break;
                case 0x21: push(target); push(s + 16); last = true; break;
                case 0x24: last = true; break;
                case 0x25: push(s + 16); last = true; break;
                case 0x28: case 0x29: case 0x2C: case 0x2D: case 0x2E: case 0x2F: push(target); break;
                default: break;
                }
            }
            s = (s + 8) & pair_mask;
        }
    }
    // The order of discovery depends on the stack, but program_key hashes in sequence and
    // make_variant merges neighbours, so both need sorted offsets.
    std::sort(offsets.begin(), offsets.end());
    return offsets;
}

// Each word is fed low byte first, so the result does not depend on the host's byte order. Because
// offsets are hashed too, the same code at another place gets another key. Any change here breaks
// the match with the keys in the registered tables.
u64 program_key(const u8* micro, u32 entry, std::span<const u32> offsets) {
    u64 h = 0xcbf29ce484222325ull ^ (entry & kVu1Mask);
    auto feed = [&h](u32 word) {
        for (int b = 0; b < 4; ++b) h = (h ^ ((word >> (8 * b)) & 0xFF)) * 0x100000001b3ull;
    };
    for (u32 o : offsets) {
        feed(o);
        feed(load_le<u32>(micro + o));
        feed(load_le<u32>(micro + o + 4));
    }
    return h;
}

std::string learn_file_name(u64 key, u32 address) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llX_%04X.bin", static_cast<unsigned long long>(key), address & kVu1Mask);
    return name;
}

// Tries the cheapest answer first: the slot itself if micro memory is unchanged, then a byte
// comparison with the remembered variants, and only then the walk and hash. Programs that are
// uploaded in turn are thus walked once each while their variants are kept.
ProgramFunction find_program(u32 address) {
    Slot& slot = slots[(address & 0x3FF8) >> 3];
    const s32 generation = static_cast<s32>(micro_generation(1));
    if (slot.stamp == generation) return slot.function;
    slot.stamp = generation;
    const u8* micro = micro_memory[1];
    for (const Variant& v : slot.variants) {
        if (!variant_matches(v, micro)) continue;
        slot.key = v.key;
        slot.function = v.function;
        return slot.function;
    }
    ++walks;
    const std::vector<u32> offsets = reachable_pairs(micro, kVu1Mask, address);
    slot.key = program_key(micro, address, offsets);
    // A miss is remembered as null like any other result, so a program registered afterwards is
    // not noticed by variants already made. Registration has to come before the first start.
    slot.function = registered_program(slot.key);
    Variant v = make_variant(micro, offsets, slot.key, slot.function);
    if (slot.variants.size() < kMaxVariants) {
        slot.variants.push_back(std::move(v));
    } else {
        // Overwrites in rotation: the first eviction takes variant 0, the ninth takes it again.
        slot.variants[static_cast<u32>(slot.replacements) % kMaxVariants] = std::move(v);
        ++slot.replacements;
    }
    if (slot.function == nullptr) record_program(slot.key, address);
    return slot.function;
}

// The environment switches are read once, at the first call. Units other than 1 go straight to the
// interpreter and are not counted.
void dispatch_vu1(int vu, u32 address) {
    static const bool interpret_all = env_text("PS2_VU_INTERPRET") != nullptr;
    static const bool count = env_text("PS2_VU_COUNT") != nullptr;
    static const bool check = env_text("PS2_VU_CHECK") != nullptr;
    if (vu != 1) {
        interpret(vu, address);
        return;
    }
    if (!interpret_all) {
        if (ProgramFunction f = find_program(address)) {
            ++translated;
            // Samples the 64th eligible call, then the 128th and so on; check_calls advances only
            // while checking is enabled and no check is running.
            if (check && !check_running && (check_calls++ & 63) == 63) {
                checked_run(f, address);
                return;
            }
            f(registers(1), data_memory[1]);
            return;
        }
    }
    interpreted.fetch_add(1, std::memory_order_relaxed);
    if (count) count_interpreted_run(address);
    interpret(1, address);
}

void xgkick(int vu, s32 address) {
    const bool one = (vu & 1) != 0;
    collect_gif_packet(data_memory[one], one ? 1024 : 256, static_cast<u32>(address));
}

// A chain of register jumps runs one program after another at a fixed stack depth: inner jumps hand
// their target to the outermost call.
void continue_program(int vu, u32 address) {
    // Tested before the trampoline, so that a checked translation only reports its jump even when
    // it runs inside a chain.
    if (vu == 1 && escape_slot != nullptr) {
        *escape_slot = address;
        return;
    }
    if (vu != 1) {
        dispatch_vu1(vu, address);
        return;
    }
    if (trampoline_active) {
        pending_address = address;
        return;
    }
    trampoline_active = true;
    dispatch_vu1(1, address);
    while (pending_address != -1) {
        const u32 next = static_cast<u32>(pending_address);
        // Cleared before the dispatch, since that call may store the next target; clearing it
        // afterwards would lose the target and end the chain early.
        pending_address = -1;
        dispatch_vu1(1, next);
    }
    trampoline_active = false;
}

u64 translated_runs() { return translated; }
u64 interpreted_runs() { return interpreted.load(std::memory_order_relaxed); }
u64 program_walks() { return walks; }

}  // namespace ps2::vu
