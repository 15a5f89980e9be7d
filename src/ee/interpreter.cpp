/*
 * Runs guest code from c.pc, one instruction after another, until it returns, stops, runs out of
 * budget or reaches code that dispatch should take over. The loop in interpret fetches a word,
 * takes its kind from a table kept beside EE RAM and jumps to that kind's handler, which runs the
 * executor run_one. Control transfers leave the handlers for shared paths that run the delay slot,
 * charge the budget and choose the next pc. Guest state lives in Cpu, but the pc of the loop is a
 * local: c.pc is brought up to date around system calls and calls and on leaving through a jump.
 */
#include "ee/interpreter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

#include "common/log.h"
#include "ee/clock.h"
#include "ee/cop2.h"
#include "ee/coprocessor.h"
#include "ee/cpu.h"
#include "ee/dispatch.h"
#include "ee/float.h"
#include "ee/kernel/kernel.h"
#include "ee/memory.h"
#include "ee/mmi.h"
#include "ee/registry.h"
#include "ee/store.h"
#include "ee/templates.h"
#include "vu/vu0.h"

namespace ps2::ee {

namespace {

// Start addresses already logged. insert reports true only for an address not seen before, so
// interpret logs each one once however often it is entered there.
std::set<u32> announced;

// The condition bit of fcr31: the float comparisons set or clear it, CF clears it, and the Bc1
// branches test it.
constexpr u32 kFpuCondition = 1u << 23;

// Optimised builds inline the executor into every handler; an unoptimised one keeps a single copy,
// which also keeps its build quick.
#if defined(__OPTIMIZE__)
#define EE_INLINE [[gnu::always_inline]] inline
#else
#define EE_INLINE inline
#endif

// The longest straight run charged and checked only at its end.
constexpr u32 kStraightLineLimit = 4096;

// Instructions are fetched like word loads.
inline u32 fetch(u32 pc) { return load_sized<u32>(pc); }

// The kind of every EE RAM word decoded so far, beside the word it came from: a word that changed
// since (a guest store, a loader, a transfer, a snapshot) no longer matches and is decoded again, so
// code that writes over itself runs its new instructions and no writer of guest memory has to report.
// An entry never filled reads as the zero word with kind Invalid (0), so the array needs no filling
// and only the pages where code runs are touched; the dispatch looks again at every Invalid.
// Only pcs that are multiples of 4 use it. One entry more than RAM has words keeps even a misaligned
// read inside the array.
struct DecodedWord {
    // The field order matters: fetch_decoded_ram loads both fields as one 64-bit value and takes
    // the word from its low half and the kind from its high half, so word must come first and the
    // struct must stay 8 bytes.
    u32 word;
    u32 kind;
};
// Entry pc / 4 belongs to the word at pc. With 8-byte entries, pc 0x1000 has entry 0x400 at byte
// 0x2000, which is the doubling that decoded_entry relies on.
DecodedWord decoded[kRamSize / 4 + 1];

DecodedWord decode_word(u32 word) { return {word, decode_kind(word)}; }

// The kind is as wide as a pointer, so the dispatch indexes with it as it is.
struct Fetched {
    u32 word;
    u64 kind;
};

// pc below the size of EE RAM and a multiple of 4, as every pc of a run is (see run_stop_for). The
// entry sits at twice the pc in bytes, so the host addresses it with the pc as it is; both halves
// come in one 64-bit load. Kind Invalid may be an entry never filled.
inline u8* decoded_entry(u32 pc) { return reinterpret_cast<u8*>(decoded) + u64{pc} * 2; }

// The slow half of fetch_decoded_ram, out of line so that each handler's copy of the fetch holds
// only a call. It stores the very word the caller loaded, so the entry and the instruction about
// to run agree.
[[gnu::noinline]] u32 decode_into(u32 pc, u32 word) {
    const DecodedWord d = decode_word(word);
    std::memcpy(decoded_entry(pc), &d, 8);
    return d.kind;
}

// Does not check pc: it must be below kRamSize and a multiple of 4. The live word is read on every
// fetch and compared with the entry's, so a store over an instruction shows up at its next fetch.
// A zero word matches an entry never filled and comes back as Invalid, which look_again sorts out.
EE_INLINE Fetched fetch_decoded_ram(u32 pc) {
    const u32 word = load_le<u32>(ram + pc);
    u64 entry;
    std::memcpy(&entry, decoded_entry(pc), 8);
    if (static_cast<u32>(entry) != word) [[unlikely]] return {word, decode_into(pc, word)};
    return {word, entry >> 32};
}

// The form for a pc not known to be in RAM. Outside RAM or off a word boundary there is no entry,
// so the word is decoded afresh each time.
EE_INLINE Fetched fetch_decoded(u32 pc) {
    if (pc < kRamSize && (pc & 3) == 0) [[likely]] return fetch_decoded_ram(pc);
    const u32 word = fetch(pc);
    return {word, decode_kind(word)};
}

// The same with Invalid meaning Invalid, for the paths that test the kind.
[[gnu::noinline]] Fetched fetch_exact(u32 pc) {
    Fetched f = fetch_decoded(pc);
    // A zero word may have matched an entry never filled, so Invalid is not believed until the
    // word itself has been decoded.
    if (f.kind == Invalid) {
        f.kind = decode_kind(f.word);
        // With the real kind stored, the next dispatch of this word goes straight to its handler.
        // A word that decodes to Invalid stays so and comes through here each time.
        if (pc < kRamSize && (pc & 3) == 0) decoded[pc >> 2] = {f.word, static_cast<u32>(f.kind)};
    }
    return f;
}

// Where a straight run from `start` must stop for a look: at the length bound, or at the first pc
// outside EE RAM, whose fetch takes the slow way (there every instruction does, as at a pc that is no
// multiple of 4).
[[gnu::noinline]] u32 run_stop_near_end(u32 start) {
    // A run of one instruction: interpret then reaches run_edge after each step and fetches with
    // the checks that such a pc needs.
    if (start >= kRamSize || (start & 3) != 0) return start + 4;
    // start is below kRamSize here, so there is at least one word. With start 8 bytes before the
    // end, (8 + 3) / 4 gives 2 words and the stop falls exactly on kRamSize.
    const u32 words_in_ram = (kRamSize - start + 3) / 4;
    return start + 4 * std::min<u32>(kStraightLineLimit, words_in_ram);
}

// Gives the pc at which a run starting here must be looked at again. The limit of 4096
// instructions is 0x4000 bytes, so a start at least that far from the end of RAM has its whole run
// inside, and 0x100000 stops at 0x104000. EE_NEXT depends on this: up to the stop it fetches
// without testing pc.
EE_INLINE u32 run_stop_for(u32 start) {
    if (start <= kRamSize - 4 * kStraightLineLimit && (start & 3) == 0) [[likely]] {
        return start + 4 * kStraightLineLimit;
    }
    return run_stop_near_end(start);
}

// Register access: register 0 is kept zero (writes are dropped), so it reads as 0.
inline u32 gpr32(const Cpu& c, u32 r) { return c.gpr[r].uw[0]; }
// Takes a register number rather than an offset, so it tests for r0 itself. Only the low
// doubleword changes; the upper half of the register keeps its value.
inline void set64(Cpu& c, u32 r, u64 v) {
    if (r != 0) c.gpr[r].ud[0] = v;
}
inline void set32(Cpu& c, u32 r, u32 v) { set64(c, r, static_cast<u64>(static_cast<s64>(static_cast<s32>(v)))); }
// The cast to s32 comes first so that bit 31 is copied upwards: 0x80000000 becomes
// 0xFFFFFFFF80000000. The 32-bit operations must store this form, because comparisons and branches
// read the whole doubleword.
inline u64 sext32(u32 v) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(v))); }

// The register fields as byte offsets into the register file (one shift and one mask each), and the
// low doubleword there. A write goes ahead even to r0, which is zeroed again straight after: cheaper
// than testing the field.
inline u32 rs_at(u32 w) { return (w >> 17) & 0x1F0; }
// rt is in bits 16-20. Shifting by 12 instead of 16 leaves it multiplied by 16, the size of a
// register, so rt 5 gives 0x50, and the mask keeps just those five bits.
inline u32 rt_at(u32 w) { return (w >> 12) & 0x1F0; }
inline u32 rd_at(u32 w) { return (w >> 7) & 0x1F0; }
inline u64 low_at(const Cpu& c, u32 at) {
    u64 v;
    std::memcpy(&v, reinterpret_cast<const u8*>(c.gpr) + at, 8);
    return v;
}
inline void set_at(Cpu& c, u32 at, u64 v) {
    std::memcpy(reinterpret_cast<u8*>(c.gpr) + at, &v, 8);
    // A write to r0 can only have touched its low doubleword, so clearing that is enough. The
    // upper half was cleared when interpret started and is not written here.
    c.gpr[0].ud[0] = 0;
}
inline u64 rs64(const Cpu& c, u32 w) { return low_at(c, rs_at(w)); }
inline u64 rt64(const Cpu& c, u32 w) { return low_at(c, rt_at(w)); }
inline s64 srs64(const Cpu& c, u32 w) { return static_cast<s64>(rs64(c, w)); }
inline s64 srt64(const Cpu& c, u32 w) { return static_cast<s64>(rt64(c, w)); }
inline u32 rs32(const Cpu& c, u32 w) { return static_cast<u32>(rs64(c, w)); }
inline u32 rt32(const Cpu& c, u32 w) { return static_cast<u32>(rt64(c, w)); }
inline void set_rd64(Cpu& c, u32 w, u64 v) { set_at(c, rd_at(w), v); }
inline void set_rt64(Cpu& c, u32 w, u64 v) { set_at(c, rt_at(w), v); }
inline void set_rd32(Cpu& c, u32 w, u32 v) { set_at(c, rd_at(w), sext32(v)); }
inline void set_rt32(Cpu& c, u32 w, u32 v) { set_at(c, rt_at(w), sext32(v)); }

