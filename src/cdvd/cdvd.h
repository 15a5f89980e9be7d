#pragma once
#include <array>
#include <ctime>
#include <string>
#include <vector>

#include "common/types.h"
#include "iop/modules.h"

namespace ps2::state {
class Stream;
}

namespace ps2::cdvd {

// Reads a module file ("cdrom" paths from the disc image) and hands it to ps2::iop::load_module: the
// new module id, or negative when no module could be made (the completion then never runs).
s32 load_module_file(const std::string& path, const std::string& arguments, iop::ModuleCompletion completion);

// The bytes of count sectors from first that fit in room bytes, zero past the end of the image: a huge
// count costs no more than the room its destination has.
std::vector<u8> read_clipped(u32 first, u32 count, u64 room);

// Whether a read or seek is running.
bool is_busy();

// The host clock sceCdReadClock reads; null restores the system clock. For tests at a fixed time.
using TimeSource = std::time_t (*)();
void set_time_source(TimeSource source);

// The clock's 8 bytes as both sceCdReadClock and the file server give them: 0, seconds, minutes, hours, 0,
// day, month, year mod 100, in BCD.
std::array<u8, 8> clock_bytes();

// The delay of a file-server read of count sectors, in IOP cycles.
u64 fsv_read_delay(u64 count);

// The "cdvd" and "cdvdfsv" snapshot sections.
void save_state(state::Stream& s);
void fsv_save_state(state::Stream& s);

}  // namespace ps2::cdvd

namespace ps2::iop::kernel {

// The natively provided cdvdman library with its drive, registered by the IOP boot.
void install_cdvd();
// The CD/DVD file server's native SIF servers and events, registered by the IOP boot after the SIF side.
void install_cdvdfsv();

}  // namespace ps2::iop::kernel
