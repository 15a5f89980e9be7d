// The voice engine and the mixing tick: PS-ADPCM decoding, pitch stepping with linear interpolation,
// the ADSR envelope, volume sweeps, the stream input, the master volume and the capture areas.
#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/env.h"
#include "common/log.h"
#include "iop/kernel.h"
#include "spu2/spu2.h"
#include "spu2/spu2_state.h"

namespace ps2::spu2 {

namespace {

constexpr s32 kFilters[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
constexpr u32 kAdmaBase[2] = {0x2000, 0x2400};
constexpr u32 kBlockWords = 8;
constexpr u32 kBlockSpan = 28 << 12;  // a block's samples in position units
constexpr u16 kLoopEnd = 0x100;
constexpr u16 kRepeat = 0x200;
constexpr u16 kLoopStart = 0x400;

struct Frame {
    s32 left, right;
};

struct Switches {
    bool count = env_text("PS2_SPU2_COUNT") != nullptr;
    bool levels = env_text("PS2_SPU2_LEVELS") != nullptr;
    int mute = mute_mode(env_text("PS2_SPU2_MUTE"));
    static int mute_mode(const char* text) {
        if (text == nullptr) return 0;
        if (std::strcmp(text, "music") == 0) return 1;
        if (std::strcmp(text, "voices") == 0) return 2;
        return 0;
    }
};

struct Statistics {
    u64 ticks = 0;
    u64 active = 0;
    u64 phases[5] = {};
    double energy_voices = 0;
    double energy_music = 0;
    u64 level_frames = 0;
};
Statistics stats;

s32 clamp16(s64 v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : static_cast<s32>(v)); }
s32 clamp_level(s32 v) { return v < 0 ? 0 : (v > 0x7FFF ? 0x7FFF : v); }
s32 sign16(u32 v) { return static_cast<s16>(static_cast<u16>(v)); }
s32 period(s32 shift, s32 scale) { return scale << (shift > 11 ? shift - 11 : 0); }
s32 step_size(s32 base, s32 shift) { return base * (1 << (shift < 11 ? 11 - shift : 0)); }

// The envelope's working fields, held in locals while a voice renders, with the rate of its phase at
// its level: a step every `period` frames, of `step` (times level / 0x8000 when `multiply`), and the
// level range [low, high] that keeps the phase.
struct Envelope {
    s32 phase, counter, level;
    s32 period, step;
    bool multiply;
    s32 low, high;
};

constexpr s32 kNoLimit = 0x7FFFFFFF;

void envelope_rate(Envelope& e, u16 adsr1, u16 adsr2) {
    e.multiply = false;
    e.low = -kNoLimit;
    e.high = kNoLimit;
    switch (e.phase) {
    case kAttack: {
        const s32 shift = (adsr1 >> 10) & 0x1F;
        e.period = period(shift, (adsr1 & 0x8000) != 0 && e.level > 0x6000 ? 4 : 1);
        e.step = step_size(7 - ((adsr1 >> 8) & 3), shift);
        e.high = 0x7FFE;
        break;
    }
    case kDecay: {
        const s32 shift = (adsr1 >> 4) & 0xF;
        e.period = period(shift, 1);
        e.step = step_size(-8, shift);
        e.multiply = true;
        e.low = ((adsr1 & 0xF) << 11) + 0x800 + 1;
        break;
    }
    case kSustain: {
        const s32 shift = (adsr2 >> 8) & 0x1F;
        const s32 s = (adsr2 >> 6) & 3;
        const bool decrease = (adsr2 & 0x4000) != 0;
        const bool exponential = (adsr2 & 0x8000) != 0;
        e.period = period(shift, exponential && !decrease && e.level > 0x6000 ? 4 : 1);
        e.step = step_size(decrease ? s - 8 : 7 - s, shift);
        e.multiply = exponential && decrease;
        break;
    }
    case kRelease: {
        const s32 shift = adsr2 & 0x1F;
        e.period = period(shift, 1);
        e.step = step_size(-8, shift);
        e.multiply = (adsr2 & 0x20) != 0;
        e.low = 1;
        break;
    }
    default:
        e.period = kNoLimit;
        e.step = 0;
        break;
    }
}

inline void envelope_step(Envelope& e, u16 adsr1, u16 adsr2) {
    bool changed = false;
    if (++e.counter >= e.period) {
        e.counter = 0;
        e.level = clamp_level(e.level + (e.multiply ? (e.step * e.level) >> 15 : e.step));
        changed = true;
    }
    if (e.level < e.low || e.level > e.high) {
        // Attack ends at the top, decay at the sustain level, release at zero.
        e.phase = e.phase == kAttack ? kDecay : (e.phase == kDecay ? kSustain : kOff);
        changed = true;
    }
    if (changed) envelope_rate(e, adsr1, adsr2);
}

// One side's volume: fixed (bit 15 of the register clear), or a sweep that never gives a negative
// volume, stepping when its counter reaches the period for the current volume.
struct Volume {
    s32 value, counter;
    u16 reg;
    bool sweeping;
    s32 period;
};

inline s32 sweep_period(const Volume& v) {
    if (!v.sweeping) return kNoLimit;
    return period((v.reg >> 2) & 0x1F, (v.reg & 0x6000) == 0x4000 && v.value > 0x6000 ? 4 : 1);
}

inline Volume voice_volume(u16 reg, s32 volx, s32 counter) {
    Volume v{(reg & 0x8000) == 0 ? sign16(reg * 2u) : volx, counter, reg, (reg & 0x8000) != 0, 0};
    v.period = sweep_period(v);
    return v;
}

inline void sweep(Volume& v) {
    if (!v.sweeping || ++v.counter < v.period) return;
    v.counter = 0;
    const s32 shift = (v.reg >> 2) & 0x1F;
    const s32 s = v.reg & 3;
    s32 step = step_size((v.reg & 0x2000) != 0 ? s - 8 : 7 - s, shift);
    if ((v.reg & 0x6000) == 0x6000) step = (v.value * step) >> 15;
    v.value = clamp_level(v.value + step);
    v.period = sweep_period(v);
}

// Decodes the block into one half of the window and keeps its loop-end bit; answers the header.
u16 decode_into(int core, int n, Voice& v, int buffer, u32 address) {
    s32 history[2] = {v.history1, v.history2};
    const u16 header = decode_block(address, v.window + 28 * buffer, history);
    v.history1 = history[0];
    v.history2 = history[1];
    block_flags[core][n][buffer] = (header & kLoopEnd) != 0;
    return header;
}

void end_without_repeat(Voice& v) {
    v.phase = kRelease;
    v.level = 0;
    v.end = 1;
}

// After block B is decoded: where the block after it lies, and the end of a sample that does not loop.
void follow_block_b(Voice& v, u16 header) {
    v.next_block = (v.next_block + kBlockWords) & kAddressMask;
    if ((header & kLoopEnd) == 0) return;
    v.next_block = v.lsax;
    if ((header & kRepeat) == 0) end_without_repeat(v);
}

void start_voice(int core, int n, Voice& v) {
    v.key_on = 0;
    v.loop_set = 0;
    v.end = 0;
    v.next_block = v.ssa;
    v.history1 = v.history2 = 0;
    v.position = 0;
    v.phase = kAttack;
    v.rate_counter = 0;
    v.level = 0;
    const u32 a = v.ssa & kAddressMask;
    const u16 first = decode_into(core, n, v, 0, a);
    v.block_a = a;
    if ((first & kLoopStart) != 0) v.lsax = a;
    u32 next = (v.ssa + kBlockWords) & kAddressMask;
    if ((first & kLoopEnd) != 0) {
        next = v.lsax;
        if ((first & kRepeat) == 0) end_without_repeat(v);
    }
    v.block_b = next & kAddressMask;
    const u16 second = decode_into(core, n, v, 1, v.block_b);
    if ((second & kLoopStart) != 0) v.lsax = v.block_b;
    v.next_block = next;
    follow_block_b(v, second);
    check_irq(a, kBlockWords);
}

void advance_block(int core, int n, Voice& v) {
    std::memcpy(v.window, v.window + 28, 28 * sizeof(s16));
    v.end |= block_flags[core][n][0];
    v.position -= kBlockSpan;
    v.block_a = v.block_b;
    block_flags[core][n][0] = block_flags[core][n][1];
    check_irq(v.block_a, kBlockWords);
    v.block_b = v.next_block & kAddressMask;
    const u16 header = decode_into(core, n, v, 1, v.block_b);
    // A loop address the guest wrote after key-on wins over the loop-start bits in the data.
    if ((header & kLoopStart) != 0 && v.loop_set == 0) v.lsax = v.block_b;
    follow_block_b(v, header);
}

struct CoreMix {
    Frame acc[kTickFrames];
    Frame voices_only[kTickFrames];
    s16 capture[8][kTickFrames];
};

s64 frames_before(s32 period, s32 counter) { return static_cast<s64>(period) - counter - 1; }

// Frames from now that pass before the first one that steps the envelope or a sweep or finishes a
// block: within them the level, the volumes and the window stay as they are.
inline int quiet_frames(const Envelope& e, const Volume& left, const Volume& right, u32 position, u32 step) {
    if (e.level < e.low || e.level > e.high) return 0;  // a guest-written level changes phase first
    if (position >= kBlockSpan) return 0;
    // A 32-bit division: the block's frames are few, and the wide one costs several times as much.
    s64 quiet = step == 0 ? kTickFrames : (kBlockSpan - 1 - position) / step;
    quiet = std::min(quiet, frames_before(e.period, e.counter));
    quiet = std::min(quiet, frames_before(left.period, left.counter));
    quiet = std::min(quiet, frames_before(right.period, right.counter));
    return quiet <= 0 ? 0 : static_cast<int>(std::min(quiet, s64{kTickFrames}));
}

#if defined(__SSE2__)
// Four quiet frames at a time: each 32-bit lane of madd sums a sample pair with its interpolation
// weights, and a value with zero in its upper half times {factor, 0} is their plain product. Exact while
// the level stays off -32768 (the one level whose output needs 17 bits) and the volumes fit 16 bits.
template <bool kCapture>
int render_quads(int i, int end, const s16* window, u32& position, u32 step, s32 level, s32 left, s32 right,
                 Frame* acc, s16* capture) {
    const __m128i level_factor = _mm_set1_epi32(level & 0xFFFF);
    const __m128i volume_factors = _mm_set_epi32(right & 0xFFFF, left & 0xFFFF, right & 0xFFFF, left & 0xFFFF);
    const __m128i fraction = _mm_set1_epi32(0xFFF), whole = _mm_set1_epi32(0x1000);
    const __m128i steps = _mm_set_epi32(static_cast<s32>(3 * step), static_cast<s32>(2 * step),
                                        static_cast<s32>(step), 0);
    for (; i + 4 <= end; i += 4) {
        // Each pair is window[k] and window[k + 1], one 32-bit load; built in registers, since four
        // stores read back as one vector would wait for store forwarding to fail.
        s32 pairs[4];
        for (u32 r = 0; r < 4; ++r) std::memcpy(&pairs[r], window + ((position + r * step) >> 12), 4);
        const __m128i samples = _mm_set_epi32(pairs[3], pairs[2], pairs[1], pairs[0]);
        const __m128i f = _mm_and_si128(_mm_add_epi32(_mm_set1_epi32(static_cast<s32>(position)), steps), fraction);
        const __m128i weights = _mm_or_si128(_mm_slli_epi32(f, 16), _mm_sub_epi32(whole, f));
        const __m128i sample = _mm_srai_epi32(_mm_madd_epi16(samples, weights), 12);
        const __m128i out = _mm_srai_epi32(_mm_madd_epi16(sample, level_factor), 15);
        if constexpr (kCapture) _mm_storel_epi64(reinterpret_cast<__m128i*>(capture + i), _mm_packs_epi32(out, out));
        const __m128i first = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi32(out, out), volume_factors), 15);
        const __m128i second = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi32(out, out), volume_factors), 15);
        __m128i* sums = reinterpret_cast<__m128i*>(acc + i);
        _mm_storeu_si128(sums, _mm_add_epi32(_mm_loadu_si128(sums), first));
        _mm_storeu_si128(sums + 1, _mm_add_epi32(_mm_loadu_si128(sums + 1), second));
        position += 4 * step;
    }
    return i;
}
#endif

