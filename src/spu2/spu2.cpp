// The sound processor's snapshot section and its diagnostic outputs: the sound dump, streamed to its
// WAV file as the ticks make it, and the list of voices still sounding.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/env.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "spu2/spu2.h"
#include "spu2/spu2_state.h"
#include "state/stream.h"

namespace ps2::spu2 {

namespace {

constexpr u32 kWavHeaderBytes = 44;
constexpr u32 kTickBytes = kTickFrames * 4;
// The RIFF size field (data + 36) is 32 bits; the dump stops at the last whole tick that fits.
constexpr u64 kWavDataLimit = (0xFFFFFFFFull - 36) & ~u64{kTickBytes - 1};
constexpr u32 kOldRegisterBytes = 0x800;
// The first format version with this section's layout (files of 15 and before kept the echo).
constexpr u32 kSpu2SectionVersion = 16;

struct Capture {
    bool on = false;
    std::string path;
    std::FILE* file = nullptr;  // opened by the first tick, so a run without ticks leaves nothing open
    u64 data_bytes = 0;
};
Capture capture;

void wav_header(u8 (&header)[kWavHeaderBytes], u32 data_bytes) {
    auto put32 = [&](int at, u32 v) { store_le<u32>(header + at, v); };
    auto put16 = [&](int at, u16 v) { store_le<u16>(header + at, v); };
    std::memcpy(header, "RIFF", 4);
    put32(4, 36 + data_bytes);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);  // PCM
    put16(22, 2);
    put32(24, 48000);
    put32(28, 48000 * 4);
    put16(32, 4);
    put16(34, 16);
    std::memcpy(header + 36, "data", 4);
    put32(40, data_bytes);
}

bool put_header(std::FILE* f, u64 data_bytes) {
    u8 header[kWavHeaderBytes];
    wav_header(header, static_cast<u32>(data_bytes));
    return std::fwrite(header, 1, sizeof header, f) == sizeof header;
}

void close_capture() {
    if (capture.file != nullptr) std::fclose(capture.file);
    capture.file = nullptr;
    capture.data_bytes = 0;
}

[[noreturn]] void bad_state(const std::string& what) { throw std::runtime_error("spu2: " + what); }

void check_loaded_core(int core) {
    const Core& c = cores[core];
    const std::string name = "core " + std::to_string(core);
    if (c.ring_read >= kRingFrames) bad_state(name + " ring position " + std::to_string(c.ring_read) + " is out of range");
    if (c.ring_fill > kRingFrames) bad_state(name + " ring fill " + std::to_string(c.ring_fill) + " is out of range");
    for (int n = 0; n < kVoices; ++n) {
        if (c.voices[n].position >= 28u << 12) {
            bad_state(name + " voice " + std::to_string(n) + " sample position " + std::to_string(c.voices[n].position) +
                      " is out of range");
        }
    }
}

void save_core(state::Stream& s, int core) {
    Core& c = cores[core];
    s.io(c.voices, sizeof c.voices);
    if (!s.saving) {
        for (int n = 0; n < kVoices; ++n) {
            block_flags[core][n][0] = (sound_ram[c.voices[n].block_a & kAddressMask] >> 8) & 1;
            block_flags[core][n][1] = (sound_ram[c.voices[n].block_b & kAddressMask] >> 8) & 1;
        }
    }
    s.io_field(c.attr);
    s.io_field(c.admas);
    s.io_field(c.irqa);
    s.io_field(c.tsa);
    s.io_field(c.mvol);
    s.io_field(c.bvol);
    s.io_field(c.avol);
    s.io_field(c.evol);
    s.io_flag(c.irq_flag);
    s.io(c.ring, sizeof c.ring);
    s.io_field(c.ring_read);
    s.io_field(c.ring_fill);
    const u32 q = s.io_count(c.queue_count, sizeof(DmaRecord));
    if (!s.saving) {
        if (q > kDmaQueueLength) bad_state("core " + std::to_string(core) + " has " + std::to_string(q) + " queued transfers");
        c.queue_head = 0;
        c.queue_count = q;
    }
    for (u32 i = 0; i < q; ++i) {
        DmaRecord& r = c.queue[(c.queue_head + i) % kDmaQueueLength];
        s.io_field(r.address);
        s.io_field(r.bytes_left);
        s.io_field(r.channel);
    }
    s.io(c.shadow, sizeof c.shadow);
    if (!s.saving) check_loaded_core(core);
}

// Files from before the sound processor ran kept only an echo of its registers and sound RAM.
void load_old_section(state::Stream& s) {
    u8 registers[kOldRegisterBytes];
    s.io(registers, sizeof registers);
    s.io_memory(sound_ram, sizeof sound_ram);
    reset_state();
}

}  // namespace

