#pragma once
#include <optional>
#include <vector>

#include "common/types.h"
#include "frontend/keymap.h"

namespace ps2 {

// What a game controller reports at one poll, in SDL's terms: the pressed buttons as bits by SDL
// game-controller button number, and the six axes (left X, left Y, right X, right Y, left trigger,
// right trigger).
struct ControllerReading {
    u32 buttons = 0;
    s16 axes[6] = {};
};

// One pad port's state as the console sees it.
struct PadValues {
    u16 buttons = 0;
    u8 axes[4] = {128, 128, 128, 128};  // right X, right Y, left X, left Y
    u8 l2_pressure = 255;
    u8 r2_pressure = 255;
};

// The pad from the keyboard (keys: SDL's key state indexed by scancode, or none) and a controller (or none).
PadValues compute_pad(const KeyMap& map, const u8* keys, const ControllerReading* controller);
// All fields in one word, to see whether anything changed since the last poll.
u64 pack_pad(const PadValues& pad);

// The last rumble sent to one controller.
struct RumbleMemory {
    double large = 0.0;
    bool small = false;
    u32 sent_ms = 0;
};
struct RumbleCall {
    u16 low_frequency;
    u16 high_frequency;
    u32 duration_ms;
};
// The game's motor value (bit 0 small motor, bits 8-15 large motor level) turned into a rumble call,
// or none when the controller already does what is asked.
std::optional<RumbleCall> rumble_step(u16 motor, u32 now_ms, RumbleMemory& memory);

// Whether every input of the quit list is down on the controller.
bool quit_pad_down(const std::vector<s32>& inputs, const ControllerReading& controller);
// Whether every key pair of the quit list has a key down.
bool quit_keys_down(const std::vector<KeyPair>& keys, const u8* key_state);
// Tracks how long the controller quit combination is held (hold_start 0 = not held); true once it
// has been held for a second.
bool quit_hold_step(u32& hold_start, bool held, u32 now_ms);

}  // namespace ps2
