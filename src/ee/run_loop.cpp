/*
 * Drives the emulated machine until something halts it. Each pass of run_loop runs the scheduled
 * events that are due, delivers interrupts, then either dispatches guest code at the current pc
 * or, when the EE is idle, moves the clock towards the next event. vblank is one of those events:
 * it advances the frame counter, plays scripted input and patches, signals both processors and
 * schedules its own successor. Snapshots are taken between slices at the top of the loop, so
 * vblank just raises a flag for them. Leaving the loop leads to end_of_run, which writes the
 * reports.
 */
#include "ee/run_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/log.h"
#include "dma/dmac.h"
#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/dispatch.h"
#include "ee/hw/hw.h"
#include "ee/kernel/kernel.h"
#include "ee/memory.h"
#include "ee/script.h"
#include "ee/store.h"
#include "frontend/run_options.h"
#include "gif/gif.h"
#include "gs/gs.h"
#include "iop/kernel.h"
#include "iop/memory.h"
#include "ipu/ipu.h"
#include "sif/sif.h"
#include "sio2/card.h"
#include "sio2/pads.h"
#include "spu2/spu2.h"
#include "state/snapshot.h"
#include "vif/vif.h"

namespace ps2 {

// Raised by vblank, cleared by run_loop just before it writes the file, so one request gives one
// save.
bool save_state_due = false;
bool state_loaded = false;

namespace {

u64 frames = 0;
// The count as other threads read it (the vertex hook on the render thread, the window's title):
// stored after every change, read without a lock; a count one frame stale is fine there.
std::atomic<u64> shared_frames{0};

// Longest idle jump, 147,456 cycles, while the IOP still has work.
constexpr u64 kIdleStep = 0x24000;
// Cycles between two vblanks: 5,898,240 times 50 and 4,915,200 times 60 both give 294,912,000 a
// second.
constexpr u64 kPalFrame = 0x5A0000;
constexpr u64 kNtscFrame = 0x4B0000;
constexpr u32 kVblankLines = 22;

u64 frame_period() { return options.pal ? kPalFrame : kNtscFrame; }

// PS2_TIME: "[+]start[,span]"; the start counts from the first frame when "+" is given.
struct TimeWindow {
    bool on = false;
    u64 start = 0;
    u64 span = 500;
    std::chrono::steady_clock::time_point began;
};

// With counter 300, "+100,50" gives start 400 and span 50; plain "100" gives start 100 and keeps
// the span of 500. The number parser stops at the comma, so the start needs no cutting out.
TimeWindow parse_time_window(const char* text, u64 counter) {
    TimeWindow w;
    if (text == nullptr) return w;
    w.on = true;
    bool relative = *text == '+';
    w.start = std::strtoull(text + (relative ? 1 : 0), nullptr, 10) + (relative ? counter : 0);
    if (const char* comma = std::strchr(text, ',')) w.span = std::strtoull(comma + 1, nullptr, 10);
    return w;
}

void time_frames() {
    // Parsed on the first vblank, after the increment, so "+0" means that very frame.
    static TimeWindow window = parse_time_window(std::getenv("PS2_TIME"), frames);
    if (!window.on) return;
    // Both ends are matched by equality, so a counter that a snapshot load moves past the start
    // skips the measurement. A span of 0 keeps taking this branch and never reaches the division
    // below.
    if (frames == window.start) {
        // The GPU is finished before the clock is read at both ends, so that earlier work is not
        // charged to the window.
        gs::finish_gpu();
        window.began = std::chrono::steady_clock::now();
    } else if (frames == window.start + window.span) {
        gs::finish_gpu();
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - window.began).count();
        log("[time] frames %llu-%llu: %.2f ms per frame\n", static_cast<unsigned long long>(window.start),
            static_cast<unsigned long long>(window.start + window.span), ns / 1000000.0 / static_cast<double>(window.span));
    }
}

// Half-open: frame 10 with length 6 covers counts 10 to 15.
bool active(u64 frame, u32 length) { return frame <= frames && frames < frame + length; }

void script_buttons() {
    if (options.presses.empty()) return;
    u64 end = 0;
    for (const PadPress& p : options.presses) end = std::max(end, p.frame + p.frames);
    // At frames == end no press is active, yet the pad is still written once, which releases the
    // buttons and centres the stick. After that the script leaves the pad alone. A press at 10 for
    // 6 frames is released at 16 and the script is silent from 17.
    if (frames > end) return;
    u16 buttons = 0;
    u8 flags = 0;
    for (const PadPress& p : options.presses) {
        if (!active(p.frame, p.frames)) continue;
        buttons |= p.buttons;
        flags |= p.stick_flags;
    }
    sio2::set_pad_buttons(0, buttons);
    // Left wins over right and up over down when overlapping presses ask for both; 128 is the
    // centre.
    u8 x = (flags & 4) ? 0 : (flags & 8) ? 255 : 128;
    u8 y = (flags & 1) ? 0 : (flags & 2) ? 255 : 128;
    sio2::set_pad_axis(0, 2, x);
    sio2::set_pad_axis(0, 3, y);
}

// Runs after script_buttons, so its values replace the stick directions set there. Axes without an
// active entry are written as 128, and of two active entries for one axis the later in the list
// wins.
void script_axes() {
    if (options.axes.empty()) return;
    u8 value[4] = {128, 128, 128, 128};
    for (const PadAxis& a : options.axes) {
        if (active(a.frame, a.frames) && a.axis >= 0 && a.axis < 4) value[a.axis] = a.value;
    }
    for (u32 i = 0; i < 4; ++i) sio2::set_pad_axis(0, i, value[i]);
}

void write_frame_image() {
    // The zero test must precede the modulo, which would otherwise divide by zero.
    if (options.frames_dir.empty() || options.frame_every == 0 || frames % options.frame_every != 0) return;
    std::vector<u32> pixels;
    u32 width = 0;
    u32 height = 0;
    if (!gs::read_current_display(pixels, width, height)) return;
    char path[512];
    std::snprintf(path, sizeof path, "%s/frame_%05llu.ppm", options.frames_dir.c_str(), static_cast<unsigned long long>(frames));
    write_ppm(path, width, height, pixels);
}

void print_peek() {
    const char* text = std::getenv("PS2_PEEK");
    unsigned address = 0;
    unsigned length = 0;
    if (text == nullptr || std::sscanf(text, "%x,%x", &address, &length) != 2 || length == 0) return;
    // 64-bit offsets: a length near 4 GiB must end rather than wrap.
    for (u64 offset = 0; offset < length; offset += 16) {
        std::string line;
        char item[24];
        std::snprintf(item, sizeof item, "[peek] %08X:", static_cast<u32>(address + offset));
        line += item;
        // Prints whole words: a length of 5 shows two words, and 20 gives a full line of four
        // words and a second line with one.
        for (u64 word = offset; word < offset + 16 && word < length; word += 4) {
            std::snprintf(item, sizeof item, " %08X", ee::load_sized<u32>(static_cast<u32>(address + word)));
            line += item;
        }
        log("%s\n", line.c_str());
    }
}

void write_memory_dump() {
    const char* path = std::getenv("PS2_DUMP");
    if (path == nullptr) return;
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return;
    // Raw images back to back without a header, so IOP RAM starts at offset kRamSize and SPU2 RAM
    // follows it.
    std::fwrite(ee::ram, 1, ee::kRamSize, f);
    std::fwrite(iop::ram, 1, iop::kRamSize, f);
    std::fwrite(spu2::ram(), 2, spu2::kRamWords, f);
    std::fclose(f);
}

void end_of_run() {
    kernel::dump_threads();
    iop::kernel::dump();
    sif::dump();
    print_peek();
    write_memory_dump();
    gs::dump_stats();
    ipu::dump_stats();
    if (const char* wav = std::getenv("PS2_DUMP_AUDIO")) spu2::write_wav(wav);
    if (std::getenv("PS2_TRACE_SPU2") != nullptr) spu2::trace_voices();
    dmac::dump_stats();
    gif::dump_stats();
    vif::dump_stats();
    // Every way a run ends comes here: a save made just before the end still reaches the card file.
    sio2::finish_card();
    log("[ee] stopped after %llu frames, %llu cycles: %s\n", static_cast<unsigned long long>(frames),
        static_cast<unsigned long long>(hw::cycle_now()), halt_reason().c_str());
}

// Host snapshot request (F5 save or load), performed between slices; false when the loop must end.
bool serve_host_request() {
    // A load that failed part-way leaves a machine no one can trust to run on.
    if (!state::perform_request()) halt("Quick load failed. Reload the player to continue safely.");
    return !halted();
}

}  // namespace

