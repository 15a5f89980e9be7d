// The fast interpreter: the exact interpreter's pipeline (delayed flags and Q, the branch hazard, the
// E bit's delay slot) with upper halves decoded once per pair slot and computed in host single
// precision, clamped to the console's finite range. MAC and status are produced only for programs
// that read them.
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "common/env.h"
#include "common/guest_word.h"
#include "ee/cop2.h"
#include "ee/memory.h"
#include "vu/arith.h"
#include "vu/interpreters.h"
#include "vu/lower.h"
#include "vu/programs.h"
#include "vu/timing.h"
#include "vu/upper.h"

namespace ps2::vu {

namespace {

using Floats = float __attribute__((vector_size(16)));

// One record for each 8-byte pair slot of a unit's micro memory, indexed by pc >> 3. Static
// storage starts as zeros, so valid is 0 until a slot is first decoded; without that test, a pair
// of two zero words would match an empty record.
Predecoded table[2][kSlots];
// Per unit, the answer of the last scan. It starts at 1, so MAC and status count as read until a
// scan finds otherwise.
u8 reads_flags[2] = {1, 1};
u64 calls = 0;
u64 instructions = 0;

constexpr u32 kCountEvery = 20000;
constexpr u32 kSignBit = 0x80000000;
// The n of ITOFn and FTOIn, indexed by the low two bits of the upper word.
constexpr u8 kFractionBits[4] = {0, 4, 12, 15};

// What the opcode alone decides: the operation and the source of its second operand. predecode
// adds the registers, field mask and destination.
struct Decoding {
    FastClass kind;
    FastOperand operand;
};

// Upper ops 0-47; the special table shares the rows that differ only in going to ACC.
constexpr Decoding kNormal[48] = {
    {kAdd, kFromBroadcast}, {kAdd, kFromBroadcast}, {kAdd, kFromBroadcast}, {kAdd, kFromBroadcast},
    {kSub, kFromBroadcast}, {kSub, kFromBroadcast}, {kSub, kFromBroadcast}, {kSub, kFromBroadcast},
    {kMadd, kFromBroadcast}, {kMadd, kFromBroadcast}, {kMadd, kFromBroadcast}, {kMadd, kFromBroadcast},
    {kMsub, kFromBroadcast}, {kMsub, kFromBroadcast}, {kMsub, kFromBroadcast}, {kMsub, kFromBroadcast},
    {kMax, kFromBroadcast}, {kMax, kFromBroadcast}, {kMax, kFromBroadcast}, {kMax, kFromBroadcast},
    {kMini, kFromBroadcast}, {kMini, kFromBroadcast}, {kMini, kFromBroadcast}, {kMini, kFromBroadcast},
    {kMul, kFromBroadcast}, {kMul, kFromBroadcast}, {kMul, kFromBroadcast}, {kMul, kFromBroadcast},
    {kMul, kFromQ}, {kMax, kFromI}, {kMul, kFromI}, {kMini, kFromI},
    {kAdd, kFromQ}, {kMadd, kFromQ}, {kAdd, kFromI}, {kMadd, kFromI},
    {kSub, kFromQ}, {kMsub, kFromQ}, {kSub, kFromI}, {kMsub, kFromI},
    {kAdd, kFromVector}, {kMadd, kFromVector}, {kMul, kFromVector}, {kMax, kFromVector},
    {kSub, kFromVector}, {kMsub, kFromVector}, {kOpmsub, kFromVector}, {kMini, kFromVector},
};

// Indexes 43 and 47 up must be caught before the last line: kNormal[43] is a MAX, and the table
// ends at 47. Index 46 is caught too, since its row there is OPMSUB. The rest fall through, as
// index 40 does to the vector ADD row.
Decoding special_decoding(u32 index) {
    if (index >= 16 && index <= 19) return {kItof, kFromVector};
    if (index >= 20 && index <= 23) return {kFtoi, kFromVector};
    if (index == 29) return {kAbs, kFromVector};
    if (index == 31) return {kClip, kFromVector};
    if (index == 46) return {kOpmula, kFromVector};
    if (index == 43 || index >= 47) return {kNone, kFromVector};
    return kNormal[index];
}

// MAX, MINI, ABS, the conversions and CLIP leave MAC and status as they were.
constexpr bool flagged(FastClass kind) {
    return kind == kAdd || kind == kSub || kind == kMadd || kind == kMsub || kind == kMul || kind == kOpmula ||
           kind == kOpmsub;
}

// FSEQ, FSSET, FSAND, FSOR, FMEQ, FMAND and FMOR outside an immediate.
bool scan_reads_mac_status(const u8* micro, u32 mask) {
    // The scan covers the memory slot by slot instead of following one program's path, so an
    // instruction that is never reached also counts. That costs flag work but changes no result.
    for (u32 pc = 0; pc < mask; pc += 8) {
        if (upper_i_bit(load_le<u32>(micro + pc + 4))) continue;
        const u32 op = lower_op(load_le<u32>(micro + pc));
        if ((op >= kFseq && op <= kFmeq) || op == kFmand || op == kFmor) return true;
    }
    return false;
}

void refresh_reads_mac_status(u32 u, const u8* micro, u32 mask) {
    reads_flags[u] = scan_reads_mac_status(micro, mask) ? 1 : 0;
    clear_micro_changed(u);
}

// Copied instead of cast, because a u32 array need not have the 16-byte alignment of Lanes.
inline Lanes lanes_of(const u32 (&v)[4]) {
    Lanes l;
    std::memcpy(&l, v, sizeof l);
    return l;
}
inline Lanes splat(u32 v) { return Lanes{v, v, v, v}; }

// No infinities, NaNs or denormals in or out: exponent 255 becomes the largest finite value of its
// sign, exponent 0 a zero of its sign.
inline Lanes clamp(Lanes v) {
    const Lanes sign = v & kSignBit;
#if defined(__SSE2__)
    // MINPS gives its second operand for a NaN, so exponent 255 of every kind caps to the largest value.
    const __m128 capped = _mm_min_ps(reinterpret_cast<__m128>(v ^ sign), _mm_set1_ps(FLT_MAX));
    // The compare gives all ones where the magnitude is at least the smallest normal value and
    // zero below it, so the AND clears denormals. 0xFF800000 becomes 0xFF7FFFFF, and 0x80000001
    // becomes 0x80000000.
    return reinterpret_cast<Lanes>(_mm_and_ps(capped, _mm_cmpge_ps(capped, _mm_set1_ps(FLT_MIN)))) | sign;
#else
    // With the sign removed, float magnitudes order like integers, so signed compares suffice:
    // above 0x7F7FFFFF is exponent 255, and up to 0x7FFFFF is exponent 0.
    const SignedLanes magnitude = reinterpret_cast<SignedLanes>(v ^ sign);
    const SignedLanes over = magnitude > 0x7F7FFFFF;
    const SignedLanes capped = (magnitude & ~over) | (over & 0x7F7FFFFF);
    return reinterpret_cast<Lanes>(capped & (capped > 0x7FFFFF)) | sign;
#endif
}
inline Floats floats(Lanes v) { return reinterpret_cast<Floats>(v); }
inline Lanes bits(Floats v) { return reinterpret_cast<Lanes>(v); }
// Two finite operands can still overflow to infinity or give a denormal, so each result is clamped
// again. The operands must come in clamped, since a NaN or infinity would otherwise spread through
// the host arithmetic.
inline Lanes add(Lanes a, Lanes b) { return clamp(bits(floats(a) + floats(b))); }
inline Lanes sub(Lanes a, Lanes b) { return clamp(bits(floats(a) - floats(b))); }
inline Lanes mul(Lanes a, Lanes b) { return clamp(bits(floats(a) * floats(b))); }

// The console's ordering of float patterns (as MAX, MINI and CLIP compare): signed magnitudes with
// exponent 0 counting as zero.
inline SignedLanes keys(Lanes v) {
    const SignedLanes magnitude =
        reinterpret_cast<SignedLanes>(v & 0x7FFFFFFF) & ~reinterpret_cast<SignedLanes>((v & 0x7F800000) == 0);
    const SignedLanes negative = reinterpret_cast<SignedLanes>(v) >> 31;
    // For a negative lane, negative is -1, and XOR followed by subtracting -1 negates the
    // magnitude. 0xBF800000 gives -0x3F800000, while 0x80000000 gives 0 and so equals positive
    // zero.
    return (magnitude ^ negative) - negative;
}
// Chooses lane by lane; when must hold all ones or all zeros in a lane, as vector compares
// produce.
inline Lanes pick(SignedLanes when, Lanes yes, Lanes no) {
    const Lanes w = reinterpret_cast<Lanes>(when);
    return (w & yes) | (~w & no);
}

inline Lanes operand_of(const Predecoded& d, const Registers& r) {
    switch (d.operand) {
    case kFromVector: return lanes_of(r.vf[d.ft]);
    case kFromBroadcast: return splat(r.vf[d.ft][d.bc]);
    case kFromQ: return splat(r.q);
    default: return splat(r.i);
    }
}

// Runs a scalar conversion on the masked fields of fs. The other fields stay 0, which is harmless
// because the write-back uses the same mask.
template <typename Field>
inline Lanes per_field(const Predecoded& d, const Registers& r, Field field) {
    u32 out[4] = {0, 0, 0, 0};
    for (u32 f = 0; f < 4; ++f) {
        if (d.mask & field_bit(f)) out[f] = field(r.vf[d.fs][f]);
    }
    return lanes_of(out);
}

// The result of every class but none and CLIP, all four fields at once.
inline Lanes compute(const Predecoded& d, const Registers& r) {
    switch (d.kind) {
    case kAdd: return add(clamp(lanes_of(r.vf[d.fs])), clamp(operand_of(d, r)));
    case kSub: return sub(clamp(lanes_of(r.vf[d.fs])), clamp(operand_of(d, r)));
    case kMul: return mul(clamp(lanes_of(r.vf[d.fs])), clamp(operand_of(d, r)));
    // The product is clamped before the addition. With ACC at the largest negative value and an
    // overflowing positive product, the sum is 0; an infinite product would have won and given the
    // largest positive value.
    case kMadd: return add(clamp(lanes_of(r.acc)), mul(clamp(lanes_of(r.vf[d.fs])), clamp(operand_of(d, r))));
    case kMsub: return sub(clamp(lanes_of(r.acc)), mul(clamp(lanes_of(r.vf[d.fs])), clamp(operand_of(d, r))));
    case kMax: case kMini: {
        const Lanes a = lanes_of(r.vf[d.fs]);
        const Lanes b = operand_of(d, r);
        // The comparison is strict, so fs stays on equal keys, for example between +0 and -0. The
        // chosen pattern passes through unclamped.
        return pick(d.kind == kMax ? keys(b) > keys(a) : keys(b) < keys(a), b, a);
    }
    case kAbs: return lanes_of(r.vf[d.fs]) & 0x7FFFFFFF;
    case kFtoi: return per_field(d, r, [n = d.fraction_bits](u32 v) { return float_to_fixed(v, n); });
    case kItof: return per_field(d, r, [n = d.fraction_bits](u32 v) { return fixed_to_float(v, n); });
    // With fs = (1, 2, 3) and ft = (4, 5, 6), OPMULA gives (12, 12, 5). An OPMSUB with the two
    // registers exchanged subtracts (15, 6, 8), which leaves the cross product (-3, 6, -3).
    case kOpmula: case kOpmsub: {
        // x takes fs.y and ft.z, y fs.z and ft.x, z fs.x and ft.y; w is outside the mask.
        const Lanes a = __builtin_shuffle(clamp(lanes_of(r.vf[d.fs])), Lanes{1, 2, 0, 3});
        const Lanes b = __builtin_shuffle(clamp(lanes_of(r.vf[d.ft])), Lanes{2, 0, 1, 3});
        const Lanes product = mul(a, b);
        return d.kind == kOpmula ? product : sub(clamp(lanes_of(r.acc)), product);
    }
    default: return Lanes{0, 0, 0, 0};
    }
}

inline bool is_conditional_branch(u32 lower) { return lower_op(lower) >= kIbeq && lower_op(lower) <= kIbgez; }

// Shifting by 21 puts bit 10 in the sign position, and the arithmetic shift back extends it: 0x7FF
// becomes -1 and 0x400 becomes -1024.
inline u32 imm11(u32 lower) { return static_cast<u32>(static_cast<s32>(lower << 21) >> 21); }

// Anything not recognised here stays kLowerShared and goes to the shared executor, so a kind may
// be set only where run_common_lower gives the same outcome. The pc can be folded into the record
// because a record belongs to one slot.
void predecode_lower(Predecoded& d, u32 lower, u32 upper, u32 pc, u32 micro_mask) {
    const auto [is, it, fs, ft, dest, fsf, ftf] = lower_fields(lower);
    FastLower kind = kLowerShared;
    u32 a = is, b = it, c = 0, imm = 0, fields = dest;
    const u32 op = lower_op(lower);
    if (upper_i_bit(upper)) {
        kind = kLowerImmediate;
    } else if (op == kIaddiu || op == kIsubiu) {
        kind = op == kIaddiu ? kLowerIaddiu : kLowerIsubiu;
        // The 15-bit unsigned immediate is split: bits 0-10 are in place, and bits 21-24 of the
        // word supply bits 11-14.
        imm = (lower & 0x7FF) | (((lower >> 21) & 15) << 11);
    } else if (op == kLq || op == kLowerTable) {
        b = ft;
        imm = imm11(lower);
        if (op == kLq) kind = kLowerLq;
    } else if (op == kSq) {
        kind = kLowerSq;
        a = fs;
        imm = imm11(lower);
    } else if (op == kB || (op >= kIbeq && op <= kIbgez && op != 0x2A && op != 0x2B)) {
        // Indexed from kIbeq; the two shared entries fill the places of 0x2A and 0x2B, which the
        // condition above keeps out.
        constexpr FastLower kBranches[] = {kLowerIbeq, kLowerIbne, kLowerShared, kLowerShared,
                                           kLowerIbltz, kLowerIbgtz, kLowerIblez, kLowerIbgez};
        kind = op == kB ? kLowerB : kBranches[op - kIbeq];
        // Offsets count pairs from the one after the branch, and the mask wraps the target within
        // micro memory. At pc 0x100 an offset of -1 gives 0x100 again, and -2 gives 0xF8.
        imm = (pc + 8 + imm11(lower) * 8) & micro_mask;
    }
    // These forms share one opcode, so the register choices made above for the whole table are
    // replaced where a form differs.
    if (op == kLowerTable && !upper_i_bit(upper)) {
        if (!lower_is_special(lower)) {
            b = it;
            c = (lower >> 6) & 15;
            switch (lower & 63) {
            case 0x30: kind = kLowerIadd; break;
            case 0x31: kind = kLowerIsub; break;
            // The 5-bit signed immediate is in bits 6-10; a field of 31 becomes -1.
            case 0x32: kind = kLowerIaddi; imm = static_cast<u32>(static_cast<s32>(lower << 21) >> 27); break;
            case 0x34: kind = kLowerIand; break;
            case 0x35: kind = kLowerIor; break;
            default: break;
            }
        } else {
            switch (lower_special_index(lower)) {
            // A MOVE with an empty field mask is the usual lower NOP. It needs no work, but its
            // hazard is still worked out below from the word.
            case kMove: kind = dest == 0 ? kLowerNothing : kLowerMove; a = fs; break;
            case kMr32: kind = kLowerMr32; a = fs; break;
            case kLqi: kind = kLowerLqi; break;
            case kLqd: kind = kLowerLqd; break;
            case kSqi: kind = kLowerSqi; a = fs; b = it; break;
            case kSqd: kind = kLowerSqd; a = fs; b = it; break;
            case kWaitq: kind = kLowerWaitq; break;
            case kDiv: case kSqrt: case kRsqrt:
                kind = kLowerQUnit;
                a = fs;
                b = ft;
                c = lower_special_index(lower);
                // Both field selectors share one byte: fsf 3 and ftf 1 pack to 7, which unpacks as
                // 7 & 3 = 3 and 7 >> 2 = 1.
                fields = fsf | ftf << 2;
                break;
            default: break;
            }
        }
    }
    d.lower_kind = kind;
    // Has to agree with what run_lower returns, because consecutive pairs may take either route
    // and hand the hazard on.
    d.hazard = !upper_i_bit(upper) && sets_hazard(lower) ? 1 : 0;
    d.la = static_cast<u8>(a);
    d.lb = static_cast<u8>(b);
    d.lc = static_cast<u8>(c);
    d.ldest = static_cast<u8>(fields);
    d.limm = imm;
}

// The lower instructions of the predecoded kinds, as the shared executor runs them; seen is the vi a
// conditional branch compares.
inline void run_common_lower(Machine& m, Registers& r, const Predecoded& d, u32 lower, u32 pc, const u16* seen,
                             u32& next_next) {
    // Writes to vi[0] are dropped, and results wrap to 16 bits.
    auto set_vi = [&](u32 n, u32 value) __attribute__((always_inline)) {
        if (n != 0) r.vi[n] = static_cast<u16>(value);
    };
    // The index counts quadwords and wraps by masking, which relies on data_size being a power of
    // two. A base of 0 with an immediate of -1 reaches the last quadword.
    auto quad = [&](u32 index) __attribute__((always_inline)) { return m.data + 16 * (index & (m.data_size - 1)); };
    auto load = [&](u32 index) __attribute__((always_inline)) {
        if (d.lb == 0) return;
        u32 quadword[4];
        std::memcpy(quadword, quad(index), sizeof quadword);
        write_fields(r.vf[d.lb], quadword, d.ldest);
    };
    // Reads the quadword first so that fields outside the mask keep what memory held.
    auto store = [&](u32 index) __attribute__((always_inline)) {
        u8* q = quad(index);
        u32 quadword[4];
        std::memcpy(quadword, q, sizeof quadword);
        write_fields(quadword, r.vf[d.la], d.ldest);
        std::memcpy(q, quadword, sizeof quadword);
    };
    // Changes the pair after next, so the pair following the branch still runs as its delay slot.
    auto branch = [&](bool condition) __attribute__((always_inline)) {
        if (condition) next_next = d.limm;
    };
    const u16* vi = r.vi;
    switch (static_cast<FastLower>(d.lower_kind)) {
    case kLowerImmediate: r.i = lower; return;
    case kLowerIaddiu: set_vi(d.lb, vi[d.la] + d.limm); return;
    case kLowerIsubiu: set_vi(d.lb, vi[d.la] - d.limm); return;
    case kLowerIadd: set_vi(d.lc, vi[d.la] + vi[d.lb]); return;
    case kLowerIsub: set_vi(d.lc, vi[d.la] - vi[d.lb]); return;
    case kLowerIaddi: set_vi(d.lb, vi[d.la] + d.limm); return;
    case kLowerIand: set_vi(d.lc, vi[d.la] & vi[d.lb]); return;
    case kLowerIor: set_vi(d.lc, vi[d.la] | vi[d.lb]); return;
    case kLowerLq: load(d.limm + vi[d.la]); return;
    case kLowerSq: store(d.limm + vi[d.lb]); return;
    case kLowerLqi:
        // Post-increment: the load uses the old address. Exchanging these two steps would load one
        // quadword too far.
        load(vi[d.la]);
        set_vi(d.la, vi[d.la] + 1u);
        return;
    case kLowerLqd:
        // Pre-decrement: vi is read again after the write, so the load sees the new address. For
        // vi[0] the write is dropped and the address stays 0.
        set_vi(d.la, vi[d.la] - 1u);
        load(vi[d.la]);
        return;
    case kLowerSqi:
        store(vi[d.lb]);
        set_vi(d.lb, vi[d.lb] + 1u);
        return;
    case kLowerSqd:
        set_vi(d.lb, vi[d.lb] - 1u);
        store(vi[d.lb]);
        return;
    case kLowerMove: macro_move(r, d.ldest, d.lb, d.la); return;
    case kLowerMr32: macro_mr32(r, d.ldest, d.lb, d.la); return;
    case kLowerWaitq: m.pipeline->commit_q(r); return;
    case kLowerQUnit: m.start_q(d.lc, r.vf[d.la][d.ldest & 3], r.vf[d.lb][d.ldest >> 2], pc); return;
    case kLowerB: branch(true); return;
    case kLowerIbeq: branch(static_cast<s16>(seen[d.la]) == static_cast<s16>(seen[d.lb])); return;
    case kLowerIbne: branch(static_cast<s16>(seen[d.la]) != static_cast<s16>(seen[d.lb])); return;
    // vi registers are unsigned in storage, so the cast is what makes 0x8000 and above negative.
    case kLowerIbltz: branch(static_cast<s16>(seen[d.la]) < 0); return;
    case kLowerIbgtz: branch(static_cast<s16>(seen[d.la]) > 0); return;
    case kLowerIblez: branch(static_cast<s16>(seen[d.la]) <= 0); return;
    case kLowerIbgez: branch(static_cast<s16>(seen[d.la]) >= 0); return;
    default: return;
    }
}

void count_call() {
    if (++calls % kCountEvery == 0) {
        std::fprintf(stderr, "[vu1] %llu calls, %llu instructions\n", static_cast<unsigned long long>(calls),
                     static_cast<unsigned long long>(instructions));
    }
}

}  // namespace

// Fills the whole record from the two words and the slot address, reading no register. A record
// therefore stays right for as long as both words at that slot are the same.
void predecode(Predecoded& d, u32 lower, u32 upper, u32 pc, u32 micro_mask) {
    const bool special = upper_is_special(upper);
    const u32 op = upper_op(upper);
    const Decoding decoding = special ? special_decoding(upper_special_index(upper))
                              : op < 48 ? kNormal[op]
                                        : Decoding{kNone, kFromVector};
    const u32 fd = (upper >> 6) & 31;
    const u32 ft = (upper >> 16) & 31;
    const bool cross = decoding.kind == kOpmula || decoding.kind == kOpmsub;
    u32 destination = special ? kAccumulator : fd;
    // These sit in the special table but write vf[ft], not the accumulator, so they override the
    // choice above.
    if (decoding.kind == kItof || decoding.kind == kFtoi || decoding.kind == kAbs) destination = ft;
    if (decoding.kind == kNone || decoding.kind == kClip) destination = 0;
    d.lower = lower;
    d.upper = upper;
    d.valid = 1;
    d.kind = decoding.kind;
    d.operand = decoding.operand;
    d.destination = static_cast<u8>(destination);
    // The cross-product forms always write x, y and z (8 + 4 + 2 = 14), whatever the dest field
    // says.
    d.mask = static_cast<u8>(cross ? 14 : upper_dest(upper));
    d.fs = static_cast<u8>((upper >> 11) & 31);
    d.ft = static_cast<u8>(ft);
    d.bc = static_cast<u8>(upper & 3);
    d.fraction_bits = decoding.kind == kItof || decoding.kind == kFtoi ? kFractionBits[upper & 3] : 0;
    d.sets_flags = flagged(decoding.kind) ? 1 : 0;
    predecode_lower(d, lower, upper, pc, micro_mask);
}

// Returns the slot as it stands, without decoding or comparing; valid and the two stored words
// tell whether it describes the current pair. The address wraps at the unit's memory size.
const Predecoded& predecoded(int unit, u32 pc) {
    const u32 u = unit == 0 ? 0 : 1;
    return table[u][(pc & (u == 0 ? kVu0MemorySize - 1 : kVu1MemorySize - 1)) >> 3];
}

bool reads_mac_status(int unit) { return reads_flags[unit == 0 ? 0 : 1] != 0; }

void interpret(int unit, u32 start) {
    static const bool counting = env_text("PS2_VU_COUNT") != nullptr;
    static const bool recording = recording_programs();
    const u32 u = unit == 0 ? 0 : 1;
    PipelineState pipeline;
    Machine m = start_run(static_cast<int>(u), pipeline);
    Registers& r = *m.vu;
    const u32 mask = m.micro_mask;
    // Must come before flags is read below, since that value is held for the whole run.
    if (micro_changed(u)) refresh_reads_mac_status(u, m.micro, mask);
    const bool flags = reads_flags[u] != 0;
    if (counting) count_call();
    Predecoded* slots = table[u];
    u32 pc = start & mask;
    u32 next = (pc + 8) & mask;
    bool hazard = false;
    bool e_seen = false;
    // The vi of before this pair's lower and of before the previous pair's, swapped each pair. Only a
    // conditional branch reads the older copy, so it is taken only in the pair before one.
    u16 vi_copies[2][16] = {};
    u16* before_vi = vi_copies[0];
    u16* saved_vi = vi_copies[1];
    for (u32 remaining = kPairLimit;;) {
        const u64 words = load_le<u64>(m.micro + pc);
        const u32 lower = static_cast<u32>(words);
        const u32 upper = static_cast<u32>(words >> 32);
        Predecoded& d = slots[pc >> 3];
        // Comparing both words on each visit makes a rewritten slot decode again, with no separate
        // invalidation needed.
        if ((d.lower | u64{d.upper} << 32) != words || d.valid == 0) {
            predecode(d, lower, upper, pc, mask);
            if (micro_changed(u)) refresh_reads_mac_status(u, m.micro, mask);
        }
        // The fall-through address; a taken branch in the lower half replaces it, while next is
        // already settled.
        u32 next_next = (next + 8) & mask;
        // Comes before the upper half is computed, because it may commit the Q value that half
        // reads.
        begin_pair(m, pipeline, r, pc, upper);
        const FastClass kind = static_cast<FastClass>(d.kind);
        Lanes result{};
        u32 clip_value = 0;
        // Older judgements move up six bits and the oldest of four drops out of the 24-bit
        // register: 0x3F becomes 0xFC0 before the new bits go in. Like compute, this reads the
        // registers before the lower half can change them.
        if (kind == kClip) clip_value = ((r.clip << 6) & 0xFFFFFF) | clip_judgement(r.vf[d.fs], r.vf[d.ft][3]);
        else if (kind != kNone) result = compute(d, r);
        if (is_conditional_branch(load_le<u32>(m.micro + next))) std::memcpy(before_vi, r.vi, sizeof r.vi);
        if (d.lower_kind == kLowerShared) {
            hazard = run_lower(m, r, lower, upper, pc, next_next, hazard, saved_vi);
            // A program entered through a register jump is looked up too, so that it is recorded when
            // it has no translation.
            if (recording && u == 1 && (lower_op(lower) == kJr || lower_op(lower) == kJalr)) find_program(next_next);
        } else {
            // After a hazard the branch compares the older vi. If the previous pair raised vi1
            // from 0 to 1, an IBNE of vi1 with vi0 here still sees 0 and does not branch.
            run_common_lower(m, r, d, lower, pc, hazard ? saved_vi : r.vi, next_next);
            hazard = d.hazard != 0;
        }
        std::swap(saved_vi, before_vi);
        // The upper result lands after the lower half, so the lower half reads the old registers,
        // and where both write the same field the upper value stays.
        if (kind != kNone && kind != kClip) {
            u32 out[4];
            std::memcpy(out, &result, sizeof out);
            u32 (&to)[4] = d.destination == kAccumulator ? r.acc : r.vf[d.destination];
            // All four fields is the common case; vf[0] is restored below.
            if (d.mask == 15) std::memcpy(to, out, sizeof out);
            else write_fields(to, out, d.mask);
            if (d.sets_flags != 0 && flags) {
                write_mac_status(r, out, d.mask);
                pipeline.push_mac_status(pipeline.pair_counter, r.mac, r.status);
            }
        }
        // After the MAC update, so that FSSET's sticky bits replace those the upper half has just
        // gathered.
        apply_pending_status(m, r, pipeline);
        if (kind == kClip) {
            r.clip = clip_value;
            pipeline.push_clip(pipeline.pair_counter + pipeline.stall_total, r.clip);
        }
        // e_seen still describes the previous pair here, which gives the E-bit pair its delay
        // slot. Updating it first would end the run one pair early.
        if (end_pair(r, pipeline, e_seen, next)) return;
        ++instructions;
        e_seen = upper_e_bit(upper);
        pc = next;
        next = next_next;
        // Stops a program that never reaches an E bit, after kPairLimit pairs.
        if (--remaining == 0) {
            report_no_end(static_cast<int>(u), start);
            return;
        }
    }
}

}  // namespace ps2::vu
