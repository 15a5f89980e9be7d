/*
 * Feeds argument lists to parse_command_line and compares everything it may change, which is split
 * between the global options and the CommandLine it fills. A case states only how the result
 * differs from the defaults; the same text dump is made of the expected and the actual state, so a
 * field touched by accident fails as well. Refused lists are checked by return value, and the last
 * test shows what they leave behind. Options are global and keep their values between parses, so
 * the helpers reset the machine before each case.
 */
#include "frontend/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/run_options.h"
#include "support/test_support.h"

namespace {

using ps2::options;
using ps2::RunOptions;

// Every field the command line can reach, one per line, so a mismatch names the field.
std::string describe(const RunOptions& o, const CommandLine& l) {
    // A field added to either structure has to be added here too, otherwise the comparisons below
    // cannot notice a change in it.
    std::ostringstream s;
    s << "trace_syscalls=" << int(o.trace_syscalls) << "\ntrace_io=" << int(o.trace_io)
      << "\ntrace_threads=" << int(o.trace_threads) << "\npal=" << int(o.pal) << "\nwidescreen=" << int(o.widescreen)
      << "\nvideo_mode_forced=" << int(o.video_mode_forced) << "\nframe_limit=" << o.frame_limit
      << "\nmisses_path=" << o.misses_path << "\ndisc_path=" << o.disc_path << "\ntrace_iop=" << int(o.trace_iop)
      << "\ntrace_iop_hle=" << int(o.trace_iop_hle) << "\nframes_dir=" << o.frames_dir
      << "\nframe_every=" << o.frame_every;
    // One line per element, in list order, so a lost, doubled or reordered entry changes the text.
    for (const ps2::PadPress& p : o.presses) {
        s << "\npress=" << p.frame << "," << p.frames << "," << p.buttons << "," << int(p.stick_flags);
    }
    for (const ps2::PadAxis& a : o.axes) {
        s << "\naxis=" << a.frame << "," << a.frames << "," << a.axis << "," << int(a.value);
    }
    for (const ps2::Patch& p : o.patches) {
        s << "\npatch=" << int(p.kind) << "," << int(p.width) << "," << p.address << "," << p.value;
    }
    // Callbacks are reduced to set or unset; a different function in the same field would not be
    // noticed.
    s << "\nframe_callback=" << bool(o.frame_callback) << "\nvu1_record_sink=" << bool(o.vu1_record_sink)
      << "\nvu1_record_dir=" << o.vu1_record_dir << "\nmiss_callback=" << bool(o.miss_callback)
      << "\nlearn=" << int(o.learn) << "\nmemcard_path=" << o.memcard_path
      << "\ncard_written=" << bool(o.card_written) << "\nsave_state_path=" << o.save_state_path
      << "\nsave_state_frame=" << o.save_state_frame;
    // An empty argument still prints its "guest_arg=" line, which keeps it distinct from no
    // argument at all.
    for (const std::string& a : l.run.guest_args) s << "\nguest_arg=" << a;
    s << "\nload_state_path=" << l.run.load_state_path << "\nrun_count=" << l.run.run_count
      << "\nwindow=" << l.window << "\nfullscreen=" << l.fullscreen << "\n";
    return s.str();
}

using Expect = std::function<void(RunOptions&, CommandLine&)>;

// One row of a table. Fields that expect leaves alone must still have their default after the
// parse.
struct Case {
    std::vector<std::string> args;  // after the ELF path "a.elf"
    Expect expect;                  // turns the defaults into what the arguments must give
};

// Holds the argument storage and the parse result. parse() resets only line_, so a test that calls
// it twice sees the options of both calls unless it resets the machine in between.
class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override { test::reset_machine(); }

    // The argument storage lives in the fixture: RunArgs keeps the vector after the parse.
    bool parse(const std::vector<std::string>& args) {
        // The program name takes index 0, as in a real argv, so the ELF path is argument 1.
        text_ = {"velomar"};
        text_.insert(text_.end(), args.begin(), args.end());
        argv_.clear();
        // Pointers are taken only once text_ is complete: a later insertion could move the strings
        // and leave them dangling.
        for (std::string& a : text_) argv_.push_back(a.data());
        // The closing null pointer follows the convention for argv and is not part of the count,
        // which comes from text_.
        argv_.push_back(nullptr);
        line_ = CommandLine{};
        return parse_command_line(static_cast<int>(text_.size()), argv_.data(), line_);
    }

