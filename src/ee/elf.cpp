/*
 * Loads a guest executable into emulated memory and lays out its argument list. load_elf_file
 * reads the whole file into a host buffer and hands it to load_elf_image, which checks the header,
 * then walks the program headers and copies each loadable segment into the scratchpad or EE RAM.
 * write_guest_argv is independent of the loader and fills the area at kGuestArgv. Both write
 * straight into the host arrays behind guest memory, so each guest range is checked against the
 * array's size before anything is copied.
 */
#include "ee/elf.h"

#include <cstring>

#include "common/file.h"
#include "common/guest_span.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "ee/memory.h"

namespace ps2 {

namespace {

constexpr u32 kElfHeaderSize = 52;
constexpr u32 kProgramHeaderSize = 24;  // the fields read end at p_memsz
constexpr u32 kPtLoad = 1;
constexpr u8 kClass32 = 1;
constexpr u8 kLittleEndian = 1;
constexpr u16 kTypeExecutable = 2;
constexpr u16 kMachineMips = 8;

// Anything else (a host program, a big-endian or 64-bit build) would run as garbage guest code.
bool is_console_executable(const u8* header) {
    return load_le<u32>(header) == kElfMagic && header[4] == kClass32 && header[5] == kLittleEndian &&
           load_le<u16>(header + 16) == kTypeExecutable && load_le<u16>(header + 18) == kMachineMips;
}

}  // namespace

bool load_elf_image(std::span<const u8> image, u32& entry) {
    const u8* b = image.data();
    const u64 size = image.size();
    if (size < kElfHeaderSize || !is_console_executable(b)) return false;
    entry = load_le<u32>(b + 24);
    const u64 phoff = load_le<u32>(b + 28);
    // The stride comes from the file, not from kProgramHeaderSize: a standard entry is 32 bytes,
    // of which the last 8 are never read.
    const u64 phentsize = load_le<u16>(b + 42);
    const u64 phnum = load_le<u16>(b + 44);
    for (u64 i = 0; i < phnum; ++i) {
        // Every bound is checked in 64 bits: 32-bit sums wrap past a hostile image's end.
        const u64 at = phoff + i * phentsize;
        if (!span_fits(at, kProgramHeaderSize, size)) return false;
        const u8* ph = b + at;
        if (load_le<u32>(ph) != kPtLoad) continue;
        const u64 offset = load_le<u32>(ph + 4);
        const u32 vaddr = load_le<u32>(ph + 8);
        const u64 filesz = load_le<u32>(ph + 16);
        const u64 memsz = load_le<u32>(ph + 20);
        // A memsz below filesz would make the unsigned memsz - filesz below wrap into a huge
        // memset length.
        if (memsz < filesz || !span_fits(offset, filesz, size)) return false;
        // Dropping the low 14 bits matches the 16 KB scratchpad window: 0x70001000 lands at
        // scratchpad offset 0x1000.
        if ((vaddr & ~0x3FFFu) == 0x70000000) {
            const u64 spr = vaddr & 0x3FFF;
            if (!span_fits(spr, memsz, ee::kScratchpadSize)) return false;
            std::memcpy(ee::scratchpad + spr, b + offset, filesz);
            std::memset(ee::scratchpad + spr + filesz, 0, memsz - filesz);
            continue;
        }
        const u64 physical = ee::physical_address(vaddr);
        if (!span_fits(physical, memsz, ee::kRamSize)) {
            // A segment outside RAM that carries no file bytes is skipped; one with data fails the
            // whole load.
            if (filesz == 0) continue;
            return false;
        }
        std::memcpy(ee::ram + physical, b + offset, filesz);
        ee::watch_span(static_cast<u32>(physical), static_cast<u32>(filesz), "boot:load_exec");
        std::memset(ee::ram + physical + filesz, 0, memsz - filesz);
    }
    return true;
}

bool load_elf_file(const std::string& path, u32& entry) {
    std::vector<u8> bytes;
    if (!read_file(path, bytes)) return false;
    return load_elf_image(bytes, entry);
}

u32 write_guest_argv(std::vector<std::string>& args) {
    // Find how many arguments fit: table (argc + 1 words) and every text with its NUL.
    std::size_t fit = 0;
    u64 texts = 0;
    for (std::size_t n = 1; n <= args.size(); ++n) {
        texts += args[n - 1].size() + 1;
        // The total only grows with n, so the first argument that does not fit ends the search and
        // only trailing arguments are dropped.
        if (!span_fits(kGuestArgv, 4 * (n + 1) + texts, ee::kRamSize)) break;
        fit = n;
    }
    if (fit < args.size()) {
        log("[ee] guest arguments cut to %zu of %zu: the rest would pass the end of EE RAM\n", fit, args.size());
        args.resize(fit);
    }
    // The texts follow the table directly: two arguments need three words, so the first text
    // starts at 0x80C.
    u32 text = kGuestArgv + 4 * static_cast<u32>(args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) {
        store_le<u32>(ee::ram + kGuestArgv + 4 * i, text);
        std::memcpy(ee::ram + text, args[i].c_str(), args[i].size() + 1);
        text += static_cast<u32>(args[i].size() + 1);
    }
    // The null word that ends the table; with no arguments it is the only thing written.
    store_le<u32>(ee::ram + kGuestArgv + 4 * args.size(), 0);
    return kGuestArgv;
}

}  // namespace ps2
