/*
 * Tests the parsers that turn text into scripted pad input and memory patches. The pad parsers
 * fill a struct the caller passes in, so accepted strings are compared field by field and refused
 * ones only by the false result. The patch reader instead appends to the shared options.patches,
 * so its tests run on a fixture that resets the machine first and then look at what each read
 * added.
 */
#include "ee/script.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "frontend/run_options.h"
#include "support/test_support.h"

namespace {

using ps2::options;
using ps2::PadAxis;
using ps2::PadPress;
using ps2::Patch;

struct PressCase {
    const char* text;
    ps2::u64 frame;
    ps2::u32 frames;
    ps2::u16 buttons;
    ps2::u8 stick_flags;
};

TEST(ParsePress, AcceptedValuesGiveTheirFields) {
    // The form is frame:names[:frames], and frames is 6 when left out. Names joined by + are ORed
    // together: cross is bit 14 and circle bit 13, giving 0x6000, and naming select twice still
    // leaves its bit set.
    const PressCase cases[] = {
        {"120:start", 120, 6, 0x0008, 0},
        {"30:cross+circle:2", 30, 2, 0x6000, 0},
        {"5:lup+lleft", 5, 6, 0, 0x05},
        {"7:up+ldown+lright", 7, 6, 0x0010, 0x0A},
        {"10:cross:0", 10, 0, 0x4000, 0},  // accepted, never active
        {"0:select+square+select", 0, 6, 0x8001, 0},
        {"1:l1+r1+l2+r2+l3+r3", 1, 6, 0x0F06, 0},
        {"start:start", 0, 6, 0x0008, 0},  // no leading digits: frame 0
        {"12x:down", 12, 6, 0x0040, 0},    // trailing text after the digits is ignored
        {"3:left:9z", 3, 9, 0x0080, 0},
        {"3:right:z", 3, 0, 0x0020, 0},
        {"3:up:5:7", 3, 5, 0x0010, 0},  // the list ends at the second colon
        {"18446744073709551615:triangle:4294967295", ~0ull, 0xFFFFFFFFu, 0x1000, 0},
    };
    for (const PressCase& c : cases) {
        SCOPED_TRACE(c.text);
        PadPress p;
        // ASSERT ends the test here, because the fields of a refused press say nothing worth
        // comparing.
        ASSERT_TRUE(ps2::parse_press(c.text, p));
        EXPECT_EQ(p.frame, c.frame);
        EXPECT_EQ(p.frames, c.frames);
        EXPECT_EQ(p.buttons, c.buttons);
        EXPECT_EQ(p.stick_flags, c.stick_flags);
    }
}

TEST(ParsePress, EveryNameSetsItsOwnBit) {
    // The pad's digital button order, bit 0 first.
    const char* buttons[16] = {"select", "l3", "r3", "start", "up", "right", "down", "left",
                               "l2", "r2", "l1", "r1", "triangle", "circle", "cross", "square"};
    // The array index is the expected bit, so the order of the names matters: cross at index 14
    // must give 0x4000.
    for (int bit = 0; bit < 16; ++bit) {
        SCOPED_TRACE(buttons[bit]);
        PadPress p;
        ASSERT_TRUE(ps2::parse_press(std::string("1:") + buttons[bit], p));
        EXPECT_EQ(p.buttons, 1u << bit);
        EXPECT_EQ(p.stick_flags, 0);
    }
    const char* sticks[4] = {"lup", "ldown", "lleft", "lright"};
    for (int bit = 0; bit < 4; ++bit) {
        SCOPED_TRACE(sticks[bit]);
        PadPress p;
        ASSERT_TRUE(ps2::parse_press(std::string("1:") + sticks[bit], p));
        EXPECT_EQ(p.stick_flags, 1u << bit);
        EXPECT_EQ(p.buttons, 0);
    }
}

TEST(ParsePress, RefusedValues) {
    // Names must match exactly, with no other case, blanks or empty parts, and one unknown name
    // refuses the whole string. The colon after the frame is required, even though the digits
    // before it are not.
    const char* cases[] = {
        "",        "start",     "120",           "10:",          "10:cross+", "10:+cross",   "10:cross++circle",
        "10:Cross", "10:START", "10: cross",     "10:cross ",    "10:cros",   "10:crossx",   "10::5",
        "10:lx",   "10:x:5",    "10:cross+r4:2", "10:start,up", ":",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        PadPress p;
        EXPECT_FALSE(ps2::parse_press(text, p));
    }
}

struct AxisCase {
    const char* text;
    ps2::u64 frame;
    // Expected numbers are rx 0, ry 1, lx 2 and ly 3.
    ps2::s32 axis;
    ps2::u8 value;
    ps2::u32 frames;
};

TEST(ParseAxis, AcceptedValuesGiveTheirFields) {
    // The value's prefix picks its base, so 0x40 and 0100 both give 64. Only 8 bits are kept: 300
    // - 256 = 44. An empty value reads as 0.
    const AxisCase cases[] = {
        {"200:lx:0x40:30", 200, 2, 64, 30},
        {"200:lx:0100", 200, 2, 64, 6},  // leading 0: octal
        {"200:lx:300", 200, 2, 44, 6},   // low 8 bits
        {"0:ly:255", 0, 3, 255, 6},
        {"1:rx:0:0", 1, 0, 0, 0},  // frames 0 is only refused at frame 0
        {"5:ry:128", 5, 1, 128, 6},
        {"9:lx:0X1f", 9, 2, 31, 6},
        {"9:lx:", 9, 2, 0, 6},
        {"9:ly:12abc:3x", 9, 3, 12, 3},
        {"9:ly:200:7:8", 9, 3, 200, 7},
    };
    for (const AxisCase& c : cases) {
        SCOPED_TRACE(c.text);
        PadAxis a;
        ASSERT_TRUE(ps2::parse_axis(c.text, a));
        EXPECT_EQ(a.frame, c.frame);
        EXPECT_EQ(a.axis, c.axis);
        EXPECT_EQ(a.value, c.value);
        EXPECT_EQ(a.frames, c.frames);
    }
}

TEST(ParseAxis, RefusedValues) {
    // A second colon is required, though the value after it may be empty. Frame 0 with 0 frames is
    // refused, and "x:ly:1:abc" is the same case because both numbers read as 0.
    const char* cases[] = {
        "",         "200",      "200:lx",   "200:LX:5", "200:l:5", "200:lxx:5", "200::5",
        "200:x:5",  "0:ly:255:0", "0:ly:255:", "x:ly:1:abc", ":lx", "::",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        PadAxis a;
        EXPECT_FALSE(ps2::parse_axis(text, a));
    }
}

class ReadPatches : public ::testing::Test {
protected:
    void SetUp() override { test::reset_machine(); }

