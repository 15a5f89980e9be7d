#include "state/stream.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace ps2::state {

namespace {
constexpr std::size_t kTagBytes = 8;
}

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
    if (!saving && record_bytes != 0 && n > left_ / record_bytes) throw std::runtime_error("state file is truncated");
    return n;
}

void Stream::io_text(std::string& text) {
    const u32 n = io_count(text.size(), 1);
    if (!saving) text.assign(n, '\0');
    io(text.data(), n);
}

void Writer::io(void* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t at = bytes_.size();
    bytes_.resize(at + size);
    std::memcpy(bytes_.data() + at, data, size);
}

Reader::Reader(const u8* data, std::size_t size) : at_(data) {
    saving = false;
    left_ = size;
}

void Reader::io(void* data, std::size_t size) {
    if (size == 0) return;
    if (size > left_) throw std::runtime_error("state file is truncated");
    std::memcpy(data, at_, size);
    at_ += size;
    left_ -= size;
}

}  // namespace ps2::state
