/*
 * Runs the EE main loop, and in places the frame event by itself, against a small set of scheduled
 * events, then checks what the clock, pads, memory and log look like afterwards. Nearly everything
 * passes through process-wide state: the options, the event list, the cpu, the pads and the halt
 * reason. Tests therefore start with reset_run and then set the options and events they need. A
 * run ends through a halt, either a deadlock once no event is left or the frame limit, and the
 * captured stderr text holds the final summary line.
 */
#include "ee/run_loop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/memory.h"
#include "ee/registry.h"
#include "ee/unit.h"
#include "frontend/run_options.h"
#include "sio2/pads.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// Frame lengths in cycles. The totals in the expected log lines derive from them: 0x5A0000 is
// 5898240, and two NTSC plus two PAL frames make 21626880.
constexpr u64 kPalFrame = 0x5A0000;
constexpr u64 kNtscFrame = 0x4B0000;

// The frame counter, the pads and the save flag are not covered by test::reset_machine.
void reset_run() {
    unsetenv("PS2_INTERP");
    test::reset_machine();
    set_frame_count(0);
    save_state_due = false;
    sio2::reset_pads();
    // With the program counter at the idle address there is no guest code to run, so the loop does
    // nothing but move the clock from event to event.
    ee::cpu.pc = ee::kIdlePc;
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The length test has to come first: with a tail longer than the text the subtraction would
    // wrap and compare would throw.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string run_captured() {
    // The capture must be in place before the loop starts and be read while it still exists. A
    // return value of 0 is expected for deadlocks and for the frame limit alike, so callers tell
    // them apart by halt_reason.
    test::StderrCapture capture;
    EXPECT_EQ(ee::run_loop(), 0);
    return capture.text();
}

TEST(RunLoop, IdleClockMovesToEachEventThenDeadlocks) {
    reset_run();
    std::vector<u64> ran;
    auto note = [&ran] { ran.push_back(hw::cycle_now()); };
    hw::schedule_event(40, 1000, note);
    hw::schedule_event(41, 0x100000, note);  // several idle steps away
    // One cycle after its neighbour, so the two must not be merged. It is also the last event,
    // which fixes the deadlock at cycle 0x100001, the 1048577 of the log line.
    hw::schedule_event(42, 0x100000 + 1, note);
    const std::string text = run_captured();
    EXPECT_EQ(ran, (std::vector<u64>{1000, 0x100000, 0x100001}));
    EXPECT_EQ(halt_reason(), "deadlock: every thread waits and no event is pending");
    EXPECT_TRUE(ends_with(text, "[ee] stopped after 0 frames, 1048577 cycles: "
                                "deadlock: every thread waits and no event is pending\n"))
        << text;
}

TEST(RunLoop, EmptyEventListDeadlocksAtOnce) {
    reset_run();
    const std::string text = run_captured();
    EXPECT_TRUE(ends_with(text, "[ee] stopped after 0 frames, 0 cycles: "
                                "deadlock: every thread waits and no event is pending\n"))
        << text;
}

TEST(RunLoop, OneFrameLimitStopsAtTheFirstFrameEvent) {
    reset_run();
    options.frame_limit = 1;
    hw::schedule_event(0, kPalFrame, vblank);  // as boot schedules it
    const std::string text = run_captured();
    EXPECT_EQ(frame_count(), 1u);
    EXPECT_EQ(halt_reason(), "frame limit reached");
    EXPECT_NE(text.find("[ee] halted: frame limit reached\n"), std::string::npos);
    EXPECT_TRUE(ends_with(text, "[ee] stopped after 1 frames, 5898240 cycles: frame limit reached\n")) << text;
}

