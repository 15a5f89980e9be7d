#pragma once
// Hand-made IRX images for the loader tests, the built fixtures, and the harness that runs them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/types.h"
#include "support/test_support.h"

namespace iop_test {

struct Reloc {
    ps2::u32 offset;
    ps2::u32 type;
};

struct IrxSpec {
    std::vector<ps2::u32> words;  // the load segment
    ps2::u32 memsz = 0;           // 0: the segment's file size
    ps2::u16 elf_type = 0xFF80;
    ps2::u32 entry = 0;
    ps2::u32 bss = 0;
    std::string name = "handmade";
    std::vector<std::vector<Reloc>> sections;  // one REL section each
};

struct IrxLayout {
    ps2::u32 phdrs = 52;
    ps2::u32 load = 0x80;
    ps2::u32 info = 0;
    ps2::u32 shdrs = 0;
};

inline void put32(std::vector<ps2::u8>& b, std::size_t at, ps2::u32 v) {
    if (b.size() < at + 4) b.resize(at + 4);
    std::memcpy(b.data() + at, &v, 4);
}
inline void put16(std::vector<ps2::u8>& b, std::size_t at, ps2::u16 v) {
    if (b.size() < at + 2) b.resize(at + 2);
    std::memcpy(b.data() + at, &v, 2);
}

// ELF header, the module information and load program headers, the segment at 0x80, the module
// information after it, then the relocation entries and their section headers.
inline std::vector<ps2::u8> make_irx(const IrxSpec& s, IrxLayout* layout_out = nullptr) {
    IrxLayout l;
    std::vector<ps2::u8> b(l.load, 0);
    put32(b, 0, 0x464C457F);
    put16(b, 16, s.elf_type);
    put32(b, 28, l.phdrs);
    put16(b, 42, 32);
    put16(b, 44, 2);
    put16(b, 46, 40);
    const ps2::u32 filesz = static_cast<ps2::u32>(s.words.size() * 4);
    for (std::size_t i = 0; i < s.words.size(); ++i) put32(b, l.load + 4 * i, s.words[i]);
    l.info = l.load + filesz;
    put32(b, l.info + 4, s.entry);
    put32(b, l.info + 12, filesz);
    put32(b, l.info + 20, s.bss);
    b.resize(l.info + 26);
    b.insert(b.end(), s.name.begin(), s.name.end());
    b.push_back(0);
    while (b.size() % 4 != 0) b.push_back(0);
    std::vector<ps2::u32> rel_at;
    for (const auto& section : s.sections) {
        rel_at.push_back(static_cast<ps2::u32>(b.size()));
        for (const Reloc& r : section) {
            put32(b, b.size(), r.offset);
            put32(b, b.size(), r.type);
        }
    }
    l.shdrs = static_cast<ps2::u32>(b.size());
    b.resize(l.shdrs + 40 * (s.sections.size() + 1));
    for (std::size_t i = 0; i < s.sections.size(); ++i) {
        const std::size_t h = l.shdrs + 40 * (i + 1);
        put32(b, h + 4, 9);
        put32(b, h + 16, rel_at[i]);
        put32(b, h + 20, static_cast<ps2::u32>(s.sections[i].size() * 8));
    }
    put32(b, 32, l.shdrs);
    put16(b, 48, static_cast<ps2::u16>(s.sections.size() + 1));
    // Program headers: module information, then the load segment.
    put32(b, l.phdrs, 0x70000080);
    put32(b, l.phdrs + 4, l.info);
    put32(b, l.phdrs + 32, 1);
    put32(b, l.phdrs + 36, l.load);
    put32(b, l.phdrs + 48, filesz);
    put32(b, l.phdrs + 52, s.memsz != 0 ? s.memsz : filesz);
    if (layout_out != nullptr) *layout_out = l;
    return b;
}

inline std::vector<ps2::u8> fixture(const std::string& name) {
    std::ifstream file(std::string(GUEST_DIR) + "/iop/" + name, std::ios::binary);
    return std::vector<ps2::u8>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

#ifdef IOP_HARNESS
// Runs iop_harness with the arguments; everything it wrote to either stream.
inline std::string run_harness(const std::string& args, const std::string& tag) {
    const std::string out = test::temp_path("harness_" + tag + ".txt");
    const std::string command = std::string(IOP_HARNESS) + " " + args + " > " + out + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return test::read_text(out);
}
#endif

}  // namespace iop_test
