/*
 * Feeds the host's keyboard and game controllers to the two pad ports and acts on window events.
 * pump_events drives it: draining the event queue first may fill or empty controller slots, and
 * the port polls and quit shortcuts that follow then work on the updated slots. A controller's
 * slot index is also its port number. The shared state sits in plain variables without a lock, so
 * these functions have to stay on one thread.
 */
#include "frontend/input.h"

#include <SDL.h>

#include <cstdlib>
#include <vector>

#include "common/env.h"
#include "common/log.h"
#include "ee/clock.h"
#include "frontend/host.h"
#include "frontend/pad_input.h"
#include "frontend/window.h"
#include "sio2/pads.h"
#include "state/snapshot.h"

namespace ps2 {

namespace {

KeyMap keys = default_key_map();
// Affects the pad only; the keyboard quit shortcut is still polled when this is false.
bool keyboard_on = true;
std::vector<KeyPair> quit_keys;
std::vector<s32> quit_pad;
u32 quit_hold_start = 0;

// A null entry is a free slot.
SDL_GameController* controllers[2] = {};

struct PortMemory {
    u64 last_packed = ~u64{0};  // so the first poll always writes
    RumbleMemory rumble;
    bool connected = false;     // port 1 only
};
PortMemory ports[2];

ControllerReading read_controller(SDL_GameController* c) {
    ControllerReading r;
    // The limit of 32 keeps the shift inside the button word.
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX && b < 32; ++b) {
        if (SDL_GameControllerGetButton(c, static_cast<SDL_GameControllerButton>(b))) r.buttons |= 1u << b;
    }
    // SDL's order: left stick x and y, right stick x and y, left trigger, right trigger.
    for (int a = 0; a < 6; ++a) r.axes[a] = SDL_GameControllerGetAxis(c, static_cast<SDL_GameControllerAxis>(a));
    return r;
}

// Device indexes shift as controllers come and go, while an instance ID stays with its device
// until it is unplugged, so slots are compared by ID.
SDL_JoystickID instance_of(SDL_GameController* c) {
    return SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c));
}

void toggle_fullscreen() {
    SDL_Window* w = main_window();
    if (w == nullptr) return;
    // The desktop full-screen flag includes this bit, so the test also recognises the mode set
    // below.
    if (SDL_GetWindowFlags(w) & SDL_WINDOW_FULLSCREEN) {
        SDL_SetWindowFullscreen(w, 0);
        SDL_ShowCursor(SDL_ENABLE);
    } else {
        SDL_SetWindowFullscreen(w, SDL_WINDOW_FULLSCREEN_DESKTOP);
        SDL_ShowCursor(SDL_DISABLE);
    }
}

// Only the matching slot is emptied. The other controller does not move up, so it keeps its port.
void close_controller(SDL_JoystickID id) {
    for (SDL_GameController*& c : controllers) {
        if (c != nullptr && instance_of(c) == id) {
            SDL_GameControllerClose(c);
            c = nullptr;
        }
    }
}

void handle_event(const SDL_Event& e) {
    switch (e.type) {
    case SDL_QUIT:
        halt("window closed");
        break;
    case SDL_KEYDOWN:
        // A held key sends repeats, which would save again and again or flip full screen back and
        // forth.
        if (e.key.repeat) break;
        if (e.key.keysym.scancode == SDL_SCANCODE_F5) state::quick_save();
        if (e.key.keysym.scancode == SDL_SCANCODE_F11) toggle_fullscreen();
        break;
    case SDL_CONTROLLERDEVICEADDED:
        // For an added device, which is a device index; for a removed one it is an instance ID, as
        // close_controller expects.
        open_controller(e.cdevice.which);
        break;
    case SDL_CONTROLLERDEVICEREMOVED:
        close_controller(e.cdevice.which);
        break;
    case SDL_WINDOWEVENT:
        // The SDL renderer scales to any size by itself; a WebGPU surface is configured for one.
        if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            int width = 0;
            int height = 0;
            // Asks for the size in pixels because the event reports window units, which differ on
            // high-density displays.
            SDL_GetWindowSizeInPixels(SDL_GetWindowFromID(e.window.windowID), &width, &height);
            resize_presenter(width, height);
        }
        break;
    default:
        break;
    }
}

