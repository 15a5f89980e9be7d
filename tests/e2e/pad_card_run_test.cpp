// The pad and the memory card through the real velomar: an EE program starts an IOP module that reads
// the pads through the SIO2 every frame and saves and loads a page of the card, as a game's modules do.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/types.h"
#include "support/test_support.h"

namespace {

using ps2::u32;
using ps2::u8;
using Bytes = std::vector<u8>;

constexpr u32 kCardBytes = 0x840000;
constexpr u32 kSavePage = 0x100;
constexpr u32 kRecord = 0x190100;  // the guest's copy of the module's pad record

struct PadRun {
    test::RunResult run;
    std::map<u32, u32> words;
    u32 result(u32 n) { return words[0x190000 + 4 * n]; }
    u32 record(u32 n) { return words[kRecord + 4 * n]; }
    // The buttons of pad read n (1 = the first).
    u32 buttons_of_read(u32 n) {
        const u32 at = 8 * 4 + 2 * ((n - 1) % 128);
        return (words[kRecord + (at & ~3u)] >> (8 * (at & 2))) & 0xFFFF;
    }
};

PadRun run_pad_card(std::vector<std::string> args) {
    args.insert(args.begin(), test::guest("pad_card.elf"));
    PadRun r;
    r.run = test::run_velomar(args, {"PS2_INTERP=1", "PS2_PEEK=190000,220"});
    r.words = test::peeked_words(r.run.err);
    return r;
}

Bytes file_bytes(const std::string& path) {
    Bytes b;
    ps2::read_file(path, b);
    return b;
}

// The card after the guest's saves: blank, with page 0x100 holding the signature, the count and C0+i.
Bytes card_with_count(u32 count) {
    Bytes image(kCardBytes, 0xFF);
    const char signature[8] = {'V', 'E', 'L', 'O', 'M', 'A', 'R', 'S'};
    u8* page = image.data() + kSavePage * 528;
    for (int i = 0; i < 8; ++i) page[i] = static_cast<u8>(signature[i]);
    for (int i = 0; i < 4; ++i) page[8 + i] = static_cast<u8>(count >> (8 * i));
    for (int i = 12; i < 16; ++i) page[i] = static_cast<u8>(0xC0 + i);
    return image;
}

TEST(PadCardRun, ScriptedPressesReachTheGuestOnTheirFrames) {
    PadRun r = run_pad_card({"--frames", "60", "--press", "20:cross:5", "--press", "40:circle+square:3", "--axis",
                             "50:lx:0x20:20", "--axis", "50:ry:0xE0:20"});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
    ASSERT_EQ(r.result(31), 0xD0Eu) << r.run.err;
    const u32 reads = r.record(0);
    ASSERT_GE(reads, 55u);
    // Read n is made at the vertical blank of frame n: the presses land on exactly their frames.
    for (u32 n = 1; n <= reads; ++n) {
        SCOPED_TRACE(n);
        const u32 want = n >= 20 && n < 25 ? 0x4000u : n >= 40 && n < 43 ? 0xA000u : 0u;
        EXPECT_EQ(r.buttons_of_read(n), want);
    }
    EXPECT_EQ(r.record(2), 0x80u | 0xE0u << 8 | 0x20u << 16 | 0x80u << 24) << "rx ry lx ly of the last read";
    EXPECT_EQ(r.record(3), 0x73u) << "the module set analog mode";
    EXPECT_EQ(r.record(4), 0xFFu) << "nothing answers on port 1";
    EXPECT_EQ(r.record(5), 0x1100u | 0xC000u | 0x10000u) << "port 1 absent, the batch's first transfer";
    EXPECT_EQ(r.result(2), 1u) << "cross saved once";
    EXPECT_EQ(r.result(3), 0u) << "with no card in the slot";
}

// The pads are reset with the IOP: the module's first reads of a run without a window already find a
// pad on port 0 with its sticks at rest.
TEST(PadCardRun, TheFirstReadsOfAHeadlessRunFindAPadAtRest) {
    PadRun r = run_pad_card({"--frames", "3"});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
    ASSERT_GE(r.record(0), 1u) << r.run.err;
    EXPECT_EQ(r.record(1), 0u);
    EXPECT_EQ(r.record(2), 0x80808080u);
    EXPECT_EQ(r.record(3), 0x73u) << "the pad answered the module's switch to analog mode";
}

TEST(PadCardRun, ASaveReachesTheCardAndTheNextRunLoadsIt) {
    const std::string card = test::temp_path("pad_card.ps2");
    std::remove(card.c_str());
    // Start saves and exits 10 pad reads later: long before the 50 frames of the write-back.
    PadRun first = run_pad_card({"--frames", "300", "--memcard", card, "--press", "30:start"});
    ASSERT_EQ(first.run.exit_code, 0) << first.run.err;
    EXPECT_EQ(test::lines_starting(first.run.err, "[mc] card in slot 1: " + card + " (new, unformatted)").size(), 1u);
    const std::vector<std::string> stopped = test::lines_starting(first.run.err, "[ee] stopped after");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_NE(stopped[0].find(": Exit"), std::string::npos) << stopped[0];
    EXPECT_EQ(first.result(0), 1u) << "a blank card reads back whole";
    EXPECT_EQ(first.result(1), 0u) << "and holds no save";
    EXPECT_EQ(first.result(3), 1u);
    EXPECT_EQ(first.result(4), 1u) << "the save read back";
    EXPECT_TRUE(file_bytes(card) == card_with_count(1)) << "the card file after a run that ended 10 frames after its save";

    PadRun second = run_pad_card({"--frames", "300", "--memcard", card, "--press", "20:cross", "--press", "30:start"});
    ASSERT_EQ(second.run.exit_code, 0) << second.run.err;
    EXPECT_EQ(second.result(0), 1u);
    EXPECT_EQ(second.result(1), 1u) << "the first run's count";
    EXPECT_EQ(second.result(2), 2u);
    EXPECT_TRUE(file_bytes(card) == card_with_count(3));
}

TEST(PadCardRun, AFullDiskOrAnUnwritablePathLeavesTheEarlierCardIntact) {
    const std::string card = test::temp_path("pad_card_full.ps2");
    std::remove(card.c_str());
    ASSERT_EQ(run_pad_card({"--frames", "300", "--memcard", card, "--press", "30:start"}).run.exit_code, 0);
    const Bytes before = file_bytes(card);
    ASSERT_EQ(before, card_with_count(1));
    // A file-size limit below the card's size: the temporary file's write fails, as on a full disk.
    const std::string log = test::temp_path("pad_card_full.log");
    const std::string command = "sh -c 'trap \"\" XFSZ; ulimit -f 1024; PS2_INTERP=1 exec \"" + std::string(VELOMAR_BIN) +
                                "\" \"" + test::guest("pad_card.elf") + "\" --frames 300 --memcard \"" + card +
                                "\" --press 20:cross --press 30:start' 2>\"" + log + "\"";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string err = test::read_text(log);
    EXPECT_EQ(test::lines_starting(err, "[mc] cannot write " + card).size(), 1u) << err;
    EXPECT_TRUE(file_bytes(card) == before) << "the earlier card file is intact";
    Bytes none;
    EXPECT_FALSE(ps2::read_file(card + ".tmp", none)) << "no temporary file is left";

    PadRun full = run_pad_card({"--frames", "300", "--memcard", "/dev/full", "--press", "30:start"});
    EXPECT_EQ(full.run.exit_code, 0);
    EXPECT_EQ(test::lines_starting(full.run.err, "[mc] cannot write /dev/full").size(), 1u) << full.run.err;
    EXPECT_TRUE(file_bytes(card) == before);
}

TEST(PadCardRun, AFileOfAnotherSizeIsNeverWritten) {
    const std::string iso = test::temp_path("pad_card_not_a_card.iso");
    const std::string text(5 * 2048, 'I');
    test::write_text(iso, text);
    PadRun r = run_pad_card({"--frames", "300", "--memcard", iso, "--press", "30:start"});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
    EXPECT_EQ(test::lines_starting(r.run.err, "[mc] " + iso + " holds 10240 bytes, not a card image of 8650752").size(), 1u)
        << r.run.err;
    EXPECT_EQ(test::lines_starting(r.run.err, "[mc] cannot write").size(), 0u);
    EXPECT_EQ(test::read_text(iso), text);
}

}  // namespace