    // Parses "a.elf" + the case's arguments from fresh options and compares every field.
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            std::string joined;
            for (const std::string& a : c.args) joined += a + " ";
            SCOPED_TRACE(joined);
            // Without this, lists such as presses would still hold the entries of the row before.
            test::reset_machine();
            std::vector<std::string> args = {"a.elf"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            // A refusal ends check(), so the later rows of the table are not run.
            ASSERT_TRUE(parse(args));
            RunOptions want;
            CommandLine want_line;
            // The ELF path is itself the first guest argument, and each --arg is added behind it.
            want_line.run.guest_args = {"a.elf"};
            // Starts from freshly built defaults, so the lambda has to name each field the
            // arguments change.
            c.expect(want, want_line);
            EXPECT_EQ(describe(options, line_), describe(want, want_line));
            // The result must carry the very pointer that was passed in, not a copy of the array.
            EXPECT_EQ(line_.run.argv, argv_.data());
        }
    }

    void expect_refused(const std::vector<std::vector<std::string>>& cases) {
        for (const std::vector<std::string>& args : cases) {
            std::string joined;
            // Brackets make an empty argument visible in the trace.
            for (const std::string& a : args) joined += "[" + a + "] ";
            SCOPED_TRACE(joined);
            // Only the refusal is checked here; options that stood before the bad one may already
            // have been applied.
            test::reset_machine();
            EXPECT_FALSE(parse(args));
        }
    }

    std::string write_patches(const std::string& text) {
        // The repeat test keeps two of these files at once under the same base name, so it relies
        // on temp_path giving a new path for each call. The caller removes the file.
        std::string path = test::temp_path("patches.txt");
        test::write_text(path, text);
        return path;
    }

    std::vector<std::string> text_;
    // Points into text_, so it is valid only until the next parse() rebuilds the strings.
    std::vector<char*> argv_;
    CommandLine line_;
};

// The first row passes the ELF path alone and must leave all defaults in place. --pal and --ntsc
// set two fields, the mode and the mark that it was forced. In --press, button names joined by +
// are merged into one mask, here 0x6000 for two buttons. --axis is written
// frame:axis:value:frames, while the stored order is frame, frames, axis, value, so
// "200:lx:0x40:30" becomes {200, 30, 2, 64}.
TEST_F(CommandLineTest, EachOptionSetsOnlyItsField) {
    check({
        {{}, [](RunOptions&, CommandLine&) {}},
        {{"--arg", "hello world"}, [](RunOptions&, CommandLine& l) { l.run.guest_args.push_back("hello world"); }},
        {{"--frames", "100"}, [](RunOptions& o, CommandLine&) { o.frame_limit = 100; }},
        {{"--run", "7"}, [](RunOptions&, CommandLine& l) { l.run.run_count = 7; }},
        {{"--pal"}, [](RunOptions& o, CommandLine&) { o.pal = 1; o.video_mode_forced = 1; }},
        {{"--ntsc"}, [](RunOptions& o, CommandLine&) { o.pal = 0; o.video_mode_forced = 1; }},
        {{"--misses", "m.txt"}, [](RunOptions& o, CommandLine&) { o.misses_path = "m.txt"; }},
        {{"--disc", "d.iso"}, [](RunOptions& o, CommandLine&) { o.disc_path = "d.iso"; }},
        {{"--memcard", "c.ps2"}, [](RunOptions& o, CommandLine&) { o.memcard_path = "c.ps2"; }},
        {{"--trace-syscalls"}, [](RunOptions& o, CommandLine&) { o.trace_syscalls = 1; }},
        {{"--trace-io"}, [](RunOptions& o, CommandLine&) { o.trace_io = 1; }},
        {{"--trace-threads"}, [](RunOptions& o, CommandLine&) { o.trace_threads = 1; }},
        {{"--trace-iop"}, [](RunOptions& o, CommandLine&) { o.trace_iop = 1; }},
        {{"--trace-iop-hle"}, [](RunOptions& o, CommandLine&) { o.trace_iop_hle = 1; }},
        {{"--frames-dir", "out"}, [](RunOptions& o, CommandLine&) { o.frames_dir = "out"; }},
        {{"--frame-every", "30"}, [](RunOptions& o, CommandLine&) { o.frame_every = 30; }},
        {{"--press", "30:cross+circle:2"}, [](RunOptions& o, CommandLine&) { o.presses.push_back({30, 2, 0x6000, 0}); }},
        {{"--axis", "200:lx:0x40:30"}, [](RunOptions& o, CommandLine&) { o.axes.push_back({200, 30, 2, 64}); }},
        {{"--window"}, [](RunOptions&, CommandLine& l) { l.window = true; }},
        {{"--fullscreen"}, [](RunOptions&, CommandLine& l) { l.fullscreen = true; }},
        {{"--window", "--fullscreen"}, [](RunOptions&, CommandLine& l) { l.window = l.fullscreen = true; }},
        {{"--save-state", "300:snap.bin"},
         [](RunOptions& o, CommandLine&) { o.save_state_frame = 300; o.save_state_path = "snap.bin"; }},
        {{"--load-state", "s.bin"}, [](RunOptions&, CommandLine& l) { l.run.load_state_path = "s.bin"; }},
        {{"--widescreen"}, [](RunOptions& o, CommandLine&) { o.widescreen = 1; }},
    });
}

