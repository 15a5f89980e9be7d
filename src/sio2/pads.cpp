/*
 * Keeps the state of two pads and answers the SIO2's pad commands from it. The host side stores
 * buttons, axes, pressures and presence through the setters, while pad_transfer reads them and
 * changes the mode, configuration and motor map as the game asks. Rumble goes the other way: a 42
 * command turns its motor bytes into one value that the host fetches with pad_rumble. Presence
 * must have been set by reset_pads or set_pad_connected before a pad answers.
 */
#include "sio2/pads.h"

#include <array>
#include <atomic>
#include <cstring>

#include "state/stream.h"

namespace ps2::sio2 {

namespace {

// What lies beside a pad record: the roles of the read-data command's bytes 3-8, the host's pressure
// values by button bit, and the game's motor request for the host.
struct PadMotor {
    // Entry k describes command byte 3 + k: 0 drives the small motor, 1 the large one, and other
    // values such as FF drive none.
    u8 motor_map[6];
    u8 pressure[16];
    // Large motor strength in the high byte, small motor on or off in bit 0; one store therefore
    // updates both together.
    std::atomic<u16> rumble;
};

PadState pads[2];
// The host's setting, kept apart from PadState::present so that a reset or a loaded snapshot can
// restore presence from it.
u8 connected[2] = {1, 0};
PadMotor motors[2] = {
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
};

// The fields the window thread writes are moved whole, so a transfer sees each one old or new.
template <typename T>
void store_field(T& field, T value) {
    // Relaxed order keeps a single field whole but promises nothing between fields: a transfer may
    // see a new button with an old axis.
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <typename T>
T load_field(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// Button bits of the twelve pressure bytes, in reply order: right, left, up, down, triangle, circle,
// cross, square, l1, r1, l2, r2.
constexpr u8 kPressureOrder[12] = {5, 7, 4, 6, 12, 13, 14, 15, 10, 11, 8, 9};

// The guest's descriptor sets the reply length, so bytes beyond it are dropped and the commands
// can write their full layout unchecked.
void put(std::span<u8> reply, std::size_t k, u8 value) {
    if (k < reply.size()) reply[k] = value;
}

using Six = std::array<u8, 6>;

void put_bytes(std::span<u8> reply, std::size_t first, const Six& bytes) {
    for (std::size_t i = 0; i < 6; ++i) put(reply, first + i, bytes[i]);
}

void pad_data_reply(u32 port, std::span<u8> reply) {
    PadState& p = pads[port];
    // Loaded once, so the button bytes and the pressure bytes of one reply agree.
    const u16 buttons = load_field(p.buttons);
    // On the wire a pressed button is a 0 bit: cross alone is 0x4000, inverted 0xBFFF, sent as FF
    // then BF.
    const u16 inverted = static_cast<u16>(~buttons);
    put(reply, 3, static_cast<u8>(inverted));
    put(reply, 4, static_cast<u8>(inverted >> 8));
    // The mode decides how far the reply goes: 0x41 ends after the buttons, 0x73 adds four axis
    // bytes, 0x79 adds twelve pressure bytes as well.
    if (p.mode == 0x41) return;
    for (u32 i = 0; i < 4; ++i) put(reply, 5 + i, load_field(p.axes[i]));
    if (p.mode != 0x79) return;
    for (u32 i = 0; i < 12; ++i) {
        const u8 bit = kPressureOrder[i];
        // The stored pressure stays at its last value, FF by default, so a released button has to
        // be forced to 0 here.
        put(reply, 9 + i, (buttons >> bit) & 1 ? load_field(motors[port].pressure[bit]) : 0);
    }
}

void rumble_from(u32 port, std::span<const u8> cmd) {
    // Both start at 0, so a motor with no mapped byte in this command stops. With map entries 0
    // and 1 first, bytes 01 80 give 0x8001; if two entries name the same motor, the later byte
    // wins.
    u8 small = 0;
    u8 large = 0;
    for (std::size_t k = 0; k < 6 && 3 + k < cmd.size(); ++k) {
        if (motors[port].motor_map[k] == 0) small = cmd[3 + k] & 1;
        if (motors[port].motor_map[k] == 1) large = cmd[3 + k];
    }
    motors[port].rumble.store(static_cast<u16>(large << 8 | small), std::memory_order_release);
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
    if (port <= 1 && button_bit <= 15) store_field(motors[port].pressure[button_bit], value);
}

void set_pad_connected(u32 port, bool on) {
    if (port > 1) return;
    // The first store outlasts resets, the second takes effect from the next transfer.
    store_field(connected[port], static_cast<u8>(on));
    store_field(pads[port].present, static_cast<u8>(on));
}

u16 pad_rumble(u32 port) { return port <= 1 ? motors[port].rumble.load(std::memory_order_acquire) : 0; }

void reset_pads() {
    for (u32 port = 0; port < 2; ++port) {
        PadState& p = pads[port];
        store_field(p.present, load_field(connected[port]));
        // A button held on the host reads as released until the host stores it again.
        store_field(p.buttons, u16{0});
        for (u8& axis : p.axes) store_field(axis, u8{0x80});
        p.mode = 0x41;
        p.config = 0;
        p.lock = 0;
        p.masks[0] = 0xFF;
        p.masks[1] = 0xFF;
        p.masks[2] = 0x03;
        std::memset(motors[port].motor_map, 0xFF, sizeof motors[port].motor_map);
        motors[port].rumble.exchange(0);
    }
}

bool pad_transfer(u32 port, std::span<const u8> cmd, std::span<u8> reply) {
    if (port > 1) return false;
    PadState& p = pads[port];
    if (load_field(p.present) != 1 || cmd.empty() || cmd[0] != 0x01) return false;
    const std::size_t n = cmd.size();
    const u8 command = n >= 2 ? cmd[1] : 0;
    // Written before the command runs, so a command that changes the mode or enters configuration
    // is still answered with the old type byte; the next reply shows the new one. Apart from this
    // byte, configuration alters only the reply to 43.
    put(reply, 1, p.config == 1 ? 0xF3 : p.mode);
    put(reply, 2, 0x5A);
    // Selects between the two answers of 46 and 4C; a command too short to hold byte 3 gets the
    // second.
    const bool arg0 = n >= 4 && cmd[3] == 0;
    switch (command) {
    case 0x40: put_bytes(reply, 3, Six{0x00, 0x00, 0x02, 0x00, 0x00, 0x5A}); break;
    case 0x41:
        if (p.mode == 0x41) {
            put_bytes(reply, 3, Six{0, 0, 0, 0, 0, 0});
        } else {
            put_bytes(reply, 3, Six{p.masks[0], p.masks[1], p.masks[2], 0x00, 0x00, 0x5A});
        }
        break;
    case 0x42:
        pad_data_reply(port, reply);
        rumble_from(port, cmd);
        break;
    case 0x43:
        if (p.config == 1) {
            put_bytes(reply, 3, Six{0, 0, 0, 0, 0, 0});
        } else {
            pad_data_reply(port, reply);
        }
        // The reply above used the old state. Byte 3 equal to 1 enters configuration, another
        // value leaves it, and a command without that byte changes nothing.
        if (n >= 4) p.config = cmd[3] == 1 ? 1 : 0;
        break;
    case 0x44:
        put_bytes(reply, 3, Six{0, 0, 0, 0, 0, 0});
        if (n >= 5) {
            // This also ends pressure mode: 0x79 falls back to 0x73 or 0x41 until another 4F.
            p.mode = cmd[3] == 0 ? 0x41 : 0x73;
            p.lock = cmd[4] == 3 ? 1 : 0;
        }
        break;
    case 0x45: put_bytes(reply, 3, Six{0x03, 0x02, static_cast<u8>(p.mode == 0x41 ? 0x00 : 0x01), 0x02, 0x01, 0x00}); break;
    case 0x46:
        put_bytes(reply, 3, arg0 ? Six{0x00, 0x00, 0x01, 0x02, 0x00, 0x0A} : Six{0x00, 0x00, 0x01, 0x01, 0x01, 0x14});
        break;
    case 0x47: put_bytes(reply, 3, Six{0x00, 0x00, 0x02, 0x00, 0x01, 0x00}); break;
    case 0x4C:
        put_bytes(reply, 3, arg0 ? Six{0x00, 0x00, 0x00, 0x04, 0x00, 0x00} : Six{0x00, 0x00, 0x00, 0x07, 0x00, 0x00});
        break;
    case 0x4D:
        put_bytes(reply, 3, Six{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        // A short command replaces only the entries it carries. The rumble is cleared next, since
        // its value was worked out with the old map.
        for (std::size_t k = 0; k < 6 && 3 + k < n; ++k) motors[port].motor_map[k] = cmd[3 + k];
        motors[port].rumble.store(0, std::memory_order_release);
        break;
    case 0x4F:
        put_bytes(reply, 3, Six{0x00, 0x00, 0x00, 0x00, 0x00, 0x5A});
        if (n >= 6) std::memcpy(p.masks, &cmd[3], 3);
        // Pressure mode starts even when the command is too short to bring new masks.
        p.mode = 0x79;
        break;
    default: pad_data_reply(port, reply); break;
    }
    return true;
}

void save_pads(state::Stream& s) {
    // Field by field, as the window thread may store buttons and axes meanwhile.
    for (u32 port = 0; port < 2; ++port) {
        PadState& live = pads[port];
        // A copy goes through the stream, so loading never writes the live fields directly and
        // each can be stored whole afterwards.
        PadState p{};
        p.mode = live.mode;
        p.config = live.config;
        p.lock = live.lock;
        std::memcpy(p.masks, live.masks, sizeof p.masks);
        p.present = load_field(live.present);
        p.buttons = load_field(live.buttons);
        for (u32 i = 0; i < 4; ++i) p.axes[i] = load_field(live.axes[i]);
        s.io_field(p);
        if (s.saving) continue;
        store_field(live.buttons, p.buttons);
        for (u32 i = 0; i < 4; ++i) store_field(live.axes[i], p.axes[i]);
        live.mode = p.mode;
        live.config = p.config;
        live.lock = p.lock;
        std::memcpy(live.masks, p.masks, sizeof p.masks);
    }
    if (s.saving) return;
    for (u32 port = 0; port < 2; ++port) {
        // Presence follows what the host has connected now, not what the file recorded.
        store_field(pads[port].present, load_field(connected[port]));
        // The pad record holds no motor map, and a game that sent 4D before the snapshot may not
        // repeat it, so byte 3 is given to the small motor and byte 4 to the large one.
        const u8 map[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
        std::memcpy(motors[port].motor_map, map, sizeof map);
        motors[port].rumble.store(0, std::memory_order_release);
    }
}

}  // namespace ps2::sio2
