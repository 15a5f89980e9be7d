#pragma once
#include <string>

#include "common/types.h"
#include "frontend/keymap.h"

namespace ps2 {

// Builds the key map and reads PS2_KEYBOARD, PS2_KEYMAP, PS2_QUIT_KEYS and PS2_QUIT_PAD.
void read_input_settings();
// Opens the game controllers already attached (after the window exists).
void open_attached_controllers();
// Opens a controller into a free slot; one already open or a third one is left alone.
void open_controller(s32 device_index);
// How many controller slots hold a controller.
u32 open_controller_count();

// Drains SDL's events (window close, F5, F11, resizing, controllers coming and going), then polls both
// pad ports and the quit shortcuts. Window thread only.
void pump_events();
// Computes pad port 0 or 1 from the keyboard and its controller and writes it when it changed.
void poll_pad(u32 port);

// The pad ports as the host writes them (ports 0 and 1; anything else is ignored), and the game's
// rumble request (bit 0 small motor, bits 8-15 large motor level).
void set_pad_buttons(u16 buttons, u32 port);
void set_pad_axis(u32 axis, u8 value, u32 port);
void set_pad_pressure(u32 button_bit, u8 value, u32 port);
void set_pad_connected(u32 port, bool connected);
u16 pad_rumble(u32 port);

}  // namespace ps2
