/*
 * Turns key names, key-map text and quit-shortcut text into SDL scancodes and controller inputs.
 * The default map, the overrides and the quit keys all go through parse_key_name, which answers
 * {0, 0} for a name it does not know; the callers test for that pair. The tables are tied together
 * by slot order, so a slot that moves in one must move in the others and in the slot constants.
 * Names are compared exactly, in lower case.
 */
#include "frontend/keymap.h"

#include <cstdlib>

#include "common/log.h"

namespace ps2 {

// The first 16 slots are buttons and have an entry in kSlotButtonBits; the last 8 are stick
// directions and have none.
const std::array<const char*, kKeySlots> kSlotNames = {
    "up", "down", "left", "right", "cross", "circle", "square", "triangle",
    "l1", "r1", "l2", "r2", "l3", "r3", "start", "select",
    "lstick_up", "lstick_down", "lstick_left", "lstick_right",
    "rstick_up", "rstick_down", "rstick_left", "rstick_right",
};

// The console pad's button word: 0 select, 1 L3, 2 R3, 3 start, 4 up, 5 right, 6 down, 7 left,
// 8 L2, 9 R2, 10 L1, 11 R1, 12 triangle, 13 circle, 14 cross, 15 square.
const std::array<u32, 16> kSlotButtonBits = {4, 6, 7, 5, 14, 13, 15, 12, 10, 11, 8, 9, 1, 2, 3, 0};

namespace {

// SDL scancodes.
constexpr u32 kScanA = 4;
// Scancodes run 1 to 9 and then 0, so "9" is 30 + 8 = 38 and 0 needs its own constant, 39.
constexpr u32 kScan1 = 30;
constexpr u32 kScan0 = 39;
constexpr u32 kScanF1 = 58;
constexpr u32 kScanKeypad4 = 92;
constexpr u32 kScanKeypad5 = 93;
constexpr u32 kScanKeypad6 = 94;
constexpr u32 kScanKeypad8 = 96;

// The second key is an alternative, such as the right-hand Ctrl (228) beside the left (224); 0
// means there is none.
struct NamedKey {
    const char* name;
    KeyPair keys;
};

constexpr NamedKey kNamedKeys[] = {
    {"ctrl", {224, 228}}, {"shift", {225, 229}}, {"alt", {226, 230}}, {"esc", {41, 0}},
    {"tab", {43, 0}},     {"space", {44, 0}},    {"enter", {40, 88}}, {"backspace", {42, 0}},
    {"up", {82, 0}},      {"down", {81, 0}},     {"left", {80, 0}},   {"right", {79, 0}},
    {"home", {74, 0}},    {"end", {77, 0}},      {"pgup", {75, 0}},   {"pgdn", {78, 0}},
    {"ins", {73, 0}},     {"del", {76, 0}},      {"pause", {72, 0}},
};

struct QuitPadName {
    const char* name;
    s32 input;
};

// SDL game-controller button numbers, and the two triggers.
constexpr QuitPadName kQuitPadNames[] = {
    {"cross", 0},  {"circle", 1}, {"square", 2}, {"triangle", 3}, {"l1", 9},
    {"r1", 10},    {"l3", 7},     {"r3", 8},     {"select", 4},   {"start", 6},
    {"l2", kQuitLeftTrigger},     {"r2", kQuitRightTrigger},
};

// In the order of kSlotNames: "z" at index 4 belongs to "cross".
const char* const kDefaultKeyNames[kKeySlots] = {
    "up", "down", "left", "right", "z", "x", "a", "s", "q", "w", "1", "2",
    "", "", "enter", "backspace", "i", "k", "j", "l", "8", "5", "4", "6",
};

}  // namespace

KeyPair parse_key_name(const std::string& name) {
    if (name.size() == 1) {
        char c = name[0];
        // Letters have consecutive scancodes: "c" gives 4 + 2 = 6.
        if (c >= 'a' && c <= 'z') return {kScanA + static_cast<u32>(c - 'a'), 0};
        if (c >= '1' && c <= '9') return {kScan1 + static_cast<u32>(c - '1'), 0};
        if (c == '0') return {kScan0, 0};
    }
    // A lone "f" was already taken as a letter above. "f5" gives 58 + 4 = 62, while "f13" is out
    // of range and ends up unknown.
    if ((name.size() == 2 || name.size() == 3) && name[0] == 'f') {
        int n = std::atoi(name.c_str() + 1);
        if (n >= 1 && n <= 12) return {kScanF1 + static_cast<u32>(n - 1), 0};
    }
    for (const NamedKey& k : kNamedKeys) {
        if (name == k.name) return k.keys;
    }
    return {0, 0};
}

std::vector<std::string> split_string(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        std::string::size_type end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        // Empty pieces are dropped, so "a;;b" gives "a" and "b", and a trailing separator adds
        // nothing.
        if (end > start) pieces.push_back(text.substr(start, end - start));
        // After the last piece this is one past the text's size, which ends the loop.
        start = end + 1;
    }
    return pieces;
}

