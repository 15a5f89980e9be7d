#include "disc/disc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "common/guest_word.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/file.h"

namespace ps2::disc {

namespace {

struct Image {
    std::FILE* file = nullptr;
    SectorReader reader;
    RangeTest availability;
    u64 size = 0;
    std::map<std::string, FileEntry> files;
    u32 layer1 = 0;
    // Sectors whose directory records have been entered, as merged runs: first sector -> end. Each
    // sector is read as a directory once, so a hostile image whose directories point at each other or
    // overlap can never yield more entries than it holds records, however it fans out.
    std::map<u64, u64> walked;
} image;

constexpr u32 kVolumeDescriptorSector = 16;
constexpr u32 kMaxDirectoryDepth = 16;
constexpr u32 kLayerSearchSectors = 64;

bool is_descriptor(const u8* sector) { return sector[0] == 0x01 && std::memcmp(sector + 1, "CD001", 5) == 0; }

// The first sector at or after `sector` not yet walked (runs are merged, so one step is enough).
u64 first_unwalked(u64 sector) {
    auto next = image.walked.upper_bound(sector);
    if (next == image.walked.begin()) return sector;
    auto run = std::prev(next);
    return run->second > sector ? run->second : sector;
}

void mark_walked(u64 sector) {
    u64 end = sector + 1;
    auto next = image.walked.upper_bound(sector);
    if (next != image.walked.end() && next->first == end) {
        end = next->second;
        next = image.walked.erase(next);
    }
    if (next != image.walked.begin() && std::prev(next)->second == sector) {
        std::prev(next)->second = end;
        return;
    }
    image.walked.emplace_hint(next, sector, end);
}

void walk_directory(u32 layer, u32 extent, u32 length, const std::string& prefix, u32 depth);

// Reads whole sectors into a zeroed buffer; the count of bytes the reader gave back.
u64 read_into(std::vector<u8>& buffer, u64 first, u64 sectors) {
    buffer.assign(sectors * kSectorSize, 0);
    if (!image.reader || buffer.empty()) return 0;
    return image.reader(first * kSectorSize, buffer.data(), buffer.size());
}

// Enters the records of one directory sector; what lies at or past `length` is not looked at.
void walk_records(u32 layer, const u8* sector, u64 length, const std::string& prefix, u32 depth) {
    u64 at = 0;
    while (at < length) {
        // A record never crosses a sector: what does not fit is padding, like a zero length byte.
        const u64 record = sector[at];
        if (record == 0 || at + record > kSectorSize || record < 34) return;
        const u8* r = sector + at;
        u32 id_length = r[32];
        if (33 + id_length > record) id_length = static_cast<u32>(record - 33);
        std::string id(reinterpret_cast<const char*>(r + 33), id_length);
        if (!(id_length == 1 && (id[0] == '\0' || id[0] == '\1'))) {
            if (std::size_t semicolon = id.find(';'); semicolon != std::string::npos) id.resize(semicolon);
            upper_case_ascii(id);
            std::string key = prefix + id;
            FileEntry& entry = image.files[key];
            entry.first_sector = load_le<u32>(r + 2) + layer;
            entry.size = load_le<u32>(r + 10);
            entry.directory = (r[25] & 2) != 0;
            if (entry.directory) {
                walk_directory(layer, load_le<u32>(r + 2), entry.size, key + "/", depth + 1);
            }
        }
        at += record;
    }
}

void walk_directory(u32 layer, u32 extent, u32 length, const std::string& prefix, u32 depth) {
    if (depth > kMaxDirectoryDepth || length == 0) return;
    const u64 first = static_cast<u64>(extent) + layer;
    const u64 end = first + (static_cast<u64>(length) + kSectorSize - 1) / kSectorSize;
    // One sector at a time, each marked before its records are entered: a directory entered from it
    // that overlaps the rest of this one takes those sectors, and this walk then passes over them.
    std::vector<u8> sector;
    for (u64 at = first_unwalked(first); at < end; at = first_unwalked(at + 1)) {
        mark_walked(at);
        const u64 got = read_into(sector, at, 1);
        if (got == 0) return;
        walk_records(layer, sector.data(), std::min<u64>(length - (at - first) * kSectorSize, kSectorSize), prefix,
                     depth);
        // The image ended inside this sector: what follows reads as zeros, which hold no record.
        if (got < kSectorSize) return;
    }
}

void scan_volume(u32 sector, u32 layer) {
    std::vector<u8> buffer;
    if (read_into(buffer, sector, 1) == 0 || !is_descriptor(buffer.data())) return;
    const u8* root = buffer.data() + 156;
    walk_directory(layer, load_le<u32>(root + 2), load_le<u32>(root + 10), "", 0);
}

}  // namespace

bool open(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    s64 size = platform::file_size(f);
    if (size < 0) {
        std::fclose(f);
        return false;
    }
    if (image.file != nullptr) std::fclose(image.file);
    image.file = f;
    std::string name = path;
    mount(
        name, static_cast<u64>(size),
        [f](u64 offset, void* destination, u64 count) -> u64 {
            if (!platform::seek_file(f, static_cast<s64>(offset))) return 0;
            return std::fread(destination, 1, count, f);
        },
        nullptr);
    return true;
}

void mount(const std::string& name, u64 size, SectorReader reader, RangeTest availability) {
    image.reader = std::move(reader);
    image.availability = std::move(availability);
    image.size = size;
    image.files.clear();
    image.walked.clear();
    image.layer1 = 0;
    scan_volume(kVolumeDescriptorSector, 0);

    std::vector<u8> buffer;
    read_into(buffer, kVolumeDescriptorSector, 1);
    const u64 volume = load_le<u32>(buffer.data() + 80);
    if (volume < 0xFFFFFFC0 && volume * kSectorSize < size) {
        for (u64 i = volume; i < volume + kLayerSearchSectors && i * kSectorSize < size; ++i) {
            if (read_into(buffer, static_cast<u32>(i), 1) == 0) continue;
            if (is_descriptor(buffer.data())) {
                image.layer1 = static_cast<u32>(i - kVolumeDescriptorSector);
                scan_volume(static_cast<u32>(i), image.layer1);
                break;
            }
        }
    }
    log("[disc] %s: %zu files, %llu sectors, layer 1 at %u\n", name.c_str(), image.files.size(),
        static_cast<unsigned long long>(size / kSectorSize), image.layer1);
}

bool read_sectors(u32 first, u32 count, void* destination) {
    if (!image.reader) return false;
    const u64 bytes = static_cast<u64>(count) * kSectorSize;
    if (bytes == 0) return true;
    u64 got = image.reader(static_cast<u64>(first) * kSectorSize, destination, bytes);
    if (got > bytes) got = bytes;
    std::memset(static_cast<u8*>(destination) + got, 0, bytes - got);
    return got > 0;
}

bool range_ready(u32 first, u32 count) {
    if (!image.availability) return true;
    return image.availability(static_cast<u64>(first) * kSectorSize, static_cast<u64>(count) * kSectorSize);
}

std::optional<FileEntry> find_file(const std::string& name) {
    std::string key = name;
    if (std::size_t colon = key.find(':'); colon != std::string::npos) key.erase(0, colon + 1);
    for (char& c : key) {
        if (c == '\\') c = '/';
    }
    if (std::size_t semicolon = key.find(';'); semicolon != std::string::npos) key.resize(semicolon);
    key.erase(0, std::min(key.find_first_not_of('/'), key.size()));
    upper_case_ascii(key);
    auto it = image.files.find(key);
    if (it == image.files.end()) return std::nullopt;
    return it->second;
}

u32 layer1_start() { return image.layer1; }
u64 sector_count() { return image.size / kSectorSize; }
bool is_open() { return static_cast<bool>(image.reader); }
const std::map<std::string, FileEntry>& files() { return image.files; }

}  // namespace ps2::disc
