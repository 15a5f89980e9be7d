// The FILEIO service on the ioman open-file table, in the protocol the IOP reboot chose: answered in the
// receive buffer, or acknowledged there with the result written to the EE's result area and announced by
// a notice packet ahead of the call's end.
#include <algorithm>
#include <string>
#include <vector>

#include "cdvd/ioman.h"
#include "common/guest_span.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "ee/memory.h"
#include "sif/link.h"
#include "sif/servers.h"
#include "sif/sif.h"

namespace ps2::sif {

using namespace link;

namespace {

constexpr std::size_t kPathLimit = 256;
constexpr u32 kCmdFileioNotice = 0x80000011;
constexpr u32 kStatBytes = 40;
constexpr s32 kUnknownMethod = -1;
constexpr s32 kNoDevice = -19;
// The device name field of a device control ends where its command word begins.
constexpr u32 kDevctlName = 12;
constexpr u32 kDevctlCommand = 2060;
constexpr u32 kDevctlOutput = 2068;

// n counts words, so word(send, 3) reads the four bytes at send + 12.
u32 word(u32 send, u32 n) { return ee::read32(send + 4 * n); }

// The address is 64-bit, so an offset added to send is not cut to 32 bits before the mask.
std::string path_at(u64 at) { return bounded_text(ee::ram, kEeRamSize, at & kEeMask, kPathLimit); }

// Lays the words out little-endian, as the EE reads them, and masks the address into EE RAM.
void put_words(u32 address, const std::vector<u32>& words) {
    std::vector<u8> bytes(4 * words.size());
    for (std::size_t i = 0; i < words.size(); ++i) store_le<u32>(bytes.data() + 4 * i, words[i]);
    put_ee_bytes(address & kEeMask, bytes.data(), bytes.size());
}

s32 open_file(const std::string& path, u32 flags) {
    const s32 fd = iop::kernel::io_open(path, flags);
    log("[fileio] open %s -> %d\n", path.c_str(), fd);
    return fd;
}

// The host buffer holds no more than the file can give and EE RAM can take from the buffer address on.
s32 read_file(s32 fd, u32 buffer, u32 length) {
    const u64 room = clip_span(buffer & kEeMask, length, kEeRamSize);
    // With 0x100000 bytes asked for and 0x800 left in the file, at most 0x800 are allocated, so a
    // huge guest length costs no host memory.
    std::vector<u8> data(std::min(room, iop::kernel::io_remaining(fd)), 0);
    const s32 n = iop::kernel::io_read(fd, data.data(), static_cast<u32>(data.size()));
    // Zero and negative results leave guest memory as it was and go back to the caller unchanged.
    if (n > 0) {
        put_ee_bytes(buffer & kEeMask, data.data(), static_cast<u32>(n));
        ee::watch_span(buffer, static_cast<u32>(n), "sif:file_read");
    }
    return n;
}

// The offset is taken as signed, so 0xFFFFFFF0 means 16 bytes back. The position or error code is
// returned as the same 32 bits.
u32 seek_file(s32 fd, u32 offset, u32 base) {
    return static_cast<u32>(iop::kernel::io_seek(fd, static_cast<s32>(offset), static_cast<s32>(base)));
}

// The result depends on the device name alone. The command only picks what is written to the
// output address, and an unlisted one is logged without changing the result.
s32 device_control(u32 send) {
    // The limit is the width of the name field, 2060 - 12 = 2048 bytes.
    const std::string name = bounded_text(ee::ram, kEeRamSize, (u64{send} + kDevctlName) & kEeMask,
                                          kDevctlCommand - kDevctlName);
    const u32 command = ee::read32(send + kDevctlCommand);
    const u32 output = ee::read32(send + kDevctlOutput);
    // A prefix test: "cdrom0:" gives 0, while "mass:" gives -19.
    const s32 result = name.size() >= 5 && name.rfind("cdrom", 0) == 0 ? 0 : kNoDevice;
    switch (command) {
    case 0x430C: break;
    case 0x4320: put_words(output, {0, 0, 0, 0}); break;
    case 0x4322: put_words(output, {10}); break;
    case 0x4325: put_words(output, {2}); break;
    default: log("[fileio] devctl %s 0x%X\n", name.c_str(), command); break;
    }
    return result;
}

// Arguments start at word 0 of the request, and a path follows one word at byte 4. The outcome is
// a single word in the receive buffer, -1 for an unlisted method.
void answer_synchronous(u32 function, u32 send, u32 receive) {
    s32 result = kUnknownMethod;
    switch (function) {
    case 0: result = open_file(path_at(u64{send} + 4), word(send, 0)); break;
    case 1: result = iop::kernel::io_close(static_cast<s32>(word(send, 0))); break;
    case 2: result = read_file(static_cast<s32>(word(send, 0)), word(send, 1), word(send, 2)); break;
    case 3: result = static_cast<s32>(word(send, 2)); break;
    case 4: result = static_cast<s32>(seek_file(static_cast<s32>(word(send, 0)), word(send, 1), word(send, 2))); break;
    // Word 0 of the request is the address for the 40-byte record: mode at byte 0, size at byte 8,
    // the rest zero. When the path is not found, nothing is written there.
    case 12: {
        u32 mode = 0;
        u32 size = 0;
        result = iop::kernel::kNoSuchFile;
        if (iop::kernel::io_stat(path_at(u64{send} + 4), mode, size)) {
            std::vector<u32> record(kStatBytes / 4, 0);
            record[0] = mode;
            record[2] = size;
            put_words(word(send, 0), record);
            result = 0;
        }
        break;
    }
    case 255: result = 0; break;
    default: log("[fileio] method %u\n", function); break;
    }
    put_words(receive, {static_cast<u32>(result)});
}

// Words 0 to 2 of the request are kept for fileio_notify, which copies them into the result
// header, so arguments start at word 3. The outcome travels in body, four words unless a method
// resizes it, with the result in body[0].
void answer_asynchronous(u32 function, u32 send, u32 receive) {
    // Acknowledges the request before the work is done; the real result goes out through
    // fileio_notify.
    put_words(receive, {1});
    std::vector<u32> body(4, 0);
    switch (function) {
    case 0: body[0] = static_cast<u32>(open_file(path_at(u64{send} + 20), word(send, 3))); break;
    case 1: body[0] = static_cast<u32>(iop::kernel::io_close(static_cast<s32>(word(send, 3)))); break;
    case 2: body[0] = static_cast<u32>(read_file(static_cast<s32>(word(send, 3)), word(send, 4), word(send, 5))); break;
    case 3: body[0] = word(send, 5); break;
    case 4: body[0] = seek_file(static_cast<s32>(word(send, 3)), word(send, 4), word(send, 5)); break;
    case 12: {
        u32 mode = 0;
        u32 size = 0;
        const bool found = iop::kernel::io_stat(path_at(u64{send} + 16), mode, size);
        // This answer takes 12 words, 48 bytes: result, the address from word 3 of the request,
        // then mode in word 2 and size in word 4. Both stay 0 when the path is not found.
        body.assign(12, 0);
        body[0] = found ? 0 : static_cast<u32>(iop::kernel::kNoSuchFile);
        body[1] = word(send, 3);
        body[2] = found ? mode : 0;
        body[4] = found ? size : 0;
        break;
    }
    case 23: body[0] = static_cast<u32>(device_control(send)); break;
    case 255: {
        // Later answers are written to this area, so it has to be set before a method whose result
        // matters. This method itself returns without a notice, and the version's first four bytes
        // replace the acknowledgement.
        state.fileio_result_area = word(send, 0);
        const std::string version = loadfile_version();
        put_ee_bytes(receive & kEeMask, reinterpret_cast<const u8*>(version.data()), 4);
        ee::watch_span(receive, 4, "sif:loadfile_version");
        return;
    }
    default:
        log("[fileio] async method %u\n", function);
        body[0] = static_cast<u32>(kUnknownMethod);
        break;
    }
    std::vector<u8> bytes(4 * body.size());
    for (std::size_t i = 0; i < body.size(); ++i) store_le<u32>(bytes.data() + 4 * i, body[i]);
    fileio_notify(send, function, bytes.data(), static_cast<u32>(bytes.size()));
}

}  // namespace

// The mode is looked up on each call, so a change of protocol takes effect with the next request.
bool fileio_server(u32 function, u32 send, u32, u32 receive, u32) {
    if (state.fileio_async) {
        answer_asynchronous(function, send & kEeMask, receive);
    } else {
        answer_synchronous(function, send & kEeMask, receive);
    }
    return true;
}

// Writes a 16-byte header and then the body to the result area, and only then queues the notice,
// so the EE finds the result in place when it is told. With no area set, the notice still goes
// out.
void fileio_notify(u32 send, u32 function, const u8* body, u32 body_size) {
    const u32 area = state.fileio_result_area;
    if (area != 0) {
        put_words(area, {word(send, 0), function, word(send, 1), word(send, 2)});
        ee::watch_span(area, 16, "sif:fileio_hdr");
        put_ee_bytes((area + 16) & kEeMask, body, body_size);
        ee::watch_span(area + 16, body_size & ~3u, "sif:fileio_body");
    }
    // The packet is its four header words alone: 0x10 is its length of 16 bytes.
    const u32 notice[4] = {0x10, 0, kCmdFileioNotice, 0};
    queue_and_pump(notice, 4);
}

}  // namespace ps2::sif