// The float register fields the same way: fs in bits 11-15, ft 16-20, fd 6-10, 4 bytes a register.
inline u32 fs_at(u32 w) { return (w >> 9) & 0x7C; }
inline u32 ft_at(u32 w) { return (w >> 14) & 0x7C; }
inline u32 fd_at(u32 w) { return (w >> 4) & 0x7C; }
// A reference to the raw 32 bits of a float register, used for both reads and writes. The offset
// must come from fs_at, ft_at or fd_at, which keep it a multiple of 4 and at most 0x7C, register
// 31.
inline u32& fpr_at(Cpu& c, u32 at) { return *reinterpret_cast<u32*>(reinterpret_cast<u8*>(c.fpr) + at); }
inline u64 simm64(u32 w) { return static_cast<u64>(static_cast<s64>(op_simm(w))); }

// Uses the low word of rs and wraps at 32 bits. The offset is signed: base 0x1000 with immediate
// 0xFFFC gives 0x0FFC.
u32 effective_address(const Cpu& c, u32 w) { return rs32(c, w) + static_cast<u32>(op_simm(w)); }

// A quadword load ignores the low four address bits. The result goes to the caller's buffer and
// not to a register, so Lq and Lqc2 can make the read first and then drop the value when the
// target is register 0.
void read_quad(u32 address, Reg128& out) {
    const u32 aligned = address & 0xFFFFFFF0;
    if (address < kRamSize) {
        std::memcpy(&out, ram + aligned, 16);
    } else if ((address & 0xFFFFC000) == 0x70000000) {
        // One mask both takes the offset within the 16 KB scratchpad and aligns it: 0x70000018
        // reads from offset 0x10.
        std::memcpy(&out, scratchpad + (address & 0x3FF0), 16);
    } else {
        read128(aligned, &out);
    }
}

void trap_if(Cpu& c, u32 pc, bool condition) {
    if (condition) guest_trap(&c, pc);
}

// Pipeline 0 works on the low doublewords of HI and LO, pipeline 1 (the kinds ending in 1) on the high.
template <int Pipe>
void divide(Cpu& c, u32 w, bool is_signed) {
    // Quotient to LO and remainder to HI. Both are sign-extended even for the unsigned division,
    // as for other 32-bit results.
    const Quotient q = divide32(rs32(c, w), rt32(c, w), is_signed);
    c.lo.ud[Pipe] = sext32(q.lo);
    c.hi.ud[Pipe] = sext32(q.hi);
}

// The 64-bit product is split between LO and HI of the chosen pipeline, each half sign-extended,
// and LO is copied to rd as well. 0xFFFFFFFF times 2 is -2 when signed, so HI is 0xFFFFFFFF and LO
// 0xFFFFFFFE; unsigned it is 0x1FFFFFFFE, so HI is 1 with the same LO.
template <int Pipe>
void multiply(Cpu& c, u32 w, bool is_signed, bool accumulate = false) {
    const u32 a = rs32(c, w);
    const u32 b = rt32(c, w);
    u64 p = is_signed ? static_cast<u64>(static_cast<s64>(static_cast<s32>(a)) * static_cast<s32>(b))
                      : static_cast<u64>(a) * b;
    // The old accumulator is the low word of HI above the low word of LO; index 2 * Pipe skips
    // their sign extensions. The sum wraps at 64 bits, and the addition is the same for signed and
    // unsigned products.
    if (accumulate) p += (u64{c.hi.uw[2 * Pipe]} << 32) | c.lo.uw[2 * Pipe];
    c.lo.ud[Pipe] = sext32(static_cast<u32>(p));
    c.hi.ud[Pipe] = sext32(static_cast<u32>(p >> 32));
    set_rd64(c, w, c.lo.ud[Pipe]);
}

// The 128-bit operations. A lane operation whose rd is r0 is skipped; one that also changes HI or LO
// writes its rd result to a scratch value instead.
inline const Reg128& rs128(const Cpu& c, u32 w) { return c.gpr[op_rs(w)]; }
inline const Reg128& rt128(const Cpu& c, u32 w) { return c.gpr[op_rt(w)]; }
inline Reg128* rd128(Cpu& c, u32 w, Reg128& scratch) { return op_rd(w) != 0 ? &c.gpr[op_rd(w)] : &scratch; }

using LaneOp = void (*)(Reg128&, const Reg128&, const Reg128&);
// rd may be the same register as rs or rt, and op gets references to the registers themselves, so
// a lane function has to read what it needs before it overwrites it.
inline void lanes(Cpu& c, u32 w, LaneOp op) {
    if (op_rd(w) != 0) op(c.gpr[op_rd(w)], rs128(c, w), rt128(c, w));
}
using UnaryOp = void (*)(Reg128&, const Reg128&);
inline void lanes_of_rt(Cpu& c, u32 w, UnaryOp op) {
    if (op_rd(w) != 0) op(c.gpr[op_rd(w)], rt128(c, w));
}
using ShiftOp = void (*)(Reg128&, const Reg128&, u32);
inline void shift_halves(Cpu& c, u32 w, ShiftOp op) {
    if (op_rd(w) != 0) op(c.gpr[op_rd(w)], rt128(c, w), op_sa(w));
}

// Runs op on the four word lanes of rs and rt. The result is collected in out and stored at the
// end, so rd may also be a source.
template <typename Op>
void words(Cpu& c, u32 w, Op op) {
    if (op_rd(w) == 0) return;
    const Reg128& a = rs128(c, w);
    const Reg128& b = rt128(c, w);
    Reg128 out;
    for (int i = 0; i < 4; ++i) out.uw[i] = op(a.uw[i], b.uw[i]);
    c.gpr[op_rd(w)] = out;
}

template <typename Op>
void words_of_rt(Cpu& c, u32 w, Op op) {
    if (op_rd(w) == 0) return;
    const Reg128& b = rt128(c, w);
    Reg128 out;
    for (int i = 0; i < 4; ++i) out.uw[i] = op(b.uw[i]);
    c.gpr[op_rd(w)] = out;
}

// The caller adds or subtracts in 64 bits, so the true result arrives here and can be clamped:
// 0x7FFFFFFF + 1 comes in as 2147483648 and leaves as 0x7FFFFFFF.
u32 saturate_word(s64 v) { return static_cast<u32>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v); }

// rd from 32-bit picks: index i < 4 is rt's word i, 4 + i is rs's word i.
void pick_words(Cpu& c, u32 w, u32 w0, u32 w1, u32 w2, u32 w3) {
    if (op_rd(w) == 0) return;
    // Both sources are copied side by side, rt first, so one index reaches either of them and rd
    // may be a source. The picks must be 0-7.
    u32 from[8];
    std::memcpy(from, &rt128(c, w), 16);
    std::memcpy(from + 4, &rs128(c, w), 16);
    Reg128 out;
    out.uw[0] = from[w0];
    out.uw[1] = from[w1];
    out.uw[2] = from[w2];
    out.uw[3] = from[w3];
    c.gpr[op_rd(w)] = out;
}

// The same with halfwords: i < 8 is rt's halfword i, 8 + i is rs's.
void pick_halves(Cpu& c, u32 w, const u8 (&index)[8]) {
    if (op_rd(w) == 0) return;
    u16 from[16];
    std::memcpy(from, &rt128(c, w), 16);
    std::memcpy(from + 8, &rs128(c, w), 16);
    Reg128 out;
    // The index lists are written for lane 0 first. Each entry must be 0-15 to stay inside the two
    // copied registers.
    for (int i = 0; i < 8; ++i) out.uh[i] = from[index[i]];
    c.gpr[op_rd(w)] = out;
}

// One count for all four lanes, taken from the instruction and so at most 31. A kind that is
// neither Psllw nor Psrlw shifts arithmetically; the only other one run_one sends here is Psraw.
void shift_words(Cpu& c, u32 w, u32 kind) {
    const u32 s = op_sa(w);
    words_of_rt(c, w, [&](u32 v) {
        return kind == Psllw ? v << s : kind == Psrlw ? v >> s : static_cast<u32>(static_cast<s32>(v) >> s);
    });
}

// Only words 0 and 2 of each source take part, each with its own count. The 32-bit result is
// sign-extended over its doubleword, even after a logical shift: 0x80000000 shifted right by 0
// becomes 0xFFFFFFFF80000000.
void shift_words_variable(Cpu& c, u32 w, u32 kind) {
    if (op_rd(w) == 0) return;
    const Reg128& a = rs128(c, w);
    const Reg128& b = rt128(c, w);
    Reg128 out;
    for (int i = 0; i < 2; ++i) {
        const u32 s = a.uw[2 * i] & 31;
        const u32 v = b.uw[2 * i];
        const u32 r = kind == Psllvw ? v << s : kind == Psrlvw ? v >> s : static_cast<u32>(static_cast<s32>(v) >> s);
        out.ud[i] = sext32(r);
    }
    c.gpr[op_rd(w)] = out;
}

// The leading bits equal to the sign bit, less one.
void plzcw(Cpu& c, u32 w) {
    if (op_rd(w) == 0) return;
    for (int i = 0; i < 2; ++i) {
        const u32 v = rs128(c, w).uw[i];
        // A negative word is inverted so that its leading ones count as zeros. The top bit is then
        // clear, so the count is at least 1 and the subtraction cannot wrap: 0 and 0xFFFFFFFF give
        // 31, 0x00010000 gives 14. Words 2 and 3 of rd are left alone.
        c.gpr[op_rd(w)].uw[i] = static_cast<u32>(std::countl_zero((v & 0x80000000) ? ~v : v)) - 1;
    }
}