bool fits16(s32 v) { return v >= -32768 && v <= 32767; }

// The voice's working fields live in locals for the 32 frames, so the stores into the mix cannot make
// the compiler reload them; they go back to the record around a block advance and at the end. The
// frames between envelope or sweep steps and block ends take a short loop, four at a time where SSE2 is.
template <bool kCapture>
void render_frames(int core, int n, Voice& v, CoreMix& mix) {
    // Voices 1 and 3 feed capture areas.
    s16* capture = n == 1 ? mix.capture[2] : mix.capture[3];
    const u32 step = v.pitch < 0x3FFF ? v.pitch : 0x3FFF;
    const u16 adsr1 = v.adsr1, adsr2 = v.adsr2;
    Envelope e{v.phase, v.rate_counter, v.level, 0, 0, false, 0, 0};
    envelope_rate(e, adsr1, adsr2);
    u32 position = v.position;
    Volume left = voice_volume(v.voll, v.volx_left, v.sweep_left);
    Volume right = voice_volume(v.volr, v.volx_right, v.sweep_right);
    s16 window[56];
    std::memcpy(window, v.window, sizeof window);
    int i = 0;
    while (i < kTickFrames && e.phase != kOff) {
        const int end = i + std::min(quiet_frames(e, left, right, position, step), kTickFrames - i);
        const s32 level = e.level;
        e.counter += end - i;
        left.counter += left.sweeping ? end - i : 0;
        right.counter += right.sweeping ? end - i : 0;
#if defined(__SSE2__)
        if (level != -32768 && fits16(level) && fits16(left.value) && fits16(right.value)) {
            i = render_quads<kCapture>(i, end, window, position, step, level, left.value, right.value, mix.acc, capture);
        }
#endif
        for (; i < end; ++i) {
            const u32 k = position >> 12;
            const s32 f = static_cast<s32>(position & 0xFFF);
            const s32 out = (level * (((0x1000 - f) * window[k] + f * window[k + 1]) >> 12)) >> 15;
            position += step;
            if constexpr (kCapture) capture[i] = static_cast<s16>(clamp16(out));
            mix.acc[i].left += (left.value * out) >> 15;
            mix.acc[i].right += (right.value * out) >> 15;
        }
        if (i == kTickFrames) break;
        // A frame that steps something, one part at a time in the hardware's order.
        const u32 k = position >> 12;
        const s32 s0 = window[k];
        const s32 s1 = window[k + 1];
        const s32 f = static_cast<s32>(position & 0xFFF);
        position += step;
        if (position >= kBlockSpan) {
            v.phase = e.phase;
            v.level = e.level;
            v.position = position;
            while (v.position >= kBlockSpan) advance_block(core, n, v);
            position = v.position;
            std::memcpy(window, v.window, sizeof window);
            if (v.phase != e.phase || v.level != e.level) {
                e.phase = v.phase;
                e.level = v.level;
                envelope_rate(e, adsr1, adsr2);
            }
        }
        const s32 sample = ((0x1000 - f) * s0 + f * s1) >> 12;
        envelope_step(e, adsr1, adsr2);
        const s32 out = (e.level * sample) >> 15;
        if constexpr (kCapture) capture[i] = static_cast<s16>(clamp16(out));
        sweep(left);
        sweep(right);
        mix.acc[i].left += (left.value * out) >> 15;
        mix.acc[i].right += (right.value * out) >> 15;
        ++i;
    }
    v.phase = e.phase;
    v.rate_counter = e.counter;
    v.level = e.level;
    v.position = position;
    if (left.sweeping) {
        v.volx_left = left.value;
        v.sweep_left = left.counter;
    }
    if (right.sweeping) {
        v.volx_right = right.value;
        v.sweep_right = right.counter;
    }
}