TEST(RunLoop, FramesAreTimedFromThePreviousFrameAndFollowAChangeOfVideoMode) {
    reset_run();
    options.pal = 0;
    options.frame_limit = 4;
    struct Seen {
        u64 now;
        u64 iop_vblank_end;
        u64 ee_vblank_end;
    };
    std::vector<Seen> seen;
    options.frame_callback = [&seen] {
        // Ids 101 and 1 are the vertical-blank ends on the IOP and EE side. They read as kNever
        // because the previous frame's have run and this frame's are scheduled after the callback.
        seen.push_back({hw::cycle_now(), hw::event_time(101), hw::event_time(1)});
        // The change made during frame 2 already sets the distance to frame 3, so expected[2] adds
        // a PAL frame to two NTSC ones.
        if (frame_count() == 2) options.pal = 1;  // from the next frame on
    };
    hw::schedule_event(0, kNtscFrame, vblank);
    const std::string text = run_captured();
    ASSERT_EQ(seen.size(), 4u);
    const u64 expected[] = {kNtscFrame, 2 * kNtscFrame, 2 * kNtscFrame + kPalFrame, 2 * kNtscFrame + 2 * kPalFrame};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].now, expected[i]);
        // Both vertical-blank ends of the previous frame ran before this one.
        EXPECT_EQ(seen[i].iop_vblank_end, hw::kNever);
        EXPECT_EQ(seen[i].ee_vblank_end, hw::kNever);
    }
    // The frame event that reaches the limit still schedules its successors, so these times are
    // set although the run has ended.
    EXPECT_EQ(hw::event_time(0), expected[3] + kPalFrame);
    EXPECT_EQ(hw::event_time(101), expected[3] + 22 * 18874);
    EXPECT_TRUE(ends_with(text, "[ee] stopped after 4 frames, 21626880 cycles: frame limit reached\n")) << text;
}

TEST(RunLoop, NtscFrameEventSchedulesTheVerticalBlankEnds) {
    reset_run();
    options.pal = 0;
    // Setting the clock by hand and calling vblank directly tests the scheduling without the loop.
    hw::clock_base = kNtscFrame;
    vblank();
    EXPECT_EQ(hw::event_time(0), 2 * kNtscFrame);
    EXPECT_EQ(hw::event_time(101), kNtscFrame + 22 * 18724);
    EXPECT_EQ(hw::event_time(1), kNtscFrame + 22 * 18724);
}

// A unit that spends a whole slice and one cycle more per visit, leaving with the leave mark set.
constexpr u32 kSpender = 0x00300000;
// unit_spender appends here, and the length also decides when the unit goes idle. reset_run does
// not clear it, so the expected list holds for the first run in a process.
std::vector<s32> budgets_seen;
void unit_spender(ee::Cpu* c, u32 entry, u32) {
    if (entry != 1) return ee::bad_unit_entry(c, kSpender);
    budgets_seen.push_back(c->budget);
    c->budget -= 20001;
    // The first two visits come back to the unit's own start; the third leaves for the idle
    // address, after which the loop finds no event and deadlocks.
    c->pc = budgets_seen.size() < 3 ? kSpender | 1 : ee::kIdlePc;
}
struct SpenderEntries {
    // One slot per four-byte instruction of the 0x4000-byte unit. Slot 0 maps the start address to
    // entry 1, the one value unit_spender accepts, and the rest are zero.
    u16 slots[0x1000] = {1};
} spender_entries;
const ee::UnitInfo kUnits[] = {{kSpender, 0x4000, unit_spender, spender_entries.slots}};

TEST(RunLoop, SpentSlicesAreRenewedUpToTheNextEvent) {
    reset_run();
    ee::register_boot_executable(kUnits, 1);
    u64 event_ran_at = 0;
    hw::schedule_event(40, 30000, [&event_ran_at] { event_ran_at = hw::cycle_now(); });
    ee::cpu.pc = kSpender;
    // The first visit ends at cycle 20001, which leaves 9999 before the event at 30000. The second
    // overspends that and ends at 40002, so the event runs there, late. With nothing pending, the
    // third slice is back to 20000.
    run_captured();
    // The first slice is 20000 whatever is due; a renewed one never passes the next event.
    EXPECT_EQ(budgets_seen, (std::vector<s32>{20000, 30000 - 20001, 20000}));
    EXPECT_EQ(event_ran_at, 40002u);
    EXPECT_EQ(halt_reason(), "deadlock: every thread waits and no event is pending");
}

