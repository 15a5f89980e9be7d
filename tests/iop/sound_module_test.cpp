// The sound module fixture run through the harness: it uploads its sample by DMA and keys on looping
// voices, and the sound dump of the run holds the tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "irx_support.h"
#include "spu2/tone.h"
#include "support/test_support.h"

namespace {

using ps2::s16;
using ps2::u32;
using ps2::u64;

struct Dump {
    std::string log;
    std::string wav;
    std::string path;
};

Dump run_with_dump(const std::string& module, const std::string& frames, const std::string& env = "",
                   const std::string& tag = "") {
    const std::string wav = test::temp_path(module + tag + ".wav");
    const std::string out = test::temp_path(module + tag + "_sound.txt");
    std::remove(wav.c_str());
    const std::string command = env + " PS2_DUMP_AUDIO=" + wav + " PS2_TRACE_SPU2=1 " + IOP_HARNESS + " --frames " + frames + " " +
                                GUEST_DIR + "/iop/" + module + ".irx > " + out + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return {test::read_text(out), test::read_text(wav), wav};
}

// "codec_name=...|sample_rate=...|channels=..." as ffprobe reads the file, or empty when it cannot run.
std::string probe(const std::string& wav) {
    const std::string out = wav + ".probe.txt";
    const std::string command = "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
                                "compact=p=0:nk=0 " + wav + " > " + out + " 2>&1";
    if (std::system(command.c_str()) != 0) return "";
    std::string text = test::read_text(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

u64 cycles_run(const std::string& log) {
    for (const std::string& line : test::lines_starting(log, "[ee] stopped after ")) {
        const std::size_t at = line.find(" frames, ");
        if (at != std::string::npos) return std::strtoull(line.c_str() + at + 9, nullptr, 10);
    }
    return 0;
}

TEST(SoundModule, ItsLoopingVoicesPlayTheEncodedToneIntoTheDump) {
    const Dump d = run_with_dump("sound", "70");
    ASSERT_NE(d.log.find("[iop-tty] sound: playing"), std::string::npos) << d.log;
    ASSERT_GE(d.wav.size(), 44u);
    EXPECT_EQ(d.wav.substr(0, 4), "RIFF");
    const u32 data_bytes = ps2::load_le<u32>(d.wav.data() + 40);
    EXPECT_EQ(data_bytes, d.wav.size() - 44);
    EXPECT_EQ(ps2::load_le<u32>(d.wav.data() + 4), data_bytes + 36);
    EXPECT_EQ(data_bytes % 128, 0u) << "128 bytes a tick";
    // Ticks run from the module's first register access, a little after boot, to the end of the run.
    const u64 most = cycles_run(d.log) / 8 / 0x6000;
    EXPECT_LE(data_bytes / 128, most);
    EXPECT_GE(data_bytes / 128, most - 60);
    const std::string format = probe(d.path);
    if (format.empty()) GTEST_SKIP() << "ffprobe did not run";
    EXPECT_EQ(format, "codec_name=pcm_s16le|sample_rate=48000|channels=2");
    // One second from the first sound: 48000 frames at the encoded tone's pitch.
    std::vector<s16> frames((d.wav.size() - 44) / 2);
    std::memcpy(frames.data(), d.wav.data() + 44, frames.size() * 2);
    std::size_t first = 0;
    while (first < frames.size() && frames[first] == 0) ++first;
    first &= ~std::size_t{1};
    ASSERT_GE(frames.size() - first, 2u * 48000);
    const std::vector<s16> second(frames.begin() + static_cast<std::ptrdiff_t>(first),
                                  frames.begin() + static_cast<std::ptrdiff_t>(first + 2 * 48000));
    EXPECT_EQ(spu2_test::peak_frequency(second), 1000);
    // The end-of-run list names both voices, sounding in sustain at their pitches.
    const std::vector<std::string> voices = test::lines_starting(d.log, "[spu2] core 0 voice ");
    ASSERT_EQ(voices.size(), 2u) << d.log;
    EXPECT_EQ(voices[0].substr(0, 64), "[spu2] core 0 voice 0 phase 3 ssa 0x05000 lsax 0x05000 block 0x0");
    EXPECT_NE(voices[0].find("pitch 0x1000 env 32767"), std::string::npos) << voices[0];
    EXPECT_NE(voices[1].find("pitch 0x0800 env 32767"), std::string::npos) << voices[1];
}

bool silent(const std::string& wav) {
    return wav.size() <= 44 || std::all_of(wav.begin() + 44, wav.end(), [](char c) { return c == 0; });
}

TEST(SoundModule, DiagnosticSwitchesMeasureAndMute) {
    const Dump plain = run_with_dump("sound", "130", "", "_plain");
    struct Case {
        const char* env;
        const char* line;  // a log line that starts so, or nothing
        bool silenced;
    };
    const Case cases[] = {
        // The module's voices are the only sound: muting the stream keeps them, muting voices leaves nothing.
        {"PS2_SPU2_MUTE=music", nullptr, false},
        {"PS2_SPU2_MUTE=voices", nullptr, true},
        {"PS2_SPU2_MUTE=other", nullptr, false},
        {"PS2_SPU2_LEVELS=1", "[spu2] levels: voices ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        const Dump d = run_with_dump("sound", "130", c.env, std::string("_") + std::to_string(&c - cases));
        EXPECT_EQ(silent(d.wav), c.silenced);
        if (!c.silenced) {
            EXPECT_EQ(d.wav, plain.wav);
        }
        if (c.line != nullptr) {
            const std::vector<std::string> lines = test::lines_starting(d.log, c.line);
            ASSERT_EQ(lines.size(), 1u) << d.log;
            EXPECT_TRUE(lines[0].ends_with(", music 0, mvol core0 3FFF/3FFF core1 3FFF/3FFF")) << lines[0];
            EXPECT_EQ(lines[0].find("voices 0,"), std::string::npos) << lines[0];
        }
    }
}

TEST(SoundModule, ARunWithoutSoundDumpsAnEmptyWav) {
    const Dump d = run_with_dump("hello", "2");
    ASSERT_EQ(d.wav.size(), 44u);
    EXPECT_EQ(ps2::load_le<u32>(d.wav.data() + 40), 0u);
    EXPECT_EQ(ps2::load_le<u32>(d.wav.data() + 4), 36u);
    const std::string format = probe(d.path);
    if (format.empty()) GTEST_SKIP() << "ffprobe did not run";
    EXPECT_EQ(format, "codec_name=pcm_s16le|sample_rate=48000|channels=2");
}

}  // namespace
