/*
 * Executes VU0 macro-mode instructions directly on the register set, one function per instruction,
 * each complete when it returns. The arithmetic forms build their result in a local copy, derive
 * the flags from it and then write it back to a vf register or ACC; min, max, conversions and
 * moves go through a helper that leaves the flags alone. ACC, the clip history and R carry state
 * from one call to the next, so guest order must be kept. Quadword loads and stores work on VU0
 * data memory and may step their base register.
 */
#include "ee/cop2.h"

#include <cstring>

#include "ee/coprocessor.h"

namespace ps2::vu {

namespace {

using ee::float_sub;

constexpr u32 kCrossFields = 0xE;  // x, y, z

// The pattern of the whole family: a copy of the destination, the masked fields replaced, flags from
// the copy, one write back (none to vf[0]).
template <typename Field>
inline void flagged(Registers& vu, u32 mask, u32 (&destination)[4], bool write, Field field) {
    // The buffer is needed because field(f) may read the destination. A cross-product lane reads
    // fields other than its own, so writing x straight into the register would spoil y whenever
    // the destination is also a source.
    u32 result[4];
    std::memcpy(result, destination, sizeof result);
    for (u32 f = 0; f < 4; ++f) {
        if (mask & field_bit(f)) result[f] = field(f);
    }
    write_mac_status(vu, result, mask);
    if (write) std::memcpy(destination, result, sizeof result);
}

// The arithmetic kinds: all four fields computed at once, the masked ones kept.
inline void flagged_lanes(Registers& vu, u32 mask, u32 (&destination)[4], bool write, ee::FloatLanes value) {
    u32 result[4];
    ee::store_float_lanes(result, value);
    // result holds fresh values in the unmasked fields too, unlike in flagged, so the mask has to
    // go both to the flag update here and to the write back below.
    write_mac_status(vu, result, mask);
    if (write) write_fields(destination, result, mask);
}
inline void lanes_vf(Registers& vu, u32 mask, u32 fd, ee::FloatLanes value) {
    flagged_lanes(vu, mask, vu.vf[fd], fd != 0, value);
}
// ACC has no constant register like vf[0], so its write back is unconditional.
inline void lanes_acc(Registers& vu, u32 mask, ee::FloatLanes value) { flagged_lanes(vu, mask, vu.acc, true, value); }

inline ee::FloatLanes lanes_of(const Registers& vu, u32 v) { return ee::float_lanes(vu.vf[v]); }

template <typename Field>
inline void flagged_vf(Registers& vu, u32 mask, u32 fd, Field field) {
    flagged(vu, mask, vu.vf[fd], fd != 0, field);
}

template <typename Field>
inline void flagged_acc(Registers& vu, u32 mask, Field field) {
    flagged(vu, mask, vu.acc, true, field);
}

// The same without flags, for moves and conversions.
template <typename Field>
inline void plain_vf(Registers& vu, u32 mask, u32 to, Field field) {
    // With fd equal to a source register, the lambdas still see the old fields until the loop is
    // over; macro_mr32 depends on this.
    u32 result[4];
    std::memcpy(result, vu.vf[to], sizeof result);
    for (u32 f = 0; f < 4; ++f) {
        if (mask & field_bit(f)) result[f] = field(f);
    }
    if (to != 0) std::memcpy(vu.vf[to], result, sizeof result);
}

inline u32 cross(const Registers& vu, u32 f, u32 fs, u32 ft) { return cross_lane(vu.vf[fs], vu.vf[ft], f); }

// Register 0 is swapped for the caller's scratch, so a step applied through the reference is lost
// and vi0 stays 0. The scratch must start at 0 and outlive the reference.
u16& vi(Registers& vu, u32 r, u16& scratch) { return (r & 15) == 0 ? scratch : vu.vi[r & 15]; }

// 256 quadwords of 16 bytes span exactly the 4 KiB of data memory, and higher indices wrap: 0x105
// selects quadword 5, at byte 80.
u8* quad_at(u32 index) { return ee::vu0_data() + (index & 0xFF) * 16; }

}  // namespace

void macro_add(Registers& vu, u32 mask, u32 fd, u32 fs, u32 ft) {
    lanes_vf(vu, mask, fd, ee::float_add_lanes(lanes_of(vu, fs), lanes_of(vu, ft)));
}
void macro_sub(Registers& vu, u32 mask, u32 fd, u32 fs, u32 ft) {
    lanes_vf(vu, mask, fd, ee::float_sub_lanes(lanes_of(vu, fs), lanes_of(vu, ft)));
}
void macro_mul(Registers& vu, u32 mask, u32 fd, u32 fs, u32 ft) {
    lanes_vf(vu, mask, fd, ee::float_mul_lanes(lanes_of(vu, fs), lanes_of(vu, ft)));
}
void macro_madd(Registers& vu, u32 mask, u32 fd, u32 fs, u32 ft) {
    // Computes ACC + fs * ft as a multiply followed by a separate add. ACC is read but not
    // changed, so MULA, MADDA, MADDA, MADD sums four products and puts the total in fd.
    lanes_vf(vu, mask, fd, macro_madd_lanes(vu, fs, lanes_of(vu, ft)));
}
void macro_msub(Registers& vu, u32 mask, u32 fd, u32 fs, u32 ft) {
    lanes_vf(vu, mask, fd, macro_msub_lanes(vu, fs, lanes_of(vu, ft)));
}
void macro_mula(Registers& vu, u32 mask, u32 fs, u32 ft) {
    // Starts a new sum: the masked ACC fields are replaced without being read.
    lanes_acc(vu, mask, ee::float_mul_lanes(lanes_of(vu, fs), lanes_of(vu, ft)));
}
void macro_adda(Registers& vu, u32 mask, u32 fs, u32 ft) {
    lanes_acc(vu, mask, ee::float_add_lanes(lanes_of(vu, fs), lanes_of(vu, ft)));
}
void macro_suba(Registers& vu, u32 mask, u32 fs, u32 ft) {
    lanes_acc(vu, mask, ee::float_sub_lanes(lanes_of(vu, fs), lanes_of(vu, ft)));
}
void macro_madda(Registers& vu, u32 mask, u32 fs, u32 ft) {
    // ACC is both source and destination here. The lanes are computed from the old ACC and passed
    // by value before lanes_acc writes it.
    lanes_acc(vu, mask, macro_madd_lanes(vu, fs, lanes_of(vu, ft)));
}
void macro_msuba(Registers& vu, u32 mask, u32 fs, u32 ft) {
    lanes_acc(vu, mask, macro_msub_lanes(vu, fs, lanes_of(vu, ft)));
}

void macro_add_scalar(Registers& vu, u32 mask, u32 fd, u32 fs, u32 s) {
    // float_lanes(s) repeats the scalar in all four lanes. Since s comes by value, fd may be the
    // very register it was taken from.
    lanes_vf(vu, mask, fd, ee::float_add_lanes(lanes_of(vu, fs), ee::float_lanes(s)));
}
void macro_sub_scalar(Registers& vu, u32 mask, u32 fd, u32 fs, u32 s) {
    lanes_vf(vu, mask, fd, ee::float_sub_lanes(lanes_of(vu, fs), ee::float_lanes(s)));
}
void macro_mul_scalar(Registers& vu, u32 mask, u32 fd, u32 fs, u32 s) {
    lanes_vf(vu, mask, fd, ee::float_mul_lanes(lanes_of(vu, fs), ee::float_lanes(s)));
}
void macro_madd_scalar(Registers& vu, u32 mask, u32 fd, u32 fs, u32 s) {
    lanes_vf(vu, mask, fd, macro_madd_lanes(vu, fs, ee::float_lanes(s)));
}
void macro_msub_scalar(Registers& vu, u32 mask, u32 fd, u32 fs, u32 s) {
    lanes_vf(vu, mask, fd, macro_msub_lanes(vu, fs, ee::float_lanes(s)));
}
void macro_adda_scalar(Registers& vu, u32 mask, u32 fs, u32 s) {
    lanes_acc(vu, mask, ee::float_add_lanes(lanes_of(vu, fs), ee::float_lanes(s)));
}
void macro_suba_scalar(Registers& vu, u32 mask, u32 fs, u32 s) {
    lanes_acc(vu, mask, ee::float_sub_lanes(lanes_of(vu, fs), ee::float_lanes(s)));
}
void macro_mula_scalar(Registers& vu, u32 mask, u32 fs, u32 s) {
    lanes_acc(vu, mask, ee::float_mul_lanes(lanes_of(vu, fs), ee::float_lanes(s)));
}
void macro_madda_scalar(Registers& vu, u32 mask, u32 fs, u32 s) {
    lanes_acc(vu, mask, macro_madd_lanes(vu, fs, ee::float_lanes(s)));
}
void macro_msuba_scalar(Registers& vu, u32 mask, u32 fs, u32 s) {
    lanes_acc(vu, mask, macro_msub_lanes(vu, fs, ee::float_lanes(s)));
}

void macro_opmula(Registers& vu, u32 fs, u32 ft) {
    // First half of a cross product: the products go to ACC, where macro_opmsub expects them.
    // OPMULA with fs, ft followed by OPMSUB with ft, fs gives the full fs x ft.
    flagged_acc(vu, kCrossFields, [&](u32 f) { return cross(vu, f, fs, ft); });
}
void macro_opmsub(Registers& vu, u32 fd, u32 fs, u32 ft) {
    // Subtracts this pair's products from the ones OPMULA left in ACC; w of fd keeps its old value
    // because kCrossFields leaves it out.
    flagged_vf(vu, kCrossFields, fd, [&](u32 f) { return float_sub(vu.acc[f], cross(vu, f, fs, ft)); });
}

void macro_max_scalar(Registers& vu, u32 mask, u32 fd, u32 fs, u32 s) {
    plain_vf(vu, mask, fd, [&](u32 f) { return ee::fpu_max(vu.vf[fs][f], s); });
}
void macro_mini_scalar(Registers& vu, u32 mask, u32 fd, u32 fs, u32 s) {
    plain_vf(vu, mask, fd, [&](u32 f) { return ee::fpu_min(vu.vf[fs][f], s); });
}
void macro_max(Registers& vu, u32 mask, u32 fd, u32 fs, u32 ft) {
    plain_vf(vu, mask, fd, [&](u32 f) { return ee::fpu_max(vu.vf[fs][f], vu.vf[ft][f]); });
}
void macro_mini(Registers& vu, u32 mask, u32 fd, u32 fs, u32 ft) {
    plain_vf(vu, mask, fd, [&](u32 f) { return ee::fpu_min(vu.vf[fs][f], vu.vf[ft][f]); });
}

void macro_ftoi(Registers& vu, u32 mask, u32 ft, u32 fs, u32 n) {
    plain_vf(vu, mask, ft, [&](u32 f) { return float_to_fixed(vu.vf[fs][f], n); });
}
void macro_itof(Registers& vu, u32 mask, u32 ft, u32 fs, u32 n) {
    plain_vf(vu, mask, ft, [&](u32 f) { return fixed_to_float(vu.vf[fs][f], n); });
}
void macro_abs(Registers& vu, u32 mask, u32 ft, u32 fs) {
    // Clears the sign bit of the raw pattern, so 0xBF800000 (-1.0) becomes 0x3F800000 with no
    // arithmetic involved.
    plain_vf(vu, mask, ft, [&](u32 f) { return vu.vf[fs][f] & 0x7FFFFFFF; });
}
void macro_move(Registers& vu, u32 mask, u32 ft, u32 fs) {
    plain_vf(vu, mask, ft, [&](u32 f) { return vu.vf[fs][f]; });
}
void macro_mr32(Registers& vu, u32 mask, u32 ft, u32 fs) {
    // Rotates the fields by one: x takes y, y takes z, z takes w, and w takes x because (3 + 1) &
    // 3 is 0.
    plain_vf(vu, mask, ft, [&](u32 f) { return vu.vf[fs][(f + 1) & 3]; });
}
void macro_mfir(Registers& vu, u32 mask, u32 ft, u32 is) {
    // The 16-bit register is sign-extended and its integer bits are stored unconverted: 0xFFFF
    // puts 0xFFFFFFFF, not -1.0, in each masked field.
    const u32 value = static_cast<u32>(static_cast<s32>(static_cast<s16>(vu.vi[is & 15])));
    plain_vf(vu, mask, ft, [&](u32) { return value; });
}

// The flag keeps the judgements of the last four CLIPs.
void macro_clip(Registers& vu, u32 fs, u32 ft) {
    // Each judgement takes six bits, newest lowest. Shifting moves the older ones up, and the mask
    // drops the one that passes bit 23: an old value of 0x00003F becomes 0x000FC0 before the new
    // bits are added. ft supplies only its w field.
    vu.clip = ((vu.clip << 6) & 0xFFFFC0) | clip_judgement(vu.vf[fs], vu.vf[ft][3]);
}

void macro_load_quad(Registers& vu, u32 mask, u32 ft, u32 is, s32 step) {
    u16 scratch = 0;
    u16& base = vi(vu, is, scratch);
    // The base register keeps all 16 bits although only the low 8 pick a quadword: stepping down
    // from 0 gives 0xFFFF, which addresses quadword 0xFF.
    if (step < 0) base = static_cast<u16>(base - 1);
    const u8* quad = quad_at(base);
    plain_vf(vu, mask, ft, [&](u32 f) {
        u32 v;
        std::memcpy(&v, quad + 4 * f, 4);
        return v;
    });
    // quad was already taken from the old base, so this only affects the next access. It happens
    // even when ft is 0 and the loaded data is dropped.
    if (step > 0) base = static_cast<u16>(base + 1);
}

void macro_store_quad(Registers& vu, u32 mask, u32 fs, u32 it, s32 step) {
    u16 scratch = 0;
    u16& base = vi(vu, it, scratch);
    if (step < 0) base = static_cast<u16>(base - 1);
    u8* quad = quad_at(base);
    for (u32 f = 0; f < 4; ++f) {
        // Copies raw bits, and words of the quadword outside the mask keep their contents. vf[0]
        // is a valid source here.
        if (mask & field_bit(f)) std::memcpy(quad + 4 * f, &vu.vf[fs][f], 4);
    }
    if (step > 0) base = static_cast<u16>(base + 1);
}

// R is a 23-bit shift register fed back from its bits 4 and 22.
void macro_rnext(Registers& vu, u32 mask, u32 ft) {
    // Bit 22 is masked off before the shift so that R stays within 23 bits, while the feedback
    // still uses its old value. From 0x000010 the next value is 0x000021; from 0x400010 both taps
    // are set and cancel, giving 0x000020.
    vu.r = ((vu.r & 0x3FFFFF) << 1) | (((vu.r >> 4) ^ (vu.r >> 22)) & 1);
    macro_rget(vu, mask, ft);
}
void macro_rget(Registers& vu, u32 mask, u32 ft) {
    // R fills only the mantissa of the 1.0 pattern, so the result lies from 1.0 up to just below
    // 2.0: 0x400000 reads as 1.5. R does not advance, so repeated calls return the same number.
    const u32 value = vu.r | kOneFloat;
    plain_vf(vu, mask, ft, [&](u32) { return value; });
}

}  // namespace ps2::vu