TEST_F(CommandLineTest, PatchesOptionReadsTheFile) {
    // A line holds kind, address, width and value, with address and value in hex even without 0x:
    // "0 20100000 2 1234" stores the value 0x1234. The stored order puts the width before the
    // address.
    std::string path = write_patches("1 1FC000 4 0\n0 20100000 2 1234\n");
    check({{{"--patches", path}, [](RunOptions& o, CommandLine&) {
                o.patches.push_back({1, 4, 0x1FC000, 0});
                o.patches.push_back({0, 2, 0x20100000, 0x1234});
            }}});
    std::remove(path.c_str());
}

// A repeated single value keeps the last one given, and lists grow in command-line order. The rows
// also show the default length of an input: "1:up" and "1:rx:0" give no length and last 6 frames,
// while "2:down:3" lasts 3.
TEST_F(CommandLineTest, RepeatsOverwriteSingleFieldsAndAppendToLists) {
    std::string first = write_patches("1 10 4 5\n");
    std::string second = write_patches("0 20 2 6\n");
    check({
        {{"--frames", "1", "--frames", "2"}, [](RunOptions& o, CommandLine&) { o.frame_limit = 2; }},
        {{"--disc", "a.iso", "--disc", "b.iso"}, [](RunOptions& o, CommandLine&) { o.disc_path = "b.iso"; }},
        {{"--load-state", "a", "--load-state", "b"}, [](RunOptions&, CommandLine& l) { l.run.load_state_path = "b"; }},
        {{"--save-state", "10:a", "--save-state", "20:b"},
         [](RunOptions& o, CommandLine&) { o.save_state_frame = 20; o.save_state_path = "b"; }},
        {{"--arg", "x", "--arg", "y"},
         [](RunOptions&, CommandLine& l) { l.run.guest_args = {"a.elf", "x", "y"}; }},
        {{"--press", "1:up", "--press", "2:down:3"},
         [](RunOptions& o, CommandLine&) { o.presses = {{1, 6, 0x10, 0}, {2, 3, 0x40, 0}}; }},
        {{"--axis", "1:rx:0", "--axis", "2:ly:255:9"},
         [](RunOptions& o, CommandLine&) { o.axes = {{1, 6, 0, 0}, {2, 9, 3, 255}}; }},
        {{"--patches", first, "--patches", second},
         [](RunOptions& o, CommandLine&) { o.patches = {{1, 4, 0x10, 5}, {0, 2, 0x20, 6}}; }},
        {{"--pal", "--ntsc"}, [](RunOptions& o, CommandLine&) { o.pal = 0; o.video_mode_forced = 1; }},
        {{"--ntsc", "--pal"}, [](RunOptions& o, CommandLine&) { o.pal = 1; o.video_mode_forced = 1; }},
    });
    // Removed only after the whole table has run, since check() reads the files while it goes
    // through the rows.
    std::remove(first.c_str());
    std::remove(second.c_str());
}