void render_voice(int core, int n, Voice& v, CoreMix& mix) {
    if (n == 1 || n == 3) {
        render_frames<true>(core, n, v, mix);
    } else {
        render_frames<false>(core, n, v, mix);
    }
}

void mix_input(int core, CoreMix& mix) {
    Core& c = cores[core];
    const s32 bvol_left = sign16(c.bvol[0]);
    const s32 bvol_right = sign16(c.bvol[1]);
    for (int i = 0; i < kTickFrames && c.ring_fill > 0; ++i) {
        check_irq(kAdmaBase[core] + c.ring_read, 1);
        const s32 left = c.ring[c.ring_read][0];
        const s32 right = c.ring[c.ring_read][1];
        if (core == 0) {
            mix.capture[0][i] = static_cast<s16>(left);
            mix.capture[1][i] = static_cast<s16>(right);
        }
        mix.acc[i].left += (left * bvol_left) >> 15;
        mix.acc[i].right += (right * bvol_right) >> 15;
        c.ring_read = (c.ring_read + 1) & (kRingFrames - 1);
        --c.ring_fill;
    }
}

s32 master(u16 reg) { return (reg & 0x8000) != 0 ? 0x7FFF : sign16(reg * 2u); }

// Three full-scale voices in phase exceed 32 bits here; the product is taken in 64.
s64 apply_master(s32 sample, s32 m) { return (static_cast<s64>(sample) * m) >> 15; }