void restart_capture() {
    close_capture();
    const char* path = env_text("PS2_DUMP_AUDIO");
    capture.on = path != nullptr;
    capture.path = path != nullptr ? path : "";
}

void capture_frames(const s16* frames) {
    if (!capture.on || capture.data_bytes + kTickBytes > kWavDataLimit) return;
    if (capture.file == nullptr) {
        capture.file = std::fopen(capture.path.c_str(), "wb");
        if (capture.file == nullptr || !put_header(capture.file, 0)) {
            close_capture();
            capture.on = false;
            return;
        }
    }
    if (std::fwrite(frames, 1, kTickBytes, capture.file) == kTickBytes) capture.data_bytes += kTickBytes;
}

void write_wav(const std::string& path) {
    if (capture.file != nullptr && path == capture.path) {
        // The samples are already in the file; only its sizes are filled in. It stays open, so ticks after
        // this one still land and a later call fixes the sizes again.
        std::fflush(capture.file);
        std::fseek(capture.file, 0, SEEK_SET);
        put_header(capture.file, capture.data_bytes);
        std::fflush(capture.file);
        std::fseek(capture.file, 0, SEEK_END);
        return;
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    put_header(f, capture.file != nullptr ? capture.data_bytes : 0);
    if (capture.file != nullptr) {
        // Another path than the running dump: the samples are copied over from it.
        std::fflush(capture.file);
        std::FILE* from = std::fopen(capture.path.c_str(), "rb");
        if (from != nullptr) {
            std::fseek(from, kWavHeaderBytes, SEEK_SET);
            u8 buffer[65536];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, from)) > 0;) std::fwrite(buffer, 1, n, f);
            std::fclose(from);
        }
    }
    std::fclose(f);
}

void trace_voices() {
    for (int core = 0; core < 2; ++core) {
        for (int n = 0; n < kVoices; ++n) {
            const Voice& v = cores[core].voices[n];
            if (v.phase == kOff && v.end == 0) continue;
            log("[spu2] core %d voice %d phase %d ssa 0x%05X lsax 0x%05X block 0x%05X flags %X next 0x%05X pitch 0x%04X "
                "env %d end %d\n",
                core, n, v.phase, v.ssa, v.lsax, v.block_a, sound_ram[v.block_a & kAddressMask] >> 8, v.next_block,
                v.pitch, v.level, v.end);
        }
    }
}

void save_state(state::Stream& s) {
    s.section("spu2");
    if (!s.saving && s.version < kSpu2SectionVersion) {
        load_old_section(s);
        return;
    }
    u32 words = kRamWords;
    s.io_field(words);
    if (words != kRamWords) bad_state("sound RAM of " + std::to_string(words) + " words");
    s.io_memory(sound_ram, sizeof sound_ram);
    save_core(s, 0);
    save_core(s, 1);
    s.io_field(spdif_output);
    s.io_field(spdif_mode);
    s.io_field(spdif_media);
    s.io_field(tick_due);
    s.io_flag(tick_started);
}

}  // namespace ps2::spu2