// An option takes the next argument without looking at it. In "--frames --ntsc" the second word is
// read as a number, gives 0, which is the default limit, and never forces the video mode. In
// "--disc --frames --frames 5" the first --frames is the disc path and only the second is an
// option.
TEST_F(CommandLineTest, ValueIsTheNextArgumentWhateverItLooksLike) {
    check({
        {{"--misses", "--pal"}, [](RunOptions& o, CommandLine&) { o.misses_path = "--pal"; }},
        {{"--arg", "--bogus"}, [](RunOptions&, CommandLine& l) { l.run.guest_args.push_back("--bogus"); }},
        {{"--arg", ""}, [](RunOptions&, CommandLine& l) { l.run.guest_args.push_back(""); }},
        {{"--frames", "--ntsc"}, [](RunOptions&, CommandLine&) {}},
        {{"--disc", "--frames", "--frames", "5"},
         [](RunOptions& o, CommandLine&) { o.disc_path = "--frames"; o.frame_limit = 5; }},
        {{"--load-state", "--window"}, [](RunOptions&, CommandLine& l) { l.run.load_state_path = "--window"; }},
    });
}

// Reading stops at the first character that is not a digit, so "12abc" is 12, and no digits at all
// give 0 rather than a refusal. A frame limit too large for 64 bits is held at the maximum instead
// of wrapping. "5:" is accepted with an empty path, because --save-state insists only on the
// colon.
TEST_F(CommandLineTest, NumbersTakeLeadingDigitsOnly) {
    check({
        {{"--frames", "abc"}, [](RunOptions&, CommandLine&) {}},  // 0: no limit
        {{"--frames", "12abc"}, [](RunOptions& o, CommandLine&) { o.frame_limit = 12; }},
        {{"--frames", "18446744073709551615"}, [](RunOptions& o, CommandLine&) { o.frame_limit = ~0ull; }},
        {{"--frames", "99999999999999999999999"}, [](RunOptions& o, CommandLine&) { o.frame_limit = ~0ull; }},
        {{"--run", "5x"}, [](RunOptions&, CommandLine& l) { l.run.run_count = 5; }},
        {{"--frame-every", "x"}, [](RunOptions& o, CommandLine&) { o.frame_every = 0; }},
        {{"--frame-every", "4294967295"}, [](RunOptions& o, CommandLine&) { o.frame_every = 0xFFFFFFFFu; }},
        {{"--save-state", ":snap"}, [](RunOptions& o, CommandLine&) { o.save_state_path = "snap"; }},  // frame 0
        {{"--save-state", "abc:snap"}, [](RunOptions& o, CommandLine&) { o.save_state_path = "snap"; }},
        {{"--save-state", "12abc:snap"},
         [](RunOptions& o, CommandLine&) { o.save_state_frame = 12; o.save_state_path = "snap"; }},
        {{"--save-state", "5:a:b"},  // split at the first colon
         [](RunOptions& o, CommandLine&) { o.save_state_frame = 5; o.save_state_path = "a:b"; }},
        {{"--save-state", "5:"}, [](RunOptions& o, CommandLine&) { o.save_state_frame = 5; }},
    });
}

