// The LOADFILE service: modules loaded by path or from an ELF image already in IOP memory, answered when
// their start routine has returned.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cdvd/cdvd.h"
#include "common/guest_span.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "ee/elf.h"
#include "ee/memory.h"
#include "iop/memory.h"
#include "iop/modules.h"
#include "sif/link.h"
#include "sif/servers.h"
#include "sif/sif.h"

namespace ps2::sif {

using namespace link;

namespace {

// The path field fills the 252 bytes from offset 8 to 260, exactly where the argument field
// begins, so both limits depend on the same request layout.
constexpr u32 kPathOffset = 8;
constexpr u32 kArgumentOffset = 260;
constexpr u32 kFieldBytes = 252;
constexpr s32 kNotSupported = -202;
constexpr u32 kShtNobits = 8;

// The caller reads two little-endian words at its receive address: the module id, or a negative
// error, then the start routine's result.
void answer(u32 receive, s32 module_id, s32 start_result) {
    u8 words[8];
    store_le<u32>(words, static_cast<u32>(module_id));
    store_le<u32>(words + 4, static_cast<u32>(start_result));
    put_ee_bytes(receive & kEeMask, words, sizeof words);
}

// The guest's length is cut to the field's 252 bytes first and to the end of EE RAM after that.
// Building the string from iterators keeps zero bytes inside the block, which a C string copy
// would stop at.
std::string argument_block(u32 send, u32 length) {
    const std::vector<u8> bytes = ee_bytes((send + kArgumentOffset) & kEeMask, std::min(length, kFieldBytes));
    return std::string(bytes.begin(), bytes.end());
}

// Header fields past the end of IOP RAM read as 0.
u32 iop_field(u64 at, u32 width) {
    // Bytes are joined little-endian, and the 64-bit offset keeps sums of header fields from
    // wrapping back into RAM.
    u32 value = 0;
    for (u32 i = 0; i < width; ++i) {
        if (at + i < kIopRamSize) value |= u32{iop::ram[at + i]} << (8 * i);
    }
    return value;
}

// The bytes an ELF image at an IOP offset spans: its section table, program data and sections with file
// space; 0 when no ELF starts there.
u64 elf_image_size(u32 at) {
    if (iop_field(at, 4) != kElfMagic) return 0;
    // These are the ELF32 header offsets: the two table positions are words, the entry sizes and
    // counts are halfwords.
    const u64 phoff = iop_field(u64{at} + 28, 4);
    const u64 shoff = iop_field(u64{at} + 32, 4);
    const u32 phentsize = iop_field(u64{at} + 42, 2);
    const u32 phnum = iop_field(u64{at} + 44, 2);
    const u32 shentsize = iop_field(u64{at} + 46, 2);
    const u32 shnum = iop_field(u64{at} + 48, 2);
    // The end of the section table is the first candidate: a table at 0x3000 with 10 entries of 40
    // bytes gives 0x3190. The loops below can only raise it.
    u64 size = shoff + u64{shnum} * shentsize;
    for (u32 i = 0; i < phnum; ++i) {
        const u64 header = at + phoff + u64{i} * phentsize;
        // A program header holds its file offset at +4 and its size in the file at +16; the memory
        // size is left out because it may include space that has no bytes in the image.
        size = std::max<u64>(size, u64{iop_field(header + 4, 4)} + iop_field(header + 16, 4));
    }
    for (u32 i = 0; i < shnum; ++i) {
        const u64 header = at + shoff + u64{i} * shentsize;
        // Such a section has a size but no file bytes, so counting it would stretch the image over
        // unrelated memory.
        if (iop_field(header + 4, 4) == kShtNobits) continue;
        size = std::max<u64>(size, u64{iop_field(header + 16, 4)} + iop_field(header + 20, 4));
    }
    return size;
}

// The receive address is captured by value because the completion may run long after the request's
// own call has returned.
iop::ModuleCompletion completion_for(u32 receive) {
    return [receive](s32 id, s32 result) { loadfile_done(receive, id, result); };
}

// False means the module was accepted and loadfile_done will answer later. A negative id is
// answered here with a start result of 0, and true tells handle_call to send the end packet.
bool load_by_path(u32 send, u32 receive) {
    const std::string path = bounded_text(ee::ram, kEeRamSize, u64{send} + kPathOffset, kFieldBytes);
    const std::string arguments = argument_block(send, ee::read32(send));
    log("[loadfile] %s\n", path.c_str());
    const s32 id = cdvd::load_module_file(path, arguments, completion_for(receive));
    if (id >= 0) return false;
    answer(receive, id, 0);
    return true;
}

bool load_from_memory(u32 send, u32 receive) {
    // Here the first word is the image's IOP address and the second the argument length; a load by
    // path has the argument length in the first word.
    const u32 at = ee::read32(send) & kIopMask;
    const std::string arguments = argument_block(send, ee::read32(send + 4));
    const u64 size = elf_image_size(at);
    const u64 n = clip_span(at, size, kIopRamSize);
    log("[loadfile] buffer at 0x%X, %u bytes\n", at, static_cast<u32>(n));
    // The test is on the computed size, where 0 stands for no ELF; the caller then gets -1 as its
    // module id.
    if (size == 0) {
        answer(receive, -1, 0);
        return true;
    }
    // The headers may claim more than RAM holds, so the clipped length bounds this copy.
    const std::vector<u8> image(iop::ram + at, iop::ram + at + n);
    const s32 id = iop::load_module(image, "buffer", arguments, completion_for(receive));
    if (id >= 0) return false;
    answer(receive, id, 0);
    return true;
}

}  // namespace

// Functions 0 and 6 can leave their call open; the others write their answer and return true at
// once.
bool loadfile_server(u32 function, u32 send, u32, u32 receive, u32) {
    switch (function) {
    case 0: return load_by_path(send & kEeMask, receive);
    case 6: return load_from_memory(send & kEeMask, receive);
    case 9: {
        u8 word[4];
        // The negative code is stored as its two's complement word: -202 becomes 0xFFFFFF36.
        store_le<u32>(word, static_cast<u32>(kNotSupported));
        put_ee_bytes(receive & kEeMask, word, 4);
        return true;
    }
    case 255: {
        const std::string version = loadfile_version();
        // The answer is four characters without a terminator.
        put_ee_bytes(receive & kEeMask, reinterpret_cast<const u8*>(version.data()), 4);
        ee::watch_span(receive, 4, "sif:loadfile_version");
        return true;
    }
    // An unknown function still gets 16 zero bytes and a completed call, so its caller is not left
    // waiting.
    default: {
        log("[loadfile] method %u\n", function);
        const u8 zeros[16] = {};
        put_ee_bytes(receive & kEeMask, zeros, sizeof zeros);
        return true;
    }
    }
}

// The results go into EE RAM before finish_call queues the end packet, so they are in place when
// the EE learns that the call is over. finish_call closes the oldest pending LOADFILE call.
void loadfile_done(u32 receive, s32 module_id, s32 start_result) {
    answer(receive, module_id, start_result);
    finish_call(kLoadfileServer);
}

}  // namespace ps2::sif