void measure_and_mute(int core, CoreMix& mix, const Switches& sw) {
    if (sw.levels) {
        const s32 m[2] = {master(cores[core].mvol[0]), master(cores[core].mvol[1])};
        for (int i = 0; i < kTickFrames; ++i) {
            const s32 voices[2] = {mix.voices_only[i].left, mix.voices_only[i].right};
            const s32 all[2] = {mix.acc[i].left, mix.acc[i].right};
            for (int ch = 0; ch < 2; ++ch) {
                const double v = static_cast<double>(apply_master(voices[ch], m[ch]));
                const double music = static_cast<double>(apply_master(all[ch] - voices[ch], m[ch]));
                stats.energy_voices += v * v;
                stats.energy_music += music * music;
            }
        }
    }
    if (sw.mute == 1) {
        std::memcpy(mix.acc, mix.voices_only, sizeof mix.acc);
    } else if (sw.mute == 2) {
        for (int i = 0; i < kTickFrames; ++i) {
            mix.acc[i].left -= mix.voices_only[i].left;
            mix.acc[i].right -= mix.voices_only[i].right;
        }
    }
}

void report_levels() {
    stats.level_frames += kTickFrames;
    if (stats.level_frames < 96000) return;
    const double n2 = 2.0 * static_cast<double>(stats.level_frames);
    log("[spu2] levels: voices %.0f, music %.0f, mvol core0 %04X/%04X core1 %04X/%04X\n",
        std::sqrt(stats.energy_voices / n2), std::sqrt(stats.energy_music / n2), cores[0].mvol[0], cores[0].mvol[1],
        cores[1].mvol[0], cores[1].mvol[1]);
    stats.energy_voices = stats.energy_music = 0;
    stats.level_frames = 0;
}