// The ELF path is taken by position before any option is looked for, so even "--pal" becomes a
// path and forces nothing.
TEST_F(CommandLineTest, FirstArgumentIsAlwaysTheElfPath) {
    ASSERT_TRUE(parse({"--pal"}));
    EXPECT_EQ(line_.run.guest_args, std::vector<std::string>{"--pal"});
    EXPECT_EQ(options.video_mode_forced, 0);
    // With "--frames" used up as the path, "--ntsc" is read as an option of its own and not as a
    // frame count.
    ASSERT_TRUE(parse({"--frames", "--ntsc"}));
    EXPECT_EQ(line_.run.guest_args, std::vector<std::string>{"--frames"});
    EXPECT_EQ(options.pal, 0);
    // With the program name alone there is no ELF path, and the parse is refused.
    EXPECT_FALSE(parse({}));
}

// Names must match whole and in the same case: no shortened names, no "--name=value", no single
// dash. A second path is refused too, since guest arguments need --arg. The last row shows that
// good options on both sides do not rescue a bad one.
TEST_F(CommandLineTest, UnknownOptionsAndMissingValuesAreRefused) {
    expect_refused({
        {"a.elf", "--bogus"},
        {"a.elf", "--frame", "10"},  // no prefixes, also when a value follows
        {"a.elf", "--trace"},
        {"a.elf", "--wide"},
        {"a.elf", "--frames-d", "out"},
        {"a.elf", "--frames=100"},
        {"a.elf", "--pal=1"},
        {"a.elf", "--press=1:up"},
        {"a.elf", "--PAL"},
        {"a.elf", "-pal"},
        {"a.elf", "pal"},
        {"a.elf", "--pal--ntsc"},
        {"a.elf", "--trace-io-x"},
        {"a.elf", "--"},
        {"a.elf", ""},
        {"a.elf", "b.elf"},
        {"a.elf", "--pal", "--bogus", "--ntsc"},
    });
    // A value-taking option that stands last counts as unrecognised.
    for (const char* name : {"--arg", "--frames", "--run", "--misses", "--disc", "--memcard", "--frames-dir",
                             "--frame-every", "--press", "--axis", "--save-state", "--load-state", "--patches"}) {
        // Tried directly after the path and again after a good option, so the refusal depends on
        // the absent value and not on the position.
        expect_refused({{"a.elf", name}, {"a.elf", "--pal", name}});
    }
}

// Loose numbers pass, but a broken structure does not. Refused are an unknown or empty button
// name, also after a trailing +, a press without its frame, an axis without a value or with a
// length of 0, a save state without a colon, and a patch file that cannot be opened.
TEST_F(CommandLineTest, BadValuesAreRefused) {
    expect_refused({
        {"a.elf", "--press", "10:Cross"},
        {"a.elf", "--press", "10:"},
        {"a.elf", "--press", "10:cross+"},
        {"a.elf", "--press", "start"},
        {"a.elf", "--axis", "0:ly:255:0"},
        {"a.elf", "--axis", "200:lx"},
        {"a.elf", "--save-state", "100"},
        {"a.elf", "--save-state", ""},
        {"a.elf", "--patches", "/nonexistent"},
    });
}

// Options are applied one by one as they are read, and a later refusal takes nothing back. A
// caller that goes on after false would therefore run with half of the settings.
TEST_F(CommandLineTest, EarlierOptionsTakeEffectBeforeALaterBadValue) {
    std::string path = write_patches("1 1FC000 4 0\n0 20100000 2 1234\n");
    ASSERT_FALSE(parse({"a.elf", "--ntsc", "--press", "1:up", "--patches", path, "--press", "10:Cross"}));
    EXPECT_EQ(options.pal, 0);
    EXPECT_EQ(options.presses.size(), 1u);
    ASSERT_EQ(options.patches.size(), 2u);
    EXPECT_EQ(options.patches[1].address, 0x20100000u);

    // Needed for the count below: the two patches from the first parse would otherwise still be in
    // the list.
    test::reset_machine();
    // The second patch file fails to open, which leaves the two patches of the first in place and
    // ends the parse before --widescreen.
    ASSERT_FALSE(parse({"a.elf", "--patches", path, "--patches", "/nonexistent", "--widescreen"}));
    EXPECT_EQ(options.patches.size(), 2u);
    EXPECT_EQ(options.widescreen, 0);  // nothing after the bad value is looked at
    std::remove(path.c_str());
}

}  // namespace
