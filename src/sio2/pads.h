#pragma once
#include <span>

#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::sio2 {

// One pad port. Written field by field by the window thread and by scripted input, read by the SIO2
// on the emulation thread without a lock: each field is stored and loaded whole.
struct PadState {
    u8 present;
    u8 padding;
    u16 buttons;  // bit set = pressed
    u8 axes[4];   // right X, right Y, left X, left Y; 0x80 at rest
    u8 mode;      // 0x41 digital, 0x73 analog, 0x79 analog with pressure
    u8 config;
    u8 lock;
    u8 masks[3];
};
static_assert(sizeof(PadState) == 14);

const PadState& pad_state(u32 port);
void set_pad_buttons(u32 port, u16 buttons);
void set_pad_axis(u32 port, u32 axis, u8 value);
void set_pad_pressure(u32 port, u32 button_bit, u8 value);
void set_pad_connected(u32 port, bool connected);
u16 pad_rumble(u32 port);
// Back to the state of an IOP reset; the connected settings and pressure bytes stay.
void reset_pads();

// Answers one SIO2 transfer to pad port 0 or 1; false when no pad answers (the reply is left alone).
bool pad_transfer(u32 port, std::span<const u8> cmd, std::span<u8> reply);

// Both pad records of the "sio2" section; loading takes presence from the connected settings and
// clears the motor maps and rumble.
void save_pads(state::Stream& s);

}  // namespace ps2::sio2
