/*
 * Provides the guest's cdvdman library on top of a disc image, with drive timing driven by kernel
 * events. A read or seek passes through start(), which marks the drive busy and schedules an
 * event; the event's handler does the work and calls complete(), which frees the drive, wakes
 * threads blocked in sync() and calls the guest's callback. One command runs at a time, and its
 * state lives in drive, which snapshots carry. Module loading from disc and the console clock are
 * here too, for use by other code.
 */
#include "cdvd/cdvd.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "cdvd/ioman.h"
#include "common/guest_span.h"
#include "common/log.h"
#include "common/text.h"
#include "disc/disc.h"
#include "iop/bus.h"
#include "iop/kernel.h"
#include "iop/memory.h"
#include "iop/native.h"
#include "state/stream.h"

namespace ps2::cdvd {

namespace {

using iop::Cpu;
using iop::kA0;
using iop::kA1;
using iop::kA2;
using iop::kA3;
using iop::kV0;

using iop::kernel::kEventCdRead;
using iop::kernel::kEventCdSeek;
constexpr s32 kWaitSync = 9;
// modload's wait for a module's start shares the kind; the value tells a thread waiting here apart.
constexpr s32 kSyncWaitValue = 0xCD;
// Passed to the guest's callback as its first argument, to tell a finished read from a finished
// seek.
constexpr u32 kCallbackRead = 1;
constexpr u32 kCallbackSeek = 4;
constexpr u32 kStatusBusy = 6;
constexpr u32 kStatusIdle = 10;
constexpr std::size_t kPathLimit = 256;
constexpr std::size_t kNameBytes = 16;
// Snapshot files before this version held the section's tag alone.
constexpr u32 kDriveVersion = 9;

// Waiting threads are kept by id rather than by pointer, since one may end before the command
// does. A callback of 0 means that none is set.
struct DriveState {
    u8 busy = 0;
    u32 callback = 0;
    u32 error = 0;
    std::vector<s32> waiters;  // threads blocked in sceCdSync, in blocking order
} drive;

// Null selects the host's clock.
TimeSource time_source = nullptr;

// Charged for a seek and also as the fixed part of a read's delay.
u64 seek_time() { return iop::kernel::us_to_cycles(400); }

// Ends the running command: wakes the threads in sceCdSync, then tells the guest's callback.
void complete(u32 reason) {
    // Cleared before the callback runs, so that a guest which starts its next command from there
    // is not refused.
    drive.busy = 0;
    // The list is taken over and emptied first, so a thread that blocks again for a later command
    // goes on a fresh list. The explicit clear is needed because a moved-from vector has no
    // guaranteed contents.
    const std::vector<s32> waiters = std::move(drive.waiters);
    drive.waiters.clear();
    for (s32 id : waiters) {
        iop::kernel::Thread* t = iop::kernel::find_thread(id);
        // A thread that has left this wait since (ended, or waiting on something else) stays as it is.
        const bool waiting = t != nullptr && (t->status == iop::kernel::kWait || t->status == iop::kernel::kWaitSuspend);
        if (waiting && t->wait_kind == kWaitSync && t->wait_value == kSyncWaitValue) {
            iop::kernel::release_wait(t, 0);
        }
    }
    // Requested once, after the whole list is released, so the scheduler chooses among the woken
    // threads together.
    if (!waiters.empty()) iop::kernel::request_reschedule();
    if (drive.callback != 0) iop::kernel::guest_call(drive.callback, reason, 0, 0, 0);
}

void read_event(iop::kernel::EventArgs* e) {
    const u32 first = e->word[0];
    const u32 count = e->word[1];
    // Drops the segment bits and keeps the offset inside RAM: with 2 MB, 0x80012340 becomes
    // 0x12340.
    const u32 at = e->word[2] & (iop::kRamSize - 1);
    if (!disc::range_ready(first, count)) {
        // The same event is tried again 1000 us later. The drive stays busy meanwhile, so waiting
        // threads keep waiting and new commands are refused.
        iop::kernel::schedule_event(iop::cycles() + iop::kernel::us_to_cycles(1000), *e);
        return;
    }
    // Only the sectors that land in IOP RAM are read: what a count would put past its end is dropped.
    const std::vector<u8> data = read_clipped(first, count, iop::kRamSize - at);
    // A count of 0 gives an empty vector, whose data pointer may be null and must not reach
    // memcpy. The command still completes.
    if (!data.empty()) std::memcpy(iop::ram + at, data.data(), data.size());
    complete(kCallbackRead);
}

// The target sector in the event is not needed; a seek is just its delay.
void seek_event(iop::kernel::EventArgs*) { complete(kCallbackSeek); }

// Holds for 0 to 99: 59 becomes 0x59.
u8 bcd(int value) { return static_cast<u8>((value / 10) << 4 | (value % 10)); }

void read_clock(u32 record) {
    const std::array<u8, 8> bytes = clock_bytes();
    for (u32 i = 0; i < 8; ++i) iop::write8(record + i, bytes[i]);
}

// The file record of the search exports; the name only for sceCdSearchFile.
bool search(const Cpu& c, bool with_name) {
    const std::string path = iop::kernel::read_text(c.gpr[kA1], kPathLimit);
    const std::optional<disc::FileEntry> entry = disc::find_file(path);
    // A failed search leaves the guest's record untouched.
    if (!entry) return false;
    const u32 record = c.gpr[kA0];
    // The record holds the first sector at +0, the size at +4 and, if wanted, 16 name bytes from
    // +8.
    iop::write32(record, entry->first_sector);
    iop::write32(record + 4, entry->size);
    if (with_name) {
        // Either slash separates directories, so DATA/A.BIN;1 gives A.BIN;1 with its version
        // suffix kept.
        const std::size_t slash = path.find_last_of("/\\");
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        // Pads a short name with zeros and cuts a long one, so the loop can write exactly 16 bytes
        // and leaves no old ones behind.
        name.resize(kNameBytes, '\0');
        for (u32 i = 0; i < kNameBytes; ++i) iop::write8(record + 8 + i, static_cast<u8>(name[i]));
    }
    return true;
}

// Starts a read or seek; refused (false) while one runs.
bool start(u64 delay, const iop::kernel::EventArgs& event) {
    if (drive.busy != 0) return false;
    drive.busy = 1;
    drive.error = 0;
    iop::kernel::schedule_event(iop::cycles() + delay, event);
    return true;
}

void sync(Cpu& c) {
    const u32 mode = c.gpr[kA0];
    // These modes poll: they report the busy flag, 0 or 1, without blocking. Other values wait for
    // the command to end.
    if (mode == 1 || mode == 17) {
        c.gpr[kV0] = drive.busy;
        return;
    }
    // Set before blocking, so the caller finds 0 in the result register whether or not it had to
    // wait.
    c.gpr[kV0] = 0;
    iop::kernel::Thread* t = iop::kernel::current_thread();
    if (drive.busy == 0 || t == nullptr) return;
    // A call made from inside guest_call is blocked without being listed, so complete() does not
    // try to release the current thread for it.
    if (!iop::kernel::in_guest_call()) drive.waiters.push_back(t->id);
    iop::kernel::block_current(c, kWaitSync, kSyncWaitValue);
}

using iop::kernel::def;

// Guest modules link to these by number, so a number must stay with its function. Commands with
// nothing to do here just report success.
void install_exports() {
    def("cdvdman", 4, "sceCdInit", [](Cpu& c) { c.gpr[kV0] = 1; });
    def("cdvdman", 5, "sceCdStandby", [](Cpu& c) { c.gpr[kV0] = 1; });
    def("cdvdman", 6, "sceCdRead", [](Cpu& c) {
        const u32 first = c.gpr[kA0];
        const u32 count = c.gpr[kA1];
        const u32 buffer = c.gpr[kA2];
        if (iop::kernel::trace_iop_hle) log("[cdvd] read lsn %u count %u to 0x%08X\n", first, count, buffer);
        // Checked before range_ready so that a read about to be refused does not start a fetch.
        const bool idle = drive.busy == 0;
        // Asked so that an image still arriving can start fetching; the event waits for the answer.
        if (idle) disc::range_ready(first, count);
        // 400 us plus 250 us a sector: 16 sectors take 4400 us. The event words below must keep
        // the order read_event unpacks: sector, count, buffer.
        const u64 delay = seek_time() + count * iop::kernel::us_to_cycles(250);
        c.gpr[kV0] = start(delay, {kEventCdRead, {first, count, buffer, 0}}) ? 1 : 0;
    });
    def("cdvdman", 7, "sceCdSeek", [](Cpu& c) {
        c.gpr[kV0] = start(seek_time(), {kEventCdSeek, {c.gpr[kA0], 0, 0, 0}}) ? 1 : 0;
    });
    def("cdvdman", 8, "sceCdGetError", [](Cpu& c) { c.gpr[kV0] = drive.error; });
    def("cdvdman", 10, "sceCdSearchFile", [](Cpu& c) { c.gpr[kV0] = search(c, true) ? 1 : 0; });
    def("cdvdman", 11, "sceCdSync", sync);
    def("cdvdman", 12, "sceCdGetDiskType", [](Cpu& c) { c.gpr[kV0] = 0x14; });
    def("cdvdman", 13, "sceCdDiskReady", [](Cpu& c) { c.gpr[kV0] = 2; });
    def("cdvdman", 14, "sceCdTrayReq", [](Cpu& c) {
        // The result pointer is optional, and a null one must not be written through.
        if (c.gpr[kA1] != 0) iop::write32(c.gpr[kA1], 0);
        c.gpr[kV0] = 1;
    });
    def("cdvdman", 15, "sceCdStop", [](Cpu& c) { c.gpr[kV0] = 1; });
    def("cdvdman", 22, "sceCdRI", [](Cpu& c) {
        for (u32 i = 0; i < 8; ++i) iop::write8(c.gpr[kA0] + i, 0);
        if (c.gpr[kA1] != 0) iop::write32(c.gpr[kA1], 0);
        c.gpr[kV0] = 1;
    });
    def("cdvdman", 24, "sceCdReadClock", [](Cpu& c) {
        read_clock(c.gpr[kA0]);
        c.gpr[kV0] = 1;
    });
    def("cdvdman", 28, "sceCdStatus", [](Cpu& c) { c.gpr[kV0] = drive.busy != 0 ? kStatusBusy : kStatusIdle; });
    def("cdvdman", 37, "sceCdCallback", [](Cpu& c) {
        // The old callback is returned before it is replaced, so the guest can put it back later;
        // 0 removes it.
        c.gpr[kV0] = drive.callback;
        drive.callback = c.gpr[kA0];
    });
    def("cdvdman", 38, "sceCdPause", [](Cpu& c) { c.gpr[kV0] = 1; });
    def("cdvdman", 39, "sceCdBreak", [](Cpu& c) { c.gpr[kV0] = 1; });
    def("cdvdman", 74, "sceCdPowerOff", [](Cpu& c) { c.gpr[kV0] = 1; });
    def("cdvdman", 75, "sceCdMmode", [](Cpu& c) { c.gpr[kV0] = 1; });
    def("cdvdman", 78, "sceCdPOffCallback", [](Cpu& c) { c.gpr[kV0] = 0; });
    def("cdvdman", 83, "sceCdReadDvdDualInfo", [](Cpu& c) {
        // A layer 1 start of 0 stands for a single-layer disc.
        iop::write32(c.gpr[kA0], disc::layer1_start() != 0 ? 1 : 0);
        iop::write32(c.gpr[kA1], disc::layer1_start());
        c.gpr[kV0] = 1;
    });
    def("cdvdman", 84, "sceCdLayerSearchFile", [](Cpu& c) { c.gpr[kV0] = search(c, false) ? 1 : 0; });
}

}  // namespace

s32 load_module_file(const std::string& path, const std::string& arguments, iop::ModuleCompletion completion) {
    // The lowered copy serves the prefix tests alone; the loader gets the path as the guest wrote
    // it.
    std::string lower = path;
    lower_case_ascii(lower);
    std::vector<u8> data;
    // Modules of the console's ROM exist only as natively provided libraries.
    if (lower.rfind("rom0:", 0) != 0) {
        // Only disc paths are read. For another device, or a file that cannot be read, the log
        // line appears and load_module is still called, with empty data.
        if (lower.rfind("cdrom", 0) == 0) data = iop::kernel::read_disc_file(path);
        if (data.empty()) log("[iop] cannot read module %s\n", path.c_str());
    }
    return iop::load_module(data, path, arguments, std::move(completion));
}

std::vector<u8> read_clipped(u32 first, u32 count, u64 room) {
    // Widening before the multiplication matters: 0x200000 sectors of 2048 bytes are 2^32 bytes,
    // which would wrap to 0. Clipping to room here also bounds the buffer.
    const u64 bytes = std::min<u64>(u64{count} * disc::kSectorSize, room);
    // Rounds up to whole sectors. With 2048-byte sectors, a count of 2 and room for 3000 bytes, 2
    // sectors are read and the result is then cut to 3000 bytes.
    const u64 sectors = (bytes + disc::kSectorSize - 1) / disc::kSectorSize;
    std::vector<u8> buffer(sectors * disc::kSectorSize, 0);
    disc::read_sectors(first, static_cast<u32>(sectors), buffer.data());
    buffer.resize(bytes);
    return buffer;
}

bool is_busy() { return drive.busy != 0; }

// The console's clock keeps Japan's time, UTC+9, and its date moves with the hour.
std::array<u8, 8> clock_bytes() {
    // The nine hours are added before the split into fields, and gmtime_r ignores the host's time
    // zone, so the result does not depend on where the host runs.
    const std::time_t now = (time_source != nullptr ? time_source() : std::time(nullptr)) + 9 * 3600;
    std::tm t{};
    gmtime_r(&now, &t);
    // Seconds, minutes and hours come first, then day, month and year, with bytes 0 and 4 left 0.
    // tm_mon counts from 0, and tm_year from 1900, so 2024 is 124 and becomes 0x24.
    return {0, bcd(t.tm_sec), bcd(t.tm_min), bcd(t.tm_hour), 0, bcd(t.tm_mday), bcd(t.tm_mon + 1), bcd(t.tm_year % 100)};
}

void set_time_source(TimeSource source) { time_source = source; }

void save_state(state::Stream& s) {
    // Comes before the version test because older snapshots hold the tag too, and it has to be
    // consumed. For them the drive is then reset to idle.
    s.section("cdvd");
    if (!s.saving && s.version < kDriveVersion) {
        drive = DriveState{};
        return;
    }
    // The order of these fields is the snapshot format, so a change to it needs a new version.
    s.io_field(drive.busy);
    s.io_field(drive.callback);
    s.io_field(drive.error);
    s.io_list(drive.waiters);
    // A loaded byte could hold another nonzero value, but sync() hands this flag straight to the
    // guest, which expects 0 or 1.
    drive.busy = drive.busy != 0 ? 1 : 0;
}

}  // namespace ps2::cdvd

namespace ps2::iop::kernel {

void install_cdvd() {
    // Forgets the command, callback and waiters of a previous run. The time source is kept.
    cdvd::drive = {};
    set_event_handler(kEventCdRead, cdvd::read_event);
    set_event_handler(kEventCdSeek, cdvd::seek_event);
    register_native_library("cdvdman", 0x101);
    cdvd::install_exports();
}

}  // namespace ps2::iop::kernel
