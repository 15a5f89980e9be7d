/*
 * Checks the text settings for keyboard and pad: names become key codes, a list of slot=key pairs
 * changes a default map, and joined names form the quit combinations. A key is a pair of codes, so
 * one name can stand for two physical keys; a second code of 0 means there is no other key, and
 * {0, 0} means none at all. Splitting comes first in these formats, so its dropping of empty
 * pieces shows up in the later tests as well.
 */
#include "frontend/keymap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using ps2::KeyMap;
using ps2::KeyPair;

// Letters count up from 4, so z is 4 + 25 = 29; digits start with 1 at 30 and put 0 last at 39. f1
// to f12 are 57 plus the number. A lone f is the letter, and "f1x" still counts as f1, while the
// four characters of "f123" are refused. Names are matched in lower case and not trimmed.
TEST(KeyNames, GrammarTable) {
    struct Case {
        const char* name;
        KeyPair keys;
    };
    const Case cases[] = {
        {"a", {4, 0}},       {"z", {29, 0}},       {"1", {30, 0}},        {"9", {38, 0}},
        {"0", {39, 0}},      {"f1", {58, 0}},      {"f10", {67, 0}},      {"f12", {69, 0}},
        {"f1x", {58, 0}},    {"f13", {0, 0}},      {"f0", {0, 0}},        {"f", {9, 0}},
        {"f123", {0, 0}},    {"ctrl", {224, 228}}, {"shift", {225, 229}}, {"alt", {226, 230}},
        {"enter", {40, 88}}, {"esc", {41, 0}},     {"space", {44, 0}},    {"backspace", {42, 0}},
        {"up", {82, 0}},     {"right", {79, 0}},   {"pgdn", {78, 0}},     {"pause", {72, 0}},
        {"Q", {0, 0}},       {"Ctrl", {0, 0}},     {"", {0, 0}},          {"ab", {0, 0}},
        {" a", {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ps2::parse_key_name(c.name), c.keys);
    }
}

TEST(KeyNames, SplitLeavesOutEmptyPieces) {
    using V = std::vector<std::string>;
    EXPECT_EQ(ps2::split_string("a;b;;c;", ';'), (V{"a", "b", "c"}));
    EXPECT_EQ(ps2::split_string(";;", ';'), V{});
    EXPECT_EQ(ps2::split_string("", ';'), V{});
    EXPECT_EQ(ps2::split_string("ctrl+q", '+'), (V{"ctrl", "q"}));
}

TEST(KeyMapSettings, Defaults) {
    KeyMap m = ps2::default_key_map();
    EXPECT_EQ(m[ps2::kSlotUp], (KeyPair{82, 0}));
    EXPECT_EQ(m[ps2::kSlotCross], (KeyPair{29, 0}));  // Z
    EXPECT_EQ(m[ps2::kSlotStart], (KeyPair{40, 0}));  // Return, not keypad Enter
    EXPECT_EQ(m[ps2::kSlotSelect], (KeyPair{42, 0}));
    // The stick buttons have no default key and stay unbound until a setting names one.
    EXPECT_EQ(m[ps2::kSlotL3], (KeyPair{0, 0}));
    EXPECT_EQ(m[ps2::kSlotR3], (KeyPair{0, 0}));
    // Stick directions accept two keys, the digit in the main row and the one on the keypad.
    EXPECT_EQ(m[ps2::kSlotRightStickUp], (KeyPair{37, 96}));
    EXPECT_EQ(m[ps2::kSlotRightStickDown], (KeyPair{34, 93}));
    EXPECT_EQ(m[ps2::kSlotRightStickLeft], (KeyPair{33, 92}));
    EXPECT_EQ(m[ps2::kSlotRightStickRight], (KeyPair{35, 94}));
}

// Naming a slot replaces its whole pair. An empty value clears the slot silently, an unknown key
// clears it with a message, and an unknown slot name is ignored without one. The text is split at
// the first =, so "cross=a=b" looks for a key called "a=b".
TEST(KeyMapSettings, OverridesAndTheirMessages) {
    struct Case {
        const char* text;
        ps2::u32 slot;
        KeyPair keys;
        const char* log;
    };
    const Case cases[] = {
        {"cross=space;start=enter", ps2::kSlotCross, {44, 0}, ""},
        {"cross=space;start=enter", ps2::kSlotStart, {40, 88}, ""},
        {"rstick_up=8", ps2::kSlotRightStickUp, {37, 0}, ""},  // keypad 8 no longer works
        {"l1", ps2::kSlotL1, {0, 0}, ""},
        {"l1=", ps2::kSlotL1, {0, 0}, ""},
        {"l1=Q", ps2::kSlotL1, {0, 0}, "[window] PS2_KEYMAP: unknown key \"Q\"\n"},
        {"Cross=z", ps2::kSlotCross, {29, 0}, ""},         // slot names are case-sensitive
        {" cross=q", ps2::kSlotCross, {29, 0}, ""},        // and not trimmed
        {"cross=a=b", ps2::kSlotCross, {0, 0}, "[window] PS2_KEYMAP: unknown key \"a=b\"\n"},
        {";;;", ps2::kSlotCross, {29, 0}, ""},
        {"cross=q;cross=w", ps2::kSlotCross, {26, 0}, ""},  // the last one wins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh default map for each row, so an untouched slot shows its default, such as 29 for
        // cross.
        KeyMap m = ps2::default_key_map();
        test::StderrCapture err;
        ps2::apply_key_map(m, c.text);
        EXPECT_EQ(err.text(), c.log);
        EXPECT_EQ(m[c.slot], c.keys);
    }
}

// 5000 characters would show up any fixed-size message buffer that cuts the name short.
TEST(KeyMapSettings, ALongUnknownKeyIsReportedWhole) {
    std::string key(5000, 'X');
    KeyMap m = ps2::default_key_map();
    test::StderrCapture err;
    ps2::apply_key_map(m, "up=" + key);
    EXPECT_EQ(err.text(), "[window] PS2_KEYMAP: unknown key \"" + key + "\"\n");
    EXPECT_EQ(m[ps2::kSlotUp], (KeyPair{0, 0}));
}

TEST(QuitSettings, KeysKeepTheRecognisedOnes) {
    using V = std::vector<KeyPair>;
    EXPECT_EQ(ps2::parse_quit_keys("ctrl+q"), (V{{224, 228}, {20, 0}}));
    // Unknown names are dropped and the rest still count, so this combination becomes esc alone.
    EXPECT_EQ(ps2::parse_quit_keys("bogus+esc"), (V{{41, 0}}));
    EXPECT_EQ(ps2::parse_quit_keys("++"), V{});
}

// Unknown names are dropped before counting: "start+bogus" leaves one input, and fewer than two
// give an empty list, which keeps a single button from being the combination. The result keeps the
// order of the text.
TEST(QuitSettings, PadNeedsTwoInputs) {
    using V = std::vector<ps2::s32>;
    EXPECT_EQ(ps2::parse_quit_pad("start"), V{});
    EXPECT_EQ(ps2::parse_quit_pad("start+bogus"), V{});
    EXPECT_EQ(ps2::parse_quit_pad("start+select"), (V{6, 4}));
    EXPECT_EQ(ps2::parse_quit_pad("l2+r2"), (V{ps2::kQuitLeftTrigger, ps2::kQuitRightTrigger}));
    EXPECT_EQ(ps2::parse_quit_pad("cross+circle+square+triangle+l1+r1+l3+r3"), (V{0, 1, 2, 3, 9, 10, 7, 8}));
}

}  // namespace
