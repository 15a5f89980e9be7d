/*
 * Keeps a table of open files for the IOP, reads them from the disc image or from memory, and
 * offers this to IOP programs as the ioman library. io_open puts a file under a descriptor;
 * io_read, io_seek and io_close find it there, and reading or seeking moves its position, which
 * stays between 0 and the size. The library entries answer in register v0 and leave the file work
 * to the io_ functions; the read entry also clips the guest buffer to IOP RAM. io_save_state
 * writes the table, or replaces it from a snapshot after checking it.
 */
#include "cdvd/ioman.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>

#include "common/guest_span.h"
#include "common/log.h"
#include "common/text.h"
#include "disc/disc.h"
#include "iop/bus.h"
#include "iop/memory.h"
#include "iop/native.h"
#include "state/stream.h"

namespace ps2::iop::kernel {

namespace {

// Numbers below 3 are never given out; the write entry treats 1 and 2 as text output.
constexpr s32 kFirstDescriptor = 3;
constexpr s32 kLastDescriptor = 63;
constexpr std::size_t kPathLimit = 256;
constexpr u32 kModeFile = 0x17;
constexpr u32 kModeDirectory = 0x27;
constexpr u32 kStatBytes = 40;
constexpr char kRomVersion[] = "0220EC20060210\n";
// Snapshot files before this version held the section's tag alone.
constexpr u32 kTableVersion = 9;
// The least an entry takes in a snapshot: descriptor, first sector, size, position, length of
// contents and memory flag, 25 bytes. A field added to io_save_state has to be counted here too.
constexpr std::size_t kEntryBytes = 4 + 4 + 4 + 8 + 4 + 1;

std::map<s32, OpenFile> open_files;

OpenFile* find_open(s32 descriptor) {
    auto it = open_files.find(descriptor);
    return it == open_files.end() ? nullptr : &it->second;
}

// The bytes a read from the file's position could give at most.
u64 remaining(s32 descriptor) {
    const OpenFile* f = find_open(descriptor);
    return f == nullptr || f->position >= f->size ? 0 : f->size - f->position;
}

s32 unsupported(const std::string& path, u32 flags) {
    log("[io] open %s (flags 0x%X) on unsupported device\n", path.c_str(), flags);
    return kNoSuchFile;
}

// The range must lie in the file, which io_read sees to. Whole sectors are read and the wanted
// part cut out: with 2048-byte sectors, 2000 bytes from position 5000 begin 904 bytes into sector
// first_sector + 2 and need 2 sectors.
void read_from_disc(const OpenFile& f, u8* destination, u64 count) {
    const u64 skip = f.position % disc::kSectorSize;
    const u64 first = f.first_sector + f.position / disc::kSectorSize;
    const u64 sectors = (skip + count + disc::kSectorSize - 1) / disc::kSectorSize;
    std::vector<u8> buffer(sectors * disc::kSectorSize, 0);
    // A sector the image cannot address reads as zeros, as a failed read does.
    if (first + sectors <= std::numeric_limits<u32>::max()) {
        disc::read_sectors(static_cast<u32>(first), static_cast<u32>(sectors), buffer.data());
    }
    std::memcpy(destination, buffer.data() + skip, count);
}

// A loaded table is checked whole before it replaces the open files, so no read can go past contents.
void check_loaded_table(const std::map<s32, OpenFile>& table) {
    for (const auto& [descriptor, f] : table) {
        const bool bad = descriptor < kFirstDescriptor || descriptor > kLastDescriptor || f.position > f.size ||
                         f.in_memory > 1 || (f.in_memory == 1 ? f.contents.size() != f.size : !f.contents.empty());
        if (bad) throw std::runtime_error("iopio: open file " + std::to_string(descriptor) + " is not valid");
    }
}

}  // namespace

// "CDROM0:\DIR\FILE" gives "cdrom". A path without a colon gives an empty name, which io_open and
// io_stat refuse.
std::string io_device(const std::string& path) {
    const std::size_t colon = path.find(':');
    if (colon == std::string::npos) return {};
    std::string device = path.substr(0, colon);
    lower_case_ascii(device);
    while (!device.empty() && device.back() >= '0' && device.back() <= '9') device.pop_back();
    return device;
}

s32 io_open(const std::string& path, u32 flags) {
    const std::string device = io_device(path);
    OpenFile file;
    if (device == "rom") {
        if (path.substr(path.find(':') + 1) != "ROMVER") return kNoSuchFile;
        // The array's closing zero is left out, so the file is 15 bytes long.
        file.contents.assign(kRomVersion, kRomVersion + sizeof kRomVersion - 1);
        file.size = static_cast<u32>(file.contents.size());
        file.in_memory = 1;
    } else if (device == "cdrom") {
        const std::optional<disc::FileEntry> entry = disc::find_file(path);
        if (!entry || entry->directory) return kNoSuchFile;
        file.first_sector = entry->first_sector;
        file.size = entry->size;
    } else {
        return unsupported(path, flags);
    }
    // Takes the lowest free number: with 3 and 5 open the next file gets 4, so a closed number can
    // be used again at once. The path is looked up first, so a missing file is reported even when
    // the table is full.
    s32 descriptor = kFirstDescriptor;
    while (descriptor <= kLastDescriptor && open_files.count(descriptor) != 0) ++descriptor;
    if (descriptor > kLastDescriptor) return kTooManyFiles;
    open_files.emplace(descriptor, std::move(file));
    if (trace_iop_hle) log("[io] open %s -> %d\n", path.c_str(), descriptor);
    return descriptor;
}

s32 io_close(s32 descriptor) { return open_files.erase(descriptor) != 0 ? 0 : kBadDescriptor; }

s32 io_read(s32 descriptor, u8* destination, u32 max) {
    OpenFile* f = find_open(descriptor);
    if (f == nullptr) return kBadDescriptor;
    // The count is answered as a signed word.
    const u64 n = std::min<u64>({remaining(descriptor), max, static_cast<u64>(std::numeric_limits<s32>::max())});
    // Leaves before destination is used, since a caller's empty buffer may be a null pointer.
    if (n == 0) return 0;
    if (f->in_memory != 0) {
        std::memcpy(destination, f->contents.data() + f->position, n);
    } else {
        read_from_disc(*f, destination, n);
    }
    f->position += n;
    return static_cast<s32>(n);
}

u64 io_remaining(s32 descriptor) { return remaining(descriptor); }

s64 io_seek(s32 descriptor, s64 offset, s32 base) {
    OpenFile* f = find_open(descriptor);
    if (f == nullptr) return kBadDescriptor;
    // With size 100 and position 40, base 1 and offset -60 is clamped to -40 and lands on 0;
    // offset 500 is clamped to 60 and lands on 100, the end.
    const s64 from = base == 2 ? f->size : base == 1 ? static_cast<s64>(f->position) : 0;
    // Clamped before the sum, which then cannot overflow.
    const s64 to = std::clamp<s64>(offset, -from, static_cast<s64>(f->size) - from) + from;
    f->position = static_cast<u64>(to);
    return to;
}

bool io_stat(const std::string& path, u32& mode, u32& size) {
    if (io_device(path) != "cdrom") return false;
    const std::optional<disc::FileEntry> entry = disc::find_file(path);
    if (!entry) return false;
    mode = entry->directory ? kModeDirectory : kModeFile;
    size = entry->size;
    return true;
}

std::vector<u8> read_disc_file(const std::string& path) {
    const std::optional<disc::FileEntry> entry = disc::find_file(path);
    if (!entry || entry->directory) return {};
    const u64 sectors = (static_cast<u64>(entry->size) + disc::kSectorSize - 1) / disc::kSectorSize;
    // A record claiming more than the whole image cannot be read; its size alone would be allocated.
    if (sectors > disc::sector_count()) return {};
    // read_sectors fills whole sectors, so the buffer is rounded up and cut back to the file's
    // size afterwards.
    std::vector<u8> data(sectors * disc::kSectorSize, 0);
    disc::read_sectors(entry->first_sector, static_cast<u32>(sectors), data.data());
    data.resize(entry->size);
    return data;
}

void install_io() {
    open_files.clear();
    register_native_library("ioman", 0x104);
    def("ioman", 4, "open", [](Cpu& c) {
        c.gpr[kV0] = static_cast<u32>(io_open(read_text(c.gpr[kA0], kPathLimit), c.gpr[kA1]));
    });
    def("ioman", 5, "close", [](Cpu& c) { c.gpr[kV0] = static_cast<u32>(io_close(static_cast<s32>(c.gpr[kA0]))); });
    def("ioman", 6, "read", [](Cpu& c) {
        const s32 descriptor = static_cast<s32>(c.gpr[kA0]);
        const u32 at = c.gpr[kA1] & (kRamSize - 1);
        // Only what the file still holds and what fits between the buffer and the end of IOP RAM.
        const u64 n = std::min(remaining(descriptor), clip_span(at, c.gpr[kA2], kRamSize));
        // n is bounded before the buffer is made, so the guest's count alone cannot make it large.
        // For a descriptor that is not open n is 0, and io_read still answers kBadDescriptor.
        std::vector<u8> buffer(n);
        const s32 got = io_read(descriptor, buffer.data(), static_cast<u32>(n));
        if (got > 0) std::memcpy(ram + at, buffer.data(), static_cast<std::size_t>(got));
        c.gpr[kV0] = static_cast<u32>(got);
    });
    def("ioman", 7, "write", [](Cpu& c) {
        const s32 descriptor = static_cast<s32>(c.gpr[kA0]);
        if (descriptor == 1 || descriptor == 2) {
            // The text repeats after 2 MB, so no longer one is ever read.
            const std::string text = read_text(c.gpr[kA1], std::min<u32>(c.gpr[kA2], kRamSize));
            log("[iop-tty] %s", text.c_str());
            c.gpr[kV0] = c.gpr[kA2];
        } else {
            // An open file takes no data; the full count is answered all the same.
            c.gpr[kV0] = find_open(descriptor) != nullptr ? c.gpr[kA2] : static_cast<u32>(kBadDescriptor);
        }
    });
    def("ioman", 8, "lseek", [](Cpu& c) {
        const s64 to = io_seek(static_cast<s32>(c.gpr[kA0]), static_cast<s32>(c.gpr[kA1]), static_cast<s32>(c.gpr[kA2]));
        c.gpr[kV0] = static_cast<u32>(to);
    });
    def("ioman", 16, "getstat", [](Cpu& c) {
        u32 mode = 0;
        u32 size = 0;
        if (!io_stat(read_text(c.gpr[kA0], kPathLimit), mode, size)) {
            c.gpr[kV0] = static_cast<u32>(kNoSuchFile);
            return;
        }
        const u32 record = c.gpr[kA1];
        // The whole 40-byte record is cleared first, so fields other than mode and size read as 0.
        for (u32 i = 0; i < kStatBytes; i += 4) write32(record + i, 0);
        write32(record, mode);
        write32(record + 8, size);
        c.gpr[kV0] = 0;
    });
    // These entries all answer -1, whatever their arguments.
    for (u32 number : {9u, 10u, 11u, 12u, 13u, 14u, 15u, 17u, 20u, 21u, 25u, 27u, 31u}) {
        def("ioman", number, "ioman", [](Cpu& c) { c.gpr[kV0] = static_cast<u32>(-1); });
    }
}

void io_save_state(state::Stream& s) {
    s.section("iopio");
    if (!s.saving && s.version < kTableVersion) {
        open_files.clear();
        return;
    }
    std::map<s32, OpenFile> loaded;
    // The table is emptied before reading starts, and the new entries gather in loaded. When
    // reading or the check throws, no file is open, rather than a mix of old and new.
    if (!s.saving) open_files.clear();
    s.io_table(s.saving ? open_files : loaded, kEntryBytes, [](state::Stream& st, OpenFile& f) {
        st.io_field(f.first_sector);
        st.io_field(f.size);
        st.io_field(f.position);
        st.io_list(f.contents);
        st.io_field(f.in_memory);
    });
    if (s.saving) return;
    check_loaded_table(loaded);
    open_files = std::move(loaded);
}

}  // namespace ps2::iop::kernel
