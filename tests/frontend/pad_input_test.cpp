/*
 * Checks how keyboard state and controller readings become the pad's button bits, stick bytes and
 * trigger pressures, and how motor values become rumble calls. The pad tests build input with two
 * small helpers and pass it to compute_pad, where a null pointer stands for a missing keyboard or
 * controller. The rumble and quit-hold tests instead feed timed steps into state that the caller
 * keeps between calls, so their steps must stay in order. Most cases sit right at a threshold,
 * such as trigger 2000 against 2001.
 */
#include "frontend/pad_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using ps2::ControllerReading;
using ps2::PadValues;

// These are SDL scancodes, which name key positions and index the keyboard state array directly.
constexpr ps2::u32 kScanZ = 29;
constexpr ps2::u32 kScanI = 12;
constexpr ps2::u32 kScanJ = 13;
constexpr ps2::u32 kScanL = 15;
constexpr ps2::u32 kScan1 = 30;
constexpr ps2::u32 kScanReturn = 40;
constexpr ps2::u32 kScanKeypad8 = 96;
constexpr ps2::u32 kScanKeypadEnter = 88;

// A keyboard snapshot with one byte per scancode, zero meaning up. Codes must stay below 512
// because the constructor does not check them.
struct Keys {
    ps2::u8 state[512] = {};
    Keys(std::initializer_list<ps2::u32> down) {
        for (ps2::u32 k : down) state[k] = 1;
    }
};

// Builds a reading from SDL button numbers, each setting its own bit, and axis values in the order
// left X, left Y, right X, right Y, left trigger, right trigger. Axes left out keep the default of
// ControllerReading, and a caller must not pass more values than its array holds.
ControllerReading reading(std::initializer_list<int> buttons, std::initializer_list<ps2::s16> axes = {}) {
    ControllerReading r;
    for (int b : buttons) r.buttons |= 1u << b;
    int i = 0;
    for (ps2::s16 a : axes) r.axes[i++] = a;
    return r;
}

TEST(PadFromKeyboard, ButtonsAndSticks) {
    const ps2::KeyMap map = ps2::default_key_map();
    struct Case {
        const char* what;
        Keys keys;
        ps2::u16 buttons;
        // Pad order puts the right stick first: right X, right Y, left X, left Y. 128 is the
        // centre, and 0 is up or left.
        ps2::u8 axes[4];
    };
    const Case cases[] = {
        {"nothing", {}, 0, {128, 128, 128, 128}},
        {"Z is cross", {kScanZ}, 1u << 14, {128, 128, 128, 128}},
        {"Return is start", {kScanReturn}, 1u << 3, {128, 128, 128, 128}},
        {"keypad Enter is not start", {kScanKeypadEnter}, 0, {128, 128, 128, 128}},
        {"1 is L2", {kScan1}, 1u << 8, {128, 128, 128, 128}},
        {"I pushes the left stick up", {kScanI}, 0, {128, 128, 128, 0}},
        {"J and L: right wins", {kScanJ, kScanL}, 0, {128, 128, 255, 128}},
        {"keypad 8 pushes the right stick up", {kScanKeypad8}, 0, {128, 0, 128, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PadValues p = ps2::compute_pad(map, c.keys.state, nullptr);
        EXPECT_EQ(p.buttons, c.buttons);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(p.axes[i], c.axes[i]) << "axis " << i;
        // Pressure rests at 255 even with nothing held, so the button bit alone tells whether a
        // trigger is down.
        EXPECT_EQ(p.l2_pressure, 255);
        EXPECT_EQ(p.r2_pressure, 255);
    }
}

TEST(PadFromController, ButtonsMapToThePadBits) {
    struct Case {
        int sdl_button;
        int pad_bit;
    };
    const Case cases[] = {{0, 14}, {1, 13}, {2, 15}, {3, 12}, {9, 10}, {10, 11}, {7, 1},
                          {8, 2},  {4, 0},  {6, 3},  {11, 4}, {12, 6}, {13, 7}, {14, 5}};
    const ps2::KeyMap map = ps2::default_key_map();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sdl_button);
        ControllerReading r = reading({c.sdl_button});
        // Comparing the whole mask also proves that no other bit is set; SDL button 0 must give
        // exactly 1 << 14, the bit the Z key drives.
        EXPECT_EQ(ps2::compute_pad(map, nullptr, &r).buttons, 1u << c.pad_bit);
    }
    ControllerReading guide = reading({5});  // the guide button drives nothing
    EXPECT_EQ(ps2::compute_pad(map, nullptr, &guide).buttons, 0);
}

