#pragma once
#include <string>

#include "common/types.h"

namespace ps2 {

// One --press entry: active while frame <= counter < frame + frames.
struct PadPress {
    u64 frame = 0;
    u32 frames = 6;
    u16 buttons = 0;     // bit set = pressed, in the pad's digital button order
    u8 stick_flags = 0;  // bit 0 lup, 1 ldown, 2 lleft, 3 lright
};

// One --axis entry.
struct PadAxis {
    u64 frame = 0;
    u32 frames = 6;
    s32 axis = 0;  // 0 rx, 1 ry, 2 lx, 3 ly
    u8 value = 128;
};

// One entry of a --patches file.
struct Patch {
    u8 kind = 0;   // 0 at boot, 1 every frame, anything else both
    u8 width = 4;  // 1, 2 or 4 bytes; anything else stores 8
    u32 address = 0;
    u64 value = 0;
};

bool parse_press(const std::string& text, PadPress& out);
bool parse_axis(const std::string& text, PadAxis& out);
// Appends the file's patches to the run options; false only when the file cannot be opened.
bool read_patches(const std::string& path);
// Writes the patches due now: at boot (kinds other than 1) or at a frame (kinds other than 0).
void apply_patches(bool at_boot);

}  // namespace ps2
