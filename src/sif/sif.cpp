/*
 * Moves data, commands and register values between EE and IOP memory, and saves the whole link. EE
 * transfer lists enter at dma_from_ee, where the destination decides whether a descriptor is a
 * command, the send data of a call, a reboot request or a plain copy. Commands go on to the RPC
 * handlers or to a guest handler, and their answers leave through the packet queue. A call's send
 * data must be announced before its command, since the call reads the address from the shared
 * state. That state is one object, replaced as a whole by reset and stored field by field in a
 * fixed order by save_state.
 */
#include "sif/sif.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>

#include "common/guest_span.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "disc/disc.h"
#include "ee/clock.h"
#include "ee/memory.h"
#include "iop/kernel.h"
#include "iop/memory.h"
#include "sif/link.h"
#include "state/stream.h"

namespace ps2::sif {

namespace link {

State state;

// The size is clipped against the source and the result against the destination, so the shorter
// room wins. From EE offset 0x1FFFFF0 a request for 0x40 bytes moves at most 0x10. Callers mask
// the offsets first.
u64 copy_ee_to_iop(u32 ee_offset, u32 iop_offset, u64 size) {
    const u64 n = clip_span(iop_offset, clip_span(ee_offset, size, kEeRamSize), kIopRamSize);
    if (n != 0) std::memmove(iop::ram + iop_offset, ee::ram + ee_offset, n);
    return n;
}

// The returned length matters to callers: they pass it to ee::watch_span, so the watch covers just
// the bytes written.
u64 copy_iop_to_ee(u32 iop_offset, u32 ee_offset, u64 size) {
    const u64 n = clip_span(ee_offset, clip_span(iop_offset, size, kIopRamSize), kEeRamSize);
    if (n != 0) std::memmove(ee::ram + ee_offset, iop::ram + iop_offset, n);
    return n;
}

// The vector may be shorter than the size asked for, so callers must go by its own length.
std::vector<u8> ee_bytes(u32 ee_offset, u64 size) {
    const u64 n = clip_span(ee_offset, size, kEeRamSize);
    return std::vector<u8>(ee::ram + ee_offset, ee::ram + ee_offset + n);
}

void put_iop_bytes(u32 iop_offset, const std::vector<u8>& bytes) {
    const u64 n = clip_span(iop_offset, bytes.size(), kIopRamSize);
    if (n != 0) std::memcpy(iop::ram + iop_offset, bytes.data(), n);
}

u64 put_ee_bytes(u32 ee_offset, const u8* bytes, u64 size) {
    const u64 n = clip_span(ee_offset, size, kEeRamSize);
    if (n != 0) std::memcpy(ee::ram + ee_offset, bytes, n);
    return n;
}

// Packet words that would pass the end of EE RAM read as 0.
u32 ee_word(u64 ee_offset) { return span_fits(ee_offset, 4, kEeRamSize) ? load_le<u32>(ee::ram + ee_offset) : 0; }

}  // namespace link

using namespace link;

namespace {

// This is a register number, which read_reg answers with a constant 1. It equals kCmdInit in value
// but belongs to a different number space.
constexpr u32 kRpcReady = 0x80000002;
// Snapshot files before this version hold no FILEIO state.
constexpr u32 kFileioVersion = 10;
// The LOADFILE version the IOP answers until a reboot image names another; an IOP boot keeps it.
char loadfile_version_text[4] = {'3', '0', '0', '0'};

bool trace() { return iop::kernel::trace_iop; }

// Packet word n of a command packet in EE RAM.
u32 packet_word(u32 packet, u32 n) { return ee_word(u64{packet} + 4 * n); }

// For a call, the arguments shown are the first eight words of the send data last announced in
// state.call_data, not words of the packet itself.
void log_command(u32 packet) {
    const u32 id = packet_word(packet, 2);
    if (id == kCmdBind) {
        log("[sif] bind 0x%08X\n", packet_word(packet, 8));
        return;
    }
    std::string line;
    char word[16];
    if (id == kCmdCall) {
        log("[sif] call server 0x%08X fn %u send %u recv %u mode %u args", packet_word(packet, 13) ^ kHandleKey,
            packet_word(packet, 8), packet_word(packet, 9), packet_word(packet, 11), packet_word(packet, 12));
        for (u32 i = 0; i < 8; ++i) {
            std::snprintf(word, sizeof word, " %08X", ee::read32(state.call_data + 4 * i));
            line += word;
        }
    } else {
        log("[sif] command 0x%08X:", id);
        for (u32 i = 0; i < 14; ++i) {
            std::snprintf(word, sizeof word, " %08X", packet_word(packet, i));
            line += word;
        }
    }
    log("%s\n", line.c_str());
}

// Word 2 selects the command. The system commands are tested first, so a guest handler registered
// under one of their ids is not reached.
void handle_command(u32 packet, u32 size) {
    if (trace()) log_command(packet);
    const u32 id = packet_word(packet, 2);
    switch (id) {
    // The index is reduced to the 32 registers, so 33 writes register 1.
    case kCmdSetSreg: state.sreg[packet_word(packet, 4) & 31] = packet_word(packet, 5); return;
    case kCmdInit:
        // Init has two forms. With word 3 at 0 it supplies the EE receive buffer, without which
        // pump delivers nothing; otherwise it is answered with a packet of 24 bytes that sets
        // software register 0 to 1.
        if (packet_word(packet, 3) == 0) {
            state.receive_buffer = packet_word(packet, 4) & kEeMask;
        } else {
            const u32 reply[6] = {0x18, 0, kCmdSetSreg, 0, 0, 1};
            queue_and_pump(reply, 6);
        }
        return;
    case kCmdEnd: return handle_end(packet);
    case kCmdBind: return handle_bind(packet);
    case kCmdCall: return handle_call(packet);
    case kCmdOtherData: return handle_other_data(packet);
    default: break;
    }
    const auto it = state.command_handlers.find(id);
    if (it == state.command_handlers.end()) {
        log("[sif] command 0x%08X has no handler (from ee buffer 0x%08X)\n", id, packet);
        return;
    }
    // The entry is copied because the guest code called below may remove or replace its own
    // handler.
    const CommandHandler handler = it->second;
    // Guest handlers read IOP memory, so the packet is copied to the fixed command buffer first,
    // with at most 1024 bytes.
    copy_ee_to_iop(packet, kIopCommandBuffer, std::min<u32>(size, 1024));
    iop::kernel::guest_call(handler.handler, kIopCommandBuffer, handler.data, 0, 0);
}

// Byte-wise search of a signature; the offset just past it, or npos.
std::size_t find_after(const std::vector<u8>& image, const char* signature) {
    const std::size_t n = std::strlen(signature);
    const auto it = std::search(image.begin(), image.end(), signature, signature + n);
    // The offset points behind the signature, where the version digits begin.
    return it == image.end() ? std::string::npos : static_cast<std::size_t>(it - image.begin()) + n;
}

// The IOP reboot image: its module list and the FILEIO and LOADFILE versions it carries.
void scan_reboot_image(const std::string& path) {
    const auto entry = disc::find_file(path);
    // If the path names no file on the disc, the protocol and version stay as they were.
    if (!entry || entry->directory) return;
    // Reads are in whole sectors, so the size is rounded up: with sectors of 2048 bytes, a file of
    // 5000 bytes takes 6144.
    const u64 bytes = (u64{entry->size} + disc::kSectorSize - 1) / disc::kSectorSize * disc::kSectorSize;
    const u64 sectors = bytes / disc::kSectorSize;
    // An image the disc cannot hold is not read: no buffer is sized from a size field alone.
    if (bytes == 0 || !span_fits(entry->first_sector, sectors, disc::sector_count())) return;
    std::vector<u8> image(bytes, 0);
    if (!disc::read_sectors(entry->first_sector, static_cast<u32>(sectors), image.data())) return;
    // The image starts with a list of 16-byte entries ended by a zero first byte. Comparing 7
    // bytes includes the terminator, so a longer name that merely begins with FILEIO does not
    // match.
    for (std::size_t at = 0; at < image.size() && image[at] != 0; at += 16) {
        if (span_fits(at, 7, image.size()) && std::memcmp(image.data() + at, "FILEIO", 7) == 0) state.fileio_async = true;
    }
    const std::size_t fileio = find_after(image, "PsIIfileio  ");
    // The signature is 12 characters long, so 16 bytes from its start must fit for the four
    // version characters to be read.
    if (fileio != std::string::npos && image.size() - (fileio - 12) >= 16) {
        const std::string version(reinterpret_cast<const char*>(image.data() + fileio), 4);
        // Text order equals number order for versions of four digits, so "1999" sorts before
        // "2000". An old version overrules the module list, which had chosen the asynchronous
        // protocol.
        if (version < "2000") state.fileio_async = false;
        log("[sif] FILEIO from %s reports %s, %s protocol\n", path.c_str(), version.c_str(),
            state.fileio_async ? "asynchronous" : "synchronous");
    }
    const std::size_t loadfile = find_after(image, "PsIIloadfile");
    if (loadfile != std::string::npos && image.size() - (loadfile - 12) >= 16) {
        std::memcpy(loadfile_version_text, image.data() + loadfile, 4);
        log("[sif] LOADFILE from %s reports %.4s\n", path.c_str(), loadfile_version_text);
    }
}

// The request holds its text length at offset 16 and the text at 24, of which at most 80 bytes are
// read.
void reboot_request(u32 source) {
    const u32 length = ee_word(u64{source} + 16);
    const std::string text = bounded_text(ee::ram, kEeRamSize, u64{source} + 24, std::min<u32>(length, 80));
    log("[sif] IOP reboot requested with \"%s\"\n", text.c_str());
    // This is a first choice made from the name alone; the scan below can still switch back to the
    // synchronous protocol.
    if (text.find("IOPRP") != std::string::npos) state.fileio_async = true;
    const std::size_t blank = text.find(' ');
    // Everything after the first blank is the image path: "loader disc:image" scans "disc:image".
    // Text without a blank scans nothing.
    if (blank != std::string::npos) scan_reboot_image(text.substr(blank + 1));
}

}  // namespace

// Servers, handlers and queued packets are dropped too, so servers have to register again. The
// LOADFILE version text lies outside State and keeps its value.
void reset() { state = State{}; }

u32 read_reg(u32 reg) {
    switch (reg) {
    case 1: return state.ee_command_buffer;
    case 2: return kIopCommandBuffer;
    case 3: return state.msflag;
    case 4: return state.smflag;
    case kRpcReady: return 1;
    default: return 0;
    }
}

// Bits in msflag accumulate: writing 0x1 and then 0x10000 leaves 0x10001. Registers other than 1
// and 3 ignore writes.
void write_reg(u32 reg, u32 value) {
    if (reg == 1) state.ee_command_buffer = value;
    if (reg == 3) state.msflag |= value;
}

// Descriptors are 16 bytes each and take effect in list order before the function returns. A count
// of 0 is treated as 1.
u32 dma_from_ee(u32 list, u32 count) {
    u32 n = std::max<u32>(count, 1);
    if (n > kMaxTransfers) {
        log("[sif] SifSetDma of %u transfers: only the first %u are made\n", n, kMaxTransfers);
        n = kMaxTransfers;
    }
    u64 total = 0;
    for (u32 i = 0; i < n; ++i) {
        const u32 at = list + 16 * i;
        const u32 source = ee::read32(at) & kEeMask;
        const u32 destination = ee::read32(at + 4);
        // The top bit is not part of the length and is removed.
        const u32 size = ee::read32(at + 8) & 0x7FFFFFFF;
        total += size;
        // The special destinations are compared before masking, since a masked value could no
        // longer be told from an ordinary IOP address.
        if (destination == kIopCommandBuffer) {
            handle_command(source, size);
        } else if (destination == kSendBuffer) {
            // Nothing is copied here: the address is kept, and the call command that follows reads
            // the data from EE RAM itself.
            state.call_data = source;
        } else if (destination == 0) {
            reboot_request(source);
        } else {
            // Plain copies are rounded up to 16 bytes, so a size of 0x12 moves 0x20.
            copy_ee_to_iop(source, destination & kIopMask, (u64{size} + 15) & ~u64{15});
        }
    }
    // The data has already moved; this only models the time that dma_stat reports. A new list
    // starts after the previous one and costs 2 cycles per byte plus 256, so 256 bytes take 768
    // cycles.
    state.busy_until = std::max(hw::cycle_now(), state.busy_until) + 2 * total + 256;
    return ++state.last_ee_transfer;
}

// Returns 0 while the newest list is busy and -1 once it is done. Any other id counts as finished.
s32 dma_stat(s32 id) {
    if (static_cast<u32>(id) != state.last_ee_transfer) return -1;
    return hw::cycle_now() < state.busy_until ? 0 : -1;
}

bool fileio_asynchronous() { return state.fileio_async; }
// The length is given because the four characters have no terminator.
std::string loadfile_version() { return std::string(loadfile_version_text, 4); }

void add_command_handler(u32 id, CommandHandler handler) { state.command_handlers[id] = handler; }
void remove_command_handler(u32 id) { state.command_handlers.erase(id); }
// The same 32-register mask applies as in the set-register command, so both sides reach the same
// slots.
u32 software_register(u32 index) { return state.sreg[index & 31]; }
void set_software_register(u32 index, u32 value) { state.sreg[index & 31] = value; }

std::size_t packets_waiting() { return state.packets.size(); }
std::size_t replies_waiting() { return state.replies.size(); }

void dump() {
    for (const auto& [id, calls] : state.pending_calls) {
        for (const CallRecord& call : calls) log("[sif] call to 0x%08X fn %u is waiting for its reply\n", id, call.word[8]);
    }
    for (const auto& [key, calls] : state.guest_queues) {
        if (!calls.empty()) log("[sif] queue 0x%08X has %zu requests\n", key, calls.size());
    }
    for (const auto& [id, bind] : state.pending_binds) {
        (void)bind;
        log("[sif] bind to 0x%08X is waiting\n", id);
    }
    log("[sif] %zu packets wait for the EE (processed %d)\n", state.packets.size(), state.receive_armed ? 1 : 0);
}

namespace {

// Files before this version hold only the registers, the receive flag, the last transfer id and the
// FILEIO fields; the rest of the link is rebuilt by the IOP boot.
constexpr u32 kWholeLinkVersion = 15;
constexpr std::size_t kRecordBytes = sizeof(CallRecord);
// Records are written to snapshots as raw bytes, so their size is part of the file format and a
// change must be caught at build time.
static_assert(kRecordBytes == 56);
// Twelve words and one 64-bit timeout make 56 bytes with no padding between them.
static_assert(sizeof(PendingBind) == 56);

void io_call_queue(state::Stream& s, std::deque<QueuedCall>& queue) {
    // The second argument is the least a stored call can take: the record, its send size and the
    // length of its data list.
    const u32 n = s.io_count(queue.size(), kRecordBytes + 8);
    // When loading, the queue is sized first so that the one loop below serves both directions.
    if (!s.saving) queue.assign(n, QueuedCall{});
    for (QueuedCall& call : queue) {
        s.io_field(call.record);
        s.io_field(call.send_size);
        s.io_list(call.data);
    }
}

// The handler is left out because it cannot be stored. One flag byte and four words make the 17
// bytes that save_state counts per server.
void io_server(state::Stream& s, ServerRecord& server) {
    s.io_flag(server.native);
    s.io_field(server.data_block);
    s.io_field(server.function);
    s.io_field(server.buffer);
    s.io_field(server.queue_key);
}

// The pending calls of every server, one record each in server-id order.
void io_pending_calls(state::Stream& s) {
    // The file holds one flat list across all servers, so the total is needed before the first
    // record.
    std::size_t total = 0;
    for (const auto& [id, calls] : state.pending_calls) total += calls.size();
    const u32 n = s.io_count(total, 4 + kRecordBytes);
    if (s.saving) {
        for (auto& [id, calls] : state.pending_calls) {
            for (CallRecord& call : calls) {
                // Map keys are const, so the id is copied into a variable the stream can take by
                // reference.
                u32 key = id;
                s.io_field(key);
                s.io_field(call);
            }
        }
        return;
    }
    state.pending_calls.clear();
    for (u32 i = 0; i < n; ++i) {
        u32 id = 0;
        CallRecord call;
        s.io_field(id);
        s.io_field(call);
        // Appending in file order restores the order of each server's calls, on which finish_call
        // relies when it takes the oldest.
        state.pending_calls[id].push_back(call);
    }
}

void io_earlier_layout(state::Stream& s) {
    s.io_field(state.ee_command_buffer);
    s.io_field(state.msflag);
    s.io_field(state.smflag);
    s.io_flag(state.receive_armed);
    s.io_field(state.last_ee_transfer);
    // The replies such a file would answer were never stored: keeping the live ones would answer calls
    // of another moment.
    state.replies.clear();
    // For files older than the FILEIO fields, reading stops here and those two fields keep their
    // live values.
    if (s.version < kFileioVersion) return;
    s.io_flag(state.fileio_async);
    s.io_field(state.fileio_result_area);
}

}  // namespace

// One sequence of calls serves saving and loading, so the order is the file format: a field moved
// or inserted without a version check would misread existing snapshots.
void save_state(state::Stream& s) {
    s.section("sif");
    if (!s.saving && s.version < kWholeLinkVersion) return io_earlier_layout(s);
    s.io_field(state.ee_command_buffer);
    s.io_field(state.msflag);
    s.io_field(state.smflag);
    s.io_field(state.receive_buffer);
    s.io_field(state.call_data);
    s.io_flag(state.receive_armed);
    {
        const u32 n = s.io_count(state.packets.size(), 4);
        if (!s.saving) state.packets.assign(n, {});
        for (std::vector<u8>& packet : state.packets) s.io_list(packet);
    }
    // Handlers of native servers live in the program, not the file: each one the file names must be
    // provided by this program, and keeps its live handler.
    std::map<u32, ServerRecord> servers;
    // Loading fills a separate map, because the live one is still needed to look up the native
    // handlers.
    s.io_table(s.saving ? state.servers : servers, 4 + 17, io_server);
    if (!s.saving) {
        for (auto& [id, server] : servers) {
            // Guest servers need no handler; their function address in IOP memory comes from the
            // file.
            if (!server.native) continue;
            const auto live = state.servers.find(id);
            if (live == state.servers.end() || !live->second.native) throw std::runtime_error("an HLE RPC server is missing");
            server.handler = live->second.handler;
        }
        // The live table is replaced only after each native server in the file has found its
        // handler.
        state.servers = std::move(servers);
    }
    s.io_table(state.pending_binds, 4 + sizeof(PendingBind), [](state::Stream& st, PendingBind& bind) { st.io_field(bind); });
    io_pending_calls(s);
    s.io_table(state.guest_queues, 4 + 4, io_call_queue);
    s.io_map(state.queue_threads);
    s.io_table(state.command_handlers, 4 + sizeof(CommandHandler), [](state::Stream& st, CommandHandler& h) { st.io_field(h); });
    s.io(state.sreg, sizeof state.sreg);
    s.io_map(state.client_waits);
    s.io_field(state.next_rpc_id);
    s.io_field(state.loop_stub);
    s.io_field(state.return_stub);
    s.io_field(state.next_iop_transfer);
    s.io_field(state.last_ee_transfer);
    s.io_flag(state.fileio_async);
    s.io_field(state.fileio_result_area);
    {
        // Replies are stored because their scheduled events carry no record; without them an event
        // firing after a load would find nothing to send.
        const u32 n = s.io_count(state.replies.size(), kRecordBytes);
        if (!s.saving) state.replies.assign(n, CallRecord{});
        for (CallRecord& reply : state.replies) s.io_field(reply);
    }
}

}  // namespace ps2::sif
