/*
 * Loads IOP modules: picks a native replacement or links an ELF image into IOP memory, then starts
 * it on a thread of its own. For an image, load_irx checks the headers, copies the segment,
 * relocates it and binds its imports; start_module then builds the argument block and creates the
 * thread. The caller learns the start result through a completion, which runs at once for a native
 * module and from the thread's exit function otherwise. The module table, the path table and the
 * id counter are shared by all these steps and emptied together at boot.
 */
#include "iop/modules.h"

#include <algorithm>
#include <cstring>

#include "common/guest_span.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "common/text.h"
#include "ee/elf.h"
#include "iop/bus.h"
#include "iop/kernel.h"
#include "iop/memory.h"

namespace ps2::iop::kernel {

std::map<s32, Module> modules;
// The name exactly as the loader was given it; it becomes the module's first argument, while the
// module table holds the shortened name.
std::map<s32, std::string> module_paths;
s32 next_module_id = 1;
std::map<std::string, std::function<void()>> native_modules;

void add_native_module(const std::string& name, std::function<void()> function) {
    // The name is stored as given, but load_module searches with a normalised key, so it must be
    // upper case without path or extension to be found.
    native_modules[name] = std::move(function);
}

// Module memory is not released here; boot empties the allocation table itself.
void clear_modules() {
    native_modules.clear();
    modules.clear();
    module_paths.clear();
    next_module_id = 1;
}

}  // namespace ps2::iop::kernel