u64 frame_count() { return shared_frames.load(std::memory_order_relaxed); }
// Both copies change together, or frame_count() would report the old count until the next vblank.
void set_frame_count(u64 count) {
    frames = count;
    shared_frames.store(count, std::memory_order_relaxed);
}

void vblank() {
    // Counting comes first because the scripts, patches and limits below refer to the new frame; a
    // fresh run sees 1 here on its first vblank.
    ++frames;
    shared_frames.store(frames, std::memory_order_relaxed);
    time_frames();
    script_buttons();
    script_axes();
    apply_patches(false);
    if (options.frame_callback) options.frame_callback();
    sio2::flush_card();
    if (options.trace_iop && frames % 25 == 0) {
        log("[frame] %llu prims %llu\n", static_cast<unsigned long long>(frames),
            static_cast<unsigned long long>(gs::primitive_count()));
    }
    write_frame_image();
    hw::vblank_start();
    iop::kernel::vblank_edge(true);
    hw::schedule_event(hw::kIopVblankEndEvent, hw::cycle_now() + kVblankLines * hw::cycles_per_scanline(), iop_vblank_end);
    kernel::vsync_flag_update();
    if (options.frame_limit != 0 && frames >= options.frame_limit) halt("frame limit reached");
    // The snapshot is written later by run_loop, when the next vblank scheduled below is already
    // among the saved events.
    if (options.save_state_frame != 0 && options.save_state_frame == frames) save_state_due = true;
    hw::schedule_event(hw::kFrameEvent, hw::cycle_now() + frame_period(), vblank);
}

