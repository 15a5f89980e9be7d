#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "common/env.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "iop/bus.h"
#include "iop/cpu.h"
#include "iop/kernel.h"
#include "iop/memory.h"

namespace ps2::iop {

Cpu cpu;

namespace {

constexpr u32 kRamMask = kRamSize - 1;

u8 probe_bits[65536];

// The handlers an instruction word decodes to. No-op is 0 so that a never-filled decode entry (which
// stands for the word 0, SLL r0) runs as what it is.
enum Op : u8 {
    kNop, kUnknown, kSll, kSrl, kSra, kSllv, kSrlv, kSrav, kJr, kJalr, kSyscall, kBreak, kMfhi, kMthi,
    kMflo, kMtlo, kMult, kMultu, kDiv, kDivu, kAddu, kSubu, kAnd, kOr, kXor, kNor, kSlt, kSltu, kRegimm,
    kJ, kJal, kBeq, kBne, kBlez, kBgtz, kAddiu, kSlti, kSltiu, kAndi, kOri, kXori, kLui, kCop0, kLb, kLh,
    kLwl, kLw, kLbu, kLhu, kLwr, kSb, kSh, kSwl, kSw, kSwr, kHle, kLoadToZero, kOpCount
};

// Every decoded IOP RAM word, keyed by the word it came from: a word changed since (a guest store, a
// loader, a transfer, a snapshot) no longer matches and is decoded again, so code that writes over
// itself runs its new instructions and no writer of IOP RAM has to report. An entry is a function of
// its key alone, so even a word fetched from a misaligned pc may use the entry of its word index.
// The fields are the register numbers; shifts by a constant keep the amount in `a`. An instruction
// that only writes a register and writes r0 decodes to a no-op, so handlers need not keep r0 zero.
// The entry holds its handler's address, so the dispatch jumps through it without a table; the
// addresses belong to one compiled interpreter, so each kind has its own array (see interpret_as).
struct Decoded {
    u32 key;
    u8 op;
    u8 a;  // rs, or the shift amount
    u8 b;  // rt
    u8 c;  // rd
    const void* handler;
};
static_assert(sizeof(Decoded) == 16);
template <bool kProbing>
Decoded decoded[kRamSize / 4];
// The entry of the aligned word at a RAM offset, by the offset itself (one step less than its index).
inline Decoded* entry_at(u8* entries, u32 aligned_offset) {
    return reinterpret_cast<Decoded*>(entries + 4 * static_cast<uintptr_t>(aligned_offset));
}

inline u32 rs(u32 w) { return (w >> 21) & 31; }
inline u32 rt(u32 w) { return (w >> 16) & 31; }
inline u32 rd(u32 w) { return (w >> 11) & 31; }
inline u32 shamt(u32 w) { return (w >> 6) & 31; }
inline u32 simm(u32 w) { return static_cast<u32>(static_cast<s32>(static_cast<s16>(w))); }
inline u32 uimm(u32 w) { return w & 0xFFFF; }

u8 decode_op(u32 w) {
    // Instructions whose only effect is a write to the register numbered here.
    const auto pure = [](u32 dest, Op op) { return dest == 0 ? kNop : op; };
    switch (w >> 26) {
        case 0:
            switch (w & 63) {
                case 0: return pure(rd(w), kSll);
                case 2: return pure(rd(w), kSrl);
                case 3: return pure(rd(w), kSra);
                case 4: return pure(rd(w), kSllv);
                case 6: return pure(rd(w), kSrlv);
                case 7: return pure(rd(w), kSrav);
                case 8: return kJr;
                case 9: return rd(w) == 0 ? kJr : kJalr;
                case 12: return kSyscall;
                case 13: return kBreak;
                case 15: return kNop;
                case 16: return pure(rd(w), kMfhi);
                case 17: return kMthi;
                case 18: return pure(rd(w), kMflo);
                case 19: return kMtlo;
                case 24: return kMult;
                case 25: return kMultu;
                case 26: return kDiv;
                case 27: return kDivu;
                case 32: case 33: return pure(rd(w), kAddu);
                case 34: case 35: return pure(rd(w), kSubu);
                case 36: return pure(rd(w), kAnd);
                case 37: return pure(rd(w), kOr);
                case 38: return pure(rd(w), kXor);
                case 39: return pure(rd(w), kNor);
                case 42: return pure(rd(w), kSlt);
                case 43: return pure(rd(w), kSltu);
                default: return kUnknown;
            }
        case 1: return kRegimm;
        case 2: return kJ;
        case 3: return kJal;
        case 4: return kBeq;
        case 5: return kBne;
        case 6: return kBlez;
        case 7: return kBgtz;
        case 8: case 9: return pure(rt(w), kAddiu);
        case 10: return pure(rt(w), kSlti);
        case 11: return pure(rt(w), kSltiu);
        case 12: return pure(rt(w), kAndi);
        case 13: return pure(rt(w), kOri);
        case 14: return pure(rt(w), kXori);
        case 15: return pure(rt(w), kLui);
        case 16: return kCop0;
        // A load into r0 still reaches the bus.
        case 32: return rt(w) == 0 ? kLoadToZero : kLb;
        case 33: return rt(w) == 0 ? kLoadToZero : kLh;
        case 34: return rt(w) == 0 ? kLoadToZero : kLwl;
        case 35: return rt(w) == 0 ? kLoadToZero : kLw;
        case 36: return rt(w) == 0 ? kLoadToZero : kLbu;
        case 37: return rt(w) == 0 ? kLoadToZero : kLhu;
        case 38: return rt(w) == 0 ? kLoadToZero : kLwr;
        case 40: return kSb;
        case 41: return kSh;
        case 42: return kSwl;
        case 43: return kSw;
        case 46: return kSwr;
        case 47: return kNop;
        case 63: return kHle;
        default: return kUnknown;
    }
}

[[gnu::noinline]] Decoded decode(u32 w) {
    const u8 op = decode_op(w);
    const bool constant_shift = op == kSll || op == kSrl || op == kSra;
    return {w, op, static_cast<u8>(constant_shift ? shamt(w) : rs(w)), static_cast<u8>(rt(w)),
            static_cast<u8>(rd(w)), nullptr};
}

// RAM (and its mirrors in the first 8 MiB of every segment) is read inline; the rest goes to the bus.
inline bool in_ram(u32 address) { return (address & 0x1FFFFFFF) <= 0x7FFFFF; }

// The slow paths see the live pc (I/O reports print it).
#define IOP_BUS(call) (c.pc = pc, call)

inline u32 load32(Cpu& c, u32 pc, u32 address) {
    if (in_ram(address)) {
        const u32 off = address & kRamMask;
        return off <= kRamSize - 4 ? load_le<u32>(ram + off) : ram_read32(off);
    }
    return IOP_BUS(read32(address));
}

inline u16 load16(Cpu& c, u32 pc, u32 address) {
    if (in_ram(address)) {
        const u32 off = address & kRamMask;
        return off <= kRamSize - 2 ? load_le<u16>(ram + off) : ram_read16(off);
    }
    return IOP_BUS(read16(address));
}

inline u8 load8(Cpu& c, u32 pc, u32 address) {
    return in_ram(address) ? ram[address & kRamMask] : IOP_BUS(read8(address));
}

inline void store32(Cpu& c, u32 pc, u32 address, u32 value) {
    if (in_ram(address)) {
        const u32 off = address & kRamMask;
        if (off <= kRamSize - 4) {
            store_le<u32>(ram + off, value);
        } else {
            ram_write32(off, value);
        }
        return;
    }
    IOP_BUS(write32(address, value));
}

inline void store16(Cpu& c, u32 pc, u32 address, u16 value) {
    if (in_ram(address)) {
        const u32 off = address & kRamMask;
        if (off <= kRamSize - 2) {
            store_le<u16>(ram + off, value);
        } else {
            ram_write16(off, value);
        }
        return;
    }
    IOP_BUS(write16(address, value));
}

inline void store8(Cpu& c, u32 pc, u32 address, u8 value) {
    if (in_ram(address)) {
        ram[address & kRamMask] = value;
        return;
    }
    IOP_BUS(write8(address, value));
}

void divide(Cpu& c, u32 a, u32 b) {
    const s32 sa = static_cast<s32>(a);
    const s32 sb = static_cast<s32>(b);
    if (b == 0) {
        c.lo = sa >= 0 ? 0xFFFFFFFF : 1;
        c.hi = a;
    } else if (a == 0x80000000 && sb == -1) {
        c.lo = 0x80000000;
        c.hi = 0;
    } else {
        c.lo = static_cast<u32>(sa / sb);
        c.hi = static_cast<u32>(sa % sb);
    }
}

void divide_unsigned(Cpu& c, u32 a, u32 b) {
    if (b == 0) {
        c.lo = 0xFFFFFFFF;
        c.hi = a;
    } else {
        c.lo = a / b;
        c.hi = a % b;
    }
}

void cop0(Cpu& c, u32 w) {
    switch (rs(w)) {
        case 0: {  // MFC0
            u32 v = 0;
            switch (rd(w)) {
                case 12: v = c.sr; break;
                case 13: v = c.cause; break;
                case 14: v = c.epc; break;
                case 15: v = 0x1F; break;  // processor id
                default: break;
            }
            c.gpr[rt(w)] = v;
            break;
        }
        case 4:  // MTC0
            switch (rd(w)) {
                case 12: c.sr = c.gpr[rt(w)]; break;
                case 13: c.cause = c.gpr[rt(w)]; break;
                case 14: c.epc = c.gpr[rt(w)]; break;
                default: break;
            }
            break;
        default:
            if ((w & 0x3F) == 0x10) c.sr = (c.sr & ~0xFu) | ((c.sr >> 2) & 0xF);  // RFE pops the mode stack
            break;
    }
}

void probe_hit(const Cpu& c) {
    const kernel::Thread* t = kernel::current_thread();
    log("[iop-probe] 0x%08X a0 %08X a1 %08X a2 %08X a3 %08X v0 %08X v1 %08X s0 %08X s1 %08X ra %08X thread %d "
        "time %llu\n",
        c.pc, c.gpr[kA0], c.gpr[kA1], c.gpr[kA2], c.gpr[kA3], c.gpr[kV0], c.gpr[kV1], c.gpr[kS0], c.gpr[kS1],
        c.gpr[kRa], t ? t->id : 0, static_cast<unsigned long long>(cycles()));
    static const char* mem_text = env_text("PS2_IOP_PROBE_MEM");
    if (mem_text == nullptr) return;
    const u32 base = c.gpr[std::atoi(mem_text) & 31];
    if ((base & 0x1FFFFFFF) > 0x1FFFC0) return;
    std::string line = std::string("[iop-probe]   r") + mem_text + ":";
    for (u32 i = 0; i < 16; ++i) {
        char item[12];
        std::snprintf(item, sizeof item, " %08X", ram_read32((base + 4 * i) & kRamMask));
        line += item;
    }
    log("%s\n", line.c_str());
}

}  // namespace

void parse_probe_list(const char* text, u8* bitmap) {
    std::memset(bitmap, 0, 65536);
    const char* p = text;
    while (*p != '\0') {
        char* end = nullptr;
        const u32 address = static_cast<u32>(std::strtoul(p, &end, 16));
        if (end != p) bitmap[(address >> 5) & 0xFFFF] |= static_cast<u8>(1u << ((address >> 2) & 7));
        p = end;
        if (*p != '\0') ++p;
    }
}

bool probe_init() {
    const char* text = env_text("PS2_IOP_PROBE");
    if (text == nullptr) return false;
    parse_probe_list(text, probe_bits);
    return true;
}

u32 fetch_word(u32 address) {
    if ((address & 0x1F800000) != 0) return fetch_fault(address);
    return ram_read32(address & kRamMask);
}

void log_syscall(Cpu& c, u32 address) { log("[iop] syscall at 0x%08X (v0 0x%X)\n", address, c.gpr[kV0]); }

void unknown_instruction(Cpu& c, u32 address, u32 word) {
    log("[iop] unknown instruction %08X at 0x%08X (ra 0x%08X)\n", word, address, c.gpr[kRa]);
    fault("unknown instruction");
}

// Without these GCC merges the handlers' identical tails back into one shared jump.
#if defined(__clang__)
#define IOP_KEEP_TAILS
#else
#define IOP_KEEP_TAILS __attribute__((optimize("no-crossjumping", "no-tree-tail-merge", "no-gcse")))
#endif

namespace {

// Where a straight run after the instruction at seq (with left budget once it is charged) must stop
// for a look: where the budget is spent, or at the first word the fetch cannot take inline from RAM
// (the end of the 8 MiB of RAM mirrors in this segment, at once for a misaligned or outside pc, and
// with the probe on at every word).
template <bool kProbing>
u32 run_stop_for(u32 seq, s64 left) {
    const u32 first = seq + 4;
    if (kProbing || (first & 0x1F800003) != 0) return first;
    const u32 ram_end = (first | 0x7FFFFF) + 1;
    const u64 steps = std::min<u64>((ram_end - seq) >> 2, static_cast<u64>(left) + 1);
    return seq + 4 * static_cast<u32>(steps);
}

// With the probe on every fetch takes the slow way; the two kinds of step are compiled apart so that
// the usual one tests its fetches against a constant.
template <bool kProbing>
IOP_KEEP_TAILS void interpret_as(Cpu& c, s64& budget) {
    // Threaded dispatch: every handler ends in its own copy of the fetch and the indirect jump, which
    // the host predicts far better than one shared jump. The jump goes through the word's decode entry.
    static void* const table[kOpCount] = {
        &&op_nop,  &&unknown,  &&fn_sll,   &&fn_srl,   &&fn_sra,   &&fn_sllv,  &&fn_srlv,    &&fn_srav,
        &&fn_jr,   &&fn_jalr,  &&fn_syscall, &&fn_break, &&fn_mfhi, &&fn_mthi, &&fn_mflo,  &&fn_mtlo,
        &&fn_mult, &&fn_multu, &&fn_div,   &&fn_divu,  &&fn_addu,  &&fn_subu,  &&fn_and,     &&fn_or,
        &&fn_xor,  &&fn_nor,   &&fn_slt,   &&fn_sltu,  &&regimm,   &&op_j,     &&op_jal,     &&op_beq,
        &&op_bne,  &&op_blez,  &&op_bgtz,  &&op_addiu, &&op_slti,  &&op_sltiu, &&op_andi,    &&op_ori,
        &&op_xori, &&op_lui,   &&op_cop0,  &&op_lb,    &&op_lh,    &&op_lwl,   &&op_lw,      &&op_lbu,
        &&op_lhu,  &&op_lwr,   &&op_sb,    &&op_sh,    &&op_swl,   &&op_sw,    &&op_swr,     &&op_hle,
        &&op_load_to_zero,
    };

    u32* const r = c.gpr;
    // Only native code can write r0 between instructions; a register set restored from outside may not.
    r[0] = 0;
    // The program counters and the budget live in locals (guest stores could alias them in memory) and
    // are written back wherever other code may look at them. The next instruction to run is always at
    // seq + 4, so a plain instruction only steps seq. A jump sets seq just before its target while its
    // delay slot runs; that slot's own address is slot_at, and it is the slot while seq is slot_seq.
    // pc and npc (the next instruction and the one after) are set only to be written back.
    u32 pc = c.pc;
    u32 npc = c.next_pc;
    u32 seq = pc - 4;
    u32 fetch_at = 0;
    u32 slot_at = 0;
    u32 slot_seq = 0;
    s64 left = budget;
    // A straight run is charged at its end: while it lasts the budget is run_left less the steps of seq
    // from run_seq, and it must stop for a look when seq reaches run_stop (see run_stop_for).
    u32 run_seq = 0;
    s64 run_left = 0;
    u32 run_stop = 0;
    u32 w = 0;
    // Every entry starts as that of the word 0 (SLL r0, a no-op), so a match always has a handler.
    static bool filled = false;
    if (!filled) [[unlikely]] {
        std::fill(std::begin(decoded<kProbing>), std::end(decoded<kProbing>), Decoded{0, kNop, 0, 0, 0, &&op_nop});
        filled = true;
    }
    Decoded* d = decoded<kProbing>;
    // The bases of the entries and of RAM stay in registers: formed again at every dispatch they cost
    // an instruction each.
    u8* entries = reinterpret_cast<u8*>(decoded<kProbing>);
    asm("" : "+r"(entries));
    u8* memory = ram;
    asm("" : "+r"(memory));
    // An aligned word in RAM cannot run past its top: one test for both.
    constexpr u32 fetch_mask = kProbing ? ~0u : 0x1F800003u;
    // The kernel asks to yield only from native code: the bus beyond RAM, native exports, faults. Only
    // those handlers test the flags; a request already standing at entry lets one instruction run, which
    // the budget does by holding back all but one cycle.
    bool single = false;
    s64 held = 0;
    if (left >= 1 && kernel::should_yield()) {
        single = true;
        held = left - 1;
        left = 1;
    }
#define IOP_SYNC_AT(at, next) (c.pc = (at), c.next_pc = (next), budget = left + held)
#define IOP_SYNC() IOP_SYNC_AT(pc, npc)
#define IOP_JUMP()                                               \
    do {                                                         \
        if (d->key != w) [[unlikely]] goto redecode;             \
        goto* d->handler;                                        \
    } while (0)
#define IOP_FETCH(where)                                                            \
    do {                                                                            \
        fetch_at = (where);                                                         \
        if ((fetch_at & fetch_mask) != 0) goto fetch_slow;                          \
        w = load_le<u32>(memory + (fetch_at & kRamMask));                           \
        d = entry_at(entries, fetch_at & kRamMask);                                 \
        IOP_JUMP();                                                                 \
    } while (0)
// The budget left once the instruction at seq is charged.
#define LEFT_NOW() (run_left - static_cast<s64>((seq - run_seq) >> 2))
#define IOP_START_RUN()                               \
    do {                                              \
        run_seq = seq;                                \
        run_left = left;                              \
        run_stop = run_stop_for<kProbing>(seq, left); \
    } while (0)
// Inside a run the next word is in RAM and the budget holds.
#define IOP_START()                                  \
    do {                                             \
        seq += 4;                                    \
        if (seq == run_stop) [[unlikely]] goto edge; \
        w = load_le<u32>(memory + (seq & kRamMask)); \
        d = entry_at(entries, seq & kRamMask);       \
        IOP_JUMP();                                  \
    } while (0)
// After a jump, and wherever npc is set: the instruction at seq + 4 (a delay slot) runs, then the one
// at npc; left is the budget before it.
#define IOP_START_TO_FROM_LEFT(next)    \
    do {                                \
        npc = (next);                   \
        pc = seq + 4;                   \
        if (--left < 0) goto exhausted; \
        slot_at = pc;                   \
        seq = npc - 4;                  \
        slot_seq = seq;                 \
        IOP_START_RUN();                \
        IOP_FETCH(slot_at);             \
    } while (0)
#define IOP_START_TO(next)            \
    do {                              \
        left = LEFT_NOW();            \
        IOP_START_TO_FROM_LEFT(next); \
    } while (0)
// The address of the running instruction, for the few that use it.
#define HERE() (seq == slot_seq ? slot_at : seq)
// What other code sees as the live pc.
#define LIVE_PC (seq + 4)
// Handlers that write a register never see r0 as the destination (see decode_op).
#define NEXT() IOP_START()
// After an instruction that ran native code.
#define NEXT_CHECKED()                  \
    do {                                \
        r[0] = 0;                       \
        left = LEFT_NOW();              \
        if (kernel::should_yield()) {   \
            pc = seq + 4;               \
            npc = seq + 8;              \
            goto yield;                 \
        }                               \
        IOP_START();                    \
    } while (0)
// Goes on from pc and npc.
#define NEXT_CHECKED_TO_NPC()                   \
    do {                                        \
        r[0] = 0;                               \
        if (kernel::should_yield()) goto yield; \
        seq = pc - 4;                           \
        IOP_START_TO_FROM_LEFT(npc);            \
    } while (0)
#define BRANCH_IF(condition)                                         \
    do {                                                             \
        if (condition) IOP_START_TO(HERE() + 4 + (simm(w) << 2));    \
        NEXT();                                                      \
    } while (0)
#define RS r[d->a]
#define RT r[d->b]
#define RD r[d->c]
// RAM words, halves and bytes are read and written inline when aligned; the rest goes to the bus.
#define LOAD(mask, type, slow, dest, ea)                                   \
    do {                                                                   \
        const u32 at = (ea);                                               \
        if ((at & (mask)) == 0) {                                          \
            dest = load_le<type>(memory + (at & kRamMask));                \
            NEXT();                                                        \
        }                                                                  \
        dest = slow(c, LIVE_PC, at);                                       \
        NEXT_CHECKED();                                                    \
    } while (0)
#define STORE(mask, type, slow, ea, value)                                 \
    do {                                                                   \
        const u32 at = (ea);                                               \
        if ((at & (mask)) == 0) {                                          \
            store_le<type>(memory + (at & kRamMask), value);               \
            NEXT();                                                        \
        }                                                                  \
        slow(c, LIVE_PC, at, value);                                       \
        NEXT_CHECKED();                                                    \
    } while (0)

    IOP_START_TO_FROM_LEFT(npc);

edge:
    // A run ends at the budget, or before a word that is not plainly in RAM (or any, with the probe on).
    left = LEFT_NOW();
    if (left < 0) {
        pc = seq;
        npc = seq + 4;
        goto exhausted;
    }
    IOP_START_RUN();
    IOP_FETCH(seq);

redecode:
    *d = decode(w);
    d->handler = table[d->op];
    goto* d->handler;

fetch_slow:
    // The instruction at fetch_at is about to run, then the one at seq + 4.
    if (kProbing && (probe_bits[(fetch_at >> 5) & 0xFFFF] >> ((fetch_at >> 2) & 7) & 1)) {
        IOP_SYNC_AT(fetch_at, LIVE_PC);
        probe_hit(c);
    }
    if ((fetch_at & 0x1F800000) != 0) {
        IOP_SYNC_AT(fetch_at, LIVE_PC);
        fetch_fault(fetch_at);
        // The fault stands for a no-op; it asked for a reschedule.
        NEXT_CHECKED();
    }
    w = ram_read32(fetch_at & kRamMask);
    d = &decoded<kProbing>[(fetch_at & kRamMask) >> 2];
    IOP_JUMP();

exhausted:
    if (single) {
        // The one instruction allowed by a standing request has run; the rest of the budget returns.
        single = false;
        left += held + 1;
        held = 0;
        NEXT_CHECKED_TO_NPC();
    }
yield:
    IOP_SYNC();
    return;

unknown:
    left = LEFT_NOW();
    IOP_SYNC_AT(LIVE_PC, LIVE_PC + 4);
    unknown_instruction(c, HERE(), w);
    return;

fn_sll: RD = RT << d->a; NEXT();
fn_srl: RD = RT >> d->a; NEXT();
fn_sra: RD = static_cast<u32>(static_cast<s32>(RT) >> d->a); NEXT();
fn_sllv: RD = RT << (RS & 31); NEXT();
fn_srlv: RD = RT >> (RS & 31); NEXT();
fn_srav: RD = static_cast<u32>(static_cast<s32>(RT) >> (RS & 31)); NEXT();
fn_jr: IOP_START_TO(RS);
fn_jalr: {
    const u32 target = RS;
    RD = HERE() + 8;
    IOP_START_TO(target);
}
fn_syscall: left = LEFT_NOW(); IOP_SYNC_AT(LIVE_PC, LIVE_PC + 4); log_syscall(c, HERE()); NEXT_CHECKED();
fn_break: log("[iop] break at 0x%08X\n", HERE()); NEXT_CHECKED();
fn_mfhi: RD = c.hi; NEXT();
fn_mthi: c.hi = RS; NEXT();
fn_mflo: RD = c.lo; NEXT();
fn_mtlo: c.lo = RS; NEXT();
fn_mult: {
    const s64 p = static_cast<s64>(static_cast<s32>(RS)) * static_cast<s32>(RT);
    c.lo = static_cast<u32>(p);
    c.hi = static_cast<u32>(static_cast<u64>(p) >> 32);
    NEXT();
}
fn_multu: {
    const u64 p = static_cast<u64>(RS) * RT;
    c.lo = static_cast<u32>(p);
    c.hi = static_cast<u32>(p >> 32);
    NEXT();
}
fn_div: divide(c, RS, RT); NEXT();
fn_divu: divide_unsigned(c, RS, RT); NEXT();
fn_addu: RD = RS + RT; NEXT();
fn_subu: RD = RS - RT; NEXT();
fn_and: RD = RS & RT; NEXT();
fn_or: RD = RS | RT; NEXT();
fn_xor: RD = RS ^ RT; NEXT();
fn_nor: RD = ~(RS | RT); NEXT();
fn_slt: RD = static_cast<s32>(RS) < static_cast<s32>(RT); NEXT();
fn_sltu: RD = RS < RT; NEXT();

regimm: {
    const u32 kind = d->b;
    const bool negative = static_cast<s32>(RS) < 0;
    const bool taken = (kind & 1) ? !negative : negative;
    if (kind == 16 || kind == 17) r[kRa] = HERE() + 8;
    BRANCH_IF(taken);
}
op_jal: {
    const u32 here = HERE();
    r[kRa] = here + 8;
    IOP_START_TO((here & 0xF0000000) | ((w & 0x3FFFFFF) << 2));
}
op_j: IOP_START_TO((HERE() & 0xF0000000) | ((w & 0x3FFFFFF) << 2));
op_beq: BRANCH_IF(RS == RT);
op_bne: BRANCH_IF(RS != RT);
op_blez: BRANCH_IF(static_cast<s32>(RS) <= 0);
op_bgtz: BRANCH_IF(static_cast<s32>(RS) > 0);
op_addiu: RT = RS + simm(w); NEXT();
op_slti: RT = static_cast<s32>(RS) < static_cast<s32>(simm(w)); NEXT();
op_sltiu: RT = RS < simm(w); NEXT();
op_andi: RT = RS & uimm(w); NEXT();
op_ori: RT = RS | uimm(w); NEXT();
op_xori: RT = RS ^ uimm(w); NEXT();
op_lui: RT = w << 16; NEXT();
op_cop0: cop0(c, w); NEXT_CHECKED();
op_lb: {
    const u32 ea = RS + simm(w);
    if ((ea & 0x1F800000) == 0) {
        RT = static_cast<u32>(static_cast<s8>(memory[ea & kRamMask]));
        NEXT();
    }
    RT = static_cast<u32>(static_cast<s8>(load8(c, LIVE_PC, ea)));
    NEXT_CHECKED();
}
op_lh: {
    const u32 ea = RS + simm(w);
    if ((ea & 0x1F800001) == 0) {
        RT = static_cast<u32>(static_cast<s16>(load_le<u16>(memory + (ea & kRamMask))));
        NEXT();
    }
    RT = static_cast<u32>(static_cast<s16>(load16(c, LIVE_PC, ea)));
    NEXT_CHECKED();
}
op_lwl: {
    const u32 ea = RS + simm(w);
    const u32 shift = (ea & 3) * 8;
    const u32 word = load32(c, LIVE_PC, ea & ~3u);
    RT = (RT & (0x00FFFFFFu >> shift)) | (word << (24 - shift));
    NEXT_CHECKED();
}
op_lw: LOAD(0x1F800003, u32, load32, RT, RS + simm(w));
op_lbu: LOAD(0x1F800000, u8, load8, RT, RS + simm(w));
op_lhu: LOAD(0x1F800001, u16, load16, RT, RS + simm(w));
op_lwr: {
    const u32 ea = RS + simm(w);
    const u32 shift = (ea & 3) * 8;
    const u32 word = load32(c, LIVE_PC, ea & ~3u);
    RT = (RT & ~(0xFFFFFFFFu >> shift)) | (word >> shift);
    NEXT_CHECKED();
}
op_load_to_zero: {
    // Only the bus sees it; a read of RAM has no effect at all.
    const u32 ea = RS + simm(w);
    switch (w >> 26) {
        case 32: case 36: (void)load8(c, LIVE_PC, ea); break;
        case 33: case 37: (void)load16(c, LIVE_PC, ea); break;
        case 35: (void)load32(c, LIVE_PC, ea); break;
        default: (void)load32(c, LIVE_PC, ea & ~3u); break;  // LWL and LWR read the aligned word
    }
    NEXT_CHECKED();
}
op_sb: STORE(0x1F800000, u8, store8, RS + simm(w), static_cast<u8>(RT));
op_sh: STORE(0x1F800001, u16, store16, RS + simm(w), static_cast<u16>(RT));
op_swl: {
    const u32 ea = RS + simm(w);
    const u32 shift = (ea & 3) * 8;
    const u32 word = load32(c, LIVE_PC, ea & ~3u);
    store32(c, LIVE_PC, ea & ~3u, (word & ~(0xFFFFFFFFu >> (24 - shift))) | (RT >> (24 - shift)));
    NEXT_CHECKED();
}
op_sw: STORE(0x1F800003, u32, store32, RS + simm(w), RT);
op_swr: {
    const u32 ea = RS + simm(w);
    const u32 shift = (ea & 3) * 8;
    const u32 word = load32(c, LIVE_PC, ea & ~3u);
    store32(c, LIVE_PC, ea & ~3u, (word & ~(0xFFFFFFFFu << shift)) | (RT << shift));
    NEXT_CHECKED();
}
op_nop: NEXT();
op_hle:
    // The trap returns to the caller at once: pc = ra before the body runs.
    pc = r[kRa];
    npc = r[kRa] + 4;
    left = LEFT_NOW();
    IOP_SYNC();
    kernel::call_hle(c, w & 0x3FFFFFF);
    pc = c.pc;
    npc = c.next_pc;
    left = budget - held;
    NEXT_CHECKED_TO_NPC();

#undef STORE
#undef LIVE_PC
#undef HERE
#undef LOAD
#undef RD
#undef RT
#undef RS
#undef BRANCH_IF
#undef NEXT_CHECKED_TO_NPC
#undef NEXT_CHECKED
#undef NEXT
#undef IOP_START_TO
#undef IOP_START_TO_FROM_LEFT
#undef IOP_START_RUN
#undef LEFT_NOW
#undef IOP_START
#undef IOP_FETCH
#undef IOP_JUMP
#undef IOP_SYNC
#undef IOP_SYNC_AT
}

}  // namespace

void interpret(Cpu& c, s64& budget) {
    static const bool probing = probe_init();
    if (probing) {
        interpret_as<true>(c, budget);
    } else {
        interpret_as<false>(c, budget);
    }
}

}  // namespace ps2::iop