void report_counts() {
    ++stats.ticks;
    if (stats.ticks % 15000 != 0) return;
    const double t = static_cast<double>(stats.ticks);
    log("[spu2] %.1f voices per batch (attack %.1f decay %.1f sustain %.1f release %.1f)\n",
        static_cast<double>(stats.active) / t, static_cast<double>(stats.phases[1]) / t,
        static_cast<double>(stats.phases[2]) / t, static_cast<double>(stats.phases[3]) / t,
        static_cast<double>(stats.phases[4]) / t);
}

void write_capture(int core, const s16 (&blocks)[8][kTickFrames]) {
    const u32 slot = static_cast<u32>(tick_due / 768) & 0x1E0;
    for (u32 k = 0; k < 8; ++k) {
        const u32 at = (static_cast<u32>(core) << 11) + (k & 3) * 0x200 + (k >= 4 ? 0x1000 : 0) + slot;
        std::memcpy(sound_ram + at, blocks[k], sizeof blocks[k]);
        check_irq(at, kTickFrames);
    }
}

// The block's 28 nibbles, each as the top of a 16-bit value shifted down arithmetically (entries 28-31
// are scratch).
void block_nibbles(u32 address, u32 shift, s16 t[32]) {
#if defined(__SSE2__)
    if (address + 9 <= kRamWords) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sound_ram + address + 1));
        const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
        const __m128i top = _mm_set1_epi16(static_cast<short>(0xF000));
        const __m128i n0 = _mm_sra_epi16(_mm_slli_epi16(w, 12), count);
        const __m128i n1 = _mm_sra_epi16(_mm_and_si128(_mm_slli_epi16(w, 8), top), count);
        const __m128i n2 = _mm_sra_epi16(_mm_and_si128(_mm_slli_epi16(w, 4), top), count);
        const __m128i n3 = _mm_sra_epi16(_mm_and_si128(w, top), count);
        const __m128i low01 = _mm_unpacklo_epi16(n0, n1), low23 = _mm_unpacklo_epi16(n2, n3);
        const __m128i high01 = _mm_unpackhi_epi16(n0, n1), high23 = _mm_unpackhi_epi16(n2, n3);
        __m128i* to = reinterpret_cast<__m128i*>(t);
        _mm_storeu_si128(to, _mm_unpacklo_epi32(low01, low23));
        _mm_storeu_si128(to + 1, _mm_unpackhi_epi32(low01, low23));
        _mm_storeu_si128(to + 2, _mm_unpacklo_epi32(high01, high23));
        _mm_storeu_si128(to + 3, _mm_unpackhi_epi32(high01, high23));
        return;
    }