namespace {

// A snapshot holds the link with the module's own RPC server and the SIO2 with the pad's mode: after a
// load the module goes on reading and saving, on the card image of the running process.
TEST(PadCardRun, AfterASnapshotLoadTheModuleStillReadsAndSaves) {
    const std::string card = test::temp_path("pad_card_state.ps2");
    const std::string state = test::temp_path("pad_card.state");
    std::remove(card.c_str());
    PadRun saved = run_pad_card({"--frames", "40", "--memcard", card, "--save-state", "30:" + state});
    ASSERT_EQ(saved.run.exit_code, 0) << saved.run.err;
    PadRun loaded = run_pad_card({"--load-state", state, "--memcard", card, "--frames", "30", "--press", "10:start"});
    ASSERT_EQ(loaded.run.exit_code, 0) << loaded.run.err;
    EXPECT_EQ(test::lines_starting(loaded.run.err, "[mc] the card keeps its live image").size(), 1u) << loaded.run.err;
    EXPECT_EQ(loaded.record(3), 0x73u) << "still in analog mode";
    EXPECT_EQ(loaded.result(2), 1u);
    EXPECT_EQ(loaded.result(4), 1u);
    EXPECT_EQ(loaded.result(5), 40u) << "start pressed at frame 30 + 10 of the snapshot's count";
    EXPECT_TRUE(file_bytes(card) == card_with_count(1));
    std::remove(state.c_str());
}

}  // namespace
