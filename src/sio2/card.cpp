/*
 * Answers the memory card commands of slot 1 from an image of the whole card held in memory, and
 * copies that image to its file once the guest has stopped changing it. Transfers get no answer
 * until load_card has run. Commands 21 to 23 choose a page and so a byte position, which reads and
 * writes then advance and an erase uses without moving. Writes and erases mark the image changed,
 * and flush_card or finish_card later stores it.
 */
#include "sio2/card.h"

#include <algorithm>
#include <cstdio>

#include "common/env.h"
#include "common/file.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "frontend/run_options.h"
#include "platform/file.h"
#include "state/stream.h"

namespace ps2::sio2 {

namespace {

constexpr u32 kEraseBlockBytes = 16 * kCardPageBytes;
constexpr u32 kWriteBackFrames = 50;

struct MemoryCard {
    std::vector<u8> image;
    bool loaded = false;
    // The file is a card image or missing; anything else is never overwritten.
    bool savable = false;
    std::string path;
    // Byte offset into the image, at most kCardBytes; that end value means nothing is left to read
    // or write.
    u64 position = 0;
    u8 terminator = 0x55;
    bool changed = false;
    u32 frame_counter = 0;
};

MemoryCard card;

bool trace() {
    static const bool on = env_text("PS2_TRACE_MC") != nullptr;
    return on;
}

void put(std::span<u8> reply, std::size_t k, u8 value) {
    if (k < reply.size()) reply[k] = value;
}

// The acknowledgement: 00 from byte 2 on, then 2B and the terminator as the last two bytes.
void card_reply(std::span<u8> reply) {
    const std::size_t r = reply.size();
    for (std::size_t k = 2; k + 2 < r; ++k) reply[k] = 0x00;
    if (r >= 2) reply[r - 2] = 0x2B;
    if (r >= 1) reply[r - 1] = card.terminator;
}

// Restarting the count on each change keeps a long series of writes from reaching the file half
// done.
void note_change() {
    card.changed = true;
    card.frame_counter = 0;
}

// Writes the image beside the card and renames it over it, so no failure leaves a truncated card.
// A failure keeps the change pending for a later try.
void write_back() {
    card.frame_counter = 0;
    if (!card.savable) {
        // An unsavable card drops the change here, otherwise flush_card would come back to it
        // every 50 frames.
        card.changed = false;
        return;
    }
    if (write_file_replacing(card.path, std::span<const u8>(card.image)) != WriteResult::written) {
        log("[mc] cannot write %s\n", card.path.c_str());
        return;
    }
    card.changed = false;
    if (options.card_written) options.card_written();
}

}  // namespace

void load_card(const std::string& path) {
    if (card.loaded || path.empty()) return;
    card.image.assign(kCardBytes, 0xFF);
    // Set before the file is read, so the card answers even when the read fails, and a second
    // reset keeps the live image.
    card.loaded = true;
    card.path = path;
    card.savable = true;
    card.position = 0;
    card.terminator = 0x55;
    card.changed = false;
    card.frame_counter = 0;
    std::string target;
    const platform::PathKind kind = platform::write_target(path, target);
    bool fresh = true;
    if (kind == platform::PathKind::regular) {
        u64 size = 0;
        std::FILE* f = open_file(path, ~u64{0}, size);
        const bool read = f != nullptr && size == kCardBytes && std::fread(card.image.data(), 1, kCardBytes, f) == kCardBytes;
        if (f != nullptr) std::fclose(f);
        if (read) {
            fresh = false;
        } else {
            // A short read may have filled part of the image, so it is blanked again.
            card.image.assign(kCardBytes, 0xFF);
            card.savable = false;
            if (f == nullptr) {
                log("[mc] cannot read %s: the file is left as it is and the card is not saved\n", path.c_str());
            } else {
                log("[mc] %s holds %llu bytes, not a card image of %u: the file is left as it is and the card is not saved\n",
                    path.c_str(), static_cast<unsigned long long>(size), kCardBytes);
            }
        }
    }
    log("[mc] card in slot 1: %s%s\n", path.c_str(), fresh ? " (new, unformatted)" : "");
}

void unload_card() { card = MemoryCard{}; }

bool card_transfer(std::span<const u8> cmd, std::span<u8> reply) {
    const std::size_t n = cmd.size();
    if (!card.loaded || n < 2 || cmd[0] != 0x81) return false;
    if (trace()) {
        log("[mc] cmd %02X in %zu out %zu page %zu\n", cmd[1], n, reply.size(), static_cast<std::size_t>(card.position / kCardPageBytes));
    }
    switch (cmd[1]) {
    case 0x21:
    case 0x22:
    case 0x23:
        // The page number fills bytes 2-5, hence the six bytes needed. Page 0x4000 or above is
        // held to the last page, 16383, which gives position 8650224; a shorter command selects
        // page 0.
        card.position = n >= 6 ? u64{std::min(load_le<u32>(&cmd[2]), kCardPages - 1)} * kCardPageBytes : 0;
        card_reply(reply);
        return true;
    case 0x26: {
        const u8 spec[11] = {0x2B, 0x00, 0x02, 0x10, 0x00, 0x00, 0x40, 0x00, 0x00, 0x52, card.terminator};
        for (std::size_t i = 0; i < sizeof spec; ++i) put(reply, 2 + i, spec[i]);
        return true;
    }
    case 0x27:
        // Stored before the reply is built, so this acknowledgement already ends with the new
        // terminator.
        if (n != 2) card.terminator = cmd[2];
        card_reply(reply);
        return true;
    case 0x28:
        put(reply, 2, 0x2B);
        put(reply, 3, card.terminator);
        put(reply, 4, 0x55);
        return true;
    case 0x42:
        if (n != 2) {
            // Byte 2 is the count and the data follows it. The copy stops at the count, the end of
            // the command or the end of the card, whichever comes first.
            for (std::size_t j = 0; j < cmd[2] && 3 + j < n && card.position < kCardBytes; ++j) card.image[card.position++] = cmd[3 + j];
        }
        note_change();
        card_reply(reply);
        return true;
    case 0x43: {
        const std::size_t count = n == 2 ? 0 : cmd[2];
        u8 checksum = 0;
        for (std::size_t j = 0; j < count; ++j) {
            // Past the end of the card the bytes read as FF and still enter the checksum, an XOR
            // over the data: 12 and 34 give 26. The position advances even for bytes that a short
            // reply cannot hold.
            const u8 value = card.position < kCardBytes ? card.image[card.position++] : 0xFF;
            put(reply, 4 + j, value);
            checksum ^= value;
        }
        put(reply, 2, 0x00);
        put(reply, 3, 0x2B);
        put(reply, 4 + count, checksum);
        put(reply, 5 + count, card.terminator);
        return true;
    }
    case 0x82: {
        // Rounds down to a block of 16 pages: page 35 is position 18480, in the block from 16896,
        // so pages 32-47 become FF. A position at the very end of the card erases nothing.
        const u64 start = card.position / kEraseBlockBytes * kEraseBlockBytes;
        if (start + kEraseBlockBytes <= kCardBytes) std::fill_n(card.image.begin() + static_cast<std::ptrdiff_t>(start), kEraseBlockBytes, 0xFF);
        note_change();
        card_reply(reply);
        return true;
    }
    default: card_reply(reply); return true;
    }
}

void flush_card() {
    if (!card.changed) return;
    // A failed write-back also restarts the count, so the next try comes 50 calls later.
    if (++card.frame_counter < kWriteBackFrames) return;
    write_back();
}

void finish_card() {
    if (card.changed) write_back();
}

void save_card(state::Stream& s) {
    s.io_field(card.position);
    s.io_field(card.terminator);
    if (s.saving) return;
    // The value comes from a file and later indexes the image, so it must not pass the end.
    card.position = std::min<u64>(card.position, kCardBytes);
    if (card.loaded) log("[mc] the card keeps its live image; the game's card state comes from the snapshot\n");
}

const std::vector<u8>& card_image() { return card.image; }
bool card_changed() { return card.changed; }

}  // namespace ps2::sio2
