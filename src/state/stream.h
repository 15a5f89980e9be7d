#pragma once
#include <cstddef>
#include <limits>
#include <map>
#include <type_traits>
#include <vector>

#include "common/types.h"

namespace ps2::state {

// The byte stream every snapshot section moves its fields through, with one function for saving and
// loading: the writer copies bytes out of the machine, the reader into it.
class Stream {
public:
    virtual ~Stream() = default;
    // Moves size bytes in the stream's direction; a reader short of bytes throws "state file is truncated".
    virtual void io(void* data, std::size_t size) = 0;
    // The 8-byte tag of a section; a reader throws "state section mismatch at <name>" when it differs.
    void section(const char* name);

    template <typename T>
    void io_field(T& value) {
        static_assert(std::is_trivially_copyable_v<T> && !std::is_same_v<T, bool>);
        io(&value, sizeof value);
    }
    // A flag as one byte; any nonzero byte of a file reads as set.
    void io_flag(bool& flag);
    // A u32 count of records that take at least record_bytes each in the file. A loaded count the rest
    // of the file cannot hold is refused before it sizes anything.
    u32 io_count(std::size_t count, std::size_t record_bytes);
    // u32 byte count, then the bytes.
    void io_vector(std::vector<u8>& bytes);
    // u32 entry count, then each u32 key and its value in key order; loading empties the map first.
    template <typename V>
    void io_map(std::map<u32, V>& map);

    bool saving = false;
    u32 version = 0;  // the file's format version, set before any section runs

protected:
    // Bytes a reader has not consumed yet; a writer has no end.
    std::size_t left_ = std::numeric_limits<std::size_t>::max();
};

class Writer final : public Stream {
public:
    // expected: bytes to make room for at once, so a whole snapshot is not copied as the buffer grows.
    explicit Writer(std::size_t expected = 0) {
        saving = true;
        bytes_.reserve(expected);
    }
    void io(void* data, std::size_t size) override;
    const std::vector<u8>& bytes() const { return bytes_; }

private:
    std::vector<u8> bytes_;
};

// Reads a byte range the caller owns.
class Reader final : public Stream {
public:
    Reader(const u8* data, std::size_t size);
    void io(void* data, std::size_t size) override;

private:
    const u8* at_;
};

template <typename V>
void Stream::io_map(std::map<u32, V>& map) {
    const u32 n = io_count(map.size(), sizeof(u32) + sizeof(V));
    if (saving) {
        for (auto& [key, value] : map) {
            u32 k = key;
            io_field(k);
            io_field(value);
        }
        return;
    }
    map.clear();
    for (u32 i = 0; i < n; ++i) {
        u32 key = 0;
        V value{};
        io_field(key);
        io_field(value);
        map[key] = value;
    }
}

}  // namespace ps2::state
