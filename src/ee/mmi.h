#pragma once
// The 128-bit multimedia operations done out of line. The first group is shared with translated
// units; the rest serve the interpreter. Each writes all 128 bits of its destination, which may be
// one of its sources.
#include "common/types.h"
#include "ee/cpu.h"

namespace ps2::ee {

void paddh(Reg128& rd, const Reg128& rs, const Reg128& rt);
void psubb(Reg128& rd, const Reg128& rs, const Reg128& rt);
void pextlb(Reg128& rd, const Reg128& rs, const Reg128& rt);
void pextub(Reg128& rd, const Reg128& rs, const Reg128& rt);
void psllh(Reg128& rd, const Reg128& rt, u32 sa);
void psrlh(Reg128& rd, const Reg128& rt, u32 sa);
// fmt 0 LW, 1 UW, 2 SLW, 3 LH, 4 and above SH.
void pmfhl(const Cpu& ctx, Reg128& rd, u32 fmt);

void psrah(Reg128& rd, const Reg128& rt, u32 sa);
void psubh(Reg128& rd, const Reg128& rs, const Reg128& rt);
void paddb(Reg128& rd, const Reg128& rs, const Reg128& rt);
void paddsh(Reg128& rd, const Reg128& rs, const Reg128& rt);
void psubsh(Reg128& rd, const Reg128& rs, const Reg128& rt);
void paddsb(Reg128& rd, const Reg128& rs, const Reg128& rt);
void psubsb(Reg128& rd, const Reg128& rs, const Reg128& rt);
void padduh(Reg128& rd, const Reg128& rs, const Reg128& rt);
void psubuh(Reg128& rd, const Reg128& rs, const Reg128& rt);
void paddub(Reg128& rd, const Reg128& rs, const Reg128& rt);
void psubub(Reg128& rd, const Reg128& rs, const Reg128& rt);
void padsbh(Reg128& rd, const Reg128& rs, const Reg128& rt);
void pcgtw(Reg128& rd, const Reg128& rs, const Reg128& rt);
void pcgth(Reg128& rd, const Reg128& rs, const Reg128& rt);
void pcgtb(Reg128& rd, const Reg128& rs, const Reg128& rt);
void pceqw(Reg128& rd, const Reg128& rs, const Reg128& rt);
void pceqh(Reg128& rd, const Reg128& rs, const Reg128& rt);
void pceqb(Reg128& rd, const Reg128& rs, const Reg128& rt);
void pmaxh(Reg128& rd, const Reg128& rs, const Reg128& rt);
void pminh(Reg128& rd, const Reg128& rs, const Reg128& rt);
void pabsw(Reg128& rd, const Reg128& rt);
void pabsh(Reg128& rd, const Reg128& rt);
void ppacb(Reg128& rd, const Reg128& rs, const Reg128& rt);
void pext5(Reg128& rd, const Reg128& rt);
void ppac5(Reg128& rd, const Reg128& rt);

// The multiply-adds also update HI and LO, so they run when rd is r0: rd then points at a scratch value.
void pmaddw(Cpu& ctx, Reg128* rd, const Reg128& rs, const Reg128& rt, bool subtract);
void pmadduw(Cpu& ctx, Reg128* rd, const Reg128& rs, const Reg128& rt);
// mode 0 PMULTH, 1 PMADDH, 2 PMSUBH.
void pmulth(Cpu& ctx, Reg128* rd, const Reg128& rs, const Reg128& rt, u32 mode);
void phmadh(Cpu& ctx, Reg128* rd, const Reg128& rs, const Reg128& rt, bool subtract);

// A 32-bit division with the R5900's results for a zero divisor and for INT32_MIN / -1.
struct Quotient {
    u32 lo;
    u32 hi;
};
Quotient divide32(u32 a, u32 b, bool is_signed);

}  // namespace ps2::ee
