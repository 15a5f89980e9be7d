#pragma once
// Per-field pieces that every VU instruction executor shares: VU0 macro mode on the EE and the VU
// upper instructions of both units.
#include "common/types.h"

namespace ps2::vu {

struct Registers;

// Field masks use bit 3 for x, 2 for y, 1 for z and 0 for w (an instruction's dest field).
constexpr u32 field_bit(u32 field) { return 8u >> field; }

// MAC from the masked fields of a result; status bits 0-3 follow it, the sticky bits 6-9 gather it.
void write_mac_status(Registers& vu, const u32 (&result)[4], u32 mask);

// FTOIn: the value times 2^n, truncated toward zero and saturated to 32-bit signed.
u32 float_to_fixed(u32 value, u32 n);
// ITOFn: the signed integer divided by 2^n, truncated to single precision.
u32 fixed_to_float(u32 value, u32 n);
// The cross-product operand of field f (x, y, z): x takes fs.y and ft.z, y fs.z and ft.x, z fs.x and ft.y.
u32 cross_lane(const u32 (&fs)[4], const u32 (&ft)[4], u32 f);
// The six CLIP judgements of fs.x, fs.y, fs.z against +|w| and -|w|, in clip flag bits 0-5.
u32 clip_judgement(const u32 (&fs)[4], u32 w);

}  // namespace ps2::vu