TEST(PadFromController, TriggersAndPressure) {
    struct Case {
        ps2::s16 trigger;
        bool key_l2;
        bool l2;
        ps2::u8 pressure;
    };
    // A trigger counts as pressed above 2000, and its pressure is then trigger * 255 / 32767
    // rounded down: 2001 gives 15 and 16384 gives 127. At or below 2000 the pressure stays at its
    // resting 255.
    const Case cases[] = {
        {0, false, false, 255},   {2000, false, false, 255}, {2001, false, true, 15},
        {32767, false, true, 255}, {16384, false, true, 127},
        {16384, true, true, 255},  // the L2 key holds the pressure at full
    };
    const ps2::KeyMap map = ps2::default_key_map();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.trigger << " key " << c.key_l2);
        Keys keys = c.key_l2 ? Keys{kScan1} : Keys{};
        ControllerReading left = reading({}, {0, 0, 0, 0, c.trigger, 0});
        PadValues p = ps2::compute_pad(map, keys.state, &left);
        EXPECT_EQ((p.buttons >> 8) & 1, c.l2);
        EXPECT_EQ(p.l2_pressure, c.pressure);
        EXPECT_EQ(p.r2_pressure, 255);
        ControllerReading right = reading({}, {0, 0, 0, 0, 0, c.trigger});
        // No keyboard is passed here, so the key_l2 column has no effect on the right trigger and
        // the expected values follow from the trigger alone.
        p = ps2::compute_pad(map, nullptr, &right);
        EXPECT_EQ((p.buttons >> 9) & 1, c.trigger >= 2001);
        EXPECT_EQ(p.r2_pressure, c.trigger >= 2001 ? c.trigger * 255 / 32767 : 255) << "right";
    }
}

TEST(PadFromController, SticksFollowTheAxesUnlessAKeyMovesThem) {
    const ps2::KeyMap map = ps2::default_key_map();
    struct Case {
        ps2::s16 value;
        ps2::u8 byte;
    };
    // The bytes match (value + 32768) / 256 rounded down: -256 gives 32512 / 256 = 127, while 0
    // and 255 both give 128.
    for (Case c : {Case{-32768, 0}, Case{0, 128}, Case{32767, 255}, Case{-256, 127}, Case{255, 128}}) {
        SCOPED_TRACE(c.value);
        ControllerReading r = reading({}, {c.value, c.value, c.value, c.value});
        PadValues p = ps2::compute_pad(map, nullptr, &r);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(p.axes[i], c.byte);
    }
    // Left X from the left X axis, right Y from the right Y axis ...
    ControllerReading r = reading({}, {-32768, 0, 32767, 0});
    PadValues p = ps2::compute_pad(map, nullptr, &r);
    EXPECT_EQ(p.axes[2], 0);
    EXPECT_EQ(p.axes[0], 255);
    Keys keys{kScanL};  // the keyboard pushes left X right; the controller's left X is ignored
    p = ps2::compute_pad(map, keys.state, &r);
    EXPECT_EQ(p.axes[2], 255);
}

// Each variant changes one field of the default values, and all eight packed results must differ
// pairwise. The values written have to differ from the defaults, or a variant would equal the
// first entry.
TEST(PadFromController, PackingSeesEveryField) {
    PadValues a;
    std::vector<ps2::u64> seen = {ps2::pack_pad(a)};
    PadValues b = a;
    b.buttons = 1;
    seen.push_back(ps2::pack_pad(b));
    for (int i = 0; i < 4; ++i) {
        b = a;
        b.axes[i] = 0;
        seen.push_back(ps2::pack_pad(b));
    }
    b = a;
    b.l2_pressure = 0;
    seen.push_back(ps2::pack_pad(b));
    b = a;
    b.r2_pressure = 0;
    seen.push_back(ps2::pack_pad(b));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        for (std::size_t j = i + 1; j < seen.size(); ++j) EXPECT_NE(seen[i], seen[j]) << i << " " << j;
    }
}