    // Reads a file holding the text and returns what was appended.
    std::vector<Patch> read(const std::string& text) {
        std::string path = test::temp_path("patches.txt");
        test::write_text(path, text);
        // Earlier patches stay in the list, so the old size marks where this read's additions
        // begin.
        std::size_t before = options.patches.size();
        // True is expected even for empty or malformed text; a parse that stops early is not a
        // failure.
        EXPECT_TRUE(ps2::read_patches(path));
        std::remove(path.c_str());
        return {options.patches.begin() + static_cast<std::ptrdiff_t>(before), options.patches.end()};
    }
};

// Callers check the list size first, since they index into it to get the patch.
void expect_patch(const Patch& p, ps2::u8 kind, ps2::u8 width, ps2::u32 address, ps2::u64 value) {
    EXPECT_EQ(p.kind, kind);
    EXPECT_EQ(p.width, width);
    EXPECT_EQ(p.address, address);
    EXPECT_EQ(p.value, value);
}

TEST_F(ReadPatches, ReadsKindHexAddressWidthAndHexValue) {
    std::vector<Patch> got = read("1 1FC000 4 0\n0 20100000 2 1234\n2 100 8 FFFFFFFF12345678\n");
    ASSERT_EQ(got.size(), 3u);
    expect_patch(got[0], 1, 4, 0x1FC000, 0);
    expect_patch(got[1], 0, 2, 0x20100000, 0x1234);
    expect_patch(got[2], 2, 8, 0x100, 0xFFFFFFFF12345678ull);
}

TEST_F(ReadPatches, KeepsOddWidthsAndKindsAsTheirLowByte) {
    // Kind and width are decimal while address and value are hex: 257 - 256 gives kind 1, and 260
    // - 256 gives width 4.
    std::vector<Patch> got = read("0 10 3 AB\n257 20 260 CD\n");
    ASSERT_EQ(got.size(), 2u);
    expect_patch(got[0], 0, 3, 0x10, 0xAB);  // width 3 stays 3 (it stores 8 bytes)
    expect_patch(got[1], 1, 4, 0x20, 0xCD);
}

TEST_F(ReadPatches, AnyWhiteSpaceSeparatesFields) {
    // Line ends carry no meaning: the first group is 1, 1FC000, 4, 0, spread over three lines, and
    // the second starts midway through the last of them.
    std::vector<Patch> got = read("  1\t1FC000\r\n4\n\n0   0 20100000\r\n 2 1234\r\n");
    ASSERT_EQ(got.size(), 2u);
    expect_patch(got[0], 1, 4, 0x1FC000, 0);
    expect_patch(got[1], 0, 2, 0x20100000, 0x1234);
}

TEST_F(ReadPatches, StopsAtTheFirstGroupThatDoesNotParse) {
    struct Case {
        const char* text;
        std::size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"# comment\n1 10 4 5\n", 0},
        {"1 10 4 5\n1 zz 4 5\n1 20 4 6\n", 1},
        {"1 10 4 5\n1 20 4\n", 1},  // last group short of a field
        {"1 10 4 5\n1 20 4 6 junk\n1 30 4 7\n", 2},
        {"1 10 4 5\n\x01\xff\x7f binary\n1 20 4 6\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Patch> got = read(c.text);
        EXPECT_EQ(got.size(), c.count);
        // Each case that yields a patch starts with the same group, so one expectation serves them
        // all.
        if (!got.empty()) expect_patch(got[0], 1, 4, 0x10, 5);
    }
}

TEST_F(ReadPatches, AppendsToEarlierPatches) {
    read("1 10 4 5\n");
    read("0 20 2 6\n");
    ASSERT_EQ(options.patches.size(), 2u);
    expect_patch(options.patches[0], 1, 4, 0x10, 5);
    expect_patch(options.patches[1], 0, 2, 0x20, 6);
}

TEST_F(ReadPatches, MissingFileGivesFalse) {
    EXPECT_FALSE(ps2::read_patches(test::temp_path("absent.txt")));
    EXPECT_FALSE(ps2::read_patches(""));
    // A folder opens for reading on Linux but is no patches file: a usage error, not an empty list.
    EXPECT_FALSE(ps2::read_patches(TEST_TMP_DIR));
    // Holds only because SetUp leaves the list empty and a failed read adds nothing.
    EXPECT_TRUE(options.patches.empty());
}

}  // namespace
