// The sound processor's state, its register map, sound RAM access, DMA, interrupts and reset. The voice
// engine and the mixing tick are in mixer.cpp; both share the state through spu2_state.h.
#include <cstring>

#include "common/env.h"
#include "common/log.h"
#include "iop/bus.h"
#include "iop/kernel.h"
#include "iop/memory.h"
#include "spu2/spu2.h"
#include "spu2/spu2_state.h"

namespace ps2::spu2 {

// Addressed in 16-bit words, not bytes; register addresses, block addresses and DMA positions all
// count in the same unit.
alignas(64) u16 sound_ram[kRamWords];
Core cores[2];
// Indexed by core, voice and window half: whether the block decoded there carries the loop-end
// bit. advance_block moves entry 1 to entry 0, and ORs entry 0 into the voice's end flag once
// block A is played out.
u8 block_flags[2][kVoices][2];
u16 spdif_output = 0;
u16 spdif_mode = 0;
u16 spdif_media = 0;
// How many more reads of register 0x344 answer 0 on each core before it shows 0x80.
s32 statx_countdown[2] = {0, 0};
// IOP cycle time of the next tick. mix_tick advances it by a fixed step instead of rereading the
// clock, so a late event does not shift later ones, and write_capture derives its position in the
// capture areas from it.
u64 tick_due = 0;
bool tick_started = false;

namespace {

constexpr u32 kRegisterBase = 0x1F900000;
// Word addresses of the left stream areas, with the right ones 0x200 words above. mixer.cpp holds
// the same table for its interrupt checks, so the two must agree.
constexpr u32 kAdmaBase[2] = {0x2000, 0x2400};

bool trace_on() {
    static const bool on = env_text("PS2_TRACE_SPU2") != nullptr;
    return on;
}

void event_tick(iop::kernel::EventArgs*) { mix_tick(); }

// The first register access or DMA write starts the mixing. mix_tick schedules its own successor,
// so the flag must let only one chain begin; a second would mix twice as often.
void start_ticks() {
    if (tick_started) return;
    tick_started = true;
    tick_due = iop::cycles() + kTickCycles;
    iop::kernel::EventArgs args;
    args.kind = iop::kernel::kEventSpu2Mix;
    iop::kernel::schedule_event(tick_due, args);
}

// A negative channel means nobody waits for the completion. The delay is in IOP cycles.
void complete_channel(s32 channel, u64 delay) {
    if (channel < 0) return;
    iop::kernel::EventArgs args;
    args.kind = iop::kernel::kEventDmaComplete;
    args.word[0] = static_cast<u32>(channel);
    iop::kernel::schedule_event(iop::cycles() + delay, args);
}

// Sound addresses have 20 bits, split over two registers: the first holds the top 4, the second
// the low 16. Writing 0x0001 and then 0x2345 gives 0x12345, and each half leaves the other alone.
void set_high(u32& field, u32 value) { field = ((value & 0xF) << 16) | (field & 0xFFFF); }
void set_low(u32& field, u32 value) { field = (field & 0xF0000) | (value & 0xFFFF); }
u32 high(u32 field) { return (field >> 16) & 0xF; }
u32 low(u32 field) { return field & 0xFFFF; }

s32 sign16(u32 v) { return static_cast<s16>(static_cast<u16>(v)); }

// Withdraws a key-on that no tick has taken up yet and leaves the phase as it was; otherwise a
// sounding voice goes to release, whose rate render_frames works out at the next tick.
void key_off(Core& c, u32 mask) {
    for (int n = 0; n < kVoices; ++n) {
        if ((mask >> n & 1) == 0) continue;
        Voice& v = c.voices[n];
        if (v.key_on != 0) {
            v.key_on = 0;
        } else if (v.phase != kOff) {
            v.phase = kRelease;
        }
    }
}

// Packs the end flags from bit 0 up, so voice 16 is bit 0 of the second register.
u32 endx(const Core& c, int first, int count) {
    u32 bits = 0;
    for (int n = 0; n < count; ++n) bits |= static_cast<u32>(c.voices[first + n].end & 1) << n;
    return bits;
}

// The volume block: MVOL, EVOL, AVOL, BVOL of both cores; null for an address with no register.
u16* volume_register(u32 r) {
    // The cores' blocks lie 0x28 bytes apart with eight 16-bit registers each. Address 0x78C is
    // core 1, offset 4, entry 2: the left EVOL.
    const int core = r >= 0x788 ? 1 : 0;
    const u32 o = r - (core == 1 ? 0x788 : 0x760);
    if (o > 14) return nullptr;
    Core& c = cores[core];
    u16* table[8] = {&c.mvol[0], &c.mvol[1], &c.evol[0], &c.evol[1],
                     &c.avol[0], &c.avol[1], &c.bvol[0], &c.bvol[1]};
    return table[o / 2];
}

u16* spdif_register(u32 r) {
    switch (r) {
    case 0x7C0: return &spdif_output;
    case 0x7C6: return &spdif_mode;
    case 0x7C8: return &spdif_media;
    default: return nullptr;
    }
}

// Takes the byte offset within a voice's 12-byte address group: three addresses of two registers
// each.
u32* voice_address(Voice& v, u32 reg) {
    if (reg < 4) return &v.ssa;
    if (reg < 8) return &v.lsax;
    return &v.next_block;
}

u16 read16(u32 address) {
    // The shared registers are tested first: 0x760 and up also have bit 10 set, and would
    // otherwise be taken for core 1's own registers.
    const u32 r = address & 0x7FE;
    if (r >= 0x760 && r < 0x7B0) {
        const u16* p = volume_register(r);
        return p != nullptr ? *p : 0;
    }
    if (r >= 0x7B0) {
        // Reading leaves the flags set; they drop when the guest clears bit 6 of the core's
        // attribute register.
        if (r == 0x7C2) return static_cast<u16>((cores[0].irq_flag ? 4 : 0) | (cores[1].irq_flag ? 8 : 0));
        const u16* p = spdif_register(r);
        return p != nullptr ? *p : 0;
    }
    Core& c = cores[(address >> 10) & 1];
    const u32 f = address & 0x3FE;
    if (f < 0x180) {
        const Voice& v = c.voices[f >> 4];
        switch (f & 0xE) {
        case 0: return v.voll;
        case 2: return v.volr;
        case 4: return v.pitch;
        case 6: return v.adsr1;
        case 8: return v.adsr2;
        case 10: return static_cast<u16>(v.level);
        case 12: return static_cast<u16>(v.volx_left);
        default: return static_cast<u16>(v.volx_right);
        }
    }
    // 24 voices of 12 bytes fill 0x1C0-0x2DF exactly. Offset 0x1CE is 14 bytes in: voice 1,
    // register 2, the low half of its SSA.
    if (f >= 0x1C0 && f < 0x2E0) {
        Voice& v = c.voices[(f - 0x1C0) / 12];
        const u32 reg = (f - 0x1C0) % 12;
        // For NAX the stored field is replaced below. The position has 12 fraction bits and a word
        // holds four samples, hence the shift by 14; the 1 skips the header. Position 0x5000,
        // sample 5, gives word 2 of the block.
        u32 field = *voice_address(v, reg);
        // NAX is where the decoder reads now: the word of block A that holds the current sample.
        if (reg >= 8) field = v.block_a + (v.position >> 14) + 1;
        return static_cast<u16>((reg & 2) != 0 ? low(field) : high(field));
    }
    switch (f) {
    case 0x19A: return c.attr;
    case 0x19C: return static_cast<u16>(high(c.irqa));
    case 0x19E: return static_cast<u16>(low(c.irqa));
    case 0x1A8: return static_cast<u16>(high(c.tsa));
    case 0x1AA: return static_cast<u16>(low(c.tsa));
    case 0x1B0: return c.admas;
    case 0x340: return static_cast<u16>(endx(c, 0, 16));
    case 0x342: return static_cast<u16>(endx(c, 16, 8));
    case 0x344: {
        s32& countdown = statx_countdown[(address >> 10) & 1];
        if (countdown > 0) {
            --countdown;
            return 0;
        }
        return 0x80;
    }
    default: return c.shadow[f / 2];
    }
}

void write16(u32 address, u16 value) {
    const u32 r = address & 0x7FE;
    if (r >= 0x760 && r < 0x7B0) {
        if (u16* p = volume_register(r)) *p = value;
        return;
    }
    if (r >= 0x7B0) {
        if (u16* p = spdif_register(r)) *p = value;
        return;
    }
    const int core = static_cast<int>((address >> 10) & 1);
    Core& c = cores[core];
    const u32 f = address & 0x3FE;
    if (f < 0x180) {
        Voice& v = c.voices[f >> 4];
        switch (f & 0xE) {
        case 0:
            v.voll = value;
            // A fixed volume shows at once in VOLX, doubled: 0x3FFF becomes 0x7FFE and 0x4000
            // becomes -0x8000. A sweep leaves VOLX alone and starts from it.
            if ((value & 0x8000) == 0) v.volx_left = sign16(value * 2u);
            break;
        case 2:
            v.volr = value;
            if ((value & 0x8000) == 0) v.volx_right = sign16(value * 2u);
            break;
        case 4: v.pitch = value; break;
        case 6: v.adsr1 = value; break;
        case 8: v.adsr2 = value; break;
        // The level may now lie outside the range of its phase; quiet_frames tests for that, so
        // the next frame changes phase.
        case 10: v.level = sign16(value); break;
        default: break;  // VOLX is the sweep's own
        }
        return;
    }
    if (f >= 0x1C0 && f < 0x2E0) {
        Voice& v = c.voices[(f - 0x1C0) / 12];
        const u32 reg = (f - 0x1C0) % 12;
        u32& field = *voice_address(v, reg);
        if ((reg & 2) != 0) {
            set_low(field, value);
        } else {
            set_high(field, value);
        }
        // Either half of LSAX sets the mark that stops advance_block from taking loop starts out
        // of the data. start_voice clears it.
        if (reg >= 4 && reg < 8) v.loop_set = 1;
        return;
    }
    if (f != 0x1AC && trace_on()) log("[spu2] core %d reg 0x%03X = 0x%04X\n", core, f, value);
    c.shadow[f / 2] = value;
    switch (f) {
    case 0x19A:
        // Compares with the old attribute, so it must come before the assignment: only a rising
        // bit 15 restarts the countdown, and the next 16 status reads answer 0.
        if ((value & 0x8000) != 0 && (c.attr & 0x8000) == 0) statx_countdown[core] = 16;
        c.attr = value;
        if ((value & 0x40) == 0) c.irq_flag = false;
        break;
    case 0x19C: set_high(c.irqa, value); break;
    case 0x19E: set_low(c.irqa, value); break;
    case 0x1A0: key_on(c, value); break;
    case 0x1A2: key_on(c, static_cast<u32>(value) << 16); break;
    case 0x1A4: key_off(c, value); break;
    case 0x1A6: key_off(c, static_cast<u32>(value) << 16); break;
    case 0x1A8: set_high(c.tsa, value); break;
    case 0x1AA: set_low(c.tsa, value); break;
    case 0x1AC:
        // The check uses the address being written, so it comes before the increment.
        check_irq(c.tsa, 1);
        sound_ram[c.tsa & kAddressMask] = value;
        c.tsa = (c.tsa + 1) & kAddressMask;
        break;
    case 0x1B0:
        c.admas = value;
        // Empties the ring only; transfers still queued stay there until pump_adma loads them or
        // clear_dma_queue drops them.
        if (value == 0) {
            c.ring_read = 0;
            c.ring_fill = 0;
        }
        break;
    // Any value written clears the whole group of end flags.
    case 0x340:
        for (int n = 0; n < 16; ++n) c.voices[n].end = 0;
        break;
    case 0x342:
        for (int n = 16; n < kVoices; ++n) c.voices[n].end = 0;
        break;
    default: break;
    }
}

// Steps one word in sound RAM and two bytes in IOP RAM, wrapping each address by itself, so a
// transfer may cross the end of either memory.
void copy_from_iop(u32 to, u32 from, u32 count) {
    for (u32 i = 0; i < count; ++i) sound_ram[(to + i) & kAddressMask] = iop::ram_read16((from + 2 * i) & (iop::kRamSize - 1));
}

void copy_to_iop(u32 to, u32 from, u32 count) {
    for (u32 i = 0; i < count; ++i) iop::ram_write16((to + 2 * i) & (iop::kRamSize - 1), sound_ram[(from + i) & kAddressMask]);
}

}  // namespace

u16* ram() { return sound_ram; }

const Voice& voice(int core, int n) { return cores[core & 1].voices[n % kVoices]; }
u32 ring_fill(int core) { return cores[core & 1].ring_fill; }
u32 dma_queue_length(int core) { return cores[core & 1].queue_count; }
u64 next_tick_due() { return tick_due; }

u32 read(u32 address, u32 width) {
    start_ticks();
    const u32 value = read16(address);
    if (width != 4) return value;
    return value | static_cast<u32>(read16(address + 2)) << 16;
}

// The lower half goes first, to the lower address. A 32-bit write of 0x23450001 to 0x1A8 therefore
// sets the transfer address to 0x12345.
void write(u32 address, u32 value, u32 width) {
    start_ticks();
    write16(address, static_cast<u16>(value));
    if (width == 4) write16(address + 2, static_cast<u16>(value >> 16));
}

// Only marks the voices; the next tick calls start_voice, which reads the start address then.
// Repeated key-ons before that tick count as one.
void key_on(Core& c, u32 mask) {
    for (int n = 0; n < kVoices; ++n) {
        if ((mask >> n & 1) != 0) c.voices[n].key_on = 1;
    }
}

// Both cores are tested, since an access by one may touch the address the other watches. The flag
// latches, so a core raises nothing more until the guest clears it.
void check_irq(u32 address, u32 count) {
    for (int core = 0; core < 2; ++core) {
        Core& c = cores[core];
        // The masked difference tests the range in one comparison, wrap included. For address
        // 0x2800 and count 8, a watched 0x2805 gives 5 and hits, while 0x27FF wraps to a huge
        // value and misses.
        if ((c.attr & 0x40) == 0 || c.irq_flag || ((c.irqa - address) & kAddressMask) >= count) continue;
        c.irq_flag = true;
        if (trace_on()) {
            log("[spu2] core %d irq at 0x%05X (access 0x%05X+%u) time %llu\n", core, c.irqa, address, count,
                static_cast<unsigned long long>(iop::cycles()));
        }
        iop::raise_interrupt(kIrqLine);
    }
}

void dma_write(u32 core_number, u32 madr, u32 words, u32 direction, s32 channel) {
    start_ticks();
    const int core = static_cast<int>(core_number & 1);
    Core& c = cores[core];
    const bool to_spu2 = (direction & 1) != 0;
    // The streaming bit differs by core: bit 0 for core 0, bit 1 for core 1. Without it the words
    // are copied at once.
    if (to_spu2 && (c.admas >> core & 1) != 0) {
        if (c.queue_count == kDmaQueueLength) {
            // A guest that restarts the channel without waiting gets its extra transfers dropped, not
            // a queue that grows for ever.
            complete_channel(channel, 32);
            return;
        }
        const u64 bytes = u64{words} * 4;
        DmaRecord& record = c.queue[(c.queue_head + c.queue_count) % kDmaQueueLength];
        record = {madr, static_cast<u32>(bytes > 0xFFFFFFFCu ? 0xFFFFFFFCu : bytes), channel};
        ++c.queue_count;
        // Loads the ring now if it has room, without waiting for the next tick.
        pump_adma(core);
        return;
    }
    // The copy wraps on both sides at the same period, so anything past one pass rewrites the same
    // words: one pass at most keeps a huge count from holding the IOP.
    const u64 count = u64{words} * 2;
    const u32 pass = static_cast<u32>(count < kRamWords ? count : kRamWords);
    if (to_spu2) {
        check_irq(c.tsa, pass);
        copy_from_iop(c.tsa, madr, pass);
    } else {
        copy_to_iop(madr, c.tsa, pass);
    }
    // Advances by the full count, not by the single pass, so the address ends where the whole
    // transfer would have left it.
    c.tsa = static_cast<u32>((c.tsa + count) & kAddressMask);
    complete_channel(channel, u64{words} / 4 + 64);
}

// Drops the records without completing their channels; frames already in the ring still play.
void clear_dma_queue(u32 core) {
    Core& c = cores[core & 1];
    c.queue_head = 0;
    c.queue_count = 0;
}

// Each chunk is up to 512 bytes of left samples followed by as many of right, 256 frames. Loading
// only at 256 frames or fewer keeps the fill at 512 at most. mix_tick calls this after it has
// drained the ring.
void pump_adma(int core) {
    Core& c = cores[core];
    while (c.queue_count != 0 && c.ring_fill <= 256) {
        DmaRecord& record = c.queue[c.queue_head];
        const u32 chunk = record.bytes_left < 1024 ? record.bytes_left : 1024;
        const u32 frames = chunk / 4 > 0 ? chunk / 4 : 1;
        // A short last chunk is split in its own middle: 400 bytes give 100 frames, with the right
        // samples starting at byte 200.
        const u32 half = chunk / 2;
        for (u32 k = 0; k < frames; ++k) {
            const u16 left = iop::ram_read16((record.address + 2 * k) & (iop::kRamSize - 1));
            const u16 right = iop::ram_read16((record.address + half + 2 * k) & (iop::kRamSize - 1));
            const u32 slot = (c.ring_read + c.ring_fill + k) & (kRingFrames - 1);
            c.ring[slot][0] = static_cast<s16>(left);
            c.ring[slot][1] = static_cast<s16>(right);
            // The mixer plays from the ring; this copy keeps the stream visible in sound RAM. The
            // interrupt check waits until mix_input consumes the frame.
            sound_ram[kAdmaBase[core] + slot] = left;
            sound_ram[kAdmaBase[core] + 0x200 + slot] = right;
        }
        c.ring_fill += frames;
        const bool finished = record.bytes_left <= 1024;
        record.address += chunk;
        record.bytes_left -= chunk;
        if (finished) {
            const s32 channel = record.channel;
            c.queue_head = (c.queue_head + 1) % kDmaQueueLength;
            --c.queue_count;
            // Completion follows the loading of the last chunk, not its playing, so the guest can
            // supply more while the ring still holds sound.
            complete_channel(channel, 32);
        }
    }
}

// Leaves sound RAM alone; reset clears that itself. With the started flag down, the next access
// schedules a fresh first tick.
void reset_state() {
    for (Core& c : cores) {
        c = Core{};
    }
    std::memset(block_flags, 0, sizeof block_flags);
    spdif_output = spdif_mode = spdif_media = 0;
    statx_countdown[0] = statx_countdown[1] = 0;
    tick_due = 0;
    tick_started = false;
}

void reset() {
    iop::kernel::set_event_handler(iop::kernel::kEventSpu2Mix, event_tick);
    std::memset(sound_ram, 0, sizeof sound_ram);
    reset_state();
    restart_capture();
}

}  // namespace ps2::spu2
