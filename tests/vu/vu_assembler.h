/*
 * Builds each instruction word at compile time by shifting its operands into place, then puts
 * finished words into a unit's micro memory. The mnemonic functions pick an opcode or index and
 * hand the operands to a few shared packers, where the bit positions live. A test pairs one lower
 * word with one upper word, ORs in flag bits where needed, and passes the list to the loader.
 * Clearing must come before loading, since it overwrites the unit's whole micro memory.
 */
#pragma once
// A small VU assembler for the tests: upper and lower words from their field layouts.
#include <cstring>
#include <vector>

#include "common/guest_word.h"
#include "common/types.h"
#include "ee/memory.h"
#include "vu/registers.h"

namespace vuasm {

using ps2::u32;

// The mask runs from x at the high bit down to w, opposite to the 0 to 3 field selectors further
// down: selector n matches mask bit 8 >> n.
constexpr u32 X = 8, Y = 4, Z = 2, W = 1, XYZW = 15;
// ORed into an upper word, above the dest field. The VU still runs the following pair before it
// stops.
constexpr u32 kEBit = 1u << 30;
constexpr u32 kIBit = 1u << 31;

// Upper words. dest uses 8 x, 4 y, 2 z, 1 w.
constexpr u32 upper(u32 op, u32 dest, u32 fd, u32 fs, u32 ft) {
    // Operands are not masked, so a register above 31 or a dest above 15 would corrupt the
    // neighbouring field.
    return dest << 21 | ft << 16 | fs << 11 | fd << 6 | op;
}
constexpr u32 upper_special(u32 index, u32 dest, u32 fs, u32 ft) {
    // The index is split: its low two bits go to bits 0-1, the rest starts at bit 6, and 0x3C
    // fills bits 2-5 between them. Index 47 gives 11 << 6 | 0x3C | 3 = 0x2FF, which is NOP.
    return dest << 21 | ft << 16 | fs << 11 | (index >> 2) << 6 | 0x3C | (index & 3);
}
constexpr u32 NOP = upper_special(47, 0, 0, 0);
constexpr u32 ADD(u32 dest, u32 fd, u32 fs, u32 ft) { return upper(40, dest, fd, fs, ft); }
// bc is 0 x to 3 w and is added to the opcode, so a larger value would select a different
// instruction.
constexpr u32 ADDbc(u32 bc, u32 dest, u32 fd, u32 fs, u32 ft) { return upper(0 + bc, dest, fd, fs, ft); }
constexpr u32 SUB(u32 dest, u32 fd, u32 fs, u32 ft) { return upper(44, dest, fd, fs, ft); }
constexpr u32 MUL(u32 dest, u32 fd, u32 fs, u32 ft) { return upper(42, dest, fd, fs, ft); }
// The second operand is the Q register, so the ft field stays zero.
constexpr u32 MULq(u32 dest, u32 fd, u32 fs) { return upper(28, dest, fd, fs, 0); }
constexpr u32 MULi(u32 dest, u32 fd, u32 fs) { return upper(30, dest, fd, fs, 0); }
constexpr u32 MADD(u32 dest, u32 fd, u32 fs, u32 ft) { return upper(41, dest, fd, fs, ft); }
constexpr u32 MADDbc(u32 bc, u32 dest, u32 fd, u32 fs, u32 ft) { return upper(8 + bc, dest, fd, fs, ft); }
constexpr u32 MAX(u32 dest, u32 fd, u32 fs, u32 ft) { return upper(43, dest, fd, fs, ft); }
constexpr u32 MINI(u32 dest, u32 fd, u32 fs, u32 ft) { return upper(47, dest, fd, fs, ft); }
constexpr u32 OPMSUB(u32 dest, u32 fd, u32 fs, u32 ft) { return upper(46, dest, fd, fs, ft); }
constexpr u32 MULAbc(u32 bc, u32 dest, u32 fs, u32 ft) { return upper_special(24 + bc, dest, fs, ft); }
constexpr u32 MADDAbc(u32 bc, u32 dest, u32 fs, u32 ft) { return upper_special(8 + bc, dest, fs, ft); }
constexpr u32 MULA(u32 dest, u32 fs, u32 ft) { return upper_special(42, dest, fs, ft); }
constexpr u32 OPMULA(u32 dest, u32 fs, u32 ft) { return upper_special(46, dest, fs, ft); }
// n is 0 to 3 and picks one of four consecutive indexes, not a count of fraction bits; 4 would
// already reach the FTOI range. The destination is ft, hence the argument order.
constexpr u32 ITOF(u32 n, u32 dest, u32 ft, u32 fs) { return upper_special(16 + n, dest, fs, ft); }
constexpr u32 FTOI(u32 n, u32 dest, u32 ft, u32 fs) { return upper_special(20 + n, dest, fs, ft); }
constexpr u32 CLIP(u32 fs, u32 ft) { return upper_special(31, XYZW, fs, ft); }

// Lower words.
constexpr u32 lower(u32 op, u32 dest, u32 ft, u32 fs, u32 imm11) {
    // Masking lets a negative offset cast to u32 fit: -2 becomes 0x7FE and leaves the register
    // fields intact.
    return op << 25 | dest << 21 | ft << 16 | fs << 11 | (imm11 & 0x7FF);
}
constexpr u32 lower_special(u32 index, u32 dest, u32 ft, u32 fs) {
    return 0x40u << 25 | dest << 21 | ft << 16 | fs << 11 | (index >> 2) << 6 | 0x3C | (index & 3);
}
// Shares major opcode 0x40 with lower_special. The func values used here stay below 0x3C, so they
// cannot be mistaken for a split index.
constexpr u32 alu(u32 func, u32 id, u32 is, u32 it) { return 0x40u << 25 | it << 16 | is << 11 | id << 6 | func; }
constexpr u32 LNOP = lower_special(0x30, 0, 0, 0);  // MOVE with no fields
constexpr u32 LQ(u32 dest, u32 ft, u32 is, u32 imm) { return lower(0x00, dest, ft, is, imm); }
// Stores swap the roles: the data register goes in the fs field and the address register in the ft
// field, the reverse of LQ.
constexpr u32 SQ(u32 dest, u32 fs, u32 it, u32 imm) { return lower(0x01, dest, it, fs, imm); }
constexpr u32 ILW(u32 dest, u32 it, u32 is, u32 imm) { return lower(0x04, dest, it, is, imm); }
constexpr u32 ISW(u32 dest, u32 it, u32 is, u32 imm) { return lower(0x05, dest, it, is, imm); }
constexpr u32 IADDIU(u32 it, u32 is, u32 imm15) {
    // The immediate is split, with bits 11-14 in the dest field and the low 11 bits at the bottom.
    // 0x7FFF therefore fills both with ones, and higher bits are dropped.
    return 0x08u << 25 | ((imm15 >> 11) & 15) << 21 | it << 16 | is << 11 | (imm15 & 0x7FF);
}
// Setting bit 25 turns opcode 0x08 into 0x09; the fields are identical.
constexpr u32 ISUBIU(u32 it, u32 is, u32 imm15) { return IADDIU(it, is, imm15) | 0x02000000; }
constexpr u32 IADD(u32 id, u32 is, u32 it) { return alu(0x30, id, is, it); }
constexpr u32 ISUB(u32 id, u32 is, u32 it) { return alu(0x31, id, is, it); }
// The immediate takes the place of id, and the destination is it. A -1 cast to u32 is stored as
// 31.
constexpr u32 IADDI(u32 it, u32 is, u32 imm5) { return alu(0x32, (imm5 & 31) >> 0, is, it); }
constexpr u32 IAND(u32 id, u32 is, u32 it) { return alu(0x34, id, is, it); }
constexpr u32 IOR(u32 id, u32 is, u32 it) { return alu(0x35, id, is, it); }
constexpr u32 FCSET(u32 imm24) { return 0x11u << 25 | (imm24 & 0xFFFFFF); }
constexpr u32 FCGET(u32 it) { return 0x1Cu << 25 | it << 16; }
// Takes no register because the VU writes the result to VI01.
constexpr u32 FCAND(u32 imm24) { return 0x12u << 25 | (imm24 & 0xFFFFFF); }
// Bit 11 moves to bit 21, the lowest dest bit, so 0x801 becomes 0x200001.
constexpr u32 imm12_fields(u32 imm12) { return ((imm12 >> 11) & 1) << 21 | (imm12 & 0x7FF); }
constexpr u32 FSSET(u32 imm12) { return 0x15u << 25 | imm12_fields(imm12); }
constexpr u32 FSAND(u32 it, u32 imm12) { return 0x16u << 25 | it << 16 | imm12_fields(imm12); }
constexpr u32 FSOR(u32 it, u32 imm12) { return 0x17u << 25 | it << 16 | imm12_fields(imm12); }
constexpr u32 FMAND(u32 it, u32 is) { return 0x1Au << 25 | it << 16 | is << 11; }
// The offset counts instruction pairs from the pair after the branch, and may be negative because
// lower masks it.
constexpr u32 B(u32 imm) { return lower(0x20, 0, 0, 0, imm); }
constexpr u32 BAL(u32 it, u32 imm) { return lower(0x21, 0, it, 0, imm); }
constexpr u32 JR(u32 is) { return lower(0x24, 0, 0, is, 0); }
constexpr u32 JALR(u32 it, u32 is) { return lower(0x25, 0, it, is, 0); }
constexpr u32 IBEQ(u32 it, u32 is, u32 imm) { return lower(0x28, 0, it, is, imm); }
constexpr u32 IBNE(u32 it, u32 is, u32 imm) { return lower(0x29, 0, it, is, imm); }
constexpr u32 IBLTZ(u32 is, u32 imm) { return lower(0x2C, 0, 0, is, imm); }
constexpr u32 IBGTZ(u32 is, u32 imm) { return lower(0x2D, 0, 0, is, imm); }
constexpr u32 IBLEZ(u32 is, u32 imm) { return lower(0x2E, 0, 0, is, imm); }
constexpr u32 IBGEZ(u32 is, u32 imm) { return lower(0x2F, 0, 0, is, imm); }
constexpr u32 MOVE(u32 dest, u32 ft, u32 fs) { return lower_special(0x30, dest, ft, fs); }
constexpr u32 MR32(u32 dest, u32 ft, u32 fs) { return lower_special(0x31, dest, ft, fs); }
constexpr u32 LQI(u32 dest, u32 ft, u32 is) { return lower_special(0x34, dest, ft, is); }
constexpr u32 SQI(u32 dest, u32 fs, u32 it) { return lower_special(0x35, dest, it, fs); }
constexpr u32 LQD(u32 dest, u32 ft, u32 is) { return lower_special(0x36, dest, ft, is); }
constexpr u32 SQD(u32 dest, u32 fs, u32 it) { return lower_special(0x37, dest, it, fs); }
// Field selectors: fsf, ftf 0 x .. 3 w.
constexpr u32 DIV(u32 fs, u32 fsf, u32 ft, u32 ftf) { return lower_special(0x38, ftf << 2 | fsf, ft, fs); }
constexpr u32 SQRT(u32 ft, u32 ftf) { return lower_special(0x39, ftf << 2, ft, 0); }
constexpr u32 RSQRT(u32 fs, u32 fsf, u32 ft, u32 ftf) { return lower_special(0x3A, ftf << 2 | fsf, ft, fs); }
constexpr u32 WAITQ = lower_special(0x3B, 0, 0, 0);
constexpr u32 MTIR(u32 it, u32 fs, u32 fsf) { return lower_special(0x3C, fsf, it, fs); }
constexpr u32 MFIR(u32 dest, u32 ft, u32 is) { return lower_special(0x3D, dest, ft, is); }
constexpr u32 ILWR(u32 dest, u32 it, u32 is) { return lower_special(0x3E, dest, it, is); }
constexpr u32 ISWR(u32 dest, u32 it, u32 is) { return lower_special(0x3F, dest, it, is); }
constexpr u32 RNEXT(u32 dest, u32 ft) { return lower_special(0x40, dest, ft, 0); }
constexpr u32 RINIT(u32 fs, u32 fsf) { return lower_special(0x42, fsf, 0, fs); }
constexpr u32 XTOP(u32 it) { return lower_special(0x68, 0, it, 0); }
constexpr u32 XITOP(u32 it) { return lower_special(0x69, 0, it, 0); }
constexpr u32 XGKICK(u32 is) { return lower_special(0x6C, 0, 0, is); }
// The caller supplies the index. fsf fills the dest field unmasked, so a full four-bit component
// mask can be passed too.
constexpr u32 EFU(u32 index, u32 fs, u32 fsf) { return lower_special(index, fsf, 0, fs); }
constexpr u32 MFP(u32 dest, u32 ft) { return lower_special(0x64, dest, ft, 0); }

// Lower comes first, matching the order in memory, so a braced pair lists the lower word before
// the upper.
struct Pair {
    u32 lower;
    u32 upper;
};

// Writes the pairs at that byte address of the unit's micro memory and counts it as a change.
inline void load_program(int unit, u32 address, const std::vector<Pair>& pairs) {
    // The mask wraps addresses at the end of micro memory: on unit 0, two pairs loaded at 0xFF8
    // land at 0xFF8 and 0. It does not align, so the address must be a multiple of 8.
    const u32 mask = unit == 0 ? 0xFFF : 0x3FFF;
    for (const Pair& p : pairs) {
        ps2::store_le<u32>(ps2::vu::micro_memory[unit] + (address & mask), p.lower);
        ps2::store_le<u32>(ps2::vu::micro_memory[unit] + (address & mask) + 4, p.upper);
        address += 8;
    }
    // Reported once, after all words are stored, and even for an empty list.
    ps2::vu::note_micro_write(static_cast<u32>(unit));
}

// A micro memory filled with NOP pairs (an all-zero word is an ADDx and would write flags).
inline void clear_micro(int unit) {
    // The filler carries no E bit, so a program that runs past its last pair is not stopped by it.
    const u32 size = unit == 0 ? 0x1000 : 0x4000;
    for (u32 a = 0; a < size; a += 8) {
        ps2::store_le<u32>(ps2::vu::micro_memory[unit] + a, LNOP);
        ps2::store_le<u32>(ps2::vu::micro_memory[unit] + a + 4, NOP);
    }
    ps2::vu::note_micro_write(static_cast<u32>(unit));
}

}  // namespace vuasm
