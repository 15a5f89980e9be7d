/*
 * Merges keyboard and controller into one pad state, turns motor values into rumble calls and
 * checks the quit combinations. compute_pad applies the keys first, then the controller, and
 * pack_pad folds the result into one word for comparison. Nothing is remembered here: rumble_step
 * and quit_hold_step keep their state in arguments the caller must pass back each time.
 */
#include "frontend/pad_input.h"

#include <cmath>

namespace ps2 {

namespace {

// SDL game-controller buttons and the pad bit each one presses.
struct ButtonBit {
    u32 sdl_button;
    u32 pad_bit;
};
constexpr ButtonBit kControllerButtons[] = {
    {0, 14},   // A: cross
    {1, 13},   // B: circle
    {2, 15},   // X: square
    {3, 12},   // Y: triangle
    {9, 10},   // left shoulder: L1
    {10, 11},  // right shoulder: R1
    {7, 1},    // left stick: L3
    {8, 2},    // right stick: R3
    {4, 0},    // back: select
    {6, 3},    // start
    {11, 4},   // d-pad up
    {12, 6},   // d-pad down
    {13, 7},   // d-pad left
    {14, 5},   // d-pad right
};

constexpr u32 kAxisLeftX = 0;
constexpr u32 kAxisLeftY = 1;
constexpr u32 kAxisRightX = 2;
constexpr u32 kAxisRightY = 3;
constexpr u32 kAxisLeftTrigger = 4;
constexpr u32 kAxisRightTrigger = 5;
constexpr u32 kBitL2 = 8;
constexpr u32 kBitR2 = 9;
// A resting trigger reads a little above 0 on many controllers.
constexpr s16 kTriggerThreshold = 2001;
constexpr s16 kQuitTriggerThreshold = 16000;

bool key_down(const u8* keys, const KeyPair& k) {
    return (k.first != 0 && keys[k.first]) || (k.second != 0 && keys[k.second]);
}

// With both directions held, high wins. 128 is the centre value compute_pad later tests for.
u8 stick_from_keys(const u8* keys, const KeyPair& low, const KeyPair& high) {
    if (key_down(keys, high)) return 255;
    if (key_down(keys, low)) return 0;
    return 128;
}

// Maps -32768..32767 onto 0..255: -32768 gives 0 and 0 gives 128.
u8 stick_from_axis(s16 v) { return static_cast<u8>((v >> 8) + 128); }

// A bit already set by a key leaves the pressure at its default of 255. Otherwise 32767 gives 255
// and 16384 gives 127.
void trigger(PadValues& pad, s16 v, u32 bit, u8& pressure) {
    if (v < kTriggerThreshold || (pad.buttons & (1u << bit))) return;
    pad.buttons = static_cast<u16>(pad.buttons | (1u << bit));
    pressure = static_cast<u8>(v * 255 / 32767);
}

}  // namespace

PadValues compute_pad(const KeyMap& map, const u8* keys, const ControllerReading* c) {
    PadValues pad;
    if (keys != nullptr) {
        for (u32 slot = 0; slot < 16; ++slot) {
            if (key_down(keys, map[slot])) pad.buttons = static_cast<u16>(pad.buttons | (1u << kSlotButtonBits[slot]));
        }
        pad.axes[0] = stick_from_keys(keys, map[kSlotRightStickLeft], map[kSlotRightStickRight]);
        pad.axes[1] = stick_from_keys(keys, map[kSlotRightStickUp], map[kSlotRightStickDown]);
        pad.axes[2] = stick_from_keys(keys, map[kSlotLeftStickLeft], map[kSlotLeftStickRight]);
        pad.axes[3] = stick_from_keys(keys, map[kSlotLeftStickUp], map[kSlotLeftStickDown]);
    }
    if (c == nullptr) return pad;
    for (const ButtonBit& b : kControllerButtons) {
        if (c->buttons & (1u << b.sdl_button)) pad.buttons = static_cast<u16>(pad.buttons | (1u << b.pad_bit));
    }
    trigger(pad, c->axes[kAxisLeftTrigger], kBitL2, pad.l2_pressure);
    trigger(pad, c->axes[kAxisRightTrigger], kBitR2, pad.r2_pressure);
    // The keyboard wins on a stick it moves; a centred one follows the controller.
    const u32 source[4] = {kAxisRightX, kAxisRightY, kAxisLeftX, kAxisLeftY};
    for (u32 i = 0; i < 4; ++i) {
        if (pad.axes[i] == 128) pad.axes[i] = stick_from_axis(c->axes[source[i]]);
    }
    return pad;
}

// The fields do not overlap: buttons in bits 0-15, sticks in 16-47, pressures in 48-63. Widening
// to u64 comes first because a narrower type cannot be shifted that far.
u64 pack_pad(const PadValues& pad) {
    return u64{pad.buttons} | u64{pad.axes[0]} << 16 | u64{pad.axes[1]} << 24 | u64{pad.axes[2]} << 32 |
           u64{pad.axes[3]} << 40 | u64{pad.l2_pressure} << 48 | u64{pad.r2_pressure} << 56;
}

std::optional<RumbleCall> rumble_step(u16 motor, u32 now_ms, RumbleMemory& memory) {
    // Large-motor levels below 16 count as off.
    double large = motor < 0x1000 ? 0.0 : std::sqrt(static_cast<double>((motor >> 8) & 0xFF) / 255.0);
    bool small = (motor & 1) != 0;
    bool on = small || large > 0.0;
    RumbleCall call{static_cast<u16>(65535.0 * large), static_cast<u16>(small ? 0xFFFF : 0), on ? 200u : 0u};
    // The weakest large level, 16, is already about 0.25, so switching the large motor off always
    // passes this test and is sent at once.
    if (std::fabs(large - memory.large) > 0.08 || small != memory.small) {
        memory = {large, small, now_ms};
        return call;
    }
    // Each call lasts 200 ms: renew it while the game keeps the motor on.
    if (on && now_ms - memory.sent_ms >= 100) {
        // Only the time is refreshed. The stored strength stays, so a slow drift still adds up to
        // the 0.08 limit.
        memory.sent_ms = now_ms;
        return call;
    }
    return std::nullopt;
}

bool quit_pad_down(const std::vector<s32>& inputs, const ControllerReading& c) {
    for (s32 input : inputs) {
        // The trigger codes are negative, so they must be picked out before the shift by button
        // number.
        bool down = input == kQuitLeftTrigger    ? c.axes[kAxisLeftTrigger] > kQuitTriggerThreshold
                    : input == kQuitRightTrigger ? c.axes[kAxisRightTrigger] > kQuitTriggerThreshold
                                                 : (c.buttons & (1u << input)) != 0;
        if (!down) return false;
    }
    return true;
}

// An empty list gives true, since no pair fails.
bool quit_keys_down(const std::vector<KeyPair>& keys, const u8* key_state) {
    for (const KeyPair& k : keys) {
        if (!key_down(key_state, k)) return false;
    }
    return true;
}

bool quit_hold_step(u32& hold_start, bool held, u32 now_ms) {
    if (!held) {
        hold_start = 0;
        return false;
    }
    if (hold_start == 0) {
        // 0 means not held, so a press at time 0 is stored as 1.
        hold_start = now_ms == 0 ? 1 : now_ms;
        return false;
    }
    // A hold begun at 5000 first gives true at 6000. The unsigned difference stays right when the
    // clock wraps.
    return now_ms - hold_start >= 1000;
}

}  // namespace ps2
