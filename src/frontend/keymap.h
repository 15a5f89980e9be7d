#pragma once
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"

namespace ps2 {

// A key binding: up to two SDL scancodes, 0 for none; it is down when either non-zero key is.
using KeyPair = std::pair<u32, u32>;

constexpr u32 kKeySlots = 24;
// Slots 0-15 drive the pad buttons, 16-23 the stick directions.
enum KeySlot : u32 {
    kSlotUp, kSlotDown, kSlotLeft, kSlotRight, kSlotCross, kSlotCircle, kSlotSquare, kSlotTriangle,
    kSlotL1, kSlotR1, kSlotL2, kSlotR2, kSlotL3, kSlotR3, kSlotStart, kSlotSelect,
    kSlotLeftStickUp, kSlotLeftStickDown, kSlotLeftStickLeft, kSlotLeftStickRight,
    kSlotRightStickUp, kSlotRightStickDown, kSlotRightStickLeft, kSlotRightStickRight,
};
using KeyMap = std::array<KeyPair, kKeySlots>;

// The names PS2_KEYMAP uses for the slots, and the pad button bit of each button slot.
extern const std::array<const char*, kKeySlots> kSlotNames;
extern const std::array<u32, 16> kSlotButtonBits;

// Key names: a-z, 0-9, f1-f12 and a few named keys ("ctrl", "enter" ...); {0, 0} when not recognised.
KeyPair parse_key_name(const std::string& name);
// The pieces between separators, empty pieces left out.
std::vector<std::string> split_string(const std::string& text, char separator);

KeyMap default_key_map();
// Applies a PS2_KEYMAP text ("cross=space;start=enter"); an unknown key unbinds its slot and is reported.
void apply_key_map(KeyMap& map, const std::string& text);
// PS2_QUIT_KEYS ("ctrl+q"): the recognised keys in order.
std::vector<KeyPair> parse_quit_keys(const std::string& text);

// Controller inputs of PS2_QUIT_PAD: SDL game-controller buttons, or one of the triggers.
constexpr s32 kQuitLeftTrigger = -1;
constexpr s32 kQuitRightTrigger = -2;
// PS2_QUIT_PAD ("start+select"): empty unless at least two inputs are recognised.
std::vector<s32> parse_quit_pad(const std::string& text);

}  // namespace ps2
