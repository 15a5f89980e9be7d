#include "sio2/pads.h"

#include <atomic>

namespace ps2::sio2 {

namespace {

PadState pads[2];
u8 connected[2] = {1, 0};
u8 pressure[2][16] = {
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
};
std::atomic<u16> rumble[2];

template <typename T>
void store_field(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

}  // namespace

const PadState& pad_state(u32 port) { return pads[port & 1]; }

void set_pad_buttons(u32 port, u16 buttons) {
    if (port <= 1) store_field(pads[port].buttons, buttons);
}

void set_pad_axis(u32 port, u32 axis, u8 value) {
    if (port <= 1 && axis <= 3) store_field(pads[port].axes[axis], value);
}

void set_pad_pressure(u32 port, u32 button_bit, u8 value) {
    if (port <= 1 && button_bit <= 15) store_field(pressure[port][button_bit], value);
}

void set_pad_connected(u32 port, bool on) {
    if (port > 1) return;
    store_field(connected[port], static_cast<u8>(on));
    store_field(pads[port].present, static_cast<u8>(on));
}

u16 pad_rumble(u32 port) { return port <= 1 ? rumble[port].load(std::memory_order_relaxed) : 0; }

void reset_pads() {
    for (u32 port = 0; port < 2; ++port) {
        PadState& p = pads[port];
        store_field(p.present, connected[port]);
        store_field(p.buttons, u16{0});
        for (u8& axis : p.axes) store_field(axis, u8{0x80});
        p.mode = 0x41;
        p.config = 0;
        p.lock = 0;
        p.masks[0] = 0xFF;
        p.masks[1] = 0xFF;
        p.masks[2] = 0x03;
        rumble[port].exchange(0);
    }
}

void flush_card() {
    // Nothing writes the memory card until the card device exists.
}

}  // namespace ps2::sio2