// Takes 16 bytes out of rs and rt laid end to end with rt at the bottom, starting at byte sa. With
// sa 4, rd gets bytes 4-15 of rt and then bytes 0-3 of rs. The mask keeps the last byte read at 30
// or below, inside the 32.
void qfsrv(Cpu& c, u32 w) {
    if (op_rd(w) == 0) return;
    u8 both[32];
    std::memcpy(both, &rt128(c, w), 16);
    std::memcpy(both + 16, &rs128(c, w), 16);
    std::memcpy(&c.gpr[op_rd(w)], both + (c.sa & 15), 16);
}

// Multiplies words 0 and 2 of the sources. rd receives each whole 64-bit product, while LO and HI
// receive its sign-extended halves, one product per doubleword. With rd r0 the product goes to
// scratch, but LO and HI still change.
template <bool Signed>
void pmultw(Cpu& c, u32 w) {
    Reg128 scratch;
    Reg128* rd = rd128(c, w, scratch);
    const Reg128& a = rs128(c, w);
    const Reg128& b = rt128(c, w);
    u64 p[2];
    for (int i = 0; i < 2; ++i) {
        const u32 x = a.uw[2 * i];
        const u32 y = b.uw[2 * i];
        p[i] = Signed ? static_cast<u64>(s64{static_cast<s32>(x)} * static_cast<s32>(y)) : u64{x} * y;
    }
    for (int i = 0; i < 2; ++i) {
        c.lo.ud[i] = sext32(static_cast<u32>(p[i]));
        c.hi.ud[i] = sext32(static_cast<u32>(p[i] >> 32));
        rd->ud[i] = p[i];
    }
}

// Two divisions, words 0 and 2 of rs by the same words of rt. Lane i fills doubleword i of LO and
// HI; rd is not written.
void pdivw(Cpu& c, u32 w, bool is_signed) {
    const Reg128 a = rs128(c, w);
    const Reg128 b = rt128(c, w);
    for (int i = 0; i < 2; ++i) {
        const Quotient q = divide32(a.uw[2 * i], b.uw[2 * i], is_signed);
        c.lo.ud[i] = sext32(q.lo);
        c.hi.ud[i] = sext32(q.hi);
    }
}

// Every word of rs by the signed halfword rt.h0; the divisor is sign-extended, so -1 and 0 are the
// only special cases.
void pdivbw(Cpu& c, u32 w) {
    const Reg128 a = rs128(c, w);
    // Widening through s32 keeps the sign, so a halfword 0xFFFE divides as -2 and not as 65534.
    const u32 d = static_cast<u32>(s32{rt128(c, w).sh[0]});
    for (int i = 0; i < 4; ++i) {
        const Quotient q = divide32(a.uw[i], d, true);
        // Unlike pdivw, the results are stored as plain words, because all four lanes of LO and HI
        // are in use.
        c.lo.uw[i] = q.lo;
        c.hi.uw[i] = q.hi;
    }
}

// Spreads the words of rs over LO and HI in pairs. Words 1 and 3 of LO and HI keep what they held.
void pmthl(Cpu& c, u32 w) {
    const Reg128 a = rs128(c, w);
    c.lo.uw[0] = a.uw[0];
    c.hi.uw[0] = a.uw[1];
    c.lo.uw[2] = a.uw[2];
    c.hi.uw[2] = a.uw[3];
}

// COP2 fields: dest bits 21-24, ft 16-20, fs 11-15, fd 6-10, bc 0-1; fsf 21-22 and ftf 23-24 pick one
// field for the Q and R operations.
constexpr u32 kFixedPointBits[4] = {0, 4, 12, 15};  // ITOF0/4/12/15, FTOI0/4/12/15
inline u32 cop2_dest(u32 w) { return (w >> 21) & 15; }
inline u32 cop2_ft(u32 w) { return (w >> 16) & 31; }
inline u32 cop2_fs(u32 w) { return (w >> 11) & 31; }
inline u32 cop2_fd(u32 w) { return (w >> 6) & 31; }
inline u32 cop2_fsf(u32 w) { return (w >> 21) & 3; }
inline u32 cop2_ftf(u32 w) { return (w >> 23) & 3; }
// Shifting left by 21 puts bit 10, the sign of the field, at bit 31; the arithmetic shift back by
// 27 then extends it. A field of 0x1F gives -1 and 0x0F gives 15.
inline u32 cop2_imm5(u32 w) { return static_cast<u32>(static_cast<s32>(w << 21) >> 27); }
inline u32 cop2_imm15(u32 w) { return (w >> 6) & 0x7FFF; }
// The integer register fields are 5 bits wide but there are 16 integer registers: the top bit is
// dropped, so no guest word reaches past vi15.
inline u32 cop2_is(u32 w) { return cop2_fs(w) & 15; }
inline u32 cop2_it(u32 w) { return cop2_ft(w) & 15; }
inline u32 cop2_id(u32 w) { return cop2_fd(w) & 15; }
// The low two bits of the instruction choose which field of ft is used for every lane. The raw
// bits are passed on, without conversion.
inline u32 bc_scalar(const vu::Registers& vu, u32 w) { return vu.vf[cop2_ft(w)][w & 3]; }
inline u32 fs_field(const vu::Registers& vu, u32 w) { return vu.vf[cop2_fs(w)][cop2_fsf(w)]; }

// Writes to vi0 are dropped, so it stays constant. Other values are cut to 16 bits, so integer
// results wrap: 0xFFFF + 1 is stored as 0.
inline void set_vi(vu::Registers& vu, u32 r, u32 value) {
    if (r != 0) vu.vi[r] = static_cast<u16>(value);
}

// Numbers 0-15 are the integer registers and arrive zero-extended; 16-31 are control registers,
// read through cfc2 and sign-extended like other 32-bit transfers.
void cfc2_into(Cpu& c, u32 w) {
    const u32 r = op_rd(w);
    const u64 value = r < 16 ? u64{c.vu0.vi[r]} : sext32(cfc2(c, r));
    set_rt64(c, w, value);
}

// The counterpart of cfc2_into: an integer register takes only the low 16 bits of rt, and a write
// to vi0 is dropped.
void ctc2_from(Cpu& c, u32 w) {
    const u32 r = op_rd(w);
    if (r < 16) {
        set_vi(c.vu0, r, rt32(c, w));
    } else {
        ctc2(c, r, rt32(c, w));
    }
}

// The first field dest selects; with none selected nothing is read.
void vilwr(vu::Registers& vu, u32 w) {
    const u32 mask = cop2_dest(w);
    if (mask == 0) return;
    // Moves the 4-bit mask to the top of the word, so that the leading zeros count the fields
    // passed over: 8 gives field 0, 6 gives field 1 and 1 gives field 3. A zero mask would give
    // 32, hence the return above.
    const u32 field = static_cast<u32>(std::countl_zero(mask << 28));
    u32 value;
    // The integer register counts quadwords. Keeping eight bits of it wraps the address within 256
    // quadwords, or 4 KB: 0x101 reads quadword 1.
    std::memcpy(&value, vu0_data() + (vu.vi[cop2_is(w)] & 0xFF) * 16 + 4 * field, 4);
    set_vi(vu, cop2_it(w), value);
}

// Writes the integer register to every field that dest selects, where vilwr reads just one. Each
// field gets a full word whose upper 16 bits are zero.
void viswr(vu::Registers& vu, u32 w) {
    u8* quad = vu0_data() + (vu.vi[cop2_is(w)] & 0xFF) * 16;
    const u32 value = vu.vi[cop2_it(w)];
    for (u32 f = 0; f < 4; ++f) {
        if (cop2_dest(w) & vu::field_bit(f)) std::memcpy(quad + 4 * f, &value, 4);
    }
}

// Reports the stop and returns false, so that run_one can end with it and its caller leaves at
// once.
[[gnu::cold]] bool refuse(Cpu& c, u32 pc, u32 kind) {
    stop_at(&c, pc, kind_name(kind));
    return false;
}

// Has to be called before the delay slot runs and before a link register is written, since either
// may change the registers compared. The comparisons use all 64 bits. Where the kind is a
// constant, as in the handlers, the switch can fold to a single test.
EE_INLINE bool taken_inline(const Cpu& c, u32 w, u32 kind) {
    const s64 rs = srs64(c, w);
    switch (kind) {
    case Bltz: case Bltzl: case Bltzal: case Bltzall: return rs < 0;
    case Bgez: case Bgezl: case Bgezal: case Bgezall: return rs >= 0;
    case Blez: case Blezl: return rs <= 0;
    case Bgtz: case Bgtzl: return rs > 0;
    case Beq: case Beql: return rs64(c, w) == rt64(c, w);
    case Bne: case Bnel: return rs64(c, w) != rt64(c, w);
    case Bc0f: case Bc0fl: return !cop0_condition();
    case Bc0t: case Bc0tl: return cop0_condition();
    case Bc1f: case Bc1fl: return (c.fcr31 & kFpuCondition) == 0;
    case Bc1t: case Bc1tl: return (c.fcr31 & kFpuCondition) != 0;
    // VU0 is never busy: its programs run to their end inside VCALLMS.
    case Bc2f: case Bc2fl: return !cop2_condition();
    case Bc2t: case Bc2tl: return cop2_condition();
    default: return false;
    }
}

}  // namespace