#endif
    for (u32 q = 0; q < 7; ++q) {
        const u32 w = sound_ram[(address + 1 + q) & kAddressMask];
        for (u32 r = 0; r < 4; ++r) {
            t[4 * q + r] = static_cast<s16>(static_cast<s16>(static_cast<u16>((w << (12 - 4 * r)) & 0xF000)) >> shift);
        }
    }
}

}  // namespace

u16 decode_block(u32 address, s16* out, s32 history[2]) {
    address &= kAddressMask;
    const u16 header = sound_ram[address];
    const u32 shift = header & 0xF;
    const u32 filter = (header >> 4) & 0xF;
    s16 t[32];
    block_nibbles(address, shift, t);
    if (filter == 0) {
        std::memcpy(out, t, 28 * sizeof(s16));
        history[0] = t[27];
        history[1] = t[26];
        return header;
    }
    const s32 c0 = kFilters[filter < 4 ? filter : 4][0];
    const s32 c1 = kFilters[filter < 4 ? filter : 4][1];
    // Each nibble times 64 plus the rounding: the shift then floors the same sum, and these terms are
    // ready before the chain needs them.
    s32 ready[32];
#if defined(__SSE2__)
    const __m128i round = _mm_set1_epi32(32), zero = _mm_setzero_si128();
    for (u32 q = 0; q < 4; ++q) {
        const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 8 * q));
        __m128i* to = reinterpret_cast<__m128i*>(ready + 8 * q);
        _mm_storeu_si128(to, _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(zero, n), 10), round));
        _mm_storeu_si128(to + 1, _mm_add_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(zero, n), 10), round));
    }
