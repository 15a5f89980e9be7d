// The voice engine and the mixing tick: PS-ADPCM decoding, pitch stepping with linear interpolation,
// the ADSR envelope, volume sweeps, the stream input, the master volume and the capture areas.
#include <cmath>
#include <cstring>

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

// A rate counter that fires when it reaches its period.
bool rate_fires(s32& counter, s32 period_length) {
    if (++counter < period_length) return false;
    counter = 0;
    return true;
}

void envelope_step(Voice& v) {
    s32& level = v.level;
    switch (v.phase) {
    case kAttack: {
        const s32 shift = (v.adsr1 >> 10) & 0x1F;
        const bool exponential = (v.adsr1 & 0x8000) != 0;
        if (rate_fires(v.rate_counter, period(shift, exponential && level > 0x6000 ? 4 : 1))) {
            level = clamp_level(level + step_size(7 - ((v.adsr1 >> 8) & 3), shift));
        }
        if (level >= 0x7FFF) v.phase = kDecay;
        break;
    }
    case kDecay: {
        const s32 shift = (v.adsr1 >> 4) & 0xF;
        if (rate_fires(v.rate_counter, period(shift, 1))) {
            level = clamp_level(level + ((step_size(-8, shift) * level) >> 15));
        }
        if (level <= ((v.adsr1 & 0xF) << 11) + 0x800) v.phase = kSustain;
        break;
    }
    case kSustain: {
        const s32 shift = (v.adsr2 >> 8) & 0x1F;
        const s32 s = (v.adsr2 >> 6) & 3;
        const bool decrease = (v.adsr2 & 0x4000) != 0;
        const bool exponential = (v.adsr2 & 0x8000) != 0;
        if (rate_fires(v.rate_counter, period(shift, exponential && !decrease && level > 0x6000 ? 4 : 1))) {
            s32 step = step_size(decrease ? s - 8 : 7 - s, shift);
            if (exponential && decrease) step = (step * level) >> 15;
            level = clamp_level(level + step);
        }
        break;
    }
    case kRelease: {
        const s32 shift = v.adsr2 & 0x1F;
        if (rate_fires(v.rate_counter, period(shift, 1))) {
            s32 step = step_size(-8, shift);
            if ((v.adsr2 & 0x20) != 0) step = (step * level) >> 15;
            level = clamp_level(level + step);
        }
        if (level <= 0) v.phase = kOff;
        break;
    }
    default: break;
    }
}

// The sweep of a volume register with bit 15 set; it never gives a negative volume.
s32 sweep(u16 reg, s32& volume, s32& counter) {
    const s32 shift = (reg >> 2) & 0x1F;
    const s32 s = reg & 3;
    const bool decrease = (reg & 0x2000) != 0;
    const u32 mode = reg & 0x6000u;
    if (rate_fires(counter, period(shift, mode == 0x4000 && volume > 0x6000 ? 4 : 1))) {
        s32 step = step_size(decrease ? s - 8 : 7 - s, shift);
        if (mode == 0x6000) step = (volume * step) >> 15;
        volume = clamp_level(volume + step);
    }
    return volume;
}

s32 voice_volume(u16 reg, s32& volume, s32& counter) {
    if ((reg & 0x8000) == 0) return sign16(reg * 2u);
    return sweep(reg, volume, counter);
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

void render_voice(int core, int n, Voice& v, CoreMix& mix) {
    s16* capture = n == 1 ? mix.capture[2] : (n == 3 ? mix.capture[3] : nullptr);
    const u32 step = v.pitch < 0x3FFF ? v.pitch : 0x3FFF;
    for (int i = 0; i < kTickFrames; ++i) {
        if (v.phase == kOff) return;
        const u32 old = v.position;
        const u32 k = old >> 12;
        const s32 s0 = v.window[k];
        const s32 s1 = v.window[k + 1];
        v.position = old + step;
        while (v.position >= kBlockSpan) advance_block(core, n, v);
        const s32 f = static_cast<s32>(old & 0xFFF);
        const s32 sample = ((0x1000 - f) * s0 + f * s1) >> 12;
        envelope_step(v);
        const s32 out = static_cast<s32>((static_cast<s64>(v.level) * sample) >> 15);
        if (capture != nullptr) capture[i] = static_cast<s16>(clamp16(out));
        mix.acc[i].left += (voice_volume(v.voll, v.volx_left, v.sweep_left) * out) >> 15;
        mix.acc[i].right += (voice_volume(v.volr, v.volx_right, v.sweep_right) * out) >> 15;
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

}  // namespace

u16 decode_block(u32 address, s16* out, s32 history[2]) {
    address &= kAddressMask;
    const u16 header = sound_ram[address];
    const u32 shift = header & 0xF;
    const u32 filter = (header >> 4) & 0xF;
    const s32 c0 = kFilters[filter < 4 ? filter : 4][0];
    const s32 c1 = kFilters[filter < 4 ? filter : 4][1];
    s32 s1 = history[0];
    s32 s2 = history[1];
    for (u32 j = 0; j < 28; ++j) {
        const u32 w = sound_ram[(address + 1 + j / 4) & kAddressMask];
        const u32 nibble = (w >> (4 * (j % 4))) & 0xF;
        const s32 t = static_cast<s16>(static_cast<u16>(nibble << 12)) >> shift;
        const s32 x = clamp16(t + ((s1 * c0 + s2 * c1 + 32) >> 6));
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
