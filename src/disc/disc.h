#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/types.h"

namespace ps2::disc {

constexpr u32 kSectorSize = 2048;

// (byte offset in the image, destination, byte count) -> bytes actually read.
using SectorReader = std::function<u64(u64 offset, void* destination, u64 count)>;
// (byte offset, byte length) -> whether those bytes can be read now.
using RangeTest = std::function<bool(u64 offset, u64 length)>;

struct FileEntry {
    u32 first_sector = 0;  // absolute in the image: the layer's start is added
    u32 size = 0;
    bool directory = false;
};

bool open(const std::string& path);
void mount(const std::string& name, u64 size, SectorReader reader, RangeTest availability);
bool read_sectors(u32 first, u32 count, void* destination);
bool range_ready(u32 first, u32 count);
std::optional<FileEntry> find_file(const std::string& name);
u32 layer1_start();
u64 sector_count();
bool is_open();

// The file table, keyed by the upper-cased path without a leading slash or version suffix.
const std::map<std::string, FileEntry>& files();

}  // namespace ps2::disc