#else
    for (u32 j = 0; j < 28; ++j) ready[j] = t[j] * 64 + 32;
#endif
    s32 s1 = history[0];
    s32 s2 = history[1];
    // The chain runs through s1 only; the older sample's term is ready a step ahead. Sound rarely clips
    // here, so the clamp is a branch off the chain rather than part of it.
#pragma GCC unroll 28
    for (u32 j = 0; j < 28; ++j) {
        const s32 older = s2 * c1 + ready[j];
        s32 x = (s1 * c0 + older) >> 6;
        if (__builtin_expect(static_cast<u32>(x + 32768) > 0xFFFF, 0)) x = x < 0 ? -32768 : 32767;
        out[j] = static_cast<s16>(x);
        s2 = s1;
        s1 = x;
    }
    history[0] = s1;
    history[1] = s2;
    return header;
}

void mix_tick() {
    static const Switches sw;
    static CoreMix mix[2];
    std::memset(mix, 0, sizeof mix);
    for (int core = 0; core < 2; ++core) {
        Core& c = cores[core];
        CoreMix& m = mix[core];
        for (int n = 0; n < kVoices; ++n) {
            Voice& v = c.voices[n];
            if (v.key_on == 0 && v.phase == kOff) continue;
            if (sw.count) {
                ++stats.active;
                if (v.phase > 0 && v.phase < 5) ++stats.phases[v.phase];
            }
            if (v.key_on != 0) start_voice(core, n, v);
            render_voice(core, n, v, m);
        }
        std::memcpy(m.voices_only, m.acc, sizeof m.acc);
        for (int i = 0; i < kTickFrames; ++i) {
            m.capture[4][i] = static_cast<s16>(clamp16(m.acc[i].left));
            m.capture[5][i] = static_cast<s16>(clamp16(m.acc[i].right));
        }
        mix_input(core, m);
        measure_and_mute(core, m, sw);
    }
    if (sw.levels) report_levels();
    s16 out[kTickFrames * 2];
    const s32 m0[2] = {master(cores[0].mvol[0]), master(cores[0].mvol[1])};
    const s32 m1[2] = {master(cores[1].mvol[0]), master(cores[1].mvol[1])};
    for (int i = 0; i < kTickFrames; ++i) {
        const s64 a[2] = {apply_master(mix[0].acc[i].left, m0[0]), apply_master(mix[0].acc[i].right, m0[1])};
        const s64 b[2] = {apply_master(mix[1].acc[i].left, m1[0]), apply_master(mix[1].acc[i].right, m1[1])};
        for (int ch = 0; ch < 2; ++ch) {
            out[2 * i + ch] = static_cast<s16>(clamp16(a[ch] + b[ch]));
            // Core 0's output is core 1's input.
            mix[1].capture[ch][i] = static_cast<s16>(clamp16(a[ch]));
        }
    }
    write_capture(0, mix[0].capture);
    write_capture(1, mix[1].capture);
    if (sw.count) report_counts();
    capture_frames(out);
    if (audio_sink) audio_sink(out, kTickFrames);
    pump_adma(0);
    pump_adma(1);
    tick_due += kTickCycles;
    iop::kernel::EventArgs args;
    args.kind = iop::kernel::kEventSpu2Mix;
    iop::kernel::schedule_event(tick_due, args);
}

}  // namespace ps2::spu2
