#pragma once
// Per-field pieces that every VU instruction executor shares: VU0 macro mode on the EE and the VU
// upper instructions of both units.
#include <cstring>

#include "common/types.h"
#include "vu/registers.h"

namespace ps2::vu {

// Field masks use bit 3 for x, 2 for y, 1 for z and 0 for w (an instruction's dest field).
constexpr u32 field_bit(u32 field) { return 8u >> field; }

// The four fields of a register as one value, for work done on all of them at once.
using Lanes = u32 __attribute__((vector_size(16)));
using SignedLanes = s32 __attribute__((vector_size(16)));

// Writes the fields of value that are in the mask over to, leaving the others.
inline void write_fields(u32 (&to)[4], const u32 (&value)[4], u32 mask) {
    const Lanes place = {8, 4, 2, 1};
    const Lanes taken = reinterpret_cast<Lanes>((place & mask) != 0);
    Lanes old;
    Lanes fresh;
    std::memcpy(&old, to, sizeof old);
    std::memcpy(&fresh, value, sizeof fresh);
    const Lanes merged = (fresh & taken) | (old & ~taken);
    std::memcpy(to, &merged, sizeof merged);
}

// MAC from the masked fields of a result; status bits 0-3 follow it, the sticky bits 6-9 gather it.
// Underflow is never flagged: a result too small is already a zero. Inline: every flagged upper
// instruction of both interpreters and of macro mode runs it.
inline void write_mac_status(Registers& vu, const u32 (&result)[4], u32 mask) {
    // All four fields at once: each lane's zero, sign and overflow test picks its bit (x highest).
    Lanes v;
    std::memcpy(&v, result, sizeof v);
    const Lanes place = {8, 4, 2, 1};
    const Lanes zero = reinterpret_cast<Lanes>((v & 0x7F800000) == 0);
    const Lanes sign = reinterpret_cast<Lanes>(reinterpret_cast<SignedLanes>(v) >> 31);
    const Lanes overflow = reinterpret_cast<Lanes>((v & 0x7FFFFFFF) == 0x7FFFFFFF);
    const Lanes bits = (zero & place) | (sign & (place << 4)) | (overflow & (place << 12));
    const Lanes pairs = bits | __builtin_shuffle(bits, Lanes{2, 3, 0, 1});
    const Lanes all = pairs | __builtin_shuffle(pairs, Lanes{1, 0, 3, 2});
    const u32 mac = all[0] & (mask * 0x1111);
    const u32 now = static_cast<u32>((mac & 0x000F) != 0) | static_cast<u32>((mac & 0x00F0) != 0) << 1 |
                    static_cast<u32>((mac & 0xF000) != 0) << 3;
    vu.mac = mac;
    vu.status = (vu.status & 0xFF0) | now | now << 6;
}

// FTOIn: the value times 2^n, truncated toward zero and saturated to 32-bit signed.
u32 float_to_fixed(u32 value, u32 n);
// ITOFn: the signed integer divided by 2^n, truncated to single precision.
u32 fixed_to_float(u32 value, u32 n);
// The cross-product operand of field f (x, y, z): x takes fs.y and ft.z, y fs.z and ft.x, z fs.x and ft.y.
u32 cross_lane(const u32 (&fs)[4], const u32 (&ft)[4], u32 f);
// The six CLIP judgements of fs.x, fs.y, fs.z against +|w| and -|w|, in clip flag bits 0-5.
u32 clip_judgement(const u32 (&fs)[4], u32 w);

}  // namespace ps2::vu