void iop_vblank_end() { iop::kernel::vblank_edge(false); }

}  // namespace ps2

namespace ps2::ee {

int run_loop() {
    Cpu& c = cpu;
    set_host_stack_base();
    // A loaded snapshot brings its own budget and slice length; a fresh slice here would overwrite
    // them.
    if (!state_loaded) hw::set_slice(c, hw::kMaxSlice);
    while (!halted()) {
        if (!serve_host_request()) break;
        if (save_state_due) {
            save_state_due = false;
            state::save_file(options.save_state_path);
        }
        c.pc &= ~1u;
        hw::run_due_events();
        kernel::deliver_interrupts(c);
        // Events can halt the run, as vblank does at the frame limit, and no guest code may run
        // after that.
        if (halted()) break;
        if (c.pc != kIdlePc) {
            // A budget left over from the last slice is used up first; a new slice reaches no
            // further than the next event.
            if (c.budget <= 0) hw::set_slice(c, hw::budget_until_next_event());
            dispatch(&c, 0, 0);
            continue;
        }
        // Every thread waits: move the clock to the next event, in bounded steps while the IOP has work;
        // an IOP that a catch-up would only move the clock of lets the clock go there in one step.
        u64 next = hw::next_event_time();
        // Without a pending event and with an idle IOP, nothing remains that could wake a thread.
        if (next == hw::kNever && iop::kernel::is_idle()) {
            halt("deadlock: every thread waits and no event is pending");
            break;
        }
        u64 now = hw::cycle_now();
        u64 step_end = iop::kernel::is_quiet() ? next : now + kIdleStep;
        // At cycle 1,000,000 with the next event at 5,000,000, a busy IOP limits the step to
        // 1,147,456. The outer max keeps the clock from running backwards when the event is
        // already overdue.
        u64 target = std::max(now, std::min(next, step_end));
        // Base, slice and budget are reset together so that no part of the old slice is counted on
        // top of the new time; the zero budget also makes the next dispatch request a new slice.
        hw::clock_base = target;
        hw::slice_length = 0;
        c.budget = 0;
        hw::run_due_events();
    }
    end_of_run();
    return 0;
}

}  // namespace ps2::ee