// A press is active from frame up to, but not including, frame + frames: press(2, 3, ...) covers
// frames 2 to 4 and is released at 5.
ps2::PadPress press(u64 frame, u32 frames, u16 buttons, u8 flags) {
    PadPress p;
    p.frame = frame;
    p.frames = frames;
    p.buttons = buttons;
    p.stick_flags = flags;
    return p;
}

ps2::PadAxis axis(u64 frame, u32 frames, s32 which, u8 value) {
    PadAxis a;
    a.frame = frame;
    a.frames = frames;
    a.axis = which;
    a.value = value;
    return a;
}

struct PadSeen {
    u16 buttons;
    u8 axes[4];
};

PadSeen pad() {
    const sio2::PadState& p = sio2::pad_state(0);
    return {p.buttons, {p.axes[0], p.axes[1], p.axes[2], p.axes[3]}};
}

// Something other than the script writes the pad (the keyboard, say).
void touch_pad() {
    // Neither the buttons nor the axis values 7 to 10 occur in a script, so a field that still
    // holds them was not written by the frame event.
    sio2::set_pad_buttons(0, 0x0101);
    for (u32 i = 0; i < 4; ++i) sio2::set_pad_axis(0, i, static_cast<u8>(7 + i));
}

void expect_pad(const PadSeen& want) {
    PadSeen got = pad();
    EXPECT_EQ(got.buttons, want.buttons);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(got.axes[i], want.axes[i]) << "axis " << i;
}

constexpr u16 kCross = 0x4000;
constexpr u16 kCircle = 0x2000;
constexpr u8 kLup = 1, kLdown = 2, kLleft = 4, kLright = 8;

TEST(ScriptedPad, PressesHoldForTheirFramesAndReleaseOnceAtTheEnd) {
    reset_run();
    options.presses = {press(2, 3, kCross, kLleft | kLright), press(4, 2, kCircle, kLup | kLdown), press(9, 0, kCross, 0)};
    // Ends: frames 5, 6 and 9; the zero-length entry still moves the end to frame 9.
    const PadSeen want[] = {
        {0, {7, 8, 128, 128}},                       // 1: nothing active, buttons and left stick written
        {kCross, {7, 8, 0, 128}},                    // 2: lleft wins over lright
        {kCross, {7, 8, 0, 128}},                    // 3
        {kCross | kCircle, {7, 8, 0, 0}},            // 4: lup wins over ldown
        {kCircle, {7, 8, 128, 0}},                   // 5
        {0, {7, 8, 128, 128}},                       // 6
        {0, {7, 8, 128, 128}},                       // 7
        {0, {7, 8, 128, 128}},                       // 8
        {0, {7, 8, 128, 128}},                       // 9: the end frame releases
        {0x0101, {7, 8, 9, 10}},                     // 10: never written again
        {0x0101, {7, 8, 9, 10}},                     // 11
    };
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i + 1);
        // Repeated before every frame so that a value left from the previous frame cannot pass for
        // a fresh write.
        touch_pad();
        vblank();
        EXPECT_EQ(frame_count(), i + 1);
        expect_pad(want[i]);
    }
}

TEST(ScriptedPad, AxesAreWrittenEveryFrameAndOverrideStickFlags) {
    reset_run();
    options.presses = {press(2, 2, 0, kLleft | kLup)};
    // Once a script has axis entries, all four axes are written, with 128 where no entry is
    // active. In frame 2 the press alone would pull axes 2 and 3 to 0, but they read 0x10 from the
    // second entry and 128.
    options.axes = {axis(2, 1, 2, 0x40), axis(1, 3, 2, 0x10), axis(3, 1, 1, 0xFF), axis(1, 1, 0, 0x00)};
    const PadSeen want[] = {
        {0, {0x00, 128, 0x10, 128}},  // 1
        {0, {128, 128, 0x10, 128}},   // 2: the later lx entry wins; the axes beat the press's stick flags
        {0, {128, 0xFF, 0x10, 128}},  // 3
        {0, {128, 128, 128, 128}},    // 4: the press's end frame
        {0x0101, {128, 128, 128, 128}},  // 5: buttons left alone, axes held at the centre
        {0x0101, {128, 128, 128, 128}},  // 6
    };
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i + 1);
        touch_pad();
        vblank();
        expect_pad(want[i]);
    }
}

