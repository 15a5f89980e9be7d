#include "ee/interpreter.h"

#include <cstring>
#include <set>

#include "common/log.h"
#include "ee/clock.h"
#include "ee/coprocessor.h"
#include "ee/cpu.h"
#include "ee/dispatch.h"
#include "ee/float.h"
#include "ee/kernel/kernel.h"
#include "ee/memory.h"
#include "ee/store.h"

namespace ps2::ee {

namespace {

std::set<u32> announced;

constexpr u32 kFpuCondition = 1u << 23;

// Instructions are fetched like word loads.
inline u32 fetch(u32 pc) { return load_sized<u32>(pc); }

// Register access: register 0 is kept zero (writes are dropped), so it reads as 0.
inline u64 gpr(const Cpu& c, u32 r) { return c.gpr[r].ud[0]; }
inline s64 sgpr(const Cpu& c, u32 r) { return c.gpr[r].sd[0]; }
inline u32 gpr32(const Cpu& c, u32 r) { return c.gpr[r].uw[0]; }
inline void set64(Cpu& c, u32 r, u64 v) {
    if (r != 0) c.gpr[r].ud[0] = v;
}
inline void set32(Cpu& c, u32 r, u32 v) { set64(c, r, static_cast<u64>(static_cast<s64>(static_cast<s32>(v)))); }
inline u64 sext32(u32 v) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(v))); }
inline u64 simm64(u32 w) { return static_cast<u64>(static_cast<s64>(op_simm(w))); }

u32 effective_address(const Cpu& c, u32 w) { return gpr32(c, op_rs(w)) + static_cast<u32>(op_simm(w)); }

void read_quad(u32 address, Reg128& out) {
    const u32 aligned = address & 0xFFFFFFF0;
    if (address < kRamSize) {
        std::memcpy(&out, ram + aligned, 16);
    } else if ((address & 0xFFFFC000) == 0x70000000) {
        std::memcpy(&out, scratchpad + (address & 0x3FF0), 16);
    } else {
        read128(aligned, &out);
    }
}

void trap_if(Cpu& c, u32 pc, bool condition) {
    if (condition) guest_trap(&c, pc);
}

void divide(Cpu& c, u32 w, bool is_signed) {
    const u32 a = gpr32(c, op_rs(w));
    const u32 b = gpr32(c, op_rt(w));
    u64 lo;
    u64 hi;
    if (b == 0) {
        lo = is_signed ? (static_cast<s32>(a) < 0 ? 1 : ~u64{0}) : ~u64{0};
        hi = sext32(a);
    } else if (is_signed) {
        const s32 sa = static_cast<s32>(a);
        const s32 sb = static_cast<s32>(b);
        if (sa == INT32_MIN && sb == -1) {
            lo = sext32(a);
            hi = 0;
        } else {
            lo = sext32(static_cast<u32>(sa / sb));
            hi = sext32(static_cast<u32>(sa % sb));
        }
    } else {
        lo = sext32(a / b);
        hi = sext32(a % b);
    }
    c.lo.ud[0] = lo;
    c.hi.ud[0] = hi;
}

void multiply(Cpu& c, u32 w, bool is_signed) {
    const u32 a = gpr32(c, op_rs(w));
    const u32 b = gpr32(c, op_rt(w));
    const u64 p = is_signed ? static_cast<u64>(static_cast<s64>(static_cast<s32>(a)) * static_cast<s32>(b))
                            : static_cast<u64>(a) * b;
    c.lo.ud[0] = sext32(static_cast<u32>(p));
    c.hi.ud[0] = sext32(static_cast<u32>(p >> 32));
    set64(c, op_rd(w), c.lo.ud[0]);
}

bool refuse(Cpu& c, const Instruction& in) {
    stop_at(&c, in.pc, kind_name(in.kind));
    return false;
}

}  // namespace

bool branch_taken(const Cpu& c, u32 w, u32 kind) {
    const s64 rs = sgpr(c, op_rs(w));
    switch (kind) {
    case Bltz: case Bltzl: case Bltzal: case Bltzall: return rs < 0;
    case Bgez: case Bgezl: case Bgezal: case Bgezall: return rs >= 0;
    case Blez: case Blezl: return rs <= 0;
    case Bgtz: case Bgtzl: return rs > 0;
    case Beq: case Beql: return gpr(c, op_rs(w)) == gpr(c, op_rt(w));
    case Bne: case Bnel: return gpr(c, op_rs(w)) != gpr(c, op_rt(w));
    case Bc0f: case Bc0fl: return false;
    case Bc0t: case Bc0tl: return true;
    case Bc1f: case Bc1fl: return (c.fcr31 & kFpuCondition) == 0;
    case Bc1t: case Bc1tl: return (c.fcr31 & kFpuCondition) != 0;
    // VU0 is never busy: its programs run to their end inside VCALLMS.
    case Bc2f: case Bc2fl: return true;
    case Bc2t: case Bc2tl: return false;
    default: return false;
    }
}