// The same test with external linkage, so that the rules for a taken branch are written once.
bool branch_taken(const Cpu& c, u32 w, u32 kind) { return taken_inline(c, w, kind); }

namespace {

// The executor, inlined into the step loop: fields are extracted where used, so the common operations
// need no saved registers.
EE_INLINE bool run_one(Cpu& c, u32 pc, u32 w, u32 kind) {
    // True means go on at the next word. False means the caller must leave: either the instruction
    // was refused through stop_at, or a system call moved c.pc. Delay slots follow the same
    // contract through run_slot. Callers that pass a constant kind let this switch shrink to one
    // case.
    switch (kind) {
    // Integer arithmetic: no overflow exceptions.
    case Add: case Addu: set_rd32(c, w, rs32(c, w) + rt32(c, w)); return true;
    case Sub: case Subu: set_rd32(c, w, rs32(c, w) - rt32(c, w)); return true;
    case Addi: case Addiu: set_rt32(c, w, rs32(c, w) + static_cast<u32>(op_simm(w))); return true;
    case Dadd: case Daddu: set_rd64(c, w, rs64(c, w) + rt64(c, w)); return true;
    case Dsub: case Dsubu: set_rd64(c, w, rs64(c, w) - rt64(c, w)); return true;
    case Daddi: case Daddiu: set_rt64(c, w, rs64(c, w) + simm64(w)); return true;
    case And: set_rd64(c, w, rs64(c, w) & rt64(c, w)); return true;
    case Or: set_rd64(c, w, rs64(c, w) | rt64(c, w)); return true;
    case Xor: set_rd64(c, w, rs64(c, w) ^ rt64(c, w)); return true;
    case Nor: set_rd64(c, w, ~(rs64(c, w) | rt64(c, w))); return true;
    // The logical immediates are zero-extended, unlike those of the arithmetic cases, so Andi also
    // clears the upper 48 bits of the low doubleword.
    case Andi: set_rt64(c, w, rs64(c, w) & op_imm(w)); return true;
    case Ori: set_rt64(c, w, rs64(c, w) | op_imm(w)); return true;
    case Xori: set_rt64(c, w, rs64(c, w) ^ op_imm(w)); return true;
    // The shifted value is sign-extended like any 32-bit result: Lui 0x8000 gives
    // 0xFFFFFFFF80000000.
    case Lui: set_rt32(c, w, static_cast<u32>(op_imm(w)) << 16); return true;
    case Slt: set_rd64(c, w, srs64(c, w) < srt64(c, w)); return true;
    case Sltu: set_rd64(c, w, rs64(c, w) < rt64(c, w)); return true;
    case Slti: set_rt64(c, w, srs64(c, w) < static_cast<s64>(op_simm(w))); return true;
    // The immediate is sign-extended first and then compared as unsigned, so -1 stands for the
    // largest 64-bit value and every other rs is below it.
    case Sltiu: set_rt64(c, w, rs64(c, w) < simm64(w)); return true;
    case Sll: set_rd32(c, w, rt32(c, w) << op_sa(w)); return true;
    // The logical shift works on the low word only, and the sign extension comes after it. With a
    // count of 0 a set bit 31 is therefore still copied into the upper half.
    case Srl: set_rd32(c, w, rt32(c, w) >> op_sa(w)); return true;
    case Sra: set_rd32(c, w, static_cast<u32>(static_cast<s32>(rt32(c, w)) >> op_sa(w))); return true;
    case Sllv: set_rd32(c, w, rt32(c, w) << (rs32(c, w) & 31)); return true;
    case Srlv: set_rd32(c, w, rt32(c, w) >> (rs32(c, w) & 31)); return true;
    case Srav: set_rd32(c, w, static_cast<u32>(static_cast<s32>(rt32(c, w)) >> (rs32(c, w) & 31))); return true;
    case Dsll: set_rd64(c, w, rt64(c, w) << op_sa(w)); return true;
    case Dsrl: set_rd64(c, w, rt64(c, w) >> op_sa(w)); return true;
    case Dsra: set_rd64(c, w, static_cast<u64>(srt64(c, w) >> op_sa(w))); return true;
    // The field holds 0-31, so adding 32 reaches the counts 32-63 that the plain form cannot
    // encode.
    case Dsll32: set_rd64(c, w, rt64(c, w) << (op_sa(w) + 32)); return true;
    case Dsrl32: set_rd64(c, w, rt64(c, w) >> (op_sa(w) + 32)); return true;
    case Dsra32: set_rd64(c, w, static_cast<u64>(srt64(c, w) >> (op_sa(w) + 32))); return true;
    case Dsllv: set_rd64(c, w, rt64(c, w) << (rs64(c, w) & 63)); return true;
    case Dsrlv: set_rd64(c, w, rt64(c, w) >> (rs64(c, w) & 63)); return true;
    case Dsrav: set_rd64(c, w, static_cast<u64>(srt64(c, w) >> (rs64(c, w) & 63))); return true;
    // When the condition fails, rd is not written at all and keeps its old value.
    case Movz: if (rt64(c, w) == 0) set_rd64(c, w, rs64(c, w)); return true;
    case Movn: if (rt64(c, w) != 0) set_rd64(c, w, rs64(c, w)); return true;
    case Mfhi: set_rd64(c, w, c.hi.ud[0]); return true;
    case Mflo: set_rd64(c, w, c.lo.ud[0]); return true;
    case Mthi: c.hi.ud[0] = rs64(c, w); return true;
    case Mtlo: c.lo.ud[0] = rs64(c, w); return true;
    case Mult: multiply<0>(c, w, true); return true;
    case Multu: multiply<0>(c, w, false); return true;
    case Div: divide<0>(c, w, true); return true;
    case Divu: divide<0>(c, w, false); return true;
    case Mfsa: set_rd64(c, w, c.sa); return true;
    case Mtsa: c.sa = rs32(c, w) & 0xF; return true;
    case Mtsab: c.sa = (rs32(c, w) ^ op_imm(w)) & 0xF; return true;
    // sa is kept in bytes, as qfsrv uses it, while this form counts halfwords: a result of 3 is
    // stored as 6.
    case Mtsah: c.sa = ((rs32(c, w) ^ op_imm(w)) & 7) * 2; return true;

    // Traps only report: the guest goes on.
    case Tge: trap_if(c, pc, srs64(c, w) >= srt64(c, w)); return true;
    case Tgeu: trap_if(c, pc, rs64(c, w) >= rt64(c, w)); return true;
    case Tlt: trap_if(c, pc, srs64(c, w) < srt64(c, w)); return true;
    case Tltu: trap_if(c, pc, rs64(c, w) < rt64(c, w)); return true;
    case Teq: trap_if(c, pc, rs64(c, w) == rt64(c, w)); return true;
    case Tne: trap_if(c, pc, rs64(c, w) != rt64(c, w)); return true;
    case Tgei: trap_if(c, pc, srs64(c, w) >= static_cast<s64>(op_simm(w))); return true;
    case Tgeiu: trap_if(c, pc, rs64(c, w) >= simm64(w)); return true;
    case Tlti: trap_if(c, pc, srs64(c, w) < static_cast<s64>(op_simm(w))); return true;
    case Tltiu: trap_if(c, pc, rs64(c, w) < simm64(w)); return true;
    case Teqi: trap_if(c, pc, rs64(c, w) == simm64(w)); return true;
    case Tnei: trap_if(c, pc, rs64(c, w) != simm64(w)); return true;

    case Syscall:
        // The return address is in place before the kernel runs, so the kernel can see it or
        // replace it. If c.pc differs afterwards the guest has to continue elsewhere, and the
        // false result makes the loop leave with that address.
        c.pc = pc + 4;
        kernel::syscall(c, pc);
        return c.pc == pc + 4;
    case Break: guest_break(&c, pc); return true;
    case Sync: case Cache: case Pref: return true;

    // Loads read even into r0: a device read still happens.
    case Lb: set_rt64(c, w, static_cast<u64>(static_cast<s64>(static_cast<s8>(load_sized<u8>(effective_address(c, w)))))); return true;
    case Lbu: set_rt64(c, w, load_sized<u8>(effective_address(c, w))); return true;
    case Lh: set_rt64(c, w, static_cast<u64>(static_cast<s64>(static_cast<s16>(load_sized<u16>(effective_address(c, w)))))); return true;
    case Lhu: set_rt64(c, w, load_sized<u16>(effective_address(c, w))); return true;
    case Lw: set_rt32(c, w, load_sized<u32>(effective_address(c, w))); return true;
    case Lwu: set_rt64(c, w, load_sized<u32>(effective_address(c, w))); return true;
    case Ld: set_rt64(c, w, load_sized<u64>(effective_address(c, w))); return true;
    case Lq: {
        Reg128 value;
        read_quad(effective_address(c, w), value);
        if (op_rt(w) != 0) c.gpr[op_rt(w)] = value;
        return true;
    }
    // The unaligned loads merge into the old register value through a reference. They bypass
    // set_at and its clearing of r0, so r0 needs a test here.
    case Ldl: if (op_rt(w) != 0) ldl(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    case Ldr: if (op_rt(w) != 0) ldr(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    case Lwl: if (op_rt(w) != 0) lwl(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    case Lwr: if (op_rt(w) != 0) lwr(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    case Sb: store8(effective_address(c, w), rt64(c, w)); return true;
    case Sh: store16(effective_address(c, w), rt64(c, w)); return true;
    case Sw: store32(effective_address(c, w), rt64(c, w)); return true;
    case Sd: store64(effective_address(c, w), rt64(c, w)); return true;
    // The whole 128-bit register is stored, at the address rounded down to 16 bytes. For r0 that
    // is a quadword of zeros, since both of its halves are kept zero.
    case Sq: store128(effective_address(c, w) & 0xFFFFFFF0, c.gpr[op_rt(w)].ub); return true;
    case Sdl: sdl(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    case Sdr: sdr(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    case Swl: swl(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    case Swr: swr(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    // Float register 0 is an ordinary register, so no number is treated specially here.
    case Lwc1: fpr_at(c, ft_at(w)) = load_sized<u32>(effective_address(c, w)); return true;
    case Swc1: store32(effective_address(c, w), fpr_at(c, ft_at(w))); return true;

    // COP0.
    case Mfc0: set_rt32(c, w, kernel::read_cop0(c, op_rd(w))); return true;
    case Mtc0: kernel::write_cop0(c, op_rd(w), rt32(c, w)); return true;
    case Ei: kernel::set_eie(c, true); return true;
    case Di: kernel::set_eie(c, false); return true;

    // COP1: the console's float rules; comparisons by ordering key.
    case Mfc1: set_rt32(c, w, fpr_at(c, fs_at(w))); return true;
    // The bits move unchanged between the two register files; CvtSW and CvtWS are what convert
    // values.
    case Mtc1: fpr_at(c, fs_at(w)) = rt32(c, w); return true;
    case Cfc1: set_rt32(c, w, cfc1(c, op_rd(w))); return true;
    case Ctc1: ctc1(c, op_rd(w), rt32(c, w)); return true;
    case AddS: fpr_at(c, fd_at(w)) = float_add(fpr_at(c, fs_at(w)), fpr_at(c, ft_at(w))); return true;
    case SubS: fpr_at(c, fd_at(w)) = float_sub(fpr_at(c, fs_at(w)), fpr_at(c, ft_at(w))); return true;
    case MulS: fpr_at(c, fd_at(w)) = float_mul(fpr_at(c, fs_at(w)), fpr_at(c, ft_at(w))); return true;
    // op_sa reads bits 6-10, the same bits as fd, so this passes the number of the destination
    // register and not its contents.
    case DivS: fpu_div(c, op_sa(w), fpr_at(c, fs_at(w)), fpr_at(c, ft_at(w))); return true;
    case RsqrtS: fpu_rsqrt(c, op_sa(w), fpr_at(c, fs_at(w)), fpr_at(c, ft_at(w))); return true;
    case SqrtS: fpr_at(c, fd_at(w)) = fpu_sqrt(fpr_at(c, ft_at(w))); return true;
    case AbsS: fpr_at(c, fd_at(w)) = fpr_at(c, fs_at(w)) & 0x7FFFFFFF; return true;
    case MovS: fpr_at(c, fd_at(w)) = fpr_at(c, fs_at(w)); return true;
    case NegS: fpr_at(c, fd_at(w)) = fpr_at(c, fs_at(w)) ^ 0x80000000; return true;
    case AddaS: c.fpu_acc = float_add(fpr_at(c, fs_at(w)), fpr_at(c, ft_at(w))); return true;
    case SubaS: c.fpu_acc = float_sub(fpr_at(c, fs_at(w)), fpr_at(c, ft_at(w))); return true;
    case MulaS: c.fpu_acc = float_mul(fpr_at(c, fs_at(w)), fpr_at(c, ft_at(w))); return true;
    // The product goes through float_mul before the addition, so it is brought to a 32-bit float
    // first; this is not a fused multiply-add. The other multiply-add and multiply-subtract forms
    // do the same.
    case MaddS: fpr_at(c, fd_at(w)) = float_add(c.fpu_acc, float_mul(fpr_at(c, fs_at(w)), fpr_at(c, ft_at(w)))); return true;
    case MsubS: fpr_at(c, fd_at(w)) = float_sub(c.fpu_acc, float_mul(fpr_at(c, fs_at(w)), fpr_at(c, ft_at(w)))); return true;
    case MaddaS: c.fpu_acc = float_add(c.fpu_acc, float_mul(fpr_at(c, fs_at(w)), fpr_at(c, ft_at(w)))); return true;
    case MsubaS: c.fpu_acc = float_sub(c.fpu_acc, float_mul(fpr_at(c, fs_at(w)), fpr_at(c, ft_at(w)))); return true;
    case CvtWS: fpr_at(c, fd_at(w)) = fpu_cvt_w_s(fpr_at(c, fs_at(w))); return true;
    case CvtSW: fpr_at(c, fd_at(w)) = fpu_cvt_s_w(static_cast<s32>(fpr_at(c, fs_at(w)))); return true;
    case MaxS: fpr_at(c, fd_at(w)) = fpu_max(fpr_at(c, fs_at(w)), fpr_at(c, ft_at(w))); return true;
    case MinS: fpr_at(c, fd_at(w)) = fpu_min(fpr_at(c, fs_at(w)), fpr_at(c, ft_at(w))); return true;
    case CF: c.fcr31 &= ~kFpuCondition; return true;
    case CEq: case CLt: case CLe: {
        const s32 a = float_key(fpr_at(c, fs_at(w)));
        const s32 b = float_key(fpr_at(c, ft_at(w)));
        // The keys are plain signed integers, so integer comparison gives the order of the floats.
        const bool holds = kind == CEq ? a == b : kind == CLt ? a < b : a <= b;
        c.fcr31 = holds ? c.fcr31 | kFpuCondition : c.fcr31 & ~kFpuCondition;
        return true;
    }

    // MMI: pipeline 1, multiply-adds and the 128-bit parallel operations.
    case Madd: multiply<0>(c, w, true, true); return true;
    case Maddu: multiply<0>(c, w, false, true); return true;
    case Madd1: multiply<1>(c, w, true, true); return true;
    case Maddu1: multiply<1>(c, w, false, true); return true;
    case Mult1: multiply<1>(c, w, true); return true;
    case Multu1: multiply<1>(c, w, false); return true;
    case Div1: divide<1>(c, w, true); return true;
    case Divu1: divide<1>(c, w, false); return true;
    case Mfhi1: set_rd64(c, w, c.hi.ud[1]); return true;
    case Mflo1: set_rd64(c, w, c.lo.ud[1]); return true;
    case Mthi1: c.hi.ud[1] = rs64(c, w); return true;
    case Mtlo1: c.lo.ud[1] = rs64(c, w); return true;
    case Pmfhi: if (op_rd(w) != 0) c.gpr[op_rd(w)] = c.hi; return true;
    case Pmflo: if (op_rd(w) != 0) c.gpr[op_rd(w)] = c.lo; return true;
    case Pmthi: c.hi = rs128(c, w); return true;
    case Pmtlo: c.lo = rs128(c, w); return true;
    case Pmfhl: if (op_rd(w) != 0) pmfhl(c, c.gpr[op_rd(w)], op_sa(w)); return true;
    case Pmthl: pmthl(c, w); return true;
    case Pmultw: pmultw<true>(c, w); return true;
    case Pmultuw: pmultw<false>(c, w); return true;
    case Pmaddw: case Pmsubw: {
        Reg128 scratch;
        pmaddw(c, rd128(c, w, scratch), rs128(c, w), rt128(c, w), kind == Pmsubw);
        return true;
    }
    case Pmadduw: {
        Reg128 scratch;
        pmadduw(c, rd128(c, w, scratch), rs128(c, w), rt128(c, w));
        return true;
    }
    case Pdivw: pdivw(c, w, true); return true;
    case Pdivuw: pdivw(c, w, false); return true;
    case Pdivbw: pdivbw(c, w); return true;
    case Pmulth: case Pmaddh: case Pmsubh: {
        Reg128 scratch;
        pmulth(c, rd128(c, w, scratch), rs128(c, w), rt128(c, w), kind == Pmulth ? 0 : kind == Pmaddh ? 1 : 2);
        return true;
    }
    case Phmadh: case Phmsbh: {
        Reg128 scratch;
        phmadh(c, rd128(c, w, scratch), rs128(c, w), rt128(c, w), kind == Phmsbh);
        return true;
    }
    case Psllh: shift_halves(c, w, psllh); return true;
    case Psrlh: shift_halves(c, w, psrlh); return true;
    case Psrah: shift_halves(c, w, psrah); return true;
    case Psllw: case Psrlw: case Psraw: shift_words(c, w, kind); return true;
    case Psllvw: case Psrlvw: case Psravw: shift_words_variable(c, w, kind); return true;
    case Plzcw: plzcw(c, w); return true;
    case Qfsrv: qfsrv(c, w); return true;
    case Paddw: words(c, w, [](u32 a, u32 b) { return a + b; }); return true;
    case Psubw: words(c, w, [](u32 a, u32 b) { return a - b; }); return true;
    case Paddsw: words(c, w, [](u32 a, u32 b) { return saturate_word(s64{static_cast<s32>(a)} + static_cast<s32>(b)); }); return true;
    case Psubsw: words(c, w, [](u32 a, u32 b) { return saturate_word(s64{static_cast<s32>(a)} - static_cast<s32>(b)); }); return true;
    // An unsigned sum that wrapped is smaller than either operand: 0xFFFFFFFF + 2 gives 1, so the
    // lane becomes all ones.
    case Padduw: words(c, w, [](u32 a, u32 b) { return a + b < a ? ~0u : a + b; }); return true;
    case Psubuw: words(c, w, [](u32 a, u32 b) { return a > b ? a - b : 0u; }); return true;
    case Pmaxw: words(c, w, [](u32 a, u32 b) { return static_cast<s32>(a) > static_cast<s32>(b) ? a : b; }); return true;
    case Pminw: words(c, w, [](u32 a, u32 b) { return static_cast<s32>(a) < static_cast<s32>(b) ? a : b; }); return true;
    case Pand: words(c, w, [](u32 a, u32 b) { return a & b; }); return true;
    case Por: words(c, w, [](u32 a, u32 b) { return a | b; }); return true;
    case Pxor: words(c, w, [](u32 a, u32 b) { return a ^ b; }); return true;
    case Pnor: words(c, w, [](u32 a, u32 b) { return ~(a | b); }); return true;
    case Paddh: lanes(c, w, paddh); return true;
    case Psubh: lanes(c, w, psubh); return true;
    case Paddb: lanes(c, w, paddb); return true;
    case Psubb: lanes(c, w, psubb); return true;
    case Paddsh: lanes(c, w, paddsh); return true;
    case Psubsh: lanes(c, w, psubsh); return true;
    case Paddsb: lanes(c, w, paddsb); return true;
    case Psubsb: lanes(c, w, psubsb); return true;
    case Padduh: lanes(c, w, padduh); return true;
    case Psubuh: lanes(c, w, psubuh); return true;
    case Paddub: lanes(c, w, paddub); return true;
    case Psubub: lanes(c, w, psubub); return true;
    case Padsbh: lanes(c, w, padsbh); return true;
    case Pcgtw: lanes(c, w, pcgtw); return true;
    case Pcgth: lanes(c, w, pcgth); return true;
    case Pcgtb: lanes(c, w, pcgtb); return true;
    case Pceqw: lanes(c, w, pceqw); return true;
    case Pceqh: lanes(c, w, pceqh); return true;
    case Pceqb: lanes(c, w, pceqb); return true;
    case Pmaxh: lanes(c, w, pmaxh); return true;
    case Pminh: lanes(c, w, pminh); return true;
    case Pabsw: lanes_of_rt(c, w, pabsw); return true;
    case Pabsh: lanes_of_rt(c, w, pabsh); return true;
    case Pextlb: lanes(c, w, pextlb); return true;
    case Pextub: lanes(c, w, pextub); return true;
    case Ppacb: lanes(c, w, ppacb); return true;
    case Pext5: lanes_of_rt(c, w, pext5); return true;
    case Ppac5: lanes_of_rt(c, w, ppac5); return true;
    // Index 0-3 is rt and 4-7 is rs, so 0, 4, 1, 5 interleaves the lower words: rt0, rs0, rt1,
    // rs1.
    case Pextlw: pick_words(c, w, 0, 4, 1, 5); return true;
    case Pextuw: pick_words(c, w, 2, 6, 3, 7); return true;
    case Ppacw: pick_words(c, w, 0, 2, 4, 6); return true;
    case Pcpyld: pick_words(c, w, 0, 1, 4, 5); return true;
    // The sources change places compared with Pcpyld: the upper half of rs becomes the lower half
    // of rd, and the upper half of rt stays on top.
    case Pcpyud: pick_words(c, w, 6, 7, 2, 3); return true;
    case Pexew: pick_words(c, w, 2, 1, 0, 3); return true;
    case Pexcw: pick_words(c, w, 0, 2, 1, 3); return true;
    // Rotates the lower three words down by one place, with word 0 moving up to place 2; word 3
    // stays.
    case Prot3w: pick_words(c, w, 1, 2, 0, 3); return true;
    case Pextlh: pick_halves(c, w, {0, 8, 1, 9, 2, 10, 3, 11}); return true;
    case Pextuh: pick_halves(c, w, {4, 12, 5, 13, 6, 14, 7, 15}); return true;
    // Pairs the lower four halfwords of rt with the upper four of rs, where Pextlh takes the lower
    // four of both.
    case Pinth: pick_halves(c, w, {0, 12, 1, 13, 2, 14, 3, 15}); return true;
    case Pinteh: pick_halves(c, w, {0, 8, 2, 10, 4, 12, 6, 14}); return true;
    case Ppach: pick_halves(c, w, {0, 2, 4, 6, 8, 10, 12, 14}); return true;
    case Pcpyh: pick_halves(c, w, {0, 0, 0, 0, 4, 4, 4, 4}); return true;
    case Pexeh: pick_halves(c, w, {2, 1, 0, 3, 6, 5, 4, 7}); return true;
    case Pexch: pick_halves(c, w, {0, 2, 1, 3, 4, 6, 5, 7}); return true;
    case Prevh: pick_halves(c, w, {3, 2, 1, 0, 7, 6, 5, 4}); return true;

    // COP2: transfers, VU0 loads and stores, and the macro operations on VU0's registers.
    case Qmfc2: cop2_interlock(); if (op_rt(w) != 0) std::memcpy(&c.gpr[op_rt(w)], c.vu0.vf[op_rd(w)], 16); return true;
    // vf0 is a constant, so a write to it is dropped. The interlock comes first in either case.
    case Qmtc2: cop2_interlock(); if (op_rd(w) != 0) std::memcpy(c.vu0.vf[op_rd(w)], &c.gpr[op_rt(w)], 16); return true;
    case Cfc2: cfc2_into(c, w); return true;
    case Ctc2: ctc2_from(c, w); return true;
    case Lqc2: {
        Reg128 value;
        read_quad(effective_address(c, w), value);
        if (op_rt(w) != 0) std::memcpy(c.vu0.vf[op_rt(w)], &value, 16);
        return true;
    }
    case Sqc2: {
        Reg128 value;
        std::memcpy(&value, c.vu0.vf[op_rt(w)], 16);
        store128(effective_address(c, w) & 0xFFFFFFF0, value.ub);
        return true;
    }
    case Vaddbc: vu::macro_add_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), bc_scalar(c.vu0, w)); return true;
    case Vaddq: vu::macro_add_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), c.vu0.q); return true;
    case Vaddi: vu::macro_add_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), c.vu0.i); return true;
    case Vsubbc: vu::macro_sub_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), bc_scalar(c.vu0, w)); return true;
    case Vsubq: vu::macro_sub_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), c.vu0.q); return true;
    case Vsubi: vu::macro_sub_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), c.vu0.i); return true;
    case Vmulbc: vu::macro_mul_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), bc_scalar(c.vu0, w)); return true;
    case Vmulq: vu::macro_mul_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), c.vu0.q); return true;
    case Vmuli: vu::macro_mul_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), c.vu0.i); return true;
    case Vmaddbc: vu::macro_madd_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), bc_scalar(c.vu0, w)); return true;
    case Vmaddq: vu::macro_madd_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), c.vu0.q); return true;
    case Vmaddi: vu::macro_madd_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), c.vu0.i); return true;
    case Vmsubbc: vu::macro_msub_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), bc_scalar(c.vu0, w)); return true;
    case Vmsubq: vu::macro_msub_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), c.vu0.q); return true;
    case Vmsubi: vu::macro_msub_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), c.vu0.i); return true;
    case Vmaxbc: vu::macro_max_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), bc_scalar(c.vu0, w)); return true;
    case Vmaxi: vu::macro_max_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), c.vu0.i); return true;
    case Vminibc: vu::macro_mini_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), bc_scalar(c.vu0, w)); return true;
    case Vminii: vu::macro_mini_scalar(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), c.vu0.i); return true;
    case Vadd: vu::macro_add(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), cop2_ft(w)); return true;
    case Vsub: vu::macro_sub(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), cop2_ft(w)); return true;
    case Vmul: vu::macro_mul(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), cop2_ft(w)); return true;
    case Vmadd: vu::macro_madd(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), cop2_ft(w)); return true;
    case Vmsub: vu::macro_msub(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), cop2_ft(w)); return true;
    case Vmax: vu::macro_max(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), cop2_ft(w)); return true;
    case Vmini: vu::macro_mini(c.vu0, cop2_dest(w), cop2_fd(w), cop2_fs(w), cop2_ft(w)); return true;
    // No dest mask is passed: the outer product works on a fixed set of fields.
    case Vopmsub: vu::macro_opmsub(c.vu0, cop2_fd(w), cop2_fs(w), cop2_ft(w)); return true;
    // From here on the results go to the VU accumulator, so these forms have no fd.
    case Vaddabc: vu::macro_adda_scalar(c.vu0, cop2_dest(w), cop2_fs(w), bc_scalar(c.vu0, w)); return true;
    case Vaddaq: vu::macro_adda_scalar(c.vu0, cop2_dest(w), cop2_fs(w), c.vu0.q); return true;
    case Vaddai: vu::macro_adda_scalar(c.vu0, cop2_dest(w), cop2_fs(w), c.vu0.i); return true;
    case Vsubabc: vu::macro_suba_scalar(c.vu0, cop2_dest(w), cop2_fs(w), bc_scalar(c.vu0, w)); return true;
    case Vsubaq: vu::macro_suba_scalar(c.vu0, cop2_dest(w), cop2_fs(w), c.vu0.q); return true;
    case Vsubai: vu::macro_suba_scalar(c.vu0, cop2_dest(w), cop2_fs(w), c.vu0.i); return true;
    case Vmulabc: vu::macro_mula_scalar(c.vu0, cop2_dest(w), cop2_fs(w), bc_scalar(c.vu0, w)); return true;
    case Vmulaq: vu::macro_mula_scalar(c.vu0, cop2_dest(w), cop2_fs(w), c.vu0.q); return true;
    case Vmulai: vu::macro_mula_scalar(c.vu0, cop2_dest(w), cop2_fs(w), c.vu0.i); return true;
    case Vmaddabc: vu::macro_madda_scalar(c.vu0, cop2_dest(w), cop2_fs(w), bc_scalar(c.vu0, w)); return true;
    case Vmaddaq: vu::macro_madda_scalar(c.vu0, cop2_dest(w), cop2_fs(w), c.vu0.q); return true;
    case Vmaddai: vu::macro_madda_scalar(c.vu0, cop2_dest(w), cop2_fs(w), c.vu0.i); return true;
    case Vmsubabc: vu::macro_msuba_scalar(c.vu0, cop2_dest(w), cop2_fs(w), bc_scalar(c.vu0, w)); return true;
    case Vmsubaq: vu::macro_msuba_scalar(c.vu0, cop2_dest(w), cop2_fs(w), c.vu0.q); return true;
    case Vmsubai: vu::macro_msuba_scalar(c.vu0, cop2_dest(w), cop2_fs(w), c.vu0.i); return true;
    case Vadda: vu::macro_adda(c.vu0, cop2_dest(w), cop2_fs(w), cop2_ft(w)); return true;
    case Vsuba: vu::macro_suba(c.vu0, cop2_dest(w), cop2_fs(w), cop2_ft(w)); return true;
    case Vmula: vu::macro_mula(c.vu0, cop2_dest(w), cop2_fs(w), cop2_ft(w)); return true;
    case Vmadda: vu::macro_madda(c.vu0, cop2_dest(w), cop2_fs(w), cop2_ft(w)); return true;
    case Vmsuba: vu::macro_msuba(c.vu0, cop2_dest(w), cop2_fs(w), cop2_ft(w)); return true;
    case Vopmula: vu::macro_opmula(c.vu0, cop2_fs(w), cop2_ft(w)); return true;
    case Vitof0: case Vitof4: case Vitof12: case Vitof15:
        // The table index needs the four kinds to be consecutive and in this order: Vitof12 is
        // Vitof0 + 2 and picks 12 fraction bits. In the conversions ft is the destination and fs
        // the source.
        vu::macro_itof(c.vu0, cop2_dest(w), cop2_ft(w), cop2_fs(w), kFixedPointBits[kind - Vitof0]);
        return true;
    case Vftoi0: case Vftoi4: case Vftoi12: case Vftoi15:
        vu::macro_ftoi(c.vu0, cop2_dest(w), cop2_ft(w), cop2_fs(w), kFixedPointBits[kind - Vftoi0]);
        return true;
    case Vabs: vu::macro_abs(c.vu0, cop2_dest(w), cop2_ft(w), cop2_fs(w)); return true;
    case Vmove: vu::macro_move(c.vu0, cop2_dest(w), cop2_ft(w), cop2_fs(w)); return true;
    case Vmr32: vu::macro_mr32(c.vu0, cop2_dest(w), cop2_ft(w), cop2_fs(w)); return true;
    case Vclip: vu::macro_clip(c.vu0, cop2_fs(w), cop2_ft(w)); return true;
    case Vdiv: vu::div_q(c.vu0, fs_field(c.vu0, w), c.vu0.vf[cop2_ft(w)][cop2_ftf(w)]); return true;
    case Vsqrt: vu::sqrt_q(c.vu0, c.vu0.vf[cop2_ft(w)][cop2_ftf(w)]); return true;
    case Vrsqrt: vu::rsqrt_q(c.vu0, fs_field(c.vu0, w), c.vu0.vf[cop2_ft(w)][cop2_ftf(w)]); return true;
    case Viadd: set_vi(c.vu0, cop2_id(w), c.vu0.vi[cop2_is(w)] + c.vu0.vi[cop2_it(w)]); return true;
    case Visub: set_vi(c.vu0, cop2_id(w), c.vu0.vi[cop2_is(w)] - c.vu0.vi[cop2_it(w)]); return true;
    case Viand: set_vi(c.vu0, cop2_id(w), c.vu0.vi[cop2_is(w)] & c.vu0.vi[cop2_it(w)]); return true;
    case Vior: set_vi(c.vu0, cop2_id(w), c.vu0.vi[cop2_is(w)] | c.vu0.vi[cop2_it(w)]); return true;
    // The destination is the it field, because the immediate occupies the bits of id. Adding -1 to
    // 0 wraps to 0xFFFF in set_vi.
    case Viaddi: set_vi(c.vu0, cop2_it(w), c.vu0.vi[cop2_is(w)] + cop2_imm5(w)); return true;
    // Takes one field of fs, and set_vi keeps its low 16 bits as they are, without conversion.
    case Vmtir: set_vi(c.vu0, cop2_it(w), fs_field(c.vu0, w)); return true;
    case Vmfir: vu::macro_mfir(c.vu0, cop2_dest(w), cop2_ft(w), cop2_is(w)); return true;
    case Vlqi: vu::macro_load_quad(c.vu0, cop2_dest(w), cop2_ft(w), cop2_is(w), 1); return true;
    case Vlqd: vu::macro_load_quad(c.vu0, cop2_dest(w), cop2_ft(w), cop2_is(w), -1); return true;
    // The roles of the fields differ from the loads: here fs holds the data and it the address,
    // while the loads put the data in ft and the address in is. The last argument is the step, 1
    // or -1.
    case Vsqi: vu::macro_store_quad(c.vu0, cop2_dest(w), cop2_fs(w), cop2_it(w), 1); return true;
    case Vsqd: vu::macro_store_quad(c.vu0, cop2_dest(w), cop2_fs(w), cop2_it(w), -1); return true;
    case Vilwr: vilwr(c.vu0, w); return true;
    case Viswr: viswr(c.vu0, w); return true;
    case Vrnext: vu::macro_rnext(c.vu0, cop2_dest(w), cop2_ft(w)); return true;
    case Vrget: vu::macro_rget(c.vu0, cop2_dest(w), cop2_ft(w)); return true;
    // R holds 23 bits, the width of a float's fraction, so both writers mask it.
    case Vrinit: c.vu0.r = fs_field(c.vu0, w) & 0x7FFFFF; return true;
    case Vrxor: c.vu0.r = (c.vu0.r ^ fs_field(c.vu0, w)) & 0x7FFFFF; return true;
    // The immediate counts 8-byte instruction pairs, so 3 starts at byte 24. The program finishes
    // inside this call, before the next EE instruction.
    case Vcallms: cop2_interlock(); vu::run_vu0(cop2_imm15(w) * 8); return true;
    case Vcallmsr: cop2_interlock(); vu::run_vu0(c.vu0.cmsar0 * 8); return true;
    case Vnop: case Vwaitq: return true;

    // Control transfers are the step loop's; TLB operations have nothing to act on here.
    default: return refuse(c, pc, kind);
    }
}

}  // namespace

