/*
 * Executes one lower instruction word on a unit's registers and data memory, decoding the main
 * opcode first, then the integer table, then the special table. Flag reads look back through the
 * rings in PipelineState, where each result carries a stamp that decides when it can be seen. DIV,
 * SQRT and RSQRT compute at once but park the result until commit_q moves it into Q.
 * PipelineState::start must seed the rings before the first instruction, and the Machine needs its
 * pipeline pointer set, which machine_for leaves null. Taken branches only hand their target back
 * through next_next and taken.
 */
#include "vu/lower.h"

#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/guest_word.h"
#include "ee/cop2.h"
#include "ee/float.h"
#include "ee/memory.h"
#include "vu/arith.h"
#include "vu/gif_packet.h"
#include "vu/timing.h"

namespace ps2::vu {

std::atomic<u32> unhandled_lower{0};

namespace {

constexpr u32 kUnhandledReported = 32;
// 3.4e38: what the EFU gives for a division by zero, not the largest float.
constexpr u32 kEfuDivideByZero = 0x7F7FC99E;

// Reports the first few unhandled instructions of the process; the instruction then does nothing.
__attribute__((format(printf, 1, 2))) void report_unhandled(const char* format, ...) {
    if (unhandled_lower.fetch_add(1, std::memory_order_relaxed) >= kUnhandledReported) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// The left shift puts bit 10 in the sign position and the arithmetic right shift spreads it: 0x7FF
// becomes -1 and 0x400 becomes -1024.
inline s32 imm11(u32 lower) { return static_cast<s32>(lower << 21) >> 21; }
inline u32 imm12(u32 lower) { return (lower & 0x7FF) | (((lower >> 21) & 1) << 11); }
inline u32 imm15(u32 lower) { return (lower & 0x7FF) | (((lower >> 21) & 15) << 11); }
inline u32 imm24(u32 lower) { return lower & 0xFFFFFF; }
inline s32 imm5(u32 lower) { return static_cast<s32>(lower << 21) >> 27; }

// Operands of the EFU: no infinities and no denormals going in; the host rounds the arithmetic.
inline float efu_operand(u32 v) {
    if (ee::float_exponent(v) == 255) v = (v & ee::kFloatSign) | 0x7F7FFFFF;
    return std::bit_cast<float>(ee::float_flush(v));
}
inline u32 efu_bits(float f) { return std::bit_cast<u32>(f); }
inline u32 efu_reciprocal(float divisor, float dividend) {
    return divisor == 0.0f ? kEfuDivideByZero : efu_bits(dividend / divisor);
}

// Takes the special-table index and returns raw float bits for P. Only the forms from 0x78 on use
// field; the lower ones read fixed components. The order of the additions matters, because another
// grouping can round to a different last bit.
u32 efu(u32 index, const u32 (&v)[4], u32 field) {
    const float x = efu_operand(v[0]);
    const float y = efu_operand(v[1]);
    const float z = efu_operand(v[2]);
    const float w = efu_operand(v[3]);
    const float s = efu_operand(v[field]);
    const float sum = (x * x + y * y) + z * z;
    switch (index) {
    case 0x70: return efu_bits(sum);
    case 0x71: return efu_reciprocal(sum, 1.0f);
    case 0x72: return efu_bits(std::sqrt(sum));
    case 0x73: return efu_reciprocal(std::sqrt(sum), 1.0f);
    case 0x74: return efu_bits(std::atan2(y, x));
    case 0x75: return efu_bits(std::atan2(z, x));
    case 0x76: return efu_bits(((x + y) + z) + w);
    case 0x78: return efu_bits(std::sqrt(std::fabs(s)));
    case 0x79: return efu_reciprocal(std::sqrt(std::fabs(s)), 1.0f);
    case 0x7A: return efu_reciprocal(s, 1.0f);
    case 0x7C: return efu_bits(std::sin(s));
    case 0x7D: return efu_bits(std::atan(s));
    case 0x7E: return efu_bits(std::exp(-s));
    default: return 0;
    }
}

// Index 0x77 has no case in efu. 0x7B passes this test, but execute_lower takes it as kWaitp
// before asking.
inline bool efu_known(u32 index) { return index >= kEfuFirst && index <= 0x7E && index != 0x77; }

// Ring entries from the newest back: the first old enough to be seen, else the oldest kept.
const MacStatusEntry& visible_mac_status(const PipelineState& p) {
    const u32 now = p.pair_counter;
    for (u32 back = 1; back <= 7; ++back) {
        const MacStatusEntry& e = p.mac_status[(p.mac_status_writes - back) & 7];
        // With stamps 20, 21 and 22 in the ring and the counter at 25, 22 is still too young (26 >
        // 25) and the entry of 21 is returned.
        if (e.stamp + 4 <= now) return e;
    }
    return p.mac_status[p.mac_status_writes & 7];
}

}  // namespace

// Starting the counter at 16 makes the seeded entries, stamped 0, visible at once, and keeps the
// FCSET stamp, four below the current cycle, from wrapping under zero. Every entry gets the
// current flags, so a read before the first push gives the register values.
void PipelineState::start(const Registers& vu) {
    pair_counter = 16;
    stall_total = 0;
    for (MacStatusEntry& e : mac_status) e = {0, vu.mac, vu.status};
    for (ClipEntry& e : clip) e = {0, vu.clip};
    mac_status_writes = 0;
    clip_writes = 0;
    pending_q = 0;
    q_ready = 0;
    q_pending = false;
}

u32 read_mac_flag(const PipelineState& pipeline, const Registers&) { return visible_mac_status(pipeline).mac; }
u32 read_status_flag(const PipelineState& pipeline, const Registers&) { return visible_mac_status(pipeline).status; }

// Ring order and stamp order can differ, because FCSET pushes a stamp four cycles in the past, so
// every entry is examined and the highest visible stamp wins. After a push stamped 28, an FCSET at
// cycle 30 adds stamp 26, which is visible at once while 28 waits until cycle 32.
u32 read_clip_flag(const PipelineState& p, const Registers&) {
    const u32 now = p.pair_counter + p.stall_total;
    const ClipEntry* best = nullptr;
    // Oldest first, so that of equal stamps the newer entry wins.
    for (u32 k = 0; k < 8; ++k) {
        const ClipEntry& e = p.clip[(p.clip_writes + k) & 7];
        if (e.stamp + 4 <= now && (best == nullptr || e.stamp >= best->stamp)) best = &e;
    }
    return best != nullptr ? best->clip : p.clip[p.clip_writes & 7].clip;
}

// A unit other than 0 is taken as 1. The initialiser is positional and must follow the member
// order of Machine; the memory size is divided by 16 because data_size counts quadwords.
Machine machine_for(int unit) {
    const u32 u = unit == 0 ? 0 : 1;
    return Machine{static_cast<s32>(u), &registers(static_cast<int>(u)), micro_memory[u], data_memory[u],
                   u == 0 ? kVu0MemorySize - 1 : kVu1MemorySize - 1, (u == 0 ? kVu0MemorySize : kVu1MemorySize) / 16,
                   nullptr, nullptr, -1, micro_generation(u), stall_slots(static_cast<int>(u)),
                   latency_slots(static_cast<int>(u))};
}

// A result still waiting is committed first, since there is room for only one and it would be
// overwritten. The arithmetic helpers leave their result in r.q, so the old Q is saved around them
// and put back; r.q shows it until commit_q runs.
void Machine::start_q(u32 index, u32 s, u32 t, u32 pc) {
    Registers& r = *vu;
    PipelineState& p = *pipeline;
    p.commit_q(r);
    const u32 before = r.q;
    if (index == kDiv) div_q(r, s, t);
    else if (index == kSqrt) sqrt_q(r, t);
    else rsqrt_q(r, s, t);
    const u32 latency = index == kRsqrt ? kRsqrtLatency : kDivLatency;
    // The slot counts only if its generation matches this machine's; otherwise the number of pairs
    // that cover the latency is worked out from the microcode.
    const SlotEntry& slot = latency_slots[(pc & micro_mask) >> 3];
    const int pairs = slot.generation == generation ? static_cast<int>(slot.value)
                                                    : cached_pairs_for_latency(micro, micro_mask, pc, latency);
    p.pending_q = r.q;
    r.q = before;
    p.q_ready = p.pair_counter + static_cast<u32>(pairs);
    p.q_pending = true;
}

void Machine::execute_lower(u32 lower, u32 pc, u32& next_next, bool& taken) {
    Registers& r = *vu;
    PipelineState& p = *pipeline;
    const u32 op = lower_op(lower);
    const auto [is, it, fs, ft, dest, fsf, ftf] = lower_fields(lower);
    // Works as a mask only while data_size is a power of two. Indices wrap: with 1024 quadwords,
    // -1 becomes 1023.
    const u32 quad_mask = data_size - 1;
    auto quad = [&](u32 index) __attribute__((always_inline)) { return data + 16 * (index & quad_mask); };
    // Writes to vi0 are dropped. Other registers keep the low 16 bits, so 0 - 1 is stored as
    // 0xFFFF.
    auto set_vi = [&](u32 n, u32 value) __attribute__((always_inline)) {
        if (n != 0) r.vi[n] = static_cast<u16>(value);
    };
    // Whole quadwords, merged under the dest mask (data memory is little-endian like the host).
    auto load = [&](u32 index) __attribute__((always_inline)) {
        if (ft == 0) return;
        u32 quadword[4];
        std::memcpy(quadword, quad(index), sizeof quadword);
        write_fields(r.vf[ft], quadword, dest);
    };
    auto store = [&](u32 index) __attribute__((always_inline)) {
        u8* q = quad(index);
        u32 quadword[4];
        std::memcpy(quadword, q, sizeof quadword);
        write_fields(quadword, r.vf[fs], dest);
        std::memcpy(q, quadword, sizeof quadword);
    };
    // With several dest bits set the lowest-numbered field wins. With none it returns false and
    // leaves value unset, so callers must test the result first.
    auto first_field = [&](u32 index, u32& value) __attribute__((always_inline)) {
        for (u32 f = 0; f < 4; ++f) {
            if (dest & field_bit(f)) {
                value = load_le<u32>(quad(index) + 4 * f);
                return true;
            }
        }
        return false;
    };
    auto store_integer = [&](u32 index) __attribute__((always_inline)) {
        u8* q = quad(index);
        for (u32 f = 0; f < 4; ++f) {
            if (dest & field_bit(f)) store_le<u32>(q + 4 * f, r.vi[it]);
        }
    };
    auto jump = [&](u32 target) __attribute__((always_inline)) {
        next_next = target & micro_mask;
        taken = true;
    };
    // The displacement counts pairs from the delay slot: at pc 0x100, an immediate of -2 leads to
    // 0x108 - 0x10 = 0xF8.
    auto branch = [&](bool condition) __attribute__((always_inline)) {
        if (condition) jump(pc + 8 + static_cast<u32>(imm11(lower)) * 8);
    };
    // Return addresses are pair numbers, which JR multiplies by 8 again. From pc 0x100 the link is
    // 0x110 / 8 = 0x22, just past the delay slot.
    auto link = [&]() __attribute__((always_inline)) { return (pc + 16) / 8; };

    switch (op) {
    case kLq: load(static_cast<u32>(imm11(lower)) + r.vi[is]); return;
    case kSq: store(static_cast<u32>(imm11(lower)) + r.vi[it]); return;
    case kIlw: {
        u32 value;
        if (it != 0 && first_field(static_cast<u32>(imm11(lower)) + r.vi[is], value)) set_vi(it, value);
        return;
    }
    case kIsw: store_integer(static_cast<u32>(imm11(lower)) + r.vi[is]); return;
    case kIaddiu: set_vi(it, r.vi[is] + imm15(lower)); return;
    case kIsubiu: set_vi(it, r.vi[is] - imm15(lower)); return;
    case kFceq: r.vi[1] = ((read_clip_flag(p, r) ^ imm24(lower)) & 0xFFFFFF) == 0; return;
    case kFcset:
        r.clip = imm24(lower);
        // Setting the stamp back by four lets the next clip read see this value without the usual
        // wait.
        p.push_clip(p.pair_counter + p.stall_total - 4, r.clip);
        return;
    case kFcand: r.vi[1] = (read_clip_flag(p, r) & imm24(lower)) != 0; return;
    case kFcor: r.vi[1] = ((read_clip_flag(p, r) | imm24(lower)) & 0xFFFFFF) == 0xFFFFFF; return;
    case kFseq: set_vi(it, (read_status_flag(p, r) & 0xFFF) == imm12(lower)); return;
    // Keeps bits 6 to 11 and touches neither the status register nor the ring here. Zero is a
    // valid request, which is why -1 stands for none.
    case kFsset: pending_status = static_cast<s32>(imm12(lower) & 0xFC0); return;
    case kFsand: set_vi(it, imm12(lower) & read_status_flag(p, r)); return;
    case kFsor: set_vi(it, imm12(lower) | (read_status_flag(p, r) & 0xFFF)); return;
    case kFmeq: set_vi(it, r.vi[is] == (read_mac_flag(p, r) & 0xFFFF)); return;
    case kFmand: set_vi(it, read_mac_flag(p, r) & r.vi[is]); return;
    case kFmor: set_vi(it, read_mac_flag(p, r) | r.vi[is]); return;
    case kFcget: set_vi(it, read_clip_flag(p, r) & 0xFFF); return;
    case kB: branch(true); return;
    case kBal: set_vi(it, link()); branch(true); return;
    case kJr: jump(r.vi[is] * 8u); return;
    // The target is read before the link is written, so a JALR with the same register in both
    // roles still jumps to the old value.
    case kJalr: jump(r.vi[is] * 8u); set_vi(it, link()); return;
    case kIbeq: case kIbne: case kIbltz: case kIbgtz: case kIblez: case kIbgez: {
        // The branch hazard: a conditional branch does not yet see the vi result of the pair before it.
        const u16* seen = previous_vi != nullptr ? previous_vi : r.vi;
        const s16 a = static_cast<s16>(seen[is]);
        const s16 b = static_cast<s16>(seen[it]);
        switch (op) {
        case kIbeq: branch(a == b); return;
        case kIbne: branch(a != b); return;
        case kIbltz: branch(a < 0); return;
        case kIbgtz: branch(a > 0); return;
        case kIblez: branch(a <= 0); return;
        default: branch(a >= 0); return;
        }
    }
    case kLowerTable: break;
    default: report_unhandled("[vu] lower 0x%08X at 0x%04X\n", lower, pc); return;
    }

    if (!lower_is_special(lower)) {
        const u32 id = (lower >> 6) & 15;
        switch (lower & 63) {
        case 0x30: set_vi(id, r.vi[is] + r.vi[it]); return;
        case 0x31: set_vi(id, r.vi[is] - r.vi[it]); return;
        case 0x32: set_vi(it, r.vi[is] + static_cast<u32>(imm5(lower))); return;
        case 0x34: set_vi(id, r.vi[is] & r.vi[it]); return;
        case 0x35: set_vi(id, r.vi[is] | r.vi[it]); return;
        default: report_unhandled("[vu] lower op 0x%08X at 0x%04X\n", lower, pc); return;
        }
    }

    const u32 index = lower_special_index(lower);
    switch (index) {
    case kMove:
        if (dest != 0) macro_move(r, dest, ft, fs);  // with no fields, the usual lower NOP
        return;
    case kMr32: macro_mr32(r, dest, ft, fs); return;
    // The load uses the address from before the increment, whereas LQD and SQD decrement first and
    // use the new one.
    case kLqi:
        load(r.vi[is]);
        set_vi(is, r.vi[is] + 1u);
        return;
    case kSqi:
        store(r.vi[it]);
        set_vi(it, r.vi[it] + 1u);
        return;
    case kLqd:
        set_vi(is, r.vi[is] - 1u);
        load(r.vi[is]);
        return;
    case kSqd:
        set_vi(it, r.vi[it] - 1u);
        store(r.vi[it]);
        return;
    case kDiv: case kSqrt: case kRsqrt: start_q(index, r.vf[fs][fsf], r.vf[ft][ftf], pc); return;
    case kWaitq: p.commit_q(r); return;
    case kMtir: set_vi(it, r.vf[fs][fsf]); return;
    case kMfir: macro_mfir(r, dest, ft, is); return;
    case kIlwr: {
        u32 value;
        if (it != 0 && first_field(r.vi[is], value)) set_vi(it, value);
        return;
    }
    case kIswr: store_integer(r.vi[is]); return;
    case kRnext: macro_rnext(r, dest, ft); return;
    case kRget: macro_rget(r, dest, ft); return;
    case kRinit: r.r = r.vf[fs][fsf] & 0x7FFFFF; return;
    case kRxor: r.r = (r.vf[fs][fsf] ^ r.r) & 0x7FFFFF; return;
    case kMfp:
        for (u32 f = 0; f < 4; ++f) {
            if (ft != 0 && (dest & field_bit(f))) r.vf[ft][f] = r.p;
        }
        return;
    case kXtop: set_vi(it, read_top(unit)); return;
    case kXitop: set_vi(it, read_itop(unit)); return;
    case kXgkick: collect_gif_packet(data, data_size, r.vi[is]); return;
    // The EFU case below writes P as soon as it executes, so no result is ever pending here.
    case kWaitp: return;
    default:
        if (efu_known(index)) {
            r.p = efu(index, r.vf[fs], fsf);
            return;
        }
        report_unhandled("[vu] lower special 0x%X (0x%08X) at 0x%04X\n", index, lower, pc);
        return;
    }
}

}  // namespace ps2::vu
