/*
 * Defines the instruction kinds, the field extractors and the classification of control transfers.
 * decode pairs a word with its pc and kind; the control class then tells how that kind leaves
 * straight-line code, and branch_target computes where for targets encoded in the word. The class
 * table is built at compile time and indexed by kind.
 */
#pragma once
#include <array>
#include <string>

#include "common/types.h"
#include "ee/op_kinds.h"

namespace ps2::ee {

enum OpKind : u16 {
    Invalid,
#define EE_KIND_ENUM(name, group, lo, hi) name,
    EE_OP_KINDS(EE_KIND_ENUM)
#undef EE_KIND_ENUM
    kOpKindCount
};
static_assert(kOpKindCount == 352);

struct Instruction {
    u32 pc;
    u32 word;
    u16 kind;
};

enum ControlClass : u8 {
    kNoTransfer = 0,
    kBranch = 1,
    kBranchLikely = 2,
    kJump = 3,
    kCall = 4,
    kJumpRegister = 5,
    kCallRegister = 6,
    kEndsExecution = 7,
};

// Instruction fields.
inline u32 op_rs(u32 w) { return (w >> 21) & 31; }
inline u32 op_rt(u32 w) { return (w >> 16) & 31; }
inline u32 op_rd(u32 w) { return (w >> 11) & 31; }
inline u32 op_sa(u32 w) { return (w >> 6) & 31; }
inline u32 op_funct(u32 w) { return w & 63; }
inline u16 op_imm(u32 w) { return static_cast<u16>(w); }
// The s16 cast extends the sign: 0xFFFC gives -4, where op_imm gives 65532.
inline s32 op_simm(u32 w) { return static_cast<s16>(w); }

// The kind alone: the interpreter's hot path, returned in a register.
u16 decode_kind(u32 word);
inline Instruction decode(u32 word, u32 pc) { return {pc, word, decode_kind(word)}; }
const char* kind_name(u32 kind);

constexpr std::array<u8, kOpKindCount> make_control_classes() {
    std::array<u8, kOpKindCount> control = {};
    for (u16 k : {Bltz, Bgez, Beq, Bne, Blez, Bgtz, Bc0f, Bc0t, Bc1f, Bc1t, Bc2f, Bc2t}) control[k] = kBranch;
    for (u16 k : {Bltzl, Bgezl, Beql, Bnel, Blezl, Bgtzl, Bc0fl, Bc0tl, Bc1fl, Bc1tl, Bc2fl, Bc2tl}) {
        control[k] = kBranchLikely;
    }
    control[J] = kJump;
    // The linking branches count as calls although they are conditional, and the likely ones are
    // not told apart here, so kCall alone does not mean the transfer is taken.
    for (u16 k : {Jal, Bltzal, Bgezal, Bltzall, Bgezall}) control[k] = kCall;
    control[Jr] = kJumpRegister;
    control[Jalr] = kCallRegister;
    control[Invalid] = kEndsExecution;
    control[Eret] = kEndsExecution;
    return control;
}
inline constexpr std::array<u8, kOpKindCount> control_classes = make_control_classes();
constexpr u8 control_class(u32 kind) { return kind < kOpKindCount ? control_classes[kind] : u8{kNoTransfer}; }
// Likely branches count too, even though their slot is skipped when not taken. Eret and Invalid
// have none.
constexpr bool has_delay_slot(u32 kind) {
    const u8 c = control_class(kind);
    return c != kNoTransfer && c != kEndsExecution;
}
// Meaningful only for kinds with an encoded target, not Jr, Jalr or Eret. J and Jal keep the top
// four bits of the delay slot's address: word 0x0C040010 at 0x00100000 goes to 0x00100040.
// Branches count words from the delay slot, so an offset of -1 targets the branch itself.
inline u32 branch_target(const Instruction& in) {
    if (in.kind == J || in.kind == Jal) return ((in.pc + 4) & 0xF0000000) | ((in.word & 0x03FFFFFF) << 2);
    return in.pc + 4 + (static_cast<u32>(op_simm(in.word)) << 2);
}
std::string disassemble(const Instruction& instruction);

}  // namespace ps2::ee