KeyMap default_key_map() {
    KeyMap map{};
    for (u32 slot = 0; slot < kKeySlots; ++slot) map[slot] = parse_key_name(kDefaultKeyNames[slot]);
    // Start is Return only: keypad Enter stays free. The right stick also answers the keypad digits.
    map[kSlotStart].second = 0;
    map[kSlotRightStickUp].second = kScanKeypad8;
    map[kSlotRightStickDown].second = kScanKeypad5;
    map[kSlotRightStickLeft].second = kScanKeypad4;
    map[kSlotRightStickRight].second = kScanKeypad6;
    return map;
}

void apply_key_map(KeyMap& map, const std::string& text) {
    for (const std::string& piece : split_string(text, ';')) {
        std::string::size_type equals = piece.find('=');
        // Without an equals sign the whole piece is the slot name and the key text is empty, so
        // "cross" and "cross=" both unbind that slot.
        std::string slot_name = piece.substr(0, equals);
        std::string key_text = equals == std::string::npos ? std::string() : piece.substr(equals + 1);
        for (u32 slot = 0; slot < kKeySlots; ++slot) {
            if (slot_name != kSlotNames[slot]) continue;
            // Both keys of the slot are replaced: "rstick_up=t" also drops keypad 8. An unknown
            // key leaves the slot unbound, since the old pair is gone before the check below.
            map[slot] = key_text.empty() ? KeyPair{0, 0} : parse_key_name(key_text);
            if (!key_text.empty() && map[slot] == KeyPair{0, 0}) {
                log("[window] PS2_KEYMAP: unknown key \"%s\"\n", key_text.c_str());
            }
            break;
        }
    }
}

// Unknown names are skipped, so "ctrl+foo+q" acts as "ctrl+q". If none is left, the empty list
// switches the shortcut off in poll_quit_shortcuts.
std::vector<KeyPair> parse_quit_keys(const std::string& text) {
    std::vector<KeyPair> keys;
    for (const std::string& piece : split_string(text, '+')) {
        KeyPair k = parse_key_name(piece);
        if (k != KeyPair{0, 0}) keys.push_back(k);
    }
    return keys;
}

// Unknown names are dropped before the inputs are counted: "l1+foo" leaves one input, so the list
// is cleared and the controller shortcut is off.
std::vector<s32> parse_quit_pad(const std::string& text) {
    std::vector<s32> inputs;
    for (const std::string& piece : split_string(text, '+')) {
        for (const QuitPadName& n : kQuitPadNames) {
            if (piece == n.name) {
                inputs.push_back(n.input);
                break;
            }
        }
    }
    // One input alone would quit on an ordinary button press.
    if (inputs.size() < 2) inputs.clear();
    return inputs;
}

}  // namespace ps2
