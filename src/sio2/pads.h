#pragma once
#include "common/types.h"

namespace ps2::sio2 {

// One pad port. Written field by field by the window thread and by scripted input, read by the SIO2
// on the emulation thread without a lock: each field is stored and loaded whole.
struct PadState {
    u8 present;
    u8 padding;
    u16 buttons;  // bit set = pressed
    u8 axes[4];   // right X, right Y, left X, left Y; 0x80 at rest
    u8 mode;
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
void reset_pads();

// The delayed memory-card write-back, once per frame.
void flush_card();

}  // namespace ps2::sio2
