#pragma once
#include <cstddef>
#include <cstdio>
#include <limits>
#include <map>
#include <span>
#include <string>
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
    // As io, for a guest memory: an array that stays in place and unchanged while the stream is in use,
    // so a writer may note where it lies instead of copying it.
    virtual void io_memory(void* data, std::size_t size) { io(data, size); }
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
    // u32 count, then each element as it lies in memory; loading first resizes the sequence to the count.
    template <typename Sequence>
    void io_list(Sequence& sequence) {
        using Element = typename Sequence::value_type;
        const u32 n = io_count(sequence.size(), sizeof(Element));
        if (!saving) sequence.assign(n, Element{});
        for (Element& e : sequence) io_field(e);
    }
    // A text: u32 length, then its bytes without a terminator.
    void io_text(std::string& text);
    // u32 entry count, then each u32 key and its value in key order; loading empties the map first.
    template <typename V>
    void io_map(std::map<u32, V>& map);
    // A table in key order: u32 count, then per entry its key and the record as move(stream, record)
    // moves it; entry_bytes is the least an entry takes in the file. Loading empties the table and reads
    // each record into a fresh one (a repeated key reuses its record).
    template <typename Key, typename Record, typename Move>
    void io_table(std::map<Key, Record>& table, std::size_t entry_bytes, Move move);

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

// Collects a snapshot for a file without copying the guest memories: fields are copied as they are
// moved, memories only noted, and the file is written from where they lie once every section succeeded.
class GatherWriter final : public Stream {
public:
    GatherWriter();
    void io(void* data, std::size_t size) override;
    void io_memory(void* data, std::size_t size) override;
    // The snapshot's bytes in file order; valid while the writer and the noted memories are.
    std::vector<std::span<const u8>> pieces() const;
    std::size_t size() const { return size_; }

private:
    // A piece is either copied bytes (memory null, at an offset of copied_) or a noted memory.
    struct Piece {
        const u8* memory;
        std::size_t at;
        std::size_t size;
    };
    std::vector<u8> copied_;
    std::vector<Piece> pieces_;
    std::size_t size_ = 0;
};

// Reads a byte range the caller owns.
class Reader final : public Stream {
public:
    Reader(const u8* data, std::size_t size);
    void io(void* data, std::size_t size) override;
    std::size_t bytes_left() const { return left_; }

private:
    const u8* at_;
};

// Reads an open file of a known size from its current position; the memories go from the file
// straight into their arrays. The caller owns the file.
class FileReader final : public Stream {
public:
    FileReader(std::FILE* file, std::size_t size);
    void io(void* data, std::size_t size) override;

private:
    std::FILE* file_;
};

template <typename V>
void Stream::io_map(std::map<u32, V>& map) {
    io_table(map, sizeof(u32) + sizeof(V), [](Stream& s, V& value) { s.io_field(value); });
}

template <typename Key, typename Record, typename Move>
void Stream::io_table(std::map<Key, Record>& table, std::size_t entry_bytes, Move move) {
    auto io_key = [this](Key& key) {
        if constexpr (std::is_same_v<Key, std::string>) {
            io_text(key);
        } else {
            io_field(key);
        }
    };
    const u32 n = io_count(table.size(), entry_bytes);
    if (saving) {
        for (auto& [key, record] : table) {
            Key k = key;
            io_key(k);
            move(*this, record);
        }
        return;
    }
    table.clear();
    for (u32 i = 0; i < n; ++i) {
        Key key{};
        io_key(key);
        Record& record = table[key];
        record = Record{};
        move(*this, record);
    }
}

}  // namespace ps2::state