namespace ps2::iop {

using namespace kernel;

namespace {

constexpr u32 kElfHeaderSize = 52;
constexpr u32 kModuleInfoType = 0x70000080;
// In an ELF of this type, a type 5 relocation is followed directly by the entry for its low half.
// In other types it waits for the next type 6 entry.
constexpr u16 kSecondConvention = 0xFF81;

// Every read of the image goes through these: an offset that the image does not hold reads as 0, so a
// hostile header can point anywhere without a read past the buffer.
struct Image {
    const std::vector<u8>& bytes;
    // Offsets are 64-bit so that sums of 32-bit header fields cannot wrap back into the image.
    bool holds(u64 offset, u64 length) const { return span_fits(offset, length, bytes.size()); }
    u32 word(u64 offset) const { return holds(offset, 4) ? load_le<u32>(bytes.data() + offset) : 0; }
    u16 half(u64 offset) const { return holds(offset, 2) ? load_le<u16>(bytes.data() + offset) : 0; }
};

u32 sign_extend16(u32 v) { return static_cast<u32>(static_cast<s32>(static_cast<s16>(v & 0xFFFF))); }

// Relocation targets: a word of the loaded image, or a throw-away word for an offset that is negative
// or ends past the loaded size, so such an entry has no effect.
struct Targets {
    u32 base;
    u32 n;
    u32 scratch = 0;
    bool inside(u32 offset) const { return span_fits(offset, 4, n); }
};

u32 read_target(const Targets& t, u32 offset) { return t.inside(offset) ? ram_read32(t.base + offset) : t.scratch; }

void write_target(Targets& t, u32 offset, u32 value) {
    if (t.inside(offset)) {
        ram_write32(t.base + offset, value);
    } else {
        t.scratch = value;
    }
}

// Adds the load address to the places the image's relocation sections name. Entries patch memory
// in file order, and a high half depends on a low half that has not been patched yet, so the order
// must be kept.
void relocate(const Image& image, u16 elf_type, u32 base, u32 n) {
    const u32 sh_offset = image.word(32);
    const u16 sh_size = image.half(46);
    const u16 sh_count = image.half(48);
    Targets t{base, n};
    for (u32 s = 0; s < sh_count; ++s) {
        const u64 header = static_cast<u64>(sh_offset) + static_cast<u64>(s) * sh_size;
        // Section type 9 holds relocations without addends: the value to adjust is the word
        // already in the loaded image.
        if (!image.holds(header, 40) || image.word(header + 4) != 9) continue;
        const u32 rel_offset = image.word(header + 16);
        u32 rel_size = image.word(header + 20);
        // Entries the image does not hold are not read: the section is cut to what lies inside it.
        if (!image.holds(rel_offset, 0)) continue;
        rel_size = static_cast<u32>(std::min<u64>(rel_size, image.bytes.size() - rel_offset));
        const u32 count = rel_size / 8;
        bool pending = false;
        u32 pending_offset = 0;
        u32 pending_word = 0;
        for (u32 e = 0; e < count; ++e) {
            const u64 entry = static_cast<u64>(rel_offset) + 8ull * e;
            const u32 offset = image.word(entry);
            const u32 type = image.word(entry + 4) & 0xFF;
            const u32 word = read_target(t, offset);
            switch (type) {
                case 2:
                    write_target(t, offset, word + base);
                    break;
                case 4:
                    // The jump field counts words, so a base of 0x20000 adds 0x8000; the opcode
                    // bits stay as they are.
                    write_target(t, offset, (word & 0xFC000000) | ((word + base / 4) & 0x3FFFFFF));
                    break;
                case 5:
                    if (elf_type == kSecondConvention) {
                        if (e + 1 < count) {
                            // Looks ahead to the next entry's target while it still holds its
                            // unrelocated low half. That entry then patches itself as a type 6.
                            const u32 low = read_target(t, image.word(entry + 8));
                            const u32 v = (word << 16) + base + sign_extend16(low);
                            write_target(t, offset, (word & 0xFFFF0000) | (((v + 0x8000) >> 16) & 0xFFFF));
                        }
                    } else {
                        // The high half cannot be worked out before the low half is known, because
                        // of the carry, so it is held back until the next type 6 entry.
                        pending = true;
                        pending_offset = offset;
                        pending_word = word;
                    }
                    break;
                case 6:
                    if (elf_type != kSecondConvention && pending) {
                        // The low half is signed when the code adds it, so the high half is
                        // rounded up by 0x8000. With high 1, low 0x9000 and base 0x20000, v is
                        // 0x29000: the low half stays 0x9000 and the high half becomes 3, and
                        // 0x30000 - 0x7000 gives 0x29000 again.
                        const u32 v = (pending_word << 16) + base + sign_extend16(word);
                        write_target(t, offset, (word & 0xFFFF0000) | (v & 0xFFFF));
                        write_target(t, pending_offset, (pending_word & 0xFFFF0000) | (((v + 0x8000) >> 16) & 0xFFFF));
                        pending = false;
                    } else {
                        // No high half is waiting, and none is needed: it could not change the
                        // lower 16 bits of the sum.
                        write_target(t, offset, (word & 0xFFFF0000) | ((word + base) & 0xFFFF));
                    }
                    break;
                default:
                    if (trace_iop) log("[iop] relocation type %u ignored\n", type);
                    break;
            }
        }
    }
}

std::string library_name_at(u32 address) {
    std::string name;
    // A name of the full 8 characters has no terminating zero.
    for (u32 i = 0; i < 8; ++i) {
        const char c = static_cast<char>(ram[(address + i) & (kRamSize - 1)]);
        if (c == 0) break;
        name.push_back(c);
    }
    return name;
}

// Searches the loaded module word by word for import tables: a 20-byte header with the library
// name at offset 12, then stubs of two words each. Each stub is rewritten to jump to a guest
// library's export or to trap into a native one.
void bind_imports(u32 base, u32 n) {
    const u64 end = static_cast<u64>(base) + n;
    for (u64 a = base; a + 20 <= end; a += 4) {
        if (ram_read32(static_cast<u32>(a)) != kImportMagic) continue;
        const std::string name = library_name_at(static_cast<u32>(a + 12));
        // Guest libraries are looked up first, so a module that registered a library takes
        // precedence over a native one of the same name. Modules bound earlier keep their old
        // links.
        auto guest = guest_libraries.find(name);
        for (u64 s = a + 20; s + 8 <= end; s += 8) {
            const u32 w0 = ram_read32(static_cast<u32>(s));
            const u32 w1 = ram_read32(static_cast<u32>(s + 4));
            // The table carries no count that is used here; the first pair that does not look like
            // a stub ends it.
            if (w0 != kStubReturn || (w1 & 0xFFFF0000) != kStubNumber) break;
            const u32 number = w1 & 0xFFFF;
            if (guest != guest_libraries.end()) {
                // Export addresses follow the guest table's own 20-byte header, so number 4 is
                // read at offset 36.
                const u32 target = read32(guest->second + 20 + 4 * number);
                // Builds a MIPS jump: target 0x30100 gives 0x0800C040. The second word is the
                // jump's delay slot and still runs, so it is made a no-op.
                ram_write32(static_cast<u32>(s), 0x08000000 | ((target >> 2) & 0x3FFFFFF));
                ram_write32(static_cast<u32>(s + 4), 0);
            } else {
                if (native_libraries.count(name) == 0 && trace_iop) {
                    log("[iop] import from unknown library %s #%u\n", name.c_str(), number);
                }
                // An id is taken even for a library nobody has registered, so the load succeeds
                // and the import matters only if it is called.
                ram_write32(static_cast<u32>(s), kHleTrap | static_cast<u32>(hle_id_for(name, number)));
            }
        }
    }
}

}  // namespace

// Makes the key for comparing module files: "cdrom0:\MODULES\SIO2MAN.IRX;1" becomes "SIO2MAN".
std::string normalise_module_name(const std::string& name) {
    const std::size_t cut = name.find_last_of("/:\\");
    std::string key = cut == std::string::npos ? name : name.substr(cut + 1);
    if (std::size_t p = key.find(';'); p != std::string::npos) key.resize(p);
    if (std::size_t p = key.find('.'); p != std::string::npos) key.resize(p);
    upper_case_ascii(key);
    return key;
}

// Links an image into IOP memory and files it in the module table without running it. Gives the
// new id, or -1 before anything is allocated or filed when the headers are unusable or memory is
// short.
s32 load_irx(const std::vector<u8>& bytes, const std::string& name) {
    const Image image{bytes};
    if (bytes.size() < kElfHeaderSize || image.word(0) != kElfMagic) {
        log("[iop] %s is not an ELF module\n", name.c_str());
        return -1;
    }
    const u16 elf_type = image.half(16);
    const u32 ph_offset = image.word(28);
    const u16 ph_size = image.half(42);
    const u16 ph_count = image.half(44);
    u32 info = 0;
    u32 seg_offset = 0, seg_file = 0, seg_memory = 0;
    bool have_load = false;
    for (u32 p = 0; p < ph_count; ++p) {
        const u64 header = static_cast<u64>(ph_offset) + static_cast<u64>(p) * ph_size;
        if (!image.holds(header, 24)) continue;
        const u32 type = image.word(header);
        if (type == kModuleInfoType) info = image.word(header + 4);
        // Only the first loadable segment is used; later ones are ignored.
        if (type == 1 && !have_load) {
            have_load = true;
            seg_offset = image.word(header + 4);
            seg_file = image.word(header + 16);
            seg_memory = image.word(header + 20);
        }
    }
    if (info == 0 || seg_file == 0) {
        log("[iop] %s has no iopmod/load segment (type 0x%X)\n", name.c_str(), elf_type);
        return -1;
    }
    // The module information and the segment's file bytes must lie in the image, and the loaded size
    // must fit in IOP user memory: sizes from the header are summed in 64 bits so they cannot wrap.
    if (!image.holds(info, 26) || !image.holds(seg_offset, seg_file)) {
        log("[iop] %s has a module header outside the image\n", name.c_str());
        return -1;
    }
    const u64 sections = static_cast<u64>(image.word(info + 12)) + image.word(info + 16) + image.word(info + 20);
    // The two sizes come from different headers and need not agree, so the larger one is reserved.
    const u64 loaded = std::max<u64>(sections, seg_memory);
    if (loaded + 64 > kUserTop - kUserBase) {
        log("[iop] %s is too large for IOP memory (0x%llX bytes)\n", name.c_str(),
            static_cast<unsigned long long>(loaded));
        return -1;
    }
    // File bytes beyond the loaded size would be copied past the module's block.
    if (seg_file > loaded) {
        log("[iop] %s has a load segment larger than its memory size\n", name.c_str());
        return -1;
    }
    const u32 n = static_cast<u32>(loaded);
    const u32 base = alloc(n + 64, 0, 0);
    if (base == 0) return -1;
    // The file may hold fewer bytes than the module occupies; the rest must start as zero. With
    // 0x100 file bytes and a size of 0x180, the last 0x80 stay clear.
    std::memset(ram + base, 0, n);
    std::memcpy(ram + base, bytes.data() + seg_offset, seg_file);

    // Relocation comes first: after bind_imports has rewritten the stubs, a relocation entry aimed
    // at one would alter the new jump or trap.
    relocate(image, elf_type, base, n);
    bind_imports(base, n);

    std::string filed = normalise_module_name(name);
    // A module loaded from guest memory has no file name, so the name stored behind the 26 fixed
    // bytes of its module information is used when there is one.
    if (name == "buffer") {
        std::string stored;
        for (u64 i = static_cast<u64>(info) + 26; i < bytes.size() && stored.size() < 56 && bytes[i] != 0; ++i) {
            stored.push_back(static_cast<char>(bytes[i]));
        }
        if (!stored.empty()) filed = stored;
    }
    const s32 id = next_module_id++;
    const u32 entry = image.word(info + 4) + base;
    modules[id] = Module{id, filed, base, n, entry, image.word(info + 8) + base};
    module_paths[id] = name;
    if (trace_iop) log("[iop] module %d %s at 0x%08X size 0x%X entry 0x%08X\n", id, filed.c_str(), base, n, entry);
    return id;
}

// Creates and readies the module's thread. On false the completion has not run and never will, so
// the caller must not wait for it.
bool start_module(s32 id, const std::string& arguments, ModuleCompletion completion) {
    auto it = modules.find(id);
    // Native modules are filed with entry 0 and are refused here.
    if (it == modules.end() || it->second.entry == 0) return false;
    const Module& module = it->second;

    std::vector<std::string> args;
    auto path = module_paths.find(id);
    args.push_back(path == module_paths.end() ? std::string() : path->second);
    std::size_t from = 0;
    // Arguments are separated by zero bytes: "a\0b\0" gives "a" and "b", and two zeros in a row
    // give an empty argument between them.
    while (from < arguments.size()) {
        const std::size_t zero = arguments.find('\0', from);
        if (zero == std::string::npos) {
            args.push_back(arguments.substr(from));
            break;
        }
        args.push_back(arguments.substr(from, zero - from));
        from = zero + 1;
    }
    const u32 count = static_cast<u32>(args.size());
    // One block holds the pointer array with its closing null, then the strings. For a path "X"
    // and one argument "ab" that is 12 bytes of pointers and 2 + 3 bytes of text, 17 in all.
    u64 size = 4ull * (count + 1);
    for (const std::string& a : args) size += a.size() + 1;
    // The block must be placed: written at address 0 it would overwrite the exception area, and a
    // caller would wait for a start that cannot run sensibly.
    const u32 block = size > kUserTop - kUserBase ? 0 : alloc(static_cast<u32>(size), 0, 0);
    if (block == 0) {
        log("[iop] no memory for the arguments of module %d\n", id);
        return false;
    }
    u32 text = block + 4 * count + 4;
    for (u32 i = 0; i < count; ++i) {
        ram_write32(block + 4 * i, text);
        std::memcpy(ram + text, args[i].data(), args[i].size());
        ram[text + args[i].size()] = 0;
        text += static_cast<u32>(args[i].size()) + 1;
    }
    ram_write32(block + 4 * count, 0);

    const s32 thread = create_thread(module.entry, 0x4000, 8, module.gp, 0x2000000, 0);
    if (thread < 0) {
        // No stack: there is no thread to run, so the block is not kept either.
        free(block);
        return false;
    }
    Thread* t = find_thread(thread);
    // Set before the thread starts, so that even a module ending at once reports. The thread is
    // looked up again by id, and its result is the v0 left in its saved registers.
    t->exit_function = [id, thread, block, completion = std::move(completion)]() {
        Thread* self = find_thread(thread);
        const s32 result = self == nullptr ? 0 : static_cast<s32>(self->saved.gpr[kV0]);
        if (completion) completion(id, result);
        free(block);
        if (trace_iop) log("[iop] module %d started, result %d\n", id, result);
        // The low two bits of the result decide whether the module stays: 1 or 5 releases its
        // memory, 0 or 2 keeps it. Its table entry remains either way.
        if ((result & 3) == 1) {
            auto m = modules.find(id);
            if (m != modules.end()) free(m->second.base);
        }
    };
    // The entry function receives the argument count and the address of the pointer array, like
    // main.
    start_thread(thread, count, block);
    return true;
}

// A native replacement registered under the same key is preferred, and the image is then not
// looked at.
s32 load_module(const std::vector<u8>& image, const std::string& name, const std::string& arguments,
                ModuleCompletion completion) {
    const std::string key = normalise_module_name(name);
    auto native = native_modules.find(key);
    if (native != native_modules.end()) {
        if (trace_iop) log("[iop] %s handled natively\n", key.c_str());
        const s32 id = next_module_id++;
        modules[id] = Module{id, key, 0, 0, 0, 0};
        native->second();
        // Runs before this function returns, so a caller about to block finds its wait already
        // done.
        if (completion) completion(id, 0);
        return id;
    }
    const s32 id = load_irx(image, name);
    if (id < 0) return id;
    // A linked module that cannot be started reports a failed load: its completion would never run,
    // and a caller given the id would wait for it.
    if (!start_module(id, arguments, std::move(completion))) {
        log("[iop] module %d cannot be started\n", id);
        free(modules[id].base);
        return -1;
    }
    return id;
}

}  // namespace ps2::iop
