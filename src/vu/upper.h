#pragma once
// The upper (float) half of a VU pair: computed with the console's float rules into a record that the
// interpreter writes back after the lower half has run, so both halves read the registers of before.
#include "common/types.h"
#include "vu/registers.h"

namespace ps2::vu {

constexpr s32 kNoDestination = -1;
constexpr s32 kAccumulator = 32;

struct UpperResult {
    s32 destination;  // 0-31 vf, kAccumulator, or kNoDestination (no write, no flags)
    u32 result[4];
    u32 mask;  // 8 x, 4 y, 2 z, 1 w
    bool update_flags;
    bool clip_write;
    u32 clip_value;
};

void execute_upper(UpperResult& out, const Registers& vu, u32 upper);

constexpr u32 upper_op(u32 upper) { return upper & 63; }
constexpr u32 upper_special_index(u32 upper) { return ((upper >> 6) & 31) * 4 + (upper & 3); }
constexpr bool upper_is_special(u32 upper) { return upper_op(upper) >= 60; }
constexpr u32 upper_dest(u32 upper) { return (upper >> 21) & 15; }
constexpr bool upper_i_bit(u32 upper) { return (upper >> 31) != 0; }
constexpr bool upper_e_bit(u32 upper) { return ((upper >> 30) & 1) != 0; }

// NOP and the unassigned ops: no result, no flags, no clip.
constexpr bool upper_does_nothing(u32 upper) {
    if (!upper_is_special(upper)) return upper_op(upper) >= 48;
    const u32 index = upper_special_index(upper);
    return index == 43 || index >= 47;
}

// The Q forms of MUL, ADD, MADD, SUB, MSUB and their accumulator forms.
constexpr bool upper_reads_q(u32 upper) {
    const u32 index = upper_is_special(upper) ? upper_special_index(upper) : upper_op(upper);
    return index == 28 || index == 32 || index == 33 || index == 36 || index == 37;
}

}  // namespace ps2::vu