TEST(ScriptedPad, NoScriptLeavesThePadAlone) {
    reset_run();
    touch_pad();
    vblank();
    expect_pad({0x0101, {7, 8, 9, 10}});
}

TEST(FramePatches, EveryFrameEventAppliesFrameAndBothKindPatches) {
    reset_run();
    // The entry starting with 0 is not applied by the frame event, while those starting with 1 and
    // 7 are. The two-byte patch replaces the low half of its word, leaving 0xEEEE above 0x3333.
    options.patches = {{0, 4, 0x100, 0x11111111}, {1, 4, 0x104, 0x22222222}, {7, 2, 0x108, 0x3333}};
    for (int frame = 1; frame <= 2; ++frame) {
        SCOPED_TRACE(frame);
        // Refilling the bytes makes the second pass prove that the patches are applied again
        // rather than left over.
        std::memset(ee::ram + 0x100, 0xEE, 16);
        vblank();
        EXPECT_EQ(load_le<u32>(ee::ram + 0x100), 0xEEEEEEEEu);
        EXPECT_EQ(load_le<u32>(ee::ram + 0x104), 0x22222222u);
        EXPECT_EQ(load_le<u32>(ee::ram + 0x108), 0xEEEE3333u);
    }
}

struct SaveCase {
    u64 save_frame;
    u64 frame_limit;
    bool saved;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; otherwise
// it would dump the raw bytes of the struct.
void PrintTo(const SaveCase& c, std::ostream* os) { *os << "save " << c.save_frame << " limit " << c.frame_limit; }

// One run per case: the halt that ends a run is for the whole process.
class SaveStateFrame : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveStateFrame, SavesAfterThatFrameUnlessTheFrameLimitStoppedTheRunFirst) {
    const SaveCase c = GetParam();
    reset_run();
    options.save_state_frame = c.save_frame;
    options.frame_limit = c.frame_limit;
    options.save_state_path = test::temp_path("frame.state");
    bool due_at_next_frame = false;
    options.frame_callback = [&due_at_next_frame, &c] {
        // Looks at the flag one frame after the requested one, when the save should be done. Where
        // the limit ends the run earlier this frame is not reached and the variable stays false.
        if (frame_count() == c.save_frame + 1) due_at_next_frame = save_state_due;
    };
    hw::schedule_event(0, kPalFrame, vblank);
    const std::string text = run_captured();
    const std::string line = "[state] saved frame " + std::to_string(c.save_frame) + " to " + options.save_state_path + " (";
    EXPECT_EQ(text.find(line) != std::string::npos, c.saved) << text;
    // The run loop clears the flag when it saves, before the next frame.
    EXPECT_FALSE(due_at_next_frame);
    EXPECT_EQ(halt_reason(), "frame limit reached");
    // Where no save is expected there is no file to delete, so the result of remove is ignored.
    std::remove(options.save_state_path.c_str());
}

// Before the limit: saved; at the limit frame the halt is seen first; past it the frame never comes.
INSTANTIATE_TEST_SUITE_P(Frames, SaveStateFrame,
                         ::testing::Values(SaveCase{1, 3, true}, SaveCase{3, 3, false}, SaveCase{4, 3, false}),
                         [](const ::testing::TestParamInfo<SaveCase>& param) {
                             // Test name suffixes must be unique and free of spaces and
                             // punctuation; the first case becomes Save1Limit3.
                             return "Save" + std::to_string(param.param.save_frame) + "Limit" +
                                    std::to_string(param.param.frame_limit);
                         });

}  // namespace