void poll_quit_shortcuts() {
    if (!quit_keys.empty() && quit_keys_down(quit_keys, SDL_GetKeyboardState(nullptr))) {
        log("[window] quit shortcut (keyboard)\n");
        halt("quit shortcut");
    }
    if (quit_pad.empty()) return;
    bool held = false;
    // Each controller is tested alone, so buttons held on two different pads do not add up.
    for (SDL_GameController* c : controllers) {
        if (c != nullptr && quit_pad_down(quit_pad, read_controller(c))) {
            held = true;
            break;
        }
    }
    // Runs with held false too, so the step sees releases as well as holds.
    if (quit_hold_step(quit_hold_start, held, SDL_GetTicks())) {
        log("[window] quit shortcut (controller)\n");
        halt("quit shortcut");
    }
}

}  // namespace

void read_input_settings() {
    // The defaults come first because PS2_KEYMAP changes just the slots it names.
    keys = default_key_map();
    if (const char* text = env_text("PS2_KEYBOARD")) keyboard_on = std::atoi(text) != 0;
    if (const char* text = env_text("PS2_KEYMAP")) apply_key_map(keys, text);
    if (const char* text = env_text("PS2_QUIT_KEYS")) quit_keys = parse_quit_keys(text);
    if (const char* text = env_text("PS2_QUIT_PAD")) quit_pad = parse_quit_pad(text);
}

void open_attached_controllers() {
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        if (SDL_IsGameController(i)) open_controller(i);
    }
}

void open_controller(s32 device_index) {
    SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(device_index);
    // A controller can be reported both by the start-up scan and by an added event; this check
    // keeps it from taking both slots.
    for (SDL_GameController* c : controllers) {
        if (c != nullptr && instance_of(c) == id) return;
    }
    for (SDL_GameController*& c : controllers) {
        if (c == nullptr) {
            // A failed open returns null, which leaves the slot free for a later try.
            c = SDL_GameControllerOpen(device_index);
            return;
        }
    }
}

u32 open_controller_count() { return (controllers[0] != nullptr) + (controllers[1] != nullptr); }

void pump_events() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) handle_event(e);
    poll_pad(0);
    poll_pad(1);
    poll_quit_shortcuts();
}

void poll_pad(u32 port) {
    if (port > 1) return;
    SDL_GameController* c = controllers[port];
    PortMemory& memory = ports[port];
    // Reported on a change only, and before the early return below, so plugging in an idle
    // controller is still noticed.
    if (port == 1 && (c != nullptr) != memory.connected) {
        memory.connected = c != nullptr;
        set_pad_connected(1, memory.connected);
    }
    // The keyboard plays port 0 only; a null state stands for no keyboard.
    const u8* key_state = port == 0 && keyboard_on ? SDL_GetKeyboardState(nullptr) : nullptr;
    ControllerReading reading;
    if (c != nullptr) reading = read_controller(c);
    PadValues pad = compute_pad(keys, key_state, c != nullptr ? &reading : nullptr);
    // Also ahead of the early return: the game may ask for rumble while the player's input stays
    // the same.
    if (c != nullptr) {
        if (auto call = rumble_step(pad_rumble(port), SDL_GetTicks(), memory.rumble)) {
            SDL_GameControllerRumble(c, call->low_frequency, call->high_frequency, call->duration_ms);
        }
    }
    u64 packed = pack_pad(pad);
    if (packed == memory.last_packed) return;
    memory.last_packed = packed;
    // 8 and 9 are the L2 and R2 bits of the button word.
    set_pad_pressure(8, pad.l2_pressure, port);
    set_pad_pressure(9, pad.r2_pressure, port);
    set_pad_buttons(pad.buttons, port);
    for (u32 axis = 0; axis < 4; ++axis) set_pad_axis(axis, pad.axes[axis], port);
}

// The port comes last in these functions but first in sio2, so the arguments change places.
void set_pad_buttons(u16 buttons, u32 port) { sio2::set_pad_buttons(port, buttons); }
void set_pad_axis(u32 axis, u8 value, u32 port) { sio2::set_pad_axis(port, axis, value); }
void set_pad_pressure(u32 button_bit, u8 value, u32 port) { sio2::set_pad_pressure(port, button_bit, value); }
void set_pad_connected(u32 port, bool connected) { sio2::set_pad_connected(port, connected); }
u16 pad_rumble(u32 port) { return sio2::pad_rumble(port); }

}  // namespace ps2
