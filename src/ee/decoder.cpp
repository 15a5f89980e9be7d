/*
 * Turns a 32-bit instruction word into its kind by table lookup. The list in EE_OP_KINDS gives
 * each kind a group and a range of field values, from which one table per group is filled at
 * compile time. decode_kind picks the group from the major opcode and, where needed, a second
 * field, then indexes that table; slots nobody claimed stay 0, which is Invalid.
 */
#include "ee/decoder.h"

#include <array>
#include <cstdio>

namespace ps2::ee {

namespace {

enum Group : u8 {
    Special, Regimm, Primary, Mmi, Mmi0, Mmi1, Mmi2, Mmi3,
    Cop0Rs, Cop0Bc, Cop0Fn, Cop1Rs, Cop1Bc, Cop1S, Cop1W, Cop2Rs, Cop2Bc, Vu1, Vu2,
    kGroupCount
};

struct KindInfo {
    const char* name;
    Group group;
    u8 lo;
    u8 hi;
};

// Indexed by kind, so it must list the kinds in the same order as OpKind; both expand EE_OP_KINDS
// after a leading Invalid.
constexpr KindInfo kKinds[] = {
    {"Invalid", kGroupCount, 0, 0},
#define EE_KIND_INFO(name, group, lo, hi) {#name, group, lo, hi},
    EE_OP_KINDS(EE_KIND_INFO)
#undef EE_KIND_INFO
};
static_assert(std::size(kKinds) == kOpKindCount);

// One table per group, indexed by its selecting field (special2 codes reach 0x43).
struct DecodeTables {
    u16 table[kGroupCount][128] = {};

    constexpr DecodeTables() {
        // Starts at 1 because the Invalid row names kGroupCount, which is past the last table.
        // Ranges include hi, and where two overlap the later kind wins.
        for (u16 kind = 1; kind < kOpKindCount; ++kind) {
            for (u32 f = kKinds[kind].lo; f <= kKinds[kind].hi; ++f) table[kKinds[kind].group][f] = kind;
        }
    }
};
constexpr DecodeTables kTables;

constexpr u16 kInvalidKind = Invalid;

u16 lookup(Group g, u32 field) { return kTables.table[g][field & 127]; }

}  // namespace

u16 decode_kind(u32 w) {
    const u32 op = w >> 26;
    switch (op) {
    case 0: return lookup(Special, op_funct(w));
    case 1: return lookup(Regimm, op_rt(w));
    case 16:
        switch (op_rs(w)) {
        case 0: return Mfc0;
        case 4: return Mtc0;
        case 8: return op_rt(w) <= 3 ? lookup(Cop0Bc, op_rt(w)) : kInvalidKind;
        case 16: return lookup(Cop0Fn, op_funct(w));
        default: return Invalid;
        }
    case 17:
        switch (op_rs(w)) {
        case 0:
        case 2:
        case 4:
        case 6: return lookup(Cop1Rs, op_rs(w));
        case 8: return op_rt(w) <= 3 ? lookup(Cop1Bc, op_rt(w)) : kInvalidKind;
        case 16: return lookup(Cop1S, op_funct(w));
        case 20: return lookup(Cop1W, op_funct(w));
        default: return Invalid;
        }
    case 18:
        // Bit 25 is the top bit of rs. When set, the lower rs bits belong to the vector
        // instruction's dest field, so this test must come before the switch on rs.
        if (w & (1u << 25)) {
            const u32 funct = op_funct(w);
            if (funct < 60) return lookup(Vu1, funct);
            // Functs 60 to 63 extend the code with sa: sa 16 and funct 63 give 16 * 4 + 3 = 0x43.
            return lookup(Vu2, op_sa(w) * 4 + (funct & 3));
        }
        switch (op_rs(w)) {
        case 1:
        case 2:
        case 5:
        case 6: return lookup(Cop2Rs, op_rs(w));
        case 8: return op_rt(w) <= 3 ? lookup(Cop2Bc, op_rt(w)) : kInvalidKind;
        default: return Invalid;
        }
    case 28:
        switch (op_funct(w)) {
        case 8: return lookup(Mmi0, op_sa(w));
        case 40: return lookup(Mmi1, op_sa(w));
        case 9: return lookup(Mmi2, op_sa(w));
        case 41: return lookup(Mmi3, op_sa(w));
        // The five forms, sa 0 to 4, share one kind, so the form has to be read from the word
        // again.
        case 48: return op_sa(w) < 5 ? u16{Pmfhl} : kInvalidKind;
        case 49: return op_sa(w) == 0 ? u16{Pmthl} : kInvalidKind;
        default: return lookup(Mmi, op_funct(w));
        }
    default: return lookup(Primary, op);
    }
}

const char* kind_name(u32 kind) { return kind < kOpKindCount ? kKinds[kind].name : "Invalid"; }


std::string disassemble(const Instruction& in) {
    char line[96];
    std::snprintf(line, sizeof line, "%08X: %08X %s", in.pc, in.word, kind_name(in.kind));
    return line;
}

}  // namespace ps2::ee
