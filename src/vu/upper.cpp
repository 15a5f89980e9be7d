/*
 * Executes the upper half of a VU pair without touching the register file: operands come from a
 * const Registers, and the outcome goes into an UpperResult for the caller to write back. The
 * opcode selects a template instance for an operation and an operand source, so those choices cost
 * nothing at run time. Opcodes 60 to 63 lead to a second table, whose forms target the
 * accumulator, ft or the clip flags. The record is cleared before dispatch, so an opcode that
 * computes nothing leaves it saying that there is nothing to write.
 */
#include "vu/upper.h"

#include "ee/cop2.h"
#include "ee/float.h"
#include "vu/arith.h"

namespace ps2::vu {

namespace {

// Max and Mini differ from the rest: they are computed per field and leave the flags alone.
enum class Kind { Add, Sub, Madd, Msub, Mul, Max, Mini };
enum class Source { Vector, Broadcast, Q, I };

constexpr u32 kCrossFields = 0xE;  // x, y, z
// Fraction bits of the fixed-point conversions, indexed by the low two opcode bits. Index 2 gives
// 12, where the integer 4096 stands for 1.0.
constexpr u32 kFixedShift[4] = {0, 4, 12, 15};

// MAX and MINI, field by field.
template <Kind kind>
inline u32 apply(const Registers& vu, u32 field, u32 fs, u32 operand) {
    const u32 a = vu.vf[fs][field];
    return kind == Kind::Max ? ee::fpu_max(a, operand) : ee::fpu_min(a, operand);
}

// The arithmetic kinds run all four fields at once; fields outside the mask are never written back.
template <Kind kind>
inline ee::FloatLanes apply_lanes(const Registers& vu, u32 fs, ee::FloatLanes operand) {
    // There is no branch for Max and Mini, and with them the function would end without a value.
    // arith sends those two through apply instead.
    if constexpr (kind == Kind::Add) return ee::float_add_lanes(ee::float_lanes(vu.vf[fs]), operand);
    if constexpr (kind == Kind::Sub) return ee::float_sub_lanes(ee::float_lanes(vu.vf[fs]), operand);
    // The multiply-add forms take the whole register file because they need the accumulator
    // besides fs.
    if constexpr (kind == Kind::Madd) return macro_madd_lanes(vu, fs, operand);
    if constexpr (kind == Kind::Msub) return macro_msub_lanes(vu, fs, operand);
    if constexpr (kind == Kind::Mul) return ee::float_mul_lanes(ee::float_lanes(vu.vf[fs]), operand);
}

inline void set_target(UpperResult& out, s32 destination, u32 mask, bool flags) {
    out.destination = destination;
    out.mask = mask;
    out.update_flags = flags;
}

// Shared by both opcode tables. With to_acc the result goes to the accumulator and the fd bits are
// ignored, since in the special table they belong to the opcode.
template <Kind kind, Source source>
void arith(UpperResult& out, const Registers& vu, u32 upper, bool to_acc) {
    const u32 fs = (upper >> 11) & 31;
    const u32 ft = (upper >> 16) & 31;
    const u32 mask = upper_dest(upper);
    // A compile-time constant, so each instance holds either the four-lane path or the per-field
    // path.
    constexpr bool flags = kind != Kind::Max && kind != Kind::Mini;
    set_target(out, to_acc ? kAccumulator : static_cast<s32>((upper >> 6) & 31), mask, flags);
    if constexpr (flags) {
        ee::FloatLanes operand;
        if constexpr (source == Source::Vector) operand = ee::float_lanes(vu.vf[ft]);
        // Broadcast opcodes come in groups of four whose low two bits name the field: op 9 is MADD
        // with 9 & 3 = 1, so ft's y is used in all lanes.
        if constexpr (source == Source::Broadcast) operand = ee::float_lanes(vu.vf[ft][upper & 3]);
        if constexpr (source == Source::Q) operand = ee::float_lanes(vu.q);
        if constexpr (source == Source::I) operand = ee::float_lanes(vu.i);
        // All four results are stored, even those outside the mask, so whoever reads them must go
        // by out.mask.
        ee::store_float_lanes(out.result, apply_lanes<kind>(vu, fs, operand));
        return;
    }
    auto field = [&](u32 f) __attribute__((always_inline)) {
        u32 operand;
        if constexpr (source == Source::Vector) operand = vu.vf[ft][f];
        if constexpr (source == Source::Broadcast) operand = vu.vf[ft][upper & 3];
        if constexpr (source == Source::Q) operand = vu.q;
        if constexpr (source == Source::I) operand = vu.i;
        out.result[f] = apply<kind>(vu, f, fs, operand);
    };
    // All four fields is the common case: straight code without a test per field.
    if (mask == 15) {
        field(0);
        field(1);
        field(2);
        field(3);
        return;
    }
    for (u32 f = 0; f < 4; ++f) {
        if (mask & field_bit(f)) field(f);
    }
}

// The cross-product forms always write x, y and z.
void cross(UpperResult& out, const Registers& vu, u32 upper, bool subtract) {
    const u32 fs = (upper >> 11) & 31;
    const u32 ft = (upper >> 16) & 31;
    // The dest bits of the instruction are not consulted. The plain form fills the accumulator and
    // the subtracting form writes fd.
    set_target(out, subtract ? static_cast<s32>((upper >> 6) & 31) : kAccumulator, kCrossFields, true);
    for (u32 f = 0; f < 3; ++f) {
        const u32 product = cross_lane(vu.vf[fs], vu.vf[ft], f);
        // The two forms combine to a full cross product: the first with fs = a, ft = b leaves one
        // half of each term in the accumulator, and the second with fs = b, ft = a subtracts the
        // other half. w is not computed and stays zero in the record.
        out.result[f] = subtract ? ee::float_sub(vu.acc[f], product) : product;
    }
}

// For operations with a single source: reads fs, applies field to each selected lane and targets
// ft. Lanes outside the mask keep the zero set by execute_upper.
template <typename Field>
void unflagged_ft(UpperResult& out, const Registers& vu, u32 upper, Field field) {
    const u32 fs = (upper >> 11) & 31;
    const u32 mask = upper_dest(upper);
    set_target(out, static_cast<s32>((upper >> 16) & 31), mask, false);
    for (u32 f = 0; f < 4; ++f) {
        if (mask & field_bit(f)) out.result[f] = field(vu.vf[fs][f]);
    }
}

// Sets only the clip part of the record. The destination stays kNoDestination, so no vector
// register or arithmetic flag is affected.
void clip(UpperResult& out, const Registers& vu, u32 upper) {
    const u32 fs = (upper >> 11) & 31;
    const u32 ft = (upper >> 16) & 31;
    out.clip_write = true;
    // The clip register is a history of four six-bit judgements, newest in the low bits. An old
    // value of 0x3F and a new judgement of 1 give 0xFC0 | 1 = 0xFC1; the 24-bit mask drops the
    // oldest. The comparison is against ft's w.
    out.clip_value = ((vu.clip << 6) & 0xFFFFFF) | clip_judgement(vu.vf[fs], vu.vf[ft][3]);
}

// The index joins the five fd bits with the low two opcode bits: fd bits 7 and low bits 3 give 7 *
// 4 + 3 = 31, the clip test.
void special(UpperResult& out, const Registers& vu, u32 upper) {
    const u32 index = upper_special_index(upper);
    switch (index) {
    case 0: case 1: case 2: case 3: return arith<Kind::Add, Source::Broadcast>(out, vu, upper, true);
    case 4: case 5: case 6: case 7: return arith<Kind::Sub, Source::Broadcast>(out, vu, upper, true);
    case 8: case 9: case 10: case 11: return arith<Kind::Madd, Source::Broadcast>(out, vu, upper, true);
    case 12: case 13: case 14: case 15: return arith<Kind::Msub, Source::Broadcast>(out, vu, upper, true);
    case 16: case 17: case 18: case 19: {
        const u32 n = kFixedShift[upper & 3];
        return unflagged_ft(out, vu, upper, [n](u32 v) { return fixed_to_float(v, n); });
    }
    case 20: case 21: case 22: case 23: {
        const u32 n = kFixedShift[upper & 3];
        return unflagged_ft(out, vu, upper, [n](u32 v) { return float_to_fixed(v, n); });
    }
    case 24: case 25: case 26: case 27: return arith<Kind::Mul, Source::Broadcast>(out, vu, upper, true);
    case 28: return arith<Kind::Mul, Source::Q>(out, vu, upper, true);
    // ABS is a mask on the bit pattern, not float arithmetic, so it has no flags to report.
    case 29: return unflagged_ft(out, vu, upper, [](u32 v) { return v & ee::kFloatMagnitude; });
    case 30: return arith<Kind::Mul, Source::I>(out, vu, upper, true);
    case 31: return clip(out, vu, upper);
    case 32: return arith<Kind::Add, Source::Q>(out, vu, upper, true);
    case 33: return arith<Kind::Madd, Source::Q>(out, vu, upper, true);
    case 34: return arith<Kind::Add, Source::I>(out, vu, upper, true);
    case 35: return arith<Kind::Madd, Source::I>(out, vu, upper, true);
    case 36: return arith<Kind::Sub, Source::Q>(out, vu, upper, true);
    case 37: return arith<Kind::Msub, Source::Q>(out, vu, upper, true);
    case 38: return arith<Kind::Sub, Source::I>(out, vu, upper, true);
    case 39: return arith<Kind::Msub, Source::I>(out, vu, upper, true);
    case 40: return arith<Kind::Add, Source::Vector>(out, vu, upper, true);
    case 41: return arith<Kind::Madd, Source::Vector>(out, vu, upper, true);
    case 42: return arith<Kind::Mul, Source::Vector>(out, vu, upper, true);
    case 44: return arith<Kind::Sub, Source::Vector>(out, vu, upper, true);
    case 45: return arith<Kind::Msub, Source::Vector>(out, vu, upper, true);
    // This is the non-subtracting cross form; op 46 of the main table is the subtracting one.
    case 46: return cross(out, vu, upper, false);
    // Index 43 lands here because MAX has no accumulator form, although op 43 in the main table is
    // a MAX.
    default: return;  // NOP and the unassigned indices
    }
}

}  // namespace

void execute_upper(UpperResult& out, const Registers& vu, u32 upper) {
    // Must come before the dispatch: the default cases return at once, and several forms fill only
    // some fields. Without it a reused record would repeat the previous pair's write or clip
    // value.
    out = UpperResult{kNoDestination, {0, 0, 0, 0}, 0, false, false, 0};
    switch (upper_op(upper)) {
    case 0: case 1: case 2: case 3: return arith<Kind::Add, Source::Broadcast>(out, vu, upper, false);
    case 4: case 5: case 6: case 7: return arith<Kind::Sub, Source::Broadcast>(out, vu, upper, false);
    case 8: case 9: case 10: case 11: return arith<Kind::Madd, Source::Broadcast>(out, vu, upper, false);
    case 12: case 13: case 14: case 15: return arith<Kind::Msub, Source::Broadcast>(out, vu, upper, false);
    case 16: case 17: case 18: case 19: return arith<Kind::Max, Source::Broadcast>(out, vu, upper, false);
    case 20: case 21: case 22: case 23: return arith<Kind::Mini, Source::Broadcast>(out, vu, upper, false);
    case 24: case 25: case 26: case 27: return arith<Kind::Mul, Source::Broadcast>(out, vu, upper, false);
    case 28: return arith<Kind::Mul, Source::Q>(out, vu, upper, false);
    case 29: return arith<Kind::Max, Source::I>(out, vu, upper, false);
    case 30: return arith<Kind::Mul, Source::I>(out, vu, upper, false);
    case 31: return arith<Kind::Mini, Source::I>(out, vu, upper, false);
    case 32: return arith<Kind::Add, Source::Q>(out, vu, upper, false);
    case 33: return arith<Kind::Madd, Source::Q>(out, vu, upper, false);
    case 34: return arith<Kind::Add, Source::I>(out, vu, upper, false);
    case 35: return arith<Kind::Madd, Source::I>(out, vu, upper, false);
    case 36: return arith<Kind::Sub, Source::Q>(out, vu, upper, false);
    case 37: return arith<Kind::Msub, Source::Q>(out, vu, upper, false);
    case 38: return arith<Kind::Sub, Source::I>(out, vu, upper, false);
    case 39: return arith<Kind::Msub, Source::I>(out, vu, upper, false);
    case 40: return arith<Kind::Add, Source::Vector>(out, vu, upper, false);
    case 41: return arith<Kind::Madd, Source::Vector>(out, vu, upper, false);
    case 42: return arith<Kind::Mul, Source::Vector>(out, vu, upper, false);
    case 43: return arith<Kind::Max, Source::Vector>(out, vu, upper, false);
    case 44: return arith<Kind::Sub, Source::Vector>(out, vu, upper, false);
    case 45: return arith<Kind::Msub, Source::Vector>(out, vu, upper, false);
    case 46: return cross(out, vu, upper, true);
    case 47: return arith<Kind::Mini, Source::Vector>(out, vu, upper, false);
    // These four values differ only in their low two bits, which special uses as part of its
    // index.
    case 60: case 61: case 62: case 63: return special(out, vu, upper);
    default: return;  // 48-59 are unassigned
    }
}

}  // namespace ps2::vu