// The high byte of the motor value drives the large motor as a level, and the low byte switches
// the small one. The large motor goes to the low frequency and the small one to the high
// frequency.
TEST(Rumble, MotorValuesToCalls) {
    struct Step {
        ps2::u16 motor;
        ps2::u32 now;
        bool call;
        ps2::u16 low;
        ps2::u16 high;
        ps2::u32 duration;
    };
    // The level follows a square root, so weak values are still felt: 16 of 255 gives about 0.25
    // of full strength, truncated to 16415.
    const ps2::u16 level16 = static_cast<ps2::u16>(65535.0 * std::sqrt(16.0 / 255.0));
    const Step steps[] = {
        {0x0000, 10, false, 0, 0, 0},            // already off
        {0x0F00, 20, false, 0, 0, 0},            // below 16 the large motor is off
        {0x1000, 30, true, level16, 0, 200},     // 16 starts it at sqrt(16/255)
        {0x1000, 80, false, 0, 0, 0},            // unchanged, within 100 ms
        {0x1000, 130, true, level16, 0, 200},    // renewed after 100 ms
        {0x1100, 140, false, 0, 0, 0},           // a change of 0.08 or less is not sent
        {0x1101, 150, true, static_cast<ps2::u16>(65535.0 * std::sqrt(17.0 / 255.0)), 0xFFFF, 200},
        {0x0000, 160, true, 0, 0, 0},            // off: one call with no duration
        {0x0000, 500, false, 0, 0, 0},           // and no renewal
        {0x0001, 510, true, 0, 0xFFFF, 200},     // the small motor alone
        {0xFF00, 520, true, 65535, 0, 200},
    };
    // One memory runs through all steps, since whether a call is due depends on what was sent last
    // and when. Reordering or removing a step changes the later expectations.
    ps2::RumbleMemory memory;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << s.motor << " at " << std::dec << s.now);
        auto call = ps2::rumble_step(s.motor, s.now, memory);
        ASSERT_EQ(call.has_value(), s.call);
        if (!call) continue;
        EXPECT_EQ(call->low_frequency, s.low);
        EXPECT_EQ(call->high_frequency, s.high);
        EXPECT_EQ(call->duration_ms, s.duration);
    }
}

// Every listed input must be held at once. A trigger counts only above 16000, so a full right
// trigger does not make up for a left one at exactly 16000.
TEST(QuitShortcuts, ControllerInputsAndHold) {
    const std::vector<ps2::s32> start_select = {6, 4};
    EXPECT_TRUE(ps2::quit_pad_down(start_select, reading({6, 4})));
    EXPECT_FALSE(ps2::quit_pad_down(start_select, reading({6})));
    const std::vector<ps2::s32> triggers = {ps2::kQuitLeftTrigger, ps2::kQuitRightTrigger};
    EXPECT_TRUE(ps2::quit_pad_down(triggers, reading({}, {0, 0, 0, 0, 16001, 16001})));
    EXPECT_FALSE(ps2::quit_pad_down(triggers, reading({}, {0, 0, 0, 0, 16000, 32767})));

    // Zero means that no hold is running, which is why a hold beginning at tick 0 has to be stored
    // as 1. The shortcut then fires 1000 ms after the stored start, at 1001 rather than 1000.
    ps2::u32 start = 0;
    EXPECT_FALSE(ps2::quit_hold_step(start, true, 0));  // a hold that starts at tick 0 is kept as 1
    EXPECT_EQ(start, 1u);
    EXPECT_FALSE(ps2::quit_hold_step(start, true, 1000));
    EXPECT_TRUE(ps2::quit_hold_step(start, true, 1001));
    EXPECT_TRUE(ps2::quit_hold_step(start, true, 1500));
    // Letting go clears the start, so the next press at 1700 must last its own full second, until
    // 2700.
    EXPECT_FALSE(ps2::quit_hold_step(start, false, 1600));
    EXPECT_EQ(start, 0u);
    EXPECT_FALSE(ps2::quit_hold_step(start, true, 1700));
    EXPECT_FALSE(ps2::quit_hold_step(start, true, 2699));
    EXPECT_TRUE(ps2::quit_hold_step(start, true, 2700));
}

TEST(QuitShortcuts, KeysNeedOneKeyOfEveryEntry) {
    // Either key of a pair satisfies its entry: 224 and 228 are left and right Ctrl, and 20 is Q.
    // The 0 fills the unused second place.
    const std::vector<ps2::KeyPair> ctrl_q = {{224, 228}, {20, 0}};
    EXPECT_TRUE(ps2::quit_keys_down(ctrl_q, Keys{224, 20}.state));
    EXPECT_TRUE(ps2::quit_keys_down(ctrl_q, Keys{228, 20}.state));
    EXPECT_FALSE(ps2::quit_keys_down(ctrl_q, Keys{224}.state));
    EXPECT_FALSE(ps2::quit_keys_down(ctrl_q, Keys{20}.state));
}

}  // namespace
