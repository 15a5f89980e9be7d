// The CD/DVD file server: the EE's disc requests as native SIF RPC servers. S commands answer at once;
// sector reads (N commands) answer from an IOP event once the drive time has passed.
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdvd/cdvd.h"
#include "common/guest_span.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "disc/disc.h"
#include "ee/memory.h"
#include "iop/bus.h"
#include "iop/kernel.h"
#include "iop/memory.h"
#include "sif/sif.h"
#include "state/stream.h"

namespace ps2::cdvd {

namespace {

using iop::kernel::kEventFsvDone;
using iop::kernel::kEventFsvDvdRead;
using iop::kernel::kEventFsvRead;
constexpr u32 kInitServer = 0x80000592;
constexpr u32 kScmdServer = 0x80000593;
constexpr u32 kNcmdServer = 0x80000595;
constexpr u32 kStubServer = 0x80000596;
constexpr u32 kSearchServer = 0x80000597;
constexpr u32 kReadyServers[] = {0x8000059A, 0x8000059C};
constexpr u32 kDiscTypeDvd = 0x14;
constexpr u32 kStatusStreaming = 18;
constexpr u32 kStatusIdle = 10;
// The request of the newer search call is 292 bytes and holds the path 16 bytes in; older ones 20.
constexpr u32 kLongSearchRequest = 292;
constexpr std::size_t kPathLimit = 256;
// Snapshot files before this version held the section's tag alone.
constexpr u32 kStreamVersion = 10;

// Shared by the S and N servers: stream_command changes both fields, and fsv_scmd function 12
// reports active. position is the sector the next stream read starts from; active holds only 0 or
// 1, and loading a snapshot refuses more.
struct StreamState {
    u8 active = 0;
    u32 position = 0;
} stream;

// Drops the high address bits by masking, which is right only while kRamSize is a power of two.
// put_word and get_word do not mask; they compare the address with the size of RAM as given.
u32 ee_offset(u64 address) { return static_cast<u32>(address & (ee::kRamSize - 1)); }

// Words past the end of EE RAM are dropped, those before it kept.
void put_word(u64 at, u32 value) {
    if (span_fits(at, 4, ee::kRamSize)) store_le<u32>(ee::ram + at, value);
}
u32 get_word(u64 at) { return span_fits(at, 4, ee::kRamSize) ? load_le<u32>(ee::ram + at) : 0; }

// A range still arriving puts the event back for another millisecond.
bool wait_for_range(iop::kernel::EventArgs* e, u32 sectors) {
    if (disc::range_ready(e->word[0], sectors)) return false;
    // The event goes back with its kind and words unchanged, so its handler runs again from the
    // top. Handlers therefore call this before they copy data or finish the call.
    iop::kernel::schedule_event(iop::cycles() + iop::kernel::us_to_cycles(1000), *e);
    return true;
}

// Rounds up, so a partly used sector counts whole: with 2048-byte sectors, 2048 bytes give 1 and
// 2049 give 2. Zero bytes give 0.
u32 sectors_in(u64 bytes) { return static_cast<u32>((bytes + disc::kSectorSize - 1) / disc::kSectorSize); }

void fsv_read_event(iop::kernel::EventArgs* e) {
    const u32 first = e->word[0];
    const u32 count = e->word[1];
    const u32 destination = e->word[2];
    if (iop::kernel::trace_iop_hle) {
        log("[cdvdfsv] stream write lsn %u count %u to 0x%08X\n", first, count, destination);
    }
    // Only what lands in EE RAM is read: a huge count costs no more than the room left there.
    const u32 at = ee_offset(destination);
    // The product is taken in 64 bits: 0x200000 sectors of 2048 bytes are 4 GiB, which 32 bits
    // would wrap to 0.
    const u64 bytes = clip_span(at, u64{count} * disc::kSectorSize, ee::kRamSize);
    if (wait_for_range(e, sectors_in(bytes))) return;
    const std::vector<u8> data = read_clipped(first, count, bytes);
    // An empty vector may hand out a null pointer, which memcpy must not get even for 0 bytes. The
    // call is still finished below, or it would stay open.
    if (!data.empty()) std::memcpy(ee::ram + at, data.data(), data.size());
    ee::watch_span(at, static_cast<u32>(data.size()), "cdvd:read");
    sif::finish_call(kNcmdServer);
}

void fsv_dvd_read_event(iop::kernel::EventArgs* e) {
    const u32 first = e->word[0];
    const u32 count = e->word[1];
    const u32 destination = e->word[2];
    // The copy goes through the IOP's address map, but never further than the room its RAM offset leaves.
    const u64 bytes = clip_span(destination & (iop::kRamSize - 1), u64{count} * disc::kSectorSize, iop::kRamSize);
    if (wait_for_range(e, sectors_in(bytes))) return;
    const std::vector<u8> data = read_clipped(first, count, bytes);
    for (std::size_t i = 0; i < data.size(); ++i) iop::write8(destination + static_cast<u32>(i), data[i]);
    sif::finish_call(kNcmdServer);
}

void fsv_done_event(iop::kernel::EventArgs*) { sif::finish_call(kNcmdServer); }

// The words go in the order the two read handlers unpack them, and wait_for_range relies on word 0
// being the first sector.
void schedule_read(s32 kind, u32 first, u32 count, u32 destination) {
    iop::kernel::schedule_event(iop::cycles() + fsv_read_delay(count), {kind, {first, count, destination, 0}});
}

// The result of a server function says when its call ends: true on return, false later, when an
// event calls sif::finish_call. Here the fourth reply word is written only if the reply has its 16
// bytes.
bool fsv_init(u32, u32, u32, u32 receive, u32 receive_size) {
    if (receive_size >= 16) put_word(u64{receive} + 12, 0xFF);
    return true;
}

bool fsv_scmd(u32 function, u32, u32, u32 receive, u32 receive_size) {
    // Held in 64 bits so that adding an offset to an address near 4 GiB cannot wrap round to the
    // start of RAM.
    const u64 r = receive;
    switch (function) {
        case 1: {
            put_word(r, 1);
            const std::array<u8, 8> clock = clock_bytes();
            for (u32 i = 0; i < 8; ++i) {
                // The clock takes reply bytes 4 to 11. Each is checked alone, so a reply crossing
                // the end of RAM keeps the bytes before it.
                if (span_fits(r + 4 + i, 1, ee::kRamSize)) ee::ram[r + 4 + i] = clock[i];
            }
            break;
        }
        case 3: put_word(r, kDiscTypeDvd); break;
        case 4: put_word(r, 0); break;
        case 5:
            put_word(r, 1);
            put_word(r + 4, 0);
            break;
        case 12: put_word(r, stream.active != 0 ? kStatusStreaming : kStatusIdle); break;
        case 22:
        case 34: put_word(r, 1); break;
        case 39:
            put_word(r, 1);
            put_word(r + 4, disc::layer1_start() != 0 ? 1 : 0);
            // The start itself is a third word, left out when the reply is shorter than 12 bytes.
            if (receive_size >= 12) put_word(r + 8, disc::layer1_start());
            break;
        default:
            log("[cdvdfsv] S command 0x%X\n", function);
            put_word(r, 1);
            break;
    }
    return true;
}

// Runs the stream part of N command 9. Sub 1 sets the position and the active flag, 3 clears the
// flag alone, 4 and 9 move the position. Sub 2 reads on from the position: started at 1000, two
// reads of 16 take sectors 1000 and 1016 onward and leave it at 1032. Only sub 2 returns false, as
// its data comes by event.
bool stream_command(u32 sub, u32 first, u32 count, u32 destination, u64 r) {
    if (iop::kernel::trace_iop_hle) log("[cdvdfsv] stream cmd %u (pos %u)\n", sub, stream.position);
    switch (sub) {
        case 1:
            stream.position = first;
            stream.active = 1;
            put_word(r, 1);
            return true;
        case 2: {
            // The position moves when the read is accepted, not when its data arrives.
            const u32 from = stream.position;
            stream.position = from + count;
            put_word(r, count);
            disc::range_ready(from, count);
            schedule_read(kEventFsvRead, from, count, destination);
            return false;
        }
        case 3:
            stream.active = 0;
            put_word(r, 1);
            return true;
        case 4:
        case 9:
            stream.position = first;
            put_word(r, 1);
            return true;
        case 6: put_word(r, first); return true;
        default: put_word(r, 1); return true;
    }
}

bool fsv_ncmd(u32 function, u32 send, u32, u32 receive, u32 receive_size) {
    const u64 at = ee_offset(send);
    const u32 first = get_word(at);
    const u32 count = get_word(at + 4);
    const u32 destination = get_word(at + 8);
    const u64 r = receive;
    if (iop::kernel::trace_iop_hle) {
        log("[cdvdfsv] N 0x%X sector %u count %u to 0x%08X\n", function, first, count, destination);
    }
    switch (function) {
        case 1:
        case 13:
            // The reply is written now, before the data arrives; fsv_read_event and
            // fsv_dvd_read_event only deliver sectors and end the call.
            if (receive_size > 3) put_word(r, 0);
            // Asked so that an image still arriving can start fetching; the event waits for the answer.
            disc::range_ready(first, count);
            schedule_read(function == 1 ? kEventFsvRead : kEventFsvDvdRead, first, count, destination);
            return false;
        case 4: put_word(r, 1); return true;
        case 5: return true;
        case 8:
            iop::kernel::schedule_event(iop::cycles() + iop::kernel::us_to_cycles(400), {kEventFsvDone, {0, 0, 0, 0}});
            return false;
        case 9: return stream_command(get_word(at + 12), first, count, destination, r);
        case 14: put_word(r, 2); return true;
        default:
            log("[cdvdfsv] N command 0x%X\n", function);
            put_word(r, 1);
            return true;
    }
}

// Function 1 is the console's wait for a disc change, which never comes.
bool fsv_stub(u32 function, u32, u32, u32, u32) { return function != 1; }

// Gives the result in two places: the first sector and size go over the first 8 bytes of the
// request itself, and the reply holds only 1 or 0. For a missing file the request stays as it was.
bool fsv_search_file(u32, u32 send, u32 send_size, u32 receive, u32) {
    const u64 at = ee_offset(send);
    const u64 name_at = at + (send_size == kLongSearchRequest ? 16 : 20);
    const std::string path = bounded_text(ee::ram, ee::kRamSize, name_at, kPathLimit);
    const std::optional<disc::FileEntry> entry = disc::find_file(path);
    if (entry) {
        put_word(at, entry->first_sector);
        put_word(at + 4, entry->size);
    }
    log("[cdvdfsv] search %s -> %s\n", path.c_str(), entry ? "found" : "missing");
    put_word(receive, entry ? 1 : 0);
    return true;
}

bool fsv_ready(u32, u32, u32, u32 receive, u32) {
    put_word(receive, 2);
    return true;
}

}  // namespace

// 16 sectors take 400 + 16 * 200 = 3600 microseconds.
u64 fsv_read_delay(u64 count) { return iop::kernel::us_to_cycles(400) + count * iop::kernel::us_to_cycles(200); }

void fsv_save_state(state::Stream& s) {
    s.section("cdvdfsv");
    if (!s.saving && s.version < kStreamVersion) {
        stream = StreamState{};
        return;
    }
    s.io_field(stream.active);
    s.io_field(stream.position);
    if (!s.saving && stream.active > 1) {
        // Copied first, since the reset would turn the number in the message into 0. The reset
        // comes before the throw so that a refused snapshot does not leave its flag in use.
        const u32 active = stream.active;
        stream = StreamState{};
        throw std::runtime_error("the file server's stream flag is " + std::to_string(active));
    }
}

}  // namespace ps2::cdvd

namespace ps2::iop::kernel {

void install_cdvdfsv() {
    using namespace cdvd;
    stream = StreamState{};
    set_event_handler(kEventFsvRead, fsv_read_event);
    set_event_handler(kEventFsvDone, fsv_done_event);
    set_event_handler(kEventFsvDvdRead, fsv_dvd_read_event);
    sif::register_server(kInitServer, fsv_init);
    sif::register_server(kScmdServer, fsv_scmd);
    sif::register_server(kNcmdServer, fsv_ncmd);
    sif::register_server(kStubServer, fsv_stub);
    sif::register_server(kSearchServer, fsv_search_file);
    for (const u32 id : kReadyServers) sif::register_server(id, fsv_ready);
}

}  // namespace ps2::iop::kernel
