#pragma once
#include <span>
#include <string>
#include <vector>

#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::sio2 {

// The raw card in slot 1: 16384 pages of 512 data and 16 spare bytes.
constexpr u32 kCardPageBytes = 528;
constexpr u32 kCardPages = 0x4000;
constexpr u32 kCardBytes = kCardPageBytes * kCardPages;

// Sets the card up from the file at path, once per process (later calls keep the image). A missing file
// gives a blank card that the first write-back creates; a file that cannot be read or is not exactly a
// card image is never written: the card then runs unsaved.
void load_card(const std::string& path);
// Answers one SIO2 transfer to slot 1; false when no card answers (the reply is left alone).
bool card_transfer(std::span<const u8> cmd, std::span<u8> reply);
// Once per frame: the image reaches the file 50 frames after the guest last changed it.
void flush_card();
// At the end of the run: a change still waiting is written now.
void finish_card();
// The position and terminator of the "sio2" section; the image itself stays out of snapshots.
void save_card(state::Stream& s);

// For tests: the live image, and whether a change waits for its write-back.
const std::vector<u8>& card_image();
bool card_changed();
// For tests: forget the card, so the next load_card reads its file again.
void unload_card();

}  // namespace ps2::sio2
