#include <cstdio>
#include <cstdlib>
#include <cstring>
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

bool probe_on = false;
u8 probe_bits[65536];

inline u32 rs(u32 w) { return (w >> 21) & 31; }
inline u32 rt(u32 w) { return (w >> 16) & 31; }
inline u32 rd(u32 w) { return (w >> 11) & 31; }
inline u32 shamt(u32 w) { return (w >> 6) & 31; }
inline u32 simm(u32 w) { return static_cast<u32>(static_cast<s32>(static_cast<s16>(w))); }
inline u32 uimm(u32 w) { return w & 0xFFFF; }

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

IOP_KEEP_TAILS void interpret(Cpu& c, s64& budget) {
    static const bool probing = (probe_on = probe_init());
    (void)probing;
    // Threaded dispatch: every handler ends in its own copy of the fetch and the indirect jump, which
    // the host predicts far better than one shared jump. The slot is the instruction word rotated left by
    // 6, low 12 bits: the primary opcode, then the SPECIAL function; one rotate and one mask decode both.
    static void* table[4096];
    if (table[0] == nullptr) {
        void* primary[64];
        void* special[64];
        for (void*& slot : primary) slot = &&unknown;
        for (void*& slot : special) slot = &&unknown;
        struct Slot {
            u32 code;  // the primary opcode or the SPECIAL function
            void* handler;
        };
        const Slot primaries[] = {
            {1, &&regimm}, {2, &&op_j},     {3, &&op_jal},   {4, &&op_beq},   {5, &&op_bne},  {6, &&op_blez},
            {7, &&op_bgtz}, {8, &&op_addiu}, {9, &&op_addiu}, {10, &&op_slti}, {11, &&op_sltiu}, {12, &&op_andi},
            {13, &&op_ori}, {14, &&op_xori}, {15, &&op_lui},  {16, &&op_cop0}, {32, &&op_lb},  {33, &&op_lh},
            {34, &&op_lwl}, {35, &&op_lw},   {36, &&op_lbu},  {37, &&op_lhu},  {38, &&op_lwr}, {40, &&op_sb},
            {41, &&op_sh},  {42, &&op_swl},  {43, &&op_sw},   {46, &&op_swr},  {47, &&op_nop}, {63, &&op_hle},
        };
        const Slot specials[] = {
            {0, &&fn_sll},   {2, &&fn_srl},   {3, &&fn_sra},   {4, &&fn_sllv},  {6, &&fn_srlv},     {7, &&fn_srav},
            {8, &&fn_jr},    {9, &&fn_jalr},  {12, &&fn_syscall}, {13, &&fn_break}, {15, &&op_nop},  {16, &&fn_mfhi},
            {17, &&fn_mthi}, {18, &&fn_mflo}, {19, &&fn_mtlo}, {24, &&fn_mult}, {25, &&fn_multu}, {26, &&fn_div},
            {27, &&fn_divu}, {32, &&fn_addu}, {33, &&fn_addu}, {34, &&fn_subu}, {35, &&fn_subu},  {36, &&fn_and},
            {37, &&fn_or},   {38, &&fn_xor},  {39, &&fn_nor},  {42, &&fn_slt},  {43, &&fn_sltu},
        };
        for (const Slot& h : primaries) primary[h.code] = h.handler;
        for (const Slot& h : specials) special[h.code] = h.handler;
        for (u32 slot = 0; slot < 4096; ++slot) {
            table[slot] = (slot & 63) != 0 ? primary[slot & 63] : special[slot >> 6];
        }
    }

    u32* const r = c.gpr;
    // pc, next pc and the budget live in locals (guest stores could alias them in memory) and are
    // written back wherever other code may look at them.
    u32 pc = c.pc;
    u32 npc = c.next_pc;
    s64 left = budget;
    u32 address = 0;
    u32 w = 0;
    // An aligned word in RAM cannot run past its top: one test for both. With the probe on every fetch
    // takes the slow way.
    const u32 fetch_mask = probe_on ? ~0u : 0x1F800003u;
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
#define IOP_SYNC() (c.pc = pc, c.next_pc = npc, budget = left + held)
#define IOP_JUMP() goto* table[((w << 6) | (w >> 26)) & 0xFFF]
#define IOP_FETCH()                                                                 \
    do {                                                                            \
        address = pc;                                                               \
        if ((address & fetch_mask) != 0) goto fetch_slow;                           \
        w = load_le<u32>(ram + (address & kRamMask));                               \
        pc = npc;                                                                   \
        npc += 4;                                                                   \
        IOP_JUMP();                                                                 \
    } while (0)
#define IOP_START()                      \
    do {                                 \
        if (--left < 0) goto exhausted;  \
        IOP_FETCH();                     \
    } while (0)
// After an instruction that writes no general register r0 needs no clearing.
#define NEXT_KEEP() IOP_START()
#define NEXT()       \
    do {             \
        r[0] = 0;    \
        IOP_START(); \
    } while (0)
// After an instruction that ran native code.
#define NEXT_KEEP_CHECKED()                     \
    do {                                        \
        if (kernel::should_yield()) goto yield; \
        IOP_START();                            \
    } while (0)
#define NEXT_CHECKED()        \
    do {                      \
        r[0] = 0;             \
        NEXT_KEEP_CHECKED();  \
    } while (0)
#define BRANCH_IF(condition)                                      \
    do {                                                          \
        if (condition) npc = address + 4 + (simm(w) << 2);        \
        NEXT_KEEP();                                              \
    } while (0)
// RAM words, halves and bytes are read and written inline when aligned; the rest goes to the bus.
#define LOAD(mask, type, slow, dest, ea)                                   \
    do {                                                                   \
        const u32 at = (ea);                                               \
        if ((at & (mask)) == 0) {                                          \
            dest = load_le<type>(ram + (at & kRamMask));                   \
            NEXT();                                                        \
        }                                                                  \
        dest = slow(c, pc, at);                                            \
        NEXT_CHECKED();                                                    \
    } while (0)
#define STORE(mask, type, slow, ea, value)                                 \
    do {                                                                   \
        const u32 at = (ea);                                               \
        if ((at & (mask)) == 0) {                                          \
            store_le<type>(ram + (at & kRamMask), value);                  \
            NEXT_KEEP();                                                   \
        }                                                                  \
        slow(c, pc, at, value);                                            \
        NEXT_KEEP_CHECKED();                                               \
    } while (0)

    IOP_START();

fetch_slow:
    if (probe_on && (probe_bits[(pc >> 5) & 0xFFFF] >> ((pc >> 2) & 7) & 1)) {
        IOP_SYNC();
        probe_hit(c);
    }
    if ((address & 0x1F800000) != 0) {
        IOP_SYNC();
        fetch_fault(address);
        // The fault stands for a no-op; it asked for a reschedule.
        pc = npc;
        npc += 4;
        NEXT_KEEP_CHECKED();
    }
    w = ram_read32(address & kRamMask);
    pc = npc;
    npc += 4;
    IOP_JUMP();

exhausted:
    if (single) {
        // The one instruction allowed by a standing request has run; the rest of the budget returns.
        single = false;
        left += held + 1;
        held = 0;
        NEXT_KEEP_CHECKED();
    }
yield:
    IOP_SYNC();
    return;

unknown:
    IOP_SYNC();
    unknown_instruction(c, address, w);
    return;

fn_sll: r[rd(w)] = r[rt(w)] << shamt(w); NEXT();
fn_srl: r[rd(w)] = r[rt(w)] >> shamt(w); NEXT();
fn_sra: r[rd(w)] = static_cast<u32>(static_cast<s32>(r[rt(w)]) >> shamt(w)); NEXT();
fn_sllv: r[rd(w)] = r[rt(w)] << (r[rs(w)] & 31); NEXT();
fn_srlv: r[rd(w)] = r[rt(w)] >> (r[rs(w)] & 31); NEXT();
fn_srav: r[rd(w)] = static_cast<u32>(static_cast<s32>(r[rt(w)]) >> (r[rs(w)] & 31)); NEXT();
fn_jr: npc = r[rs(w)]; NEXT_KEEP();
fn_jalr: {
    const u32 target = r[rs(w)];
    r[rd(w)] = address + 8;
    npc = target;
    NEXT();
}
fn_syscall: IOP_SYNC(); log_syscall(c, address); NEXT_CHECKED();
fn_break: log("[iop] break at 0x%08X\n", address); NEXT_CHECKED();
fn_mfhi: r[rd(w)] = c.hi; NEXT();
fn_mthi: c.hi = r[rs(w)]; NEXT_KEEP();
fn_mflo: r[rd(w)] = c.lo; NEXT();
fn_mtlo: c.lo = r[rs(w)]; NEXT_KEEP();
fn_mult: {
    const s64 p = static_cast<s64>(static_cast<s32>(r[rs(w)])) * static_cast<s32>(r[rt(w)]);
    c.lo = static_cast<u32>(p);
    c.hi = static_cast<u32>(static_cast<u64>(p) >> 32);
    NEXT();
}
fn_multu: {
    const u64 p = static_cast<u64>(r[rs(w)]) * r[rt(w)];
    c.lo = static_cast<u32>(p);
    c.hi = static_cast<u32>(p >> 32);
    NEXT();
}
fn_div: divide(c, r[rs(w)], r[rt(w)]); NEXT_KEEP();
fn_divu: divide_unsigned(c, r[rs(w)], r[rt(w)]); NEXT_KEEP();
fn_addu: r[rd(w)] = r[rs(w)] + r[rt(w)]; NEXT();
fn_subu: r[rd(w)] = r[rs(w)] - r[rt(w)]; NEXT();
fn_and: r[rd(w)] = r[rs(w)] & r[rt(w)]; NEXT();
fn_or: r[rd(w)] = r[rs(w)] | r[rt(w)]; NEXT();
fn_xor: r[rd(w)] = r[rs(w)] ^ r[rt(w)]; NEXT();
fn_nor: r[rd(w)] = ~(r[rs(w)] | r[rt(w)]); NEXT();
fn_slt: r[rd(w)] = static_cast<s32>(r[rs(w)]) < static_cast<s32>(r[rt(w)]); NEXT();
fn_sltu: r[rd(w)] = r[rs(w)] < r[rt(w)]; NEXT();

regimm: {
    const u32 kind = rt(w);
    const bool negative = static_cast<s32>(r[rs(w)]) < 0;
    const bool taken = (kind & 1) ? !negative : negative;
    if (kind == 16 || kind == 17) r[kRa] = address + 8;
    BRANCH_IF(taken);
}
op_jal: r[kRa] = address + 8; npc = (address & 0xF0000000) | ((w & 0x3FFFFFF) << 2); NEXT();
op_j: npc = (address & 0xF0000000) | ((w & 0x3FFFFFF) << 2); NEXT_KEEP();
op_beq: BRANCH_IF(r[rs(w)] == r[rt(w)]);
op_bne: BRANCH_IF(r[rs(w)] != r[rt(w)]);
op_blez: BRANCH_IF(static_cast<s32>(r[rs(w)]) <= 0);
op_bgtz: BRANCH_IF(static_cast<s32>(r[rs(w)]) > 0);
op_addiu: r[rt(w)] = r[rs(w)] + simm(w); NEXT();
op_slti: r[rt(w)] = static_cast<s32>(r[rs(w)]) < static_cast<s32>(simm(w)); NEXT();
op_sltiu: r[rt(w)] = r[rs(w)] < simm(w); NEXT();
op_andi: r[rt(w)] = r[rs(w)] & uimm(w); NEXT();
op_ori: r[rt(w)] = r[rs(w)] | uimm(w); NEXT();
op_xori: r[rt(w)] = r[rs(w)] ^ uimm(w); NEXT();
op_lui: r[rt(w)] = w << 16; NEXT();
op_cop0: cop0(c, w); NEXT_CHECKED();
op_lb: {
    const u32 ea = r[rs(w)] + simm(w);
    if ((ea & 0x1F800000) == 0) {
        r[rt(w)] = static_cast<u32>(static_cast<s8>(ram[ea & kRamMask]));
        NEXT();
    }
    r[rt(w)] = static_cast<u32>(static_cast<s8>(load8(c, pc, ea)));
    NEXT_CHECKED();
}
op_lh: {
    const u32 ea = r[rs(w)] + simm(w);
    if ((ea & 0x1F800001) == 0) {
        r[rt(w)] = static_cast<u32>(static_cast<s16>(load_le<u16>(ram + (ea & kRamMask))));
        NEXT();
    }
    r[rt(w)] = static_cast<u32>(static_cast<s16>(load16(c, pc, ea)));
    NEXT_CHECKED();
}
op_lwl: {
    const u32 ea = r[rs(w)] + simm(w);
    const u32 shift = (ea & 3) * 8;
    const u32 word = load32(c, pc, ea & ~3u);
    r[rt(w)] = (r[rt(w)] & (0x00FFFFFFu >> shift)) | (word << (24 - shift));
    NEXT_CHECKED();
}
op_lw: LOAD(0x1F800003, u32, load32, r[rt(w)], r[rs(w)] + simm(w));
op_lbu: LOAD(0x1F800000, u8, load8, r[rt(w)], r[rs(w)] + simm(w));
op_lhu: LOAD(0x1F800001, u16, load16, r[rt(w)], r[rs(w)] + simm(w));
op_lwr: {
    const u32 ea = r[rs(w)] + simm(w);
    const u32 shift = (ea & 3) * 8;
    const u32 word = load32(c, pc, ea & ~3u);
    r[rt(w)] = (r[rt(w)] & ~(0xFFFFFFFFu >> shift)) | (word >> shift);
    NEXT_CHECKED();
}
op_sb: STORE(0x1F800000, u8, store8, r[rs(w)] + simm(w), static_cast<u8>(r[rt(w)]));
op_sh: STORE(0x1F800001, u16, store16, r[rs(w)] + simm(w), static_cast<u16>(r[rt(w)]));
op_swl: {
    const u32 ea = r[rs(w)] + simm(w);
    const u32 shift = (ea & 3) * 8;
    const u32 word = load32(c, pc, ea & ~3u);
    store32(c, pc, ea & ~3u, (word & ~(0xFFFFFFFFu >> (24 - shift))) | (r[rt(w)] >> (24 - shift)));
    NEXT_CHECKED();
}
op_sw: STORE(0x1F800003, u32, store32, r[rs(w)] + simm(w), r[rt(w)]);
op_swr: {
    const u32 ea = r[rs(w)] + simm(w);
    const u32 shift = (ea & 3) * 8;
    const u32 word = load32(c, pc, ea & ~3u);
    store32(c, pc, ea & ~3u, (word & ~(0xFFFFFFFFu << shift)) | (r[rt(w)] << shift));
    NEXT_CHECKED();
}
op_nop: NEXT_KEEP();
op_hle:
    // The trap returns to the caller at once: pc = ra before the body runs.
    pc = r[kRa];
    npc = r[kRa] + 4;
    r[0] = 0;
    IOP_SYNC();
    kernel::call_hle(c, w & 0x3FFFFFF);
    pc = c.pc;
    npc = c.next_pc;
    left = budget - held;
    NEXT_CHECKED();

#undef STORE
#undef LOAD
#undef BRANCH_IF
#undef NEXT_CHECKED
#undef NEXT_KEEP_CHECKED
#undef NEXT
#undef NEXT_KEEP
#undef IOP_START
#undef IOP_FETCH
#undef IOP_JUMP
#undef IOP_SYNC
}

}  // namespace ps2::iop
