#pragma once
#include <span>
#include <string>
#include <vector>

#include "common/types.h"

namespace ps2 {

// The first word of every ELF file, as a little-endian word: 0x7F 'E' 'L' 'F'. The EE loader, the IRX
// loader and LOADFILE's image sizing all test it.
constexpr u32 kElfMagic = 0x464C457F;

// Accepts only 32-bit little-endian MIPS executables. Copies the loadable segments into EE RAM or the
// scratchpad. The entry point is written as soon as the header passes; segments loaded before a failing
// one stay in memory.
bool load_elf_image(std::span<const u8> image, u32& entry);
bool load_elf_file(const std::string& path, u32& entry);

constexpr u32 kGuestArgv = 0x800;
// Writes the argument table and texts at 0x800 and returns 0x800. Arguments that would pass the end of
// EE RAM are dropped from the list (and reported), so the caller's argc matches what the guest sees.
u32 write_guest_argv(std::vector<std::string>& args);

}  // namespace ps2
