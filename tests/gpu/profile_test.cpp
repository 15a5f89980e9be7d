/*
 * These tests cover the GPU's timing and statistics, from the text formats to measurements of real
 * submissions. The first three check the settings parser, the busy estimate and the line format
 * without an adapter. The others draw one small scene with known dispatches, then compare the
 * printed statistics, the timing counters or the lines of a profile file with it. The counters,
 * the profile window, the timestamp switch and the frame number are shared by the whole process,
 * so tests compare counters before and after, and the fixture resets the profile and the switch.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "ee/run_loop.h"
#include "gpu/batch.h"
#include "gpu/device.h"
#include "gpu/gpu.h"
#include "gpu/gpu_support.h"
#include "gpu/profile.h"
#include "gpu/scenes.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
using namespace test::scenes;

// All three fields are required: first frame, end frame and file name. The name ends at white
// space, so "a b" gives "a", while a missing name or a start that is not a number gives no
// settings at all.
TEST(GpuProfileText, Settings) {
    const struct {
        const char* text;
        std::optional<gpu::ProfileSettings> parsed;
    } cases[] = {
        {nullptr, std::nullopt},
        {"100,110,gpu.txt", gpu::ProfileSettings{100, 110, "gpu.txt"}},
        {"5,6,a b", gpu::ProfileSettings{5, 6, "a"}},
        {"100,110", std::nullopt},
        {"100,110,", std::nullopt},
        {"x,110,gpu.txt", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(gpu::parse_profile(c.text), c.parsed) << (c.text ? c.text : "unset");
}

// The estimate is the mean time of the measured submissions multiplied by the count of all
// submissions. With none measured the result is 0 even if a total is present, so nothing is
// divided by zero.
TEST(GpuProfileText, BusyEstimate) {
    const struct {
        u64 submissions, measured, total_ns;
        double ms;
    } cases[] = {
        {10, 0, 0, 0.0},
        {10, 0, 5'000'000, 0.0},
        {10, 2, 4'000'000, 20.0},  // 2 ms a submission, ten submissions
        {3, 3, 1'500'000, 1.5},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(gpu::busy_estimate_ms(c.submissions, c.measured, c.total_ns), c.ms) << c.submissions;
    }
}

// A line starts with the frame, the dispatch's index in its submission, the pipeline name and the
// nanoseconds. A raster row appends its eight values in decimal, so 0x300200 prints as 3146240 and
// the line has 14 fields instead of 6.
TEST(GpuProfileText, Lines) {
    const gpu::ProfileRow row{3, {4, 5, 6, 0, 1, 0x300200, 18, 2}};
    const struct {
        u32 pipeline;
        u64 begin, end;
        const gpu::ProfileRow* row;
        const char* line;
    } cases[] = {
        {gpu::kUpload, 1000, 1750, nullptr, "7 3 upload 750 2 1\n"},
        {gpu::kLoadClut, 1000, 1750, nullptr, "7 3 load_clut 750 2 1\n"},
        {gpu::kRaster, 1000, 1750, &row, "7 3 raster 750 2 1 4 5 6 0 1 3146240 18 2\n"},
        // Timestamps that go backwards measure nothing.
        {gpu::kDecode, 2000, 1000, nullptr, "7 3 decode 0 2 1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(gpu::profile_line(7, 3, c.pipeline, c.begin, c.end, 2, 1, c.row), c.line);
}

// Draws a small scene whose submission has an upload, a CLUT load and a raster dispatch.
void draw_scene() {
    target();
    // The palette is 16 x 16 words, which makes the 256 entries an 8-bit texture can index.
    upload(gs::kPsmCt32, kClutBlock, 1, 0, 0, 16, 16, pattern(16 * 16 * 4, 3));
    // The 1 at bit 61 is the CLUT load control: it makes this register write load the palette,
    // which gives the scene its load_clut dispatch. The two fours are log2 sizes, so the texture
    // is 16 x 16.
    w(kTex0, u64{kTexBlock} | u64{1} << 14 | u64{gs::kPsmT8} << 20 | u64{4} << 26 | u64{4} << 30 |
                 u64{kClutBlock} << 37 | u64{1} << 61);
    sprite(0, 0, 16, 16, 0x80402010);
    gpu::flush();
}

// Reads the printed statistics back into a map: the submission count under "submits", then one
// entry per pipeline name. The map is empty unless exactly one "[gpu] " line was printed, so
// callers check its size first.
std::map<std::string, u64> stats() {
    test::StderrCapture err;
    gpu::print_stats();
    const std::vector<std::string> lines = test::lines_starting(err.text(), "[gpu] ");
    std::map<std::string, u64> counts;
    if (lines.size() != 1) return counts;
    std::istringstream in(lines[0]);
    std::string tag, word;
    in >> tag >> counts["submits"] >> word >> word;
    EXPECT_EQ(word, "dispatches:");
    std::string name;
    u64 n = 0;
    while (in >> name >> n) counts[name] = n;
    return counts;
}

class GpuProfile : public test::GpuTest {
protected:
    // The settings outlive a test, so they are restored here even when an assertion ended it
    // early. The base class comes last and still makes its error check.
    void TearDown() override {
        gpu::configure_profile(nullptr);
        gpu::set_timestamps_available(true);
        test::GpuTest::TearDown();
    }
};

TEST_F(GpuProfile, StatisticsCountOrdinarySubmissionsPerPipeline) {
    const std::map<std::string, u64> before = stats();
    // Nine pipelines and the "submits" entry make ten.
    ASSERT_EQ(before.size(), 10u);
    draw_scene();
    const std::map<std::string, u64> after = stats();
    ASSERT_EQ(after.size(), 10u);
    const char* names[] = {"upload", "copy_read", "copy_write", "load_clut", "display", "raster",
                           "resolve", "snapshot", "decode"};
    std::string order;
    for (const char* n : names) order += std::string(" ") + n;
    EXPECT_EQ(after.at("submits"), before.at("submits") + 1);
    EXPECT_EQ(after.at("upload"), before.at("upload") + 1);
    EXPECT_EQ(after.at("load_clut"), before.at("load_clut") + 1);
    EXPECT_EQ(after.at("raster"), before.at("raster") + 1);
    EXPECT_EQ(after.at("resolve"), before.at("resolve"));
    // The names come in pipeline order.
    test::StderrCapture err;
    gpu::print_stats();
    std::string line = test::lines_starting(err.text(), "[gpu] ").at(0), seen;
    // Everything up to the first colon is cut off, which leaves only pairs of name and count.
    std::istringstream in(line.substr(line.find(':') + 1));
    for (std::string name, n; in >> name >> n;) seen += " " + name;
    EXPECT_EQ(seen, order);
    // The end-of-run dump prints it before the GS line.
    test::StderrCapture end;
    gs::dump_stats();
    const std::vector<std::string> lines = test::lines_of(end.text());
    ASSERT_EQ(lines.size(), 2u) << end.text();
    EXPECT_EQ(lines[0].substr(0, 6), "[gpu] ");
    EXPECT_EQ(lines[1].substr(0, 5), "[gs] ");
}

TEST_F(GpuProfile, TimestampsFeedTheBusyEstimate) {
    ASSERT_TRUE(gpu::timestamps_supported()) << "lavapipe offers timestamp queries";
    // Timings are read back by later submissions, so several rounds are run and only one measured
    // submission is required.
    for (int i = 0; i < 3; ++i) {
        draw_scene();
        gpu::finish();
    }
    const gpu::TimingCounts counts = gpu::timing_counts();
    EXPECT_GE(counts.measured, 1u);
    EXPECT_GT(gpu::busy_ms(), 0.0);
    EXPECT_DOUBLE_EQ(gpu::busy_ms(), gpu::busy_estimate_ms(counts.submissions, counts.measured, counts.total_ns));
}

// The window includes its first frame and excludes its end, so of 99, 100, 109 and 110 only 100
// and 109 are profiled. Each writes three lines, one per dispatch of the scene, and the other two
// frames account for the two counted submissions.
TEST_F(GpuProfile, WritesLinesOnlyForFramesInsideTheWindow) {
    const std::string path = test::temp_path("gpu_profile.txt");
    gpu::configure_profile(("100,110," + path).c_str());
    ASSERT_TRUE(gpu::profile_open());
    const u64 before = gpu::timing_counts().submissions;
    for (u64 frame : {99, 100, 109, 110}) {
        // The number must be set before drawing, because draw_scene submits its work before it
        // returns.
        set_frame_count(frame);
        draw_scene();
    }
    // Profiled submissions stay out of the counters.
    EXPECT_EQ(gpu::timing_counts().submissions, before + 2);
    std::map<std::string, std::vector<std::size_t>> fields_by_pipeline;
    std::map<u64, u32> lines_by_frame;
    for (const std::string& line : test::lines_of(test::read_text(path))) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string f; in >> f;) fields.push_back(f);
        ASSERT_GE(fields.size(), 6u) << line;
        ++lines_by_frame[std::stoull(fields[0])];
        fields_by_pipeline[fields[2]].push_back(fields.size());
    }
    EXPECT_EQ(lines_by_frame.size(), 2u);
    EXPECT_EQ(lines_by_frame[100], 3u);
    EXPECT_EQ(lines_by_frame[109], 3u);
    EXPECT_EQ(fields_by_pipeline["raster"], (std::vector<std::size_t>{14, 14}));
    EXPECT_EQ(fields_by_pipeline["upload"], (std::vector<std::size_t>{6, 6}));
    EXPECT_EQ(fields_by_pipeline["load_clut"], (std::vector<std::size_t>{6, 6}));
}

TEST_F(GpuProfile, TimesOnlyTheFirst2048DispatchesOfASubmission) {
    const std::string path = test::temp_path("gpu_profile_many.txt");
    gpu::configure_profile(("0,1," + path).c_str());
    set_frame_count(0);
    // Work still pending is sent first, so that the submission below holds only the 2100
    // dispatches pushed here.
    gpu::flush();
    // CLUT loads of no entries: cheap dispatches that change nothing.
    const u32 none[] = {0, 0};
    const u32 slot = gpu::push_params(none);
    for (u32 i = 0; i < 2100; ++i) gpu::push_dispatch({gpu::kLoadClut, 1, 1, slot});
    gpu::submit();
    const std::vector<std::string> lines = test::lines_of(test::read_text(path));
    ASSERT_EQ(lines.size(), 2048u);
    // Indices start at 0, so the last of the 2048 timed dispatches is 2047; the remaining 52 run
    // without a line.
    EXPECT_EQ(lines.back().substr(0, 17), "0 2047 load_clut ");
}

TEST_F(GpuProfile, WithoutTimestampsNothingIsTimedOrProfiled) {
    gpu::set_timestamps_available(false);
    // A pair timed before is read by the next submissions.
    for (int i = 0; i < 2; ++i) {
        draw_scene();
        gpu::finish();
    }
    const std::string path = test::temp_path("gpu_profile_none.txt");
    gpu::configure_profile(("0,1000," + path).c_str());
    // Frame 5 lies inside the window, so the missing timestamps alone keep the file empty. The
    // submissions are then counted as ordinary ones.
    set_frame_count(5);
    const gpu::TimingCounts before = gpu::timing_counts();
    for (int i = 0; i < 3; ++i) {
        draw_scene();
        gpu::finish();
    }
    const gpu::TimingCounts after = gpu::timing_counts();
    EXPECT_EQ(after.submissions, before.submissions + 3);
    EXPECT_EQ(after.measured, before.measured);
    EXPECT_EQ(after.total_ns, before.total_ns);
    EXPECT_EQ(test::read_text(path), "");
    // An earlier test in the same process may already have measured something, and then the
    // estimate is not zero.
    if (before.measured == 0) {
        EXPECT_EQ(gpu::busy_ms(), 0.0);
    }
}

}  // namespace
