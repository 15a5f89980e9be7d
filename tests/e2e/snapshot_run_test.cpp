// Snapshots through the real velomar: a run saved at a frame and loaded again ends as the straight run,
// and a file it cannot use ends the run before it starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/types.h"
#include "state/snapshot.h"
#include "support/test_support.h"

namespace {

const std::string kInterp = "PS2_INTERP=1";
const std::string kGuest = "state_frames.elf";

// The last matching line counts as the end of the run. Without one the result is empty, so two
// runs that both lack it would compare equal; a test that compares runs also needs the expected
// text spelled out once.
std::string final_line(const std::string& err) {
    const std::vector<std::string> lines = test::lines_starting(err, "[ee] stopped after ");
    return lines.empty() ? "" : lines.back();
}

TEST(SnapshotRun, SavedAtFrameTenAndLoadedItEndsAsTheStraightTwentyFrameRun) {
    const std::string straight_dump = test::temp_path("straight.bin");
    const test::RunResult straight =
        test::run_velomar({test::guest(kGuest), "--frames", "20"}, {kInterp, "PS2_DUMP=" + straight_dump});
    ASSERT_EQ(straight.exit_code, 0) << straight.err;

    const std::string snapshot = test::temp_path("frame10.state");
    const test::RunResult saving =
        test::run_velomar({test::guest(kGuest), "--frames", "12", "--save-state", "10:" + snapshot}, {kInterp});
    EXPECT_EQ(test::lines_starting(saving.err, "[state] saved frame 10 to " + snapshot).size(), 1u) << saving.err;

    const std::string loaded_dump = test::temp_path("loaded.bin");
    // --frames counts from the load: 10 saved frames and 10 more give the 20 that the final line
    // reports.
    const test::RunResult loaded = test::run_velomar({test::guest(kGuest), "--frames", "10", "--load-state", snapshot},
                                                     {kInterp, "PS2_DUMP=" + loaded_dump});
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
    EXPECT_EQ(test::lines_starting(loaded.err, "[state] loaded frame 10").size(), 1u) << loaded.err;
    EXPECT_EQ(final_line(loaded.err), final_line(straight.err));
    // A frame is 5898240 cycles here, so 20 frames make 117964800.
    EXPECT_EQ(final_line(straight.err), "[ee] stopped after 20 frames, 117964800 cycles: frame limit reached");
    // EE RAM, IOP RAM and sound RAM, byte for byte.
    const std::string a = test::read_text(straight_dump);
    EXPECT_EQ(a.size(), 0x2000000u + 0x200000u + 0x200000u);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 36 MiB strings, as EXPECT_EQ
    // would try to do.
    EXPECT_TRUE(a == test::read_text(loaded_dump));
    for (const std::string& big : {straight_dump, snapshot, loaded_dump}) std::remove(big.c_str());
}

TEST(SnapshotRun, AFileThatCannotBeLoadedEndsTheRunWithCodeOne) {
    const std::string empty = test::temp_path("empty.state");
    // An empty file opens but ends before its tag is complete, so it gets the truncation text. The
    // missing file further down fails earlier, at the open, and its message has no "cannot load".
    test::write_text(empty, "");
    const test::RunResult r = test::run_velomar({test::guest(kGuest), "--load-state", empty}, {kInterp});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find("[ee] stopped"), std::string::npos);
    EXPECT_EQ(test::lines_starting(r.err, "[state] "), (std::vector<std::string>{"[state] cannot load: state file is truncated"}));
    const std::string missing = test::temp_path("missing.state");
    const test::RunResult m = test::run_velomar({test::guest(kGuest), "--load-state", missing}, {kInterp});
    EXPECT_EQ(m.exit_code, 1);
    EXPECT_EQ(test::lines_starting(m.err, "[state] "), (std::vector<std::string>{"[state] cannot open " + missing}));
}

// Overwrites four bytes in place, lowest byte first: 0x01020304 becomes 04 03 02 01. The string
// does not grow, so at + 4 must lie within it.
void put_u32(std::string& bytes, std::size_t at, ps2::u32 value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

TEST(SnapshotRun, ADamagedSnapshotIsRefusedWithItsTextAndCodeOne) {
    const std::string snapshot = test::temp_path("good.state");
    test::run_velomar({test::guest(kGuest), "--frames", "3", "--save-state", "2:" + snapshot}, {kInterp});
    const std::string good = test::read_text(snapshot);
    // The result of the saving run is not looked at; a file larger than EE RAM alone is the sign
    // that the save worked.
    ASSERT_GT(good.size(), 0x2000000u);
    // The event count follows the tag, the context, both memories and five clock fields.
    const std::size_t event_count = 12 + 8 + 1440 + 0x2000000 + 0x4000 + 33;
    struct Case {
        const char* name;
        std::string bytes;
        const char* text;
    };
    std::vector<Case> cases = {{"magic", good, "not a state file"},
                               {"version", good, "state file from another version"},
                               {"cut", good.substr(0, good.size() / 2), "state file is truncated"},
                               {"count", good, "state file is truncated"}};
    // The edits go by index, so entries 0, 1 and 3 must stay the magic, version and count cases;
    // "cut" is already damaged by its half length.
    cases[0].bytes[1] = 'X';
    put_u32(cases[1].bytes, 8, ps2::state::kFormatVersion + 1);
    // A count of 4294967295 events promises far more than the file holds, and the loader has to
    // answer as for a cut file.
    put_u32(cases[3].bytes, event_count, 0xFFFFFFFF);
    for (const Case& c : cases) {
        const std::string path = test::temp_path(std::string(c.name) + ".state");
        test::write_text(path, c.bytes);
        const test::RunResult r = test::run_velomar({test::guest(kGuest), "--load-state", path}, {kInterp});
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(test::lines_starting(r.err, "[state] "), (std::vector<std::string>{std::string("[state] cannot load: ") + c.text}))
            << c.name;
        std::remove(path.c_str());
    }
    std::remove(snapshot.c_str());
}

TEST(SnapshotRun, ASaveThatFailsIsReportedAndTheRunGoesOn) {
    // Nothing here creates the folder, so the file cannot be written. Unlike a failed load, this
    // costs only the message: the run still reaches frame 4, at 4 * 5898240 = 23592960 cycles, and
    // ends with code 0.
    const std::string path = test::temp_path("no-folder") + "/s.state";
    const test::RunResult r =
        test::run_velomar({test::guest(kGuest), "--frames", "4", "--save-state", "2:" + path}, {kInterp});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(test::lines_starting(r.err, "[state] "), (std::vector<std::string>{"[state] cannot save: cannot write " + path}));
    EXPECT_EQ(final_line(r.err), "[ee] stopped after 4 frames, 23592960 cycles: frame limit reached");
}

}  // namespace
