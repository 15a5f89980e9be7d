#pragma once
#include <string>
#include <vector>

#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::iop::kernel {

// One open file of the IOP file manager: a disc file, or contents held in memory (the ROM version).
struct OpenFile {
    u32 first_sector = 0;
    u32 size = 0;
    u64 position = 0;  // never above size
    std::vector<u8> contents;
    u8 in_memory = 0;
};

constexpr s32 kNoSuchFile = -2;
constexpr s32 kBadDescriptor = -9;
constexpr s32 kTooManyFiles = -24;

// The device of a path: the text before its first colon, lower-cased, trailing digits removed.
std::string io_device(const std::string& path);
// A descriptor from 3 to 63, kNoSuchFile or kTooManyFiles; flags only appear in the log line.
s32 io_open(const std::string& path, u32 flags);
s32 io_close(s32 descriptor);
// Up to max bytes from the file's position into destination: the count, 0 at the end, or kBadDescriptor.
s32 io_read(s32 descriptor, u8* destination, u32 max);
// base 2 from the end, 1 from the position, anything else from the start; clamped to the file.
s64 io_seek(s32 descriptor, s64 offset, s32 base);
// The bytes a read from the file's position could give at most; 0 for a descriptor that is not open.
u64 io_remaining(s32 descriptor);
// Mode 0x17 for a file, 0x27 for a directory; only paths of the cdrom device.
bool io_stat(const std::string& path, u32& mode, u32& size);
// The whole file; empty when it is missing, a directory, or larger than the image that holds it.
std::vector<u8> read_disc_file(const std::string& path);

// The natively provided ioman library, registered by the IOP boot, which also empties the table.
void install_io();
// The "iopio" snapshot section.
void io_save_state(state::Stream& s);

}  // namespace ps2::iop::kernel