// Runs one instruction that is already decoded. Control transfers are not handled here: they end
// in refuse and return false, so callers must deal with them first.
bool execute(Cpu& c, const Instruction& in) { return run_one(c, in.pc, in.word, in.kind); }

// A delay slot; the zero word (a NOP) does nothing.
bool run_slot(Cpu& c, const Instruction& slot) { return slot.word == 0 || execute(c, slot); }

// Without these GCC merges the handlers' identical tails back into one shared jump.
#if defined(__clang__)
#define EE_KEEP_TAILS
#else
#define EE_KEEP_TAILS __attribute__((optimize("no-crossjumping", "no-tree-tail-merge", "no-gcse")))
#endif

// Starts at c.pc, with depth counting nested guest calls. A guest call becomes a host call through
// jump_to, and a jump through the return address register returns from this function; the caller
// then compares c.pc with the address it expected. Other register jumps, Eret and code with a
// translated entry leave through dispatch at the same depth, since no call is being made.
EE_KEEP_TAILS void interpret(Cpu* ctx, u32, u32 depth) {
    Cpu& c = *ctx;
    // Clears all 128 bits. Later writes to r0 only restore its low doubleword, and the quadword
    // operations read the upper one too.
    c.gpr[0] = Reg128{};
    u32 pc = c.pc;
    if (announced.insert(pc).second) {
        log("[ee] interpreting untranslated code at 0x%08X (ra 0x%08X)\n", pc, c.gpr[kRa].uw[0]);
    }
    // Threaded dispatch: one handler per kind, each with the executor narrowed to its kind and its own
    // copy of the fetch and the indirect jump, which the host predicts far better than one shared jump.
    // Control transfers and Invalid share the transfer path, system calls their own.
#define EE_KIND_HANDLER(name, group, lo, hi) &&op_##name,
    // Indexed by kind, so the list must follow the numbering of the kinds. Place 0 is Invalid and
    // leads to look_again.
    static void* const handlers[kOpKindCount] = {&&look_again, EE_OP_KINDS(EE_KIND_HANDLER)};
#undef EE_KIND_HANDLER
    // The instructions from run_start to pc ran and are not charged yet.
    u32 run_start = pc;
    u32 run_stop = run_stop_for(pc);
    u32 word = 0;
    u32 kind = 0;
    bool taken = false;
    bool likely = false;
    // Registered before any guest code runs, if at all.
    const bool relocated = relocated_code_present();
// Works for any pc, so it is used where the next address has not been checked: at entry, after
// run_edge and after jumps out of RAM.
#define EE_DISPATCH()                            \
    do {                                         \
        const Fetched f_ = fetch_decoded(pc);    \
        word = f_.word;                          \
        goto* handlers[f_.kind];                 \
    } while (0)
// The step between two instructions of a run. The comparison with run_stop is its only check:
// short of that stop, pc is known to be in RAM and aligned, so the fetch needs no test of its own.
#define EE_NEXT()                                              \
    do {                                                       \
        pc += 4;                                               \
        if (pc == run_stop) [[unlikely]] goto run_edge;        \
        const Fetched f_ = fetch_decoded_ram(pc);              \
        word = f_.word;                                        \
        goto* handlers[f_.kind];                               \
    } while (0)
// Counts the instructions before pc and not the one at pc: with run_start 0x1000 and pc 0x1010 it
// is 4.
#define EE_PENDING() static_cast<s32>((pc - run_start) >> 2)
// Drops whatever was pending, so the budget must be charged first. Both bounds change together,
// because run_edge measures the run from run_start.
#define EE_START_RUN()                  \
    do {                                \
        run_start = pc;                 \
        run_stop = run_stop_for(pc);    \
    } while (0)

    EE_DISPATCH();

// The branch condition is decided here, before the delay slot can change the registers it depends
// on. The tests are on constants, so each handler keeps only one of the paths, and each path ends
// in a jump or a return; none falls into the next label.
#define EE_KIND_CODE(name, group, lo, hi)                            \
    op_##name:                                                       \
    if constexpr (control_class(name) == kBranch || control_class(name) == kBranchLikely) { \
        taken = taken_inline(c, word, name);                         \
        likely = control_class(name) == kBranchLikely;               \
        goto conditional_branch;                                     \
    } else if constexpr (control_class(name) != kNoTransfer) {       \
        kind = name;                                                 \
        goto transfer;                                               \
    } else if constexpr (name == Syscall) {                          \
        goto system_call;                                            \
    } else {                                                         \
        if (!run_one(c, pc, word, name)) return;                     \
        EE_NEXT();                                                   \
    }
    EE_OP_KINDS(EE_KIND_CODE)
#undef EE_KIND_CODE

look_again:
    // Kind Invalid: an entry never filled, or truly no instruction.
    {
        // Fills the entry, so an unchanged NOP comes this way only once. word was already set by
        // the dispatch that led here, so jumping straight to the right handler is enough.
        const Fetched f = fetch_exact(pc);
        if (f.kind != Invalid) goto* handlers[f.kind];
    }
    kind = Invalid;
    goto transfer;

system_call:
    // What ran before is charged first; the call itself with the next control transfer.
    c.budget -= EE_PENDING();
    EE_START_RUN();
    // False here means the kernel set c.pc to another address, from which the caller continues.
    if (!run_one(c, pc, word, Syscall)) return;
    EE_NEXT();

// Reached when a run hits its stop. Either 4096 instructions have passed and the budget is due, or
// the run was cut short by the end of RAM or by a pc that needs the checked fetch. In the second
// case it goes on one instruction at a time, and the pending count keeps growing until a transfer
// or the same limit.
run_edge:
    if (pc - run_start >= 4 * kStraightLineLimit) {
        // Code without a control transfer (zeroed memory runs as NOPs) still meets the budget.
        c.budget -= EE_PENDING();
        EE_START_RUN();
        if (c.budget < 0 && slice_expired(c)) {
            // Bit 0 is free, because instructions lie on multiples of 4. With it set, c.pc cannot
            // equal an aligned return address, so each interpret waiting in a guest call also
            // finds a mismatch and returns, and the whole host stack unwinds.
            c.pc = pc | 1;
            return;
        }
    } else {
        run_stop = pc + 4;
    }
    EE_DISPATCH();

transfer: {
    const Instruction in{pc, word, static_cast<u16>(kind)};
    // The 2 stands for the transfer and its delay slot: after three plain instructions a jump
    // charges 5. It is charged even if a likely branch skips its slot. Eret has no slot and
    // charges only what ran before it.
    c.budget -= in.kind == Eret ? EE_PENDING() : EE_PENDING() + 2;
    if (in.kind == Eret) {
        c.pc = kernel::eret(c);
        return dispatch(ctx, 0, depth);
    }
    if (in.kind == Invalid) return stop_at(ctx, pc, "Invalid");
    // The slot is fetched and checked before the link register is written or anything jumps, so a
    // refused slot leaves the guest registers as they were.
    const Fetched fetched_slot = fetch_exact(pc + 4);
    const Instruction slot{pc + 4, fetched_slot.word, static_cast<u16>(fetched_slot.kind)};
    // Another transfer in the slot would need a second pending target, and a system call would set
    // c.pc to the word after the slot. Both are refused, like a word that is no instruction.
    if (slot.kind == Invalid || has_delay_slot(slot.kind) || slot.kind == Syscall) {
        return stop_at(ctx, pc + 4, "unsupported delay slot");
    }
    const u32 next = pc + 8;
    const u32 target = branch_target(in);
    bool go_to_target = false;
    switch (in.kind) {
    case Jr: {
        // Read before the slot runs, because the slot may overwrite the register; the jump goes to
        // the old value.
        const u32 t = gpr32(c, op_rs(in.word));
        if (!run_slot(c, slot)) return;
        c.pc = t;
        // A jump through the return address register ends the guest function, so this host call
        // returns and the caller checks c.pc. Any other register is a jump within the same call
        // level, so it goes through dispatch without adding depth.
        if (op_rs(in.word) == kRa) return;
        return dispatch(ctx, 0, depth);
    }
    case Jalr: {
        // The target is read before the link is written: both may name the same register, and the
        // jump must use the old value.
        const u32 t = gpr32(c, op_rs(in.word));
        set32(c, op_rd(in.word), next);
        if (!run_slot(c, slot)) return;
        c.pc = t;
        jump_to(ctx, t, depth + 1);
        // The callee came back somewhere other than the instruction after the slot, for example
        // with bit 0 set when the slice ran out. Going on here would run the wrong code, so the
        // mismatch is handed up to the next caller.
        if (c.pc != next) return;
        break;
    }
    case Jal:
        set32(c, kRa, next);
        if (!run_slot(c, slot)) return;
        jump_to(ctx, target, depth + 1);
        if (c.pc != next) return;
        break;
    case Bltzal:
    case Bgezal:
    case Bltzall:
    case Bgezall: {
        // Decided before the link is written, because the register tested may be the return
        // address register itself. The link is written whether or not the branch is taken.
        taken = taken_inline(c, in.word, in.kind);
        set32(c, kRa, next);
        likely = in.kind == Bltzall || in.kind == Bgezall;
        // An untaken likely branch skips its slot; the plain forms run it in both cases.
        if (!taken && likely) break;
        if (!run_slot(c, slot)) return;
        if (taken) {
            jump_to(ctx, target, depth + 1);
            if (c.pc != next) return;
        }
        break;
    }
    case J:
        if (!run_slot(c, slot)) return;
        go_to_target = true;
        break;
    }
    if (go_to_target) {
        // A backward jump (or one to itself) is a loop: the budget is checked there.
        if (target <= pc && c.budget < 0 && slice_expired(c)) {
            c.pc = target | 1;
            return;
        }
        pc = target;
    } else {
        // Reached after a call that returned as expected, or a linking branch not taken. Execution
        // goes on behind the delay slot.
        pc = next;
    }
    goto block_end;
}

conditional_branch: {
    // The common transfer on its own path: the condition is already known, the slot usually a NOP.
    c.budget -= EE_PENDING() + 2;
    // The usual slot is a NOP in EE RAM, which is allowed there and does nothing.
    if (pc + 4 >= kRamSize || load_le<u32>(ram + pc + 4) != 0) [[unlikely]] {
        // The slot has work to do or lies outside RAM, so it gets the same checks as on the
        // transfer path.
        const Fetched slot = fetch_exact(pc + 4);
        if (slot.kind == Invalid || has_delay_slot(slot.kind) || slot.kind == Syscall) {
            return stop_at(ctx, pc + 4, "unsupported delay slot");
        }
        // Skipped only for a likely branch not taken. taken was settled before this point, so the
        // slot may change the registers compared.
        if ((taken || !likely) && !run_slot(c, Instruction{pc + 4, slot.word, static_cast<u16>(slot.kind)})) {
            return;
        }
    }
    if (!taken) {
        pc += 8;
        goto block_end;
    }
    // The offset counts words from the delay slot, not from the branch: at 0x1000, an offset of -1
    // gives 0x1000 itself and -3 gives 0x0FF8. Forward branches need no budget check, since a loop
    // of branches has to go backward somewhere.
    const u32 target = pc + 4 + (static_cast<u32>(op_simm(word)) << 2);
    // A backward branch (or one to itself) is a loop: the budget is checked there.
    if (target <= pc && c.budget < 0 && slice_expired(c)) {
        c.pc = target | 1;
        return;
    }
    pc = target;
}

// Both transfer paths have charged the budget before they come here, so the new run can start with
// nothing pending. pc is the next instruction, but c.pc may be out of date until hand_back stores
// it.
block_end:
    // Control left the block: translated code there takes over.
    if (!relocated && pc < kRamSize && (pc & 3) == 0) [[likely]] {
        // The entry test is asked first and rules out most words without the call;
        // interp_hand_back then decides. Otherwise the loop goes on in place with the unchecked
        // fetch, which the conditions above allow.
        if (ram_word_has_entry(pc) && interp_hand_back(pc)) goto hand_back;
        EE_START_RUN();
        const Fetched f = fetch_decoded_ram(pc);
        word = f.word;
        goto* handlers[f.kind];
    }
    // With relocated code present, or outside RAM, the entry test for RAM words is not enough, so
    // interp_hand_back is asked at each block start. A misaligned pc in RAM also takes this path.
    if ((relocated || pc >= kRamSize || ram_word_has_entry(pc)) && interp_hand_back(pc)) goto hand_back;
    EE_START_RUN();
    EE_DISPATCH();

// The budget is already charged, so only pc has to be stored. dispatch takes over at the same
// depth, and its return is this function's return.
hand_back:
    c.pc = pc;
    return dispatch(ctx, 0, depth);
#undef EE_START_RUN
#undef EE_PENDING
#undef EE_NEXT
#undef EE_DISPATCH
}

}  // namespace ps2::ee
