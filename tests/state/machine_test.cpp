// Whole-machine snapshots in one process, with IOP modules loaded through the module loader: a loaded
// machine goes on exactly as the saved one did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ee/boot.h"
#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/memory.h"
#include "ee/registry.h"
#include "ee/run_loop.h"
#include "iop/irx_support.h"
#include "iop/kernel.h"
#include "iop/memory.h"
#include "iop/modules.h"
#include "state/snapshot.h"
#include "state/stream.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// Two of the tests boot a machine, run IOP modules to a save point, take the bytes and let that
// same machine continue as the reference. They then boot again, load the bytes, repeat the same
// steps and compare the two Outcomes; the others check that a reload saves identically and when
// saving is refused. The machine lives in globals, so one run overwrites the last and each test
// starts with boot_machine. This list is also global, filled by the callbacks given in load.
std::vector<std::string> results;

void boot_machine() {
    // The static initializer runs once per process, so repeated boots do not register the empty
    // table again.
    static const bool registered = (ee::register_boot_executable(nullptr, 0), true);
    (void)registered;
    test::reset_machine();
    // run_to_frame compares against an absolute count, so a count left by an earlier test would
    // end its loop early.
    set_frame_count(0);
    ps2::boot(ee::kIdlePc, {"machine"});
    results.clear();
}

void load(const char* name) {
    // The callback keeps the bare name pointer and may run long after load returns, so callers
    // pass string literals. It adds an entry such as "mathlib.irx 1 0": name, module id, start
    // result.
    const s32 id = iop::load_module(iop_test::fixture(name), name, "", [name](s32 module, s32 result) {
        results.push_back(std::string(name) + " " + std::to_string(module) + " " + std::to_string(result));
    });
    ASSERT_GE(id, 0) << name;
}

// The run loop's idle steps without its halts: the EE sleeps at the idle address while the IOP runs.
void run_to_frame(u64 frame) {
    while (frame_count() < frame) {
        const u64 now = hw::cycle_now();
        // Jumps to the next event, at most 0x24000 cycles ahead and never backwards. With now at
        // 1000, an event due at 500 leaves the clock at 1000, and one due at 200000 moves it to
        // 148456.
        hw::clock_base = std::max(now, std::min(hw::next_event_time(), now + 0x24000));
        hw::slice_length = 0;
        ee::cpu.budget = 0;
        hw::run_due_events();
    }
}

std::vector<u8> save_bytes() {
    state::Writer w;
    state::serialize(w);
    return w.bytes();
}

// Holds copies, because the second run reuses the same RAM arrays and results list.
struct Outcome {
    std::vector<u8> ee_ram;
    std::vector<u8> iop_ram;
    u64 cycles;
    u64 iop_cycles;
    std::vector<std::string> results;
    std::vector<std::string> tty;
};

// After the snapshot: another module is loaded into the machine and uses the library loaded before.
Outcome go_on(const std::function<void()>& before) {
    // Capturing starts before the callback, so anything printed while loading the snapshot counts
    // too.
    test::StderrCapture capture;
    before();
    load("importer.irx");
    run_to_frame(6);
    return {std::vector<u8>(ee::ram, ee::ram + ee::kRamSize), std::vector<u8>(iop::ram, iop::ram + iop::kRamSize),
            hw::cycle_now(), iop::cycles(), results, test::lines_starting(capture.text(), "[iop-tty]")};
}

TEST(MachineSnapshot, ALoadedMachineGoesOnAsTheSavedOneDid) {
    boot_machine();
    load("mathlib.irx");
    load("hello.irx");
    run_to_frame(2);
    ASSERT_EQ(results, (std::vector<std::string>{"mathlib.irx 1 0", "hello.irx 2 0"}));
    const std::vector<u8> saved = save_bytes();
    const Outcome straight = go_on([] {});
    ASSERT_EQ(straight.tty.size(), 1u);

    boot_machine();
    const Outcome loaded = go_on([&saved] {
        // The snapshot does not carry this test-side list and boot_machine cleared it, so the
        // entries from before the save are put back.
        results = {"mathlib.irx 1 0", "hello.irx 2 0"};
        ASSERT_TRUE(state::load_buffer(saved.data(), saved.size()));
    });
    EXPECT_EQ(loaded.results, straight.results);
    EXPECT_EQ(loaded.tty, straight.tty);
    EXPECT_EQ(loaded.cycles, straight.cycles);
    EXPECT_EQ(loaded.iop_cycles, straight.iop_cycles);
    // Compared as a bool so that a mismatch does not print whole memories.
    EXPECT_TRUE(loaded.ee_ram == straight.ee_ram);
    EXPECT_TRUE(loaded.iop_ram == straight.iop_ram);
}

// What a machine prints and holds from a point on, for the runs compared below.
Outcome run_on_to(u64 frame, const std::function<void()>& before) {
    test::StderrCapture capture;
    before();
    run_to_frame(frame);
    return {std::vector<u8>(ee::ram, ee::ram + ee::kRamSize), std::vector<u8>(iop::ram, iop::ram + iop::kRamSize),
            hw::cycle_now(), iop::cycles(), results, test::lines_starting(capture.text(), "[iop-tty]")};
}

TEST(MachineSnapshot, IopThreadsWaitingOnKernelObjectsGoOnAfterALoad) {
    boot_machine();
    load("resident.irx");
    run_to_frame(4);
    ASSERT_EQ(results, (std::vector<std::string>{"resident.irx 1 0"}));
    const std::vector<u8> saved = save_bytes();
    const Outcome straight = run_on_to(12, [] {});
    // Every kind of wait shows up in the straight run after the save point.
    for (const char* line : {"[iop-tty] frame 6: handler 6", "[iop-tty] semaphore taken 8 times",
                             "[iop-tty] flag wait 8", "[iop-tty] message of frame 10"}) {
        // Matches by prefix and wants exactly one hit, so the later comparison cannot pass on
        // output that lacks these waits.
        const auto found = std::count_if(straight.tty.begin(), straight.tty.end(),
                                         [line](const std::string& t) { return t.rfind(line, 0) == 0; });
        EXPECT_EQ(found, 1) << line;
    }

    boot_machine();
    const Outcome loaded = run_on_to(12, [&saved] { ASSERT_TRUE(state::load_buffer(saved.data(), saved.size())); });
    EXPECT_EQ(loaded.tty, straight.tty);
    EXPECT_EQ(loaded.cycles, straight.cycles);
    EXPECT_EQ(loaded.iop_cycles, straight.iop_cycles);
    EXPECT_TRUE(loaded.ee_ram == straight.ee_ram);
    EXPECT_TRUE(loaded.iop_ram == straight.iop_ram);
}

TEST(MachineSnapshot, SaveLoadSaveWithModulesGivesTheSameBytes) {
    boot_machine();
    load("mathlib.irx");
    run_to_frame(1);
    const std::vector<u8> first = save_bytes();
    // Booting again discards the module, so the second save can match only through what the load
    // restored.
    boot_machine();
    ASSERT_TRUE(state::load_buffer(first.data(), first.size()));
    EXPECT_EQ(save_bytes(), first);
}

TEST(MachineSnapshot, AModuleThatHasNotFinishedStartingCannotBeSaved) {
    boot_machine();
    // No run_to_frame follows, so the module's start is still pending when the save is tried.
    load("hello.irx");
    test::StderrCapture capture;
    EXPECT_FALSE(state::save_file(test::temp_path("starting.state")));
    EXPECT_EQ(capture.text(), "[state] cannot save: an IOP module is still starting\n");
}

}  // namespace
