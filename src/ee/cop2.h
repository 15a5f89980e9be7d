#pragma once
// VU0 macro mode: the EE's COP2 vector instructions on VU0's registers. The first group is shared
// with translated units, the second serves the interpreter. mask is the instruction's dest field
// (8 x, 4 y, 2 z, 1 w); fd, fs, ft are register numbers; s is a scalar operand (a field of vf[ft],
// I or Q) read by the caller. Sources are read before anything is written; vf[0] is never written,
// but the flags still are.
#include "common/types.h"
#include "ee/float.h"
#include "vu/arith.h"
#include "vu/registers.h"

namespace ps2::vu {

inline void update_mac_status(Registers& vu, const u32 (&result)[4], u32 mask) { write_mac_status(vu, result, mask); }

void macro_add(Registers& vu, u32 mask, u32 fd, u32 fs, u32 ft);
void macro_sub(Registers& vu, u32 mask, u32 fd, u32 fs, u32 ft);
void macro_mul(Registers& vu, u32 mask, u32 fd, u32 fs, u32 ft);
void macro_madd(Registers& vu, u32 mask, u32 fd, u32 fs, u32 ft);
void macro_mula(Registers& vu, u32 mask, u32 fs, u32 ft);
void macro_mul_scalar(Registers& vu, u32 mask, u32 fd, u32 fs, u32 s);
void macro_madd_scalar(Registers& vu, u32 mask, u32 fd, u32 fs, u32 s);
void macro_msub_scalar(Registers& vu, u32 mask, u32 fd, u32 fs, u32 s);
void macro_adda_scalar(Registers& vu, u32 mask, u32 fs, u32 s);
void macro_madda_scalar(Registers& vu, u32 mask, u32 fs, u32 s);
void macro_mula_scalar(Registers& vu, u32 mask, u32 fs, u32 s);
// The cross-product forms always work on x, y and z.
void macro_opmula(Registers& vu, u32 fs, u32 ft);
void macro_opmsub(Registers& vu, u32 fd, u32 fs, u32 ft);
void macro_max_scalar(Registers& vu, u32 mask, u32 fd, u32 fs, u32 s);
void macro_mini_scalar(Registers& vu, u32 mask, u32 fd, u32 fs, u32 s);
void macro_ftoi(Registers& vu, u32 mask, u32 ft, u32 fs, u32 n);
void macro_itof(Registers& vu, u32 mask, u32 ft, u32 fs, u32 n);

// One field of the accumulating forms, for translated code that works field by field; the A forms
// (MADDA, MSUBA) compute the same value into ACC.
inline u32 macro_madd_scalar_lane(const Registers& vu, u32 field, u32 fs, u32 s) {
    return ee::float_add(vu.acc[field], ee::float_mul(vu.vf[fs][field], s));
}
inline u32 macro_msub_scalar_lane(const Registers& vu, u32 field, u32 fs, u32 s) {
    return ee::float_sub(vu.acc[field], ee::float_mul(vu.vf[fs][field], s));
}
// All four fields of the accumulating forms at once; s holds the operand of each field.
inline ee::FloatLanes macro_madd_lanes(const Registers& vu, u32 fs, ee::FloatLanes s) {
    return ee::float_add_lanes(ee::float_lanes(vu.acc), ee::float_mul_lanes(ee::float_lanes(vu.vf[fs]), s));
}
inline ee::FloatLanes macro_msub_lanes(const Registers& vu, u32 fs, ee::FloatLanes s) {
    return ee::float_sub_lanes(ee::float_lanes(vu.acc), ee::float_mul_lanes(ee::float_lanes(vu.vf[fs]), s));
}
inline u32 macro_madd_lane(const Registers& vu, u32 field, u32 fs, u32 ft) {
    return macro_madd_scalar_lane(vu, field, fs, vu.vf[ft][field]);
}
inline u32 macro_msub_lane(const Registers& vu, u32 field, u32 fs, u32 ft) {
    return macro_msub_scalar_lane(vu, field, fs, vu.vf[ft][field]);
}

void macro_add_scalar(Registers& vu, u32 mask, u32 fd, u32 fs, u32 s);
void macro_sub_scalar(Registers& vu, u32 mask, u32 fd, u32 fs, u32 s);
void macro_msub(Registers& vu, u32 mask, u32 fd, u32 fs, u32 ft);
void macro_max(Registers& vu, u32 mask, u32 fd, u32 fs, u32 ft);
void macro_mini(Registers& vu, u32 mask, u32 fd, u32 fs, u32 ft);
void macro_suba_scalar(Registers& vu, u32 mask, u32 fs, u32 s);
void macro_msuba_scalar(Registers& vu, u32 mask, u32 fs, u32 s);
void macro_adda(Registers& vu, u32 mask, u32 fs, u32 ft);
void macro_suba(Registers& vu, u32 mask, u32 fs, u32 ft);
void macro_madda(Registers& vu, u32 mask, u32 fs, u32 ft);
void macro_msuba(Registers& vu, u32 mask, u32 fs, u32 ft);
void macro_abs(Registers& vu, u32 mask, u32 ft, u32 fs);
void macro_move(Registers& vu, u32 mask, u32 ft, u32 fs);
void macro_mr32(Registers& vu, u32 mask, u32 ft, u32 fs);
void macro_clip(Registers& vu, u32 fs, u32 ft);
void macro_mfir(Registers& vu, u32 mask, u32 ft, u32 is);
// VU0 data memory by quadword index vi AND 0xFF. step +1: vi[base] is incremented after the access
// (LQI, SQI); -1: decremented before it (LQD, SQD). vi0 stays 0. Integer register numbers (is, it)
// use their low 4 bits.
void macro_load_quad(Registers& vu, u32 mask, u32 ft, u32 is, s32 step);
void macro_store_quad(Registers& vu, u32 mask, u32 fs, u32 it, s32 step);
void macro_rnext(Registers& vu, u32 mask, u32 ft);
void macro_rget(Registers& vu, u32 mask, u32 ft);

}  // namespace ps2::vu
