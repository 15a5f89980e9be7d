/*
 * Moves snapshot bytes between the machine and a buffer or file. The Stream helpers build tags,
 * flags, counts and texts on the virtual io, so each concrete stream supplies just the raw
 * transfer. Writers append, and the gathering one keeps an ordered list of pieces; readers count
 * down left_ and throw once a request exceeds it.
 */
#include "state/stream.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace ps2::state {

namespace {
constexpr std::size_t kTagBytes = 8;
// Room for every field of a snapshot but the memories, so the copies are not moved as they grow.
constexpr std::size_t kFieldBytes = 64u << 10;

[[noreturn]] void truncated() { throw std::runtime_error("state file is truncated"); }

void append(std::vector<u8>& bytes, const void* data, std::size_t size) {
    const std::size_t at = bytes.size();
    bytes.resize(at + size);
    std::memcpy(bytes.data() + at, data, size);
}
}  // namespace

void Stream::section(const char* name) {
    char tag[kTagBytes] = {};
    // As strncpy into 8 bytes: NUL-padded, and cut without a terminator when longer.
    for (std::size_t i = 0; i < kTagBytes && name[i] != 0; ++i) tag[i] = name[i];
    if (saving) {
        io(tag, kTagBytes);
        return;
    }
    char found[kTagBytes];
    io(found, kTagBytes);
    // All eight bytes are compared, padding included, so a section read at the wrong offset stops
    // here instead of filling fields with unrelated data.
    if (std::memcmp(found, tag, kTagBytes) != 0) throw std::runtime_error(std::string("state section mismatch at ") + name);
}

void Stream::io_flag(bool& flag) {
    u8 byte = flag ? 1 : 0;
    io_field(byte);
    flag = byte != 0;
}

u32 Stream::io_count(std::size_t count, std::size_t record_bytes) {
    u32 n = static_cast<u32>(count);
    io_field(n);
    // Dividing avoids the overflow that multiplying n by the record size could cause. With 100
    // bytes left and 12-byte records, 8 pass and 9 throw. A record size of zero skips the test.
    if (!saving && record_bytes != 0 && n > left_ / record_bytes) truncated();
    return n;
}

void Stream::io_text(std::string& text) {
    const u32 n = io_count(text.size(), 1);
    // The string gets its full length first, so the io below has room to fill.
    if (!saving) text.assign(n, '\0');
    io(text.data(), n);
}

void Writer::io(void* data, std::size_t size) {
    if (size != 0) append(bytes_, data, size);
}

GatherWriter::GatherWriter() {
    saving = true;
    copied_.reserve(kFieldBytes);
}

void GatherWriter::io(void* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t at = copied_.size();
    append(copied_, data, size);
    size_ += size;
    // Neighbouring fields share one piece: 4 bytes then 2 give a single piece of 6 at offset 0.
    // After a noted memory, the next field starts a new piece at offset 6.
    if (!pieces_.empty() && pieces_.back().memory == nullptr) {
        pieces_.back().size += size;
    } else {
        pieces_.push_back({nullptr, at, size});
    }
}

void GatherWriter::io_memory(void* data, std::size_t size) {
    if (size == 0) return;
    pieces_.push_back({static_cast<const u8*>(data), 0, size});
    size_ += size;
}

// Offsets become pointers only here, since copied_ may move while it grows; a later io can
// therefore invalidate the result.
std::vector<std::span<const u8>> GatherWriter::pieces() const {
    std::vector<std::span<const u8>> out;
    out.reserve(pieces_.size());
    for (const Piece& p : pieces_) out.emplace_back(p.memory != nullptr ? p.memory : copied_.data() + p.at, p.size);
    return out;
}

Reader::Reader(const u8* data, std::size_t size) : at_(data) {
    saving = false;
    left_ = size;
}

void Reader::io(void* data, std::size_t size) {
    if (size == 0) return;
    // Checked before copying, so left_ cannot wrap below zero and a short input leaves the
    // destination untouched.
    if (size > left_) truncated();
    std::memcpy(data, at_, size);
    at_ += size;
    left_ -= size;
}

FileReader::FileReader(std::FILE* file, std::size_t size) : file_(file) {
    saving = false;
    left_ = size;
}

void FileReader::io(void* data, std::size_t size) {
    if (size == 0) return;
    if (size > left_) truncated();
    // Only a file that shrinks while it is read, or fails to read, comes up short here.
    if (std::fread(data, 1, size, file_) != size) truncated();
    left_ -= size;
}

}  // namespace ps2::state
