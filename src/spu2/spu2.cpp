#include "spu2/spu2.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/guest_word.h"

namespace ps2::spu2 {

namespace {
alignas(64) u16 sound_ram[kRamWords];
std::vector<s16> captured;  // interleaved stereo frames
AudioSink audio_sink;
}  // namespace

u16* ram() { return sound_ram; }

void set_audio_sink(AudioSink sink) { audio_sink = std::move(sink); }

void trace_voices() {
    // No voice is keyed on until the sound processor runs.
}

void write_wav(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    const u32 data_bytes = static_cast<u32>(captured.size() * 2);
    u8 header[44];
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
    std::fwrite(header, 1, sizeof header, f);
    if (!captured.empty()) std::fwrite(captured.data(), 2, captured.size(), f);
    std::fclose(f);
}

}  // namespace ps2::spu2