bool execute(Cpu& c, const Instruction& in) {
    // Fields are extracted where used, so the common operations need no saved registers.
    const u32 w = in.word;
    u32* f = c.fpr;
    switch (in.kind) {
    // Integer arithmetic: no overflow exceptions.
    case Add: case Addu: set32(c, op_rd(w), gpr32(c, op_rs(w)) + gpr32(c, op_rt(w))); return true;
    case Sub: case Subu: set32(c, op_rd(w), gpr32(c, op_rs(w)) - gpr32(c, op_rt(w))); return true;
    case Addi: case Addiu: set32(c, op_rt(w), gpr32(c, op_rs(w)) + static_cast<u32>(op_simm(w))); return true;
    case Dadd: case Daddu: set64(c, op_rd(w), gpr(c, op_rs(w)) + gpr(c, op_rt(w))); return true;
    case Dsub: case Dsubu: set64(c, op_rd(w), gpr(c, op_rs(w)) - gpr(c, op_rt(w))); return true;
    case Daddi: case Daddiu: set64(c, op_rt(w), gpr(c, op_rs(w)) + simm64(w)); return true;
    case And: set64(c, op_rd(w), gpr(c, op_rs(w)) & gpr(c, op_rt(w))); return true;
    case Or: set64(c, op_rd(w), gpr(c, op_rs(w)) | gpr(c, op_rt(w))); return true;
    case Xor: set64(c, op_rd(w), gpr(c, op_rs(w)) ^ gpr(c, op_rt(w))); return true;
    case Nor: set64(c, op_rd(w), ~(gpr(c, op_rs(w)) | gpr(c, op_rt(w)))); return true;
    case Andi: set64(c, op_rt(w), gpr(c, op_rs(w)) & op_imm(w)); return true;
    case Ori: set64(c, op_rt(w), gpr(c, op_rs(w)) | op_imm(w)); return true;
    case Xori: set64(c, op_rt(w), gpr(c, op_rs(w)) ^ op_imm(w)); return true;
    case Lui: set32(c, op_rt(w), static_cast<u32>(op_imm(w)) << 16); return true;
    case Slt: set64(c, op_rd(w), sgpr(c, op_rs(w)) < sgpr(c, op_rt(w))); return true;
    case Sltu: set64(c, op_rd(w), gpr(c, op_rs(w)) < gpr(c, op_rt(w))); return true;
    case Slti: set64(c, op_rt(w), sgpr(c, op_rs(w)) < static_cast<s64>(op_simm(w))); return true;
    case Sltiu: set64(c, op_rt(w), gpr(c, op_rs(w)) < simm64(w)); return true;
    case Sll: set32(c, op_rd(w), gpr32(c, op_rt(w)) << op_sa(w)); return true;
    case Srl: set32(c, op_rd(w), gpr32(c, op_rt(w)) >> op_sa(w)); return true;
    case Sra: set32(c, op_rd(w), static_cast<u32>(static_cast<s32>(gpr32(c, op_rt(w))) >> op_sa(w))); return true;
    case Sllv: set32(c, op_rd(w), gpr32(c, op_rt(w)) << (gpr32(c, op_rs(w)) & 31)); return true;
    case Srlv: set32(c, op_rd(w), gpr32(c, op_rt(w)) >> (gpr32(c, op_rs(w)) & 31)); return true;
    case Srav: set32(c, op_rd(w), static_cast<u32>(static_cast<s32>(gpr32(c, op_rt(w))) >> (gpr32(c, op_rs(w)) & 31))); return true;
    case Dsll: set64(c, op_rd(w), gpr(c, op_rt(w)) << op_sa(w)); return true;
    case Dsrl: set64(c, op_rd(w), gpr(c, op_rt(w)) >> op_sa(w)); return true;
    case Dsra: set64(c, op_rd(w), static_cast<u64>(sgpr(c, op_rt(w)) >> op_sa(w))); return true;
    case Dsll32: set64(c, op_rd(w), gpr(c, op_rt(w)) << (op_sa(w) + 32)); return true;
    case Dsrl32: set64(c, op_rd(w), gpr(c, op_rt(w)) >> (op_sa(w) + 32)); return true;
    case Dsra32: set64(c, op_rd(w), static_cast<u64>(sgpr(c, op_rt(w)) >> (op_sa(w) + 32))); return true;
    case Dsllv: set64(c, op_rd(w), gpr(c, op_rt(w)) << (gpr(c, op_rs(w)) & 63)); return true;
    case Dsrlv: set64(c, op_rd(w), gpr(c, op_rt(w)) >> (gpr(c, op_rs(w)) & 63)); return true;
    case Dsrav: set64(c, op_rd(w), static_cast<u64>(sgpr(c, op_rt(w)) >> (gpr(c, op_rs(w)) & 63))); return true;
    case Movz: if (gpr(c, op_rt(w)) == 0) set64(c, op_rd(w), gpr(c, op_rs(w))); return true;
    case Movn: if (gpr(c, op_rt(w)) != 0) set64(c, op_rd(w), gpr(c, op_rs(w))); return true;
    case Mfhi: set64(c, op_rd(w), c.hi.ud[0]); return true;
    case Mflo: set64(c, op_rd(w), c.lo.ud[0]); return true;
    case Mthi: c.hi.ud[0] = gpr(c, op_rs(w)); return true;
    case Mtlo: c.lo.ud[0] = gpr(c, op_rs(w)); return true;
    case Mult: multiply(c, w, true); return true;
    case Multu: multiply(c, w, false); return true;
    case Div: divide(c, w, true); return true;
    case Divu: divide(c, w, false); return true;
    case Mfsa: set64(c, op_rd(w), c.sa); return true;
    case Mtsa: c.sa = gpr32(c, op_rs(w)) & 0xF; return true;
    case Mtsab: c.sa = (gpr32(c, op_rs(w)) ^ op_imm(w)) & 0xF; return true;
    case Mtsah: c.sa = ((gpr32(c, op_rs(w)) ^ op_imm(w)) & 7) * 2; return true;

    // Traps only report: the guest goes on.
    case Tge: trap_if(c, in.pc, sgpr(c, op_rs(w)) >= sgpr(c, op_rt(w))); return true;
    case Tgeu: trap_if(c, in.pc, gpr(c, op_rs(w)) >= gpr(c, op_rt(w))); return true;
    case Tlt: trap_if(c, in.pc, sgpr(c, op_rs(w)) < sgpr(c, op_rt(w))); return true;
    case Tltu: trap_if(c, in.pc, gpr(c, op_rs(w)) < gpr(c, op_rt(w))); return true;
    case Teq: trap_if(c, in.pc, gpr(c, op_rs(w)) == gpr(c, op_rt(w))); return true;
    case Tne: trap_if(c, in.pc, gpr(c, op_rs(w)) != gpr(c, op_rt(w))); return true;
    case Tgei: trap_if(c, in.pc, sgpr(c, op_rs(w)) >= static_cast<s64>(op_simm(w))); return true;
    case Tgeiu: trap_if(c, in.pc, gpr(c, op_rs(w)) >= simm64(w)); return true;
    case Tlti: trap_if(c, in.pc, sgpr(c, op_rs(w)) < static_cast<s64>(op_simm(w))); return true;
    case Tltiu: trap_if(c, in.pc, gpr(c, op_rs(w)) < simm64(w)); return true;
    case Teqi: trap_if(c, in.pc, gpr(c, op_rs(w)) == simm64(w)); return true;
    case Tnei: trap_if(c, in.pc, gpr(c, op_rs(w)) != simm64(w)); return true;

    case Syscall:
        c.pc = in.pc + 4;
        kernel::syscall(c, in.pc);
        return c.pc == in.pc + 4;
    case Break: guest_break(&c, in.pc); return true;
    case Sync: case Cache: case Pref: return true;

    // Loads read even into r0: a device read still happens.
    case Lb: set64(c, op_rt(w), static_cast<u64>(static_cast<s64>(static_cast<s8>(load_sized<u8>(effective_address(c, w)))))); return true;
    case Lbu: set64(c, op_rt(w), load_sized<u8>(effective_address(c, w))); return true;
    case Lh: set64(c, op_rt(w), static_cast<u64>(static_cast<s64>(static_cast<s16>(load_sized<u16>(effective_address(c, w)))))); return true;
    case Lhu: set64(c, op_rt(w), load_sized<u16>(effective_address(c, w))); return true;
    case Lw: set32(c, op_rt(w), load_sized<u32>(effective_address(c, w))); return true;
    case Lwu: set64(c, op_rt(w), load_sized<u32>(effective_address(c, w))); return true;
    case Ld: set64(c, op_rt(w), load_sized<u64>(effective_address(c, w))); return true;
    case Lq: {
        Reg128 value;
        read_quad(effective_address(c, w), value);
        if (op_rt(w) != 0) c.gpr[op_rt(w)] = value;
        return true;
    }
    case Ldl: if (op_rt(w) != 0) ldl(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    case Ldr: if (op_rt(w) != 0) ldr(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    case Lwl: if (op_rt(w) != 0) lwl(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    case Lwr: if (op_rt(w) != 0) lwr(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    case Sb: store8(effective_address(c, w), gpr(c, op_rt(w))); return true;
    case Sh: store16(effective_address(c, w), gpr(c, op_rt(w))); return true;
    case Sw: store32(effective_address(c, w), gpr(c, op_rt(w))); return true;
    case Sd: store64(effective_address(c, w), gpr(c, op_rt(w))); return true;
    case Sq: store128(effective_address(c, w) & 0xFFFFFFF0, c.gpr[op_rt(w)].ub); return true;
    case Sdl: sdl(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    case Sdr: sdr(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    case Swl: swl(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    case Swr: swr(c.gpr[op_rt(w)].ud[0], effective_address(c, w)); return true;
    case Lwc1: f[op_rt(w)] = load_sized<u32>(effective_address(c, w)); return true;
    case Swc1: store32(effective_address(c, w), f[op_rt(w)]); return true;

    // COP0.
    case Mfc0: set32(c, op_rt(w), kernel::read_cop0(c, op_rd(w))); return true;
    case Mtc0: kernel::write_cop0(c, op_rd(w), gpr32(c, op_rt(w))); return true;
    case Ei: kernel::set_eie(c, true); return true;
    case Di: kernel::set_eie(c, false); return true;

    // COP1: the console's float rules; comparisons by ordering key.
    case Mfc1: set32(c, op_rt(w), f[op_rd(w)]); return true;
    case Mtc1: f[op_rd(w)] = gpr32(c, op_rt(w)); return true;
    case Cfc1: set32(c, op_rt(w), cfc1(c, op_rd(w))); return true;
    case Ctc1: ctc1(c, op_rd(w), gpr32(c, op_rt(w))); return true;
    case AddS: f[op_sa(w)] = float_add(f[op_rd(w)], f[op_rt(w)]); return true;
    case SubS: f[op_sa(w)] = float_sub(f[op_rd(w)], f[op_rt(w)]); return true;
    case MulS: f[op_sa(w)] = float_mul(f[op_rd(w)], f[op_rt(w)]); return true;
    case DivS: fpu_div(c, op_sa(w), f[op_rd(w)], f[op_rt(w)]); return true;
    case RsqrtS: fpu_rsqrt(c, op_sa(w), f[op_rd(w)], f[op_rt(w)]); return true;
    case SqrtS: f[op_sa(w)] = fpu_sqrt(f[op_rt(w)]); return true;
    case AbsS: f[op_sa(w)] = f[op_rd(w)] & 0x7FFFFFFF; return true;
    case MovS: f[op_sa(w)] = f[op_rd(w)]; return true;
    case NegS: f[op_sa(w)] = f[op_rd(w)] ^ 0x80000000; return true;
    case AddaS: c.fpu_acc = float_add(f[op_rd(w)], f[op_rt(w)]); return true;
    case SubaS: c.fpu_acc = float_sub(f[op_rd(w)], f[op_rt(w)]); return true;
    case MulaS: c.fpu_acc = float_mul(f[op_rd(w)], f[op_rt(w)]); return true;
    case MaddS: f[op_sa(w)] = float_add(c.fpu_acc, float_mul(f[op_rd(w)], f[op_rt(w)])); return true;
    case MsubS: f[op_sa(w)] = float_sub(c.fpu_acc, float_mul(f[op_rd(w)], f[op_rt(w)])); return true;
    case MaddaS: c.fpu_acc = float_add(c.fpu_acc, float_mul(f[op_rd(w)], f[op_rt(w)])); return true;
    case MsubaS: c.fpu_acc = float_sub(c.fpu_acc, float_mul(f[op_rd(w)], f[op_rt(w)])); return true;
    case CvtWS: f[op_sa(w)] = fpu_cvt_w_s(f[op_rd(w)]); return true;
    case CvtSW: f[op_sa(w)] = fpu_cvt_s_w(static_cast<s32>(f[op_rd(w)])); return true;
    case MaxS: f[op_sa(w)] = fpu_max(f[op_rd(w)], f[op_rt(w)]); return true;
    case MinS: f[op_sa(w)] = fpu_min(f[op_rd(w)], f[op_rt(w)]); return true;
    case CF: c.fcr31 &= ~kFpuCondition; return true;
    case CEq: case CLt: case CLe: {
        const s32 a = float_key(f[op_rd(w)]);
        const s32 b = float_key(f[op_rt(w)]);
        const bool holds = in.kind == CEq ? a == b : in.kind == CLt ? a < b : a <= b;
        c.fcr31 = holds ? c.fcr31 | kFpuCondition : c.fcr31 & ~kFpuCondition;
        return true;
    }

    // Control transfers are the step loop's; TLB operations have nothing to act on here. The vector
    // and multimedia operations are not in this build yet.
    default: return refuse(c, in);
    }
}

void interpret(Cpu* ctx, u32, u32 depth) {
    Cpu& c = *ctx;
    c.gpr[0] = Reg128{};
    u32 pc = c.pc;
    if (announced.insert(pc).second) {
        log("[ee] interpreting untranslated code at 0x%08X (ra 0x%08X)\n", pc, c.gpr[kRa].uw[0]);
    }
    s32 pending = 0;
    bool check_hand_back = false;
    while (true) {
        if (check_hand_back && interp_hand_back(pc)) {
            c.pc = pc;
            return dispatch(ctx, 0, depth);
        }
        const u32 word = fetch(pc);
        const u16 kind = decode_kind(word);
        const u8 cls = control_class(kind);
        const Instruction in{pc, word, kind};
        if (cls == kNoTransfer) {
            if (in.kind == Syscall) {
                c.budget -= pending;
                pending = 0;
            }
            if (!execute(c, in)) return;
            ++pending;
            pc += 4;
            check_hand_back = false;
            continue;
        }
        c.budget -= in.kind == Eret ? pending : pending + 2;
        pending = 0;
        if (in.kind == Eret) {
            c.pc = kernel::eret(c);
            return dispatch(ctx, 0, depth);
        }
        if (cls == kEndsExecution) return stop_at(ctx, pc, "Invalid");
        const Instruction slot = decode(fetch(pc + 4), pc + 4);
        if (slot.kind == Invalid || has_delay_slot(slot.kind) || slot.kind == Syscall) {
            return stop_at(ctx, pc + 4, "unsupported delay slot");
        }
        const u32 next = pc + 8;
        const u32 target = branch_target(in);
        bool go_to_target = false;
        switch (in.kind) {
        case Jr: {
            const u32 t = gpr32(c, op_rs(in.word));
            if (!execute(c, slot)) return;
            c.pc = t;
            if (op_rs(in.word) == kRa) return;
            return dispatch(ctx, 0, depth);
        }
        case Jalr: {
            const u32 t = gpr32(c, op_rs(in.word));
            set32(c, op_rd(in.word), next);
            if (!execute(c, slot)) return;
            c.pc = t;
            jump_to(ctx, t, depth + 1);
            if (c.pc != next) return;
            break;
        }
        case Jal:
            set32(c, kRa, next);
            if (!execute(c, slot)) return;
            jump_to(ctx, target, depth + 1);
            if (c.pc != next) return;
            break;
        case Bltzal:
        case Bgezal:
        case Bltzall:
        case Bgezall: {
            const bool taken = branch_taken(c, in.word, in.kind);
            set32(c, kRa, next);
            const bool likely = in.kind == Bltzall || in.kind == Bgezall;
            if (!taken && likely) break;
            if (!execute(c, slot)) return;
            if (taken) {
                jump_to(ctx, target, depth + 1);
                if (c.pc != next) return;
            }
            break;
        }
        case J:
            if (!execute(c, slot)) return;
            go_to_target = true;
            break;
        default: {
            const bool taken = branch_taken(c, in.word, in.kind);
            if (!taken && cls == kBranchLikely) break;
            if (!execute(c, slot)) return;
            go_to_target = taken;
            break;
        }
        }
        if (go_to_target) {
            // A backward jump (or one to itself) is a loop: the budget is checked there.
            if (target <= pc && c.budget < 0 && slice_expired(c)) {
                c.pc = target | 1;
                return;
            }
            pc = target;
        } else {
            pc = next;
        }
        check_hand_back = true;
    }
}

}  // namespace ps2::ee
