/*
 * Drives the emulated CD/DVD drive through numbered cdvdman exports and compares return values,
 * IOP RAM and kernel thread states with expected ones. A read or seek only queues a kernel event,
 * so the tests start a command, run the IOP clock up to the event's due cycle and then look at the
 * buffer, the waiting threads or the callback's counters. The suite builds one ISO image and
 * mounts it again before each test. Kernel, RAM, mounted disc and time source are globals, so a
 * test that changes the clock or the disc depends on the fixture to put them back.
 */
#include "cdvd/cdvd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cdvd/disc_fixture.h"
#include "cdvd/ioman.h"
#include "disc/disc.h"
#include "iop/iop_support.h"
#include "iop/irx_support.h"
#include "iop/state.h"
#include "state/stream.h"
#include "support/state_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
using ps2::u64;
using ps2::u8;
namespace k = ps2::iop::kernel;

// Guest addresses in IOP RAM, spaced so that the areas don't overlap. The longest normal read, 16
// sectors into kBuffer, ends at 0x48000, below the 0x50000 used for the read that must be refused.
constexpr u32 kPath = 0x30000;
constexpr u32 kRecord = 0x31000;
constexpr u32 kBuffer = 0x40000;
constexpr u32 kHandler = 0x2000;
constexpr u32 kHandlerVars = 0x3000;
constexpr u32 kSpin = 0x2800;
// 40000 bytes take 19 full sectors and 1088 bytes of a twentieth, so 16 sectors read from the
// file's second sector still lie wholly inside it.
const std::string kBig = disc_test::pattern(40000, 11);

// Reads in binary mode so that the module's bytes arrive unchanged. A file that can't be opened
// gives an empty string, not an error.
std::string file_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Fixture on top of the IOP one: a fresh kernel and a mounted disc for each test, with helpers
// that turn event due times into clock steps.
class Cdvd : public Iop {
protected:
    // Building an image starts an external program, so it is done once for the suite; the tests
    // only read the result.
    static void SetUpTestSuite() {
        iso_ = disc_test::make_iso("cdvd", {{"DATA/FILE.BIN", kBig},
                                            {"SYSTEM.CNF", "BOOT2\r\n"},
                                            {"MODULES/HELLO.IRX", file_text(std::string(GUEST_DIR) + "/iop/hello.irx")}});
    }
    void SetUp() override {
        Iop::SetUp();
        disc_test::mount_iso(iso_);
    }
    // The time source is global and would otherwise still be the fixed clock in later tests.
    void TearDown() override { ps2::cdvd::set_time_source(nullptr); }

    // Copies the text with its closing zero and gives its guest address. Each call overwrites the
    // last path, so only one can be in use at a time.
    static u32 path(const std::string& text) {
        std::memcpy(ps2::iop::ram + kPath, text.c_str(), text.size() + 1);
        return kPath;
    }
    static u32 file_sector() { return ps2::disc::find_file("DATA/FILE.BIN")->first_sector; }
    // Cycles left until the earliest queued event. The subtraction is unsigned, so an event must
    // be queued and not yet overdue, or the result wraps to a huge number.
    static u64 due_in() { return next_event_due() - ps2::iop::cycles(); }
    // Events due at the clock's target run at the start of the next step.
    static void run_past_due() { run_iop_cycles(due_in() + 1); }
    static std::string ram(u32 at, std::size_t n) { return std::string(reinterpret_cast<char*>(ps2::iop::ram) + at, n); }

    static std::string iso_;
};
std::string Cdvd::iso_;

// Follows one read from its start to its end, then a seek. Export 6 starts a read, 7 a seek, 11
// asks whether the drive is still busy, 28 gives the status, which is 6 while reading and 10 when
// idle.
TEST_F(Cdvd, ReadCompletesAfterItsSeekAndSectorTimes) {
    EXPECT_EQ(call_export("cdvdman", 28), 10u);
    EXPECT_EQ(call_export("cdvdman", 6, file_sector() + 1, 16, kBuffer, 0), 1u);
    // 400 us and 16 x 250 us, each rounded down to IOP cycles: 14745 + 16 x 9216.
    EXPECT_EQ(due_in(), 162201u);
    EXPECT_TRUE(ps2::cdvd::is_busy());
    EXPECT_EQ(call_export("cdvdman", 28), 6u);
    // With a nonzero argument export 11 only reports, 1 for busy and 0 for done; with 0 it puts
    // the thread to sleep, as the next test shows.
    EXPECT_EQ(call_export("cdvdman", 11, 1), 1u);
    EXPECT_EQ(call_export("cdvdman", 11, 17), 1u);
    // Refused while busy, the running read untouched.
    EXPECT_EQ(call_export("cdvdman", 6, 0, 1, 0x50000, 0), 0u);
    EXPECT_EQ(call_export("cdvdman", 7, 100), 0u);
    // The due time hasn't moved and the heap still holds one event, so the refused commands
    // neither restarted the read nor queued anything.
    EXPECT_EQ(due_in(), 162201u);
    EXPECT_EQ(k::event_heap.size(), 1u);

    // One cycle short of 162201 the buffer is still empty: the sectors arrive together at the end,
    // not one by one. Two more cycles go past the due cycle and run the event.
    run_iop_cycles(162200);
    EXPECT_EQ(ram(kBuffer, 16), std::string(16, '\0'));
    run_iop_cycles(2);
    EXPECT_TRUE(ram(kBuffer, 16 * 2048) == kBig.substr(2048, 16 * 2048));
    EXPECT_FALSE(ps2::cdvd::is_busy());
    EXPECT_EQ(call_export("cdvdman", 11, 1), 0u);
    EXPECT_EQ(call_export("cdvdman", 28), 10u);
    EXPECT_EQ(call_export("cdvdman", 8), 0u);

    EXPECT_EQ(call_export("cdvdman", 7, 100), 1u);
    // A seek costs the 400 us alone, without any sector time.
    EXPECT_EQ(due_in(), 14745u);
    run_past_due();
    EXPECT_FALSE(ps2::cdvd::is_busy());
}

// Export 11 with argument 0 returns at once on an idle drive. During a read it blocks the current
// thread, and the event that ends the read makes it ready again.
TEST_F(Cdvd, SyncBlocksTheCallingThreadUntilTheReadEnds) {
    // A branch to itself with a nop in its delay slot: the thread keeps running without touching
    // registers, so v0 can be checked long after the thread has resumed.
    put_code(kSpin, {enc::beq(0, 0, -1), enc::kNop});
    const s32 id = running_thread(kSpin, 10);
    EXPECT_EQ(call_export("cdvdman", 11, 0), 0u) << "nothing runs: at once";
    EXPECT_EQ(k::find_thread(id)->status, k::kRun);
    call_export("cdvdman", 6, file_sector(), 2, kBuffer, 0);
    ps2::iop::cpu.gpr[ps2::iop::kV0] = 0x1234;
    EXPECT_EQ(call_export("cdvdman", 11, 0), 0u);
    EXPECT_EQ(k::find_thread(id)->status, k::kWait);
    EXPECT_EQ(k::find_thread(id)->wait_kind, 9);
    // No other thread is ready, so the switch leaves the IOP with no current thread.
    EXPECT_EQ(switch_now(), 0);
    // This goes into the live registers while the thread sleeps. The 0 seen later must therefore
    // come from the thread's saved registers and not be a leftover.
    ps2::iop::cpu.gpr[ps2::iop::kV0] = 0x5678;
    // The 50 cycles past the due time leave room for the event to run and for the switch back to
    // the thread.
    run_iop_cycles(due_in() + 50);
    EXPECT_EQ(k::current_id, id);
    EXPECT_EQ(ps2::iop::cpu.gpr[ps2::iop::kV0], 0u);
    EXPECT_TRUE(ram(kBuffer, 4096) == kBig.substr(0, 4096));
}

// Two threads enter the sync of the same read and leave it in different ways. The first is
// released early and then blocks again for another reason, so the read's end must not wake it; the
// second is suspended while it waits, so it must lose its wait but stay suspended.
TEST_F(Cdvd, AReadEndReleasesOnlyThreadsStillInTheirSync) {
    put_code(kSpin, {enc::beq(0, 0, -1), enc::kNop});
    const s32 gone = running_thread(kSpin, 10);
    call_export("cdvdman", 6, file_sector(), 1, kBuffer, 0);
    call_export("cdvdman", 11, 0);
    // Released by other means, the thread has since begun another wait of the same kind (a module start).
    k::release_wait(k::find_thread(gone), 5);
    EXPECT_EQ(switch_now(), gone);
    // Same wait kind 9 as the sync. A check of thread id and wait kind alone would wrongly take
    // this thread for a waiter of the read.
    k::block_current(ps2::iop::cpu, 9, 0);
    const s32 suspended = running_thread(kSpin, 11);
    call_export("cdvdman", 11, 0);
    // Set directly to stand for a thread suspended during its wait; when the wait ends only the
    // suspension may remain.
    k::find_thread(suspended)->status = k::kWaitSuspend;
    switch_now();
    run_past_due();
    EXPECT_EQ(k::find_thread(gone)->status, k::kWait);
    EXPECT_EQ(k::find_thread(suspended)->status, k::kSuspend);
}

// The handler counts its calls in the first word and keeps its last argument in the second. A
// finished read passes 1, a finished seek passes 4.
TEST_F(Cdvd, CallbackHearsOfEachEndedCommand) {
    put_counting_handler(kHandler, kHandlerVars);
    EXPECT_EQ(call_export("cdvdman", 37, kHandler), 0u);
    // Export 37 answers the handler that was set before, so the second registration returns the
    // first one's address.
    EXPECT_EQ(call_export("cdvdman", 37, kHandler), kHandler);
    call_export("cdvdman", 6, file_sector(), 1, kBuffer, 0);
    run_past_due();
    EXPECT_EQ(ps2::iop::ram_read32(kHandlerVars), 1u);
    EXPECT_EQ(ps2::iop::ram_read32(kHandlerVars + 4), 1u);
    call_export("cdvdman", 7, 5);
    run_past_due();
    EXPECT_EQ(ps2::iop::ram_read32(kHandlerVars), 2u);
    EXPECT_EQ(ps2::iop::ram_read32(kHandlerVars + 4), 4u);
}

// The disc's second callback says whether a byte range can be read yet. While it says no, the
// read's event queues itself again a millisecond later and the drive stays busy.
TEST_F(Cdvd, RangeNotYetAvailableDelaysTheReadInMillisecondSteps) {
    // Shared with the callback, which holds its own reference, so the flag lives as long as the
    // mount does.
    auto ready = std::make_shared<bool>(false);
    const std::vector<u8> bytes(kBig.begin(), kBig.end());
    test::StderrCapture quiet;
    ps2::disc::mount(
        "arriving", bytes.size(),
        [bytes](u64 offset, void* to, u64 n) -> u64 {
            // Tested before the subtraction below, which would wrap for an offset past the end.
            if (offset >= bytes.size()) return 0;
            n = std::min<u64>(n, bytes.size() - offset);
            std::memcpy(to, bytes.data() + offset, n);
            return n;
        },
        [ready](u64, u64) { return *ready; });
    call_export("cdvdman", 6, 1, 1, kBuffer, 0);
    run_past_due();
    EXPECT_TRUE(ps2::cdvd::is_busy());
    // The retry lies 36864 cycles, one millisecond, after the first due time, and run_past_due has
    // already gone one cycle beyond that.
    EXPECT_EQ(due_in(), 36864u - 1);
    *ready = true;
    run_past_due();
    EXPECT_FALSE(ps2::cdvd::is_busy());
    // The mounted bytes are kBig itself with no file system around them, so sector 1 starts at
    // byte 2048 of the pattern.
    EXPECT_TRUE(ram(kBuffer, 2048) == kBig.substr(2048, 2048));
    disc_test::mount_iso(iso_);
}

TEST_F(Cdvd, HugeReadsFillOnlyTheRamThatIsThere) {
    // Leaves 6244 bytes up to the end of RAM: three whole sectors and 100 bytes of the fourth, so
    // the cut falls inside a sector.
    const u32 at = ps2::iop::kRamSize - 3 * 2048 - 100;
    // Marker bytes just behind RAM; a copy that ran too far would overwrite them.
    std::memset(ps2::iop::ram + ps2::iop::kRamSize, 0xEE, 16);
    EXPECT_EQ(call_export("cdvdman", 6, file_sector(), 0x7FFFFFFF, at, 0), 1u);
    // Handled at once rather than years later: the event's work alone is under test.
    k::EventArgs e = k::event_heap.front().args;
    k::event_handlers[e.kind](&e);
    EXPECT_TRUE(ram(at, 3 * 2048 + 100) == kBig.substr(0, 3 * 2048 + 100));
    EXPECT_EQ(ps2::iop::ram[ps2::iop::kRamSize], 0xEE);
    EXPECT_FALSE(ps2::cdvd::is_busy());
}

// Export 10 writes first sector, size and a 16-byte name, 84 only sector and size. A failed search
// writes nothing, and the last 8 bytes of the 32 stay untouched either way.
TEST_F(Cdvd, SearchWritesTheFileRecord) {
    struct Case {
        u32 number;
        const char* path;
        u32 result;
        const char* name;  // nullptr: no name written
    };
    // The name comes back as the caller spelled it, not as the disc stores it: "file.bin" stays in
    // lower case and ";1" is kept when given.
    const Case cases[] = {
        {10, "\\DATA\\FILE.BIN;1", 1, "FILE.BIN;1"},
        {10, "cdrom0:/data/file.bin", 1, "file.bin"},
        {10, "\\DATA\\THIS_NAME_IS_LONG.BIN;1", 0, nullptr},
        {10, "SYSTEM.CNF;1", 1, "SYSTEM.CNF;1"},
        {84, "\\DATA\\FILE.BIN;1", 1, nullptr},
        {84, "\\NONE", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::memset(ps2::iop::ram + kRecord, 0x55, 32);
        EXPECT_EQ(call_export("cdvdman", c.number, kRecord, path(c.path), 1), c.result);
        if (c.result == 0) {
            EXPECT_EQ(ram(kRecord, 32), std::string(32, 0x55));
            continue;
        }
        const auto entry = ps2::disc::find_file(c.path);
        EXPECT_EQ(ps2::iop::ram_read32(kRecord), entry->first_sector);
        EXPECT_EQ(ps2::iop::ram_read32(kRecord + 4), entry->size);
        // With a name the rest of the 16 bytes must be zero, as "file.bin" followed by eight
        // zeros; without one the filler must still be there.
        std::string name = c.name != nullptr ? c.name : std::string(16, 0x55);
        name.resize(16, '\0');
        EXPECT_EQ(ram(kRecord + 8, 16), name);
        EXPECT_EQ(ram(kRecord + 24, 8), std::string(8, 0x55));
    }
    // The 20 letters are more than the 16-byte name field holds, and the disc has no such file, so
    // the search must end in a plain 0.
    std::string cut = "\\DATA\\" + std::string(20, 'N');
    EXPECT_EQ(call_export("cdvdman", 10, kRecord, path(cut), 0), 0u);
}

// The cases change the time through this variable while the time source itself stays the same.
std::time_t fixed_time = 0;
std::time_t fixed_clock() { return fixed_time; }

// The eight bytes are 0, second, minute, hour, 0, day, month and year, two decimal digits to a
// byte. Nine hours are added to UTC, so 20:30:15 on 31 December 2026 becomes 05:30:15 on 1 January
// 2027 and changes hour, day, month and year together.
TEST_F(Cdvd, ClockKeepsJapansTimeInBcd) {
    ps2::cdvd::set_time_source(fixed_clock);
    struct Case {
        std::time_t utc;
        std::vector<u8> bytes;
    };
    const Case cases[] = {
        {1797993015, {0, 0x15, 0x30, 0x11, 0, 0x23, 0x12, 0x26}},  // 2026-12-23 02:30:15 UTC
        {1798749015, {0, 0x15, 0x30, 0x05, 0, 0x01, 0x01, 0x27}},  // 2026-12-31 20:30:15: a new year in Japan
        {1709251199, {0, 0x59, 0x59, 0x08, 0, 0x01, 0x03, 0x24}},  // 2024-02-29 23:59:59: leap day passes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utc);
        fixed_time = c.utc;
        EXPECT_EQ(call_export("cdvdman", 24, kRecord), 1u);
        EXPECT_EQ(std::vector<u8>(ps2::iop::ram + kRecord, ps2::iop::ram + kRecord + 8), c.bytes);
    }
}

TEST_F(Cdvd, FixedAnswersOfTheDrive) {
    // The filler shows that the exports in the table return a number without writing through their
    // first argument.
    std::memset(ps2::iop::ram + kRecord, 0x55, 16);
    struct Case {
        u32 number;
        u32 result;
    };
    const Case cases[] = {{4, 1},  {5, 1},  {12, 0x14}, {13, 2},  {15, 1}, {38, 1},
                          {39, 1}, {74, 1}, {75, 1},    {78, 0}};
    for (const Case& c : cases) EXPECT_EQ(call_export("cdvdman", c.number, kRecord), c.result) << c.number;
    EXPECT_EQ(ram(kRecord, 16), std::string(16, 0x55));
    EXPECT_EQ(call_export("cdvdman", 14, 0, kRecord), 1u);
    EXPECT_EQ(ps2::iop::ram_read32(kRecord), 0u);
    EXPECT_EQ(call_export("cdvdman", 22, kRecord + 4, kRecord + 12), 1u);
    // The first word was cleared by export 14, so the other 12 bytes, still filler until then,
    // must have been zeroed by export 22 through its two pointers.
    EXPECT_EQ(ram(kRecord, 16), std::string(16, '\0'));
    // For a disc with one layer both words are 0; the next test has the case with two.
    EXPECT_EQ(call_export("cdvdman", 83, kRecord, kRecord + 4), 1u);
    EXPECT_EQ(ps2::iop::ram_read32(kRecord), 0u);
    EXPECT_EQ(ps2::iop::ram_read32(kRecord + 4), 0u);
}

// Two images joined end to end act as a disc with two layers. Export 83 then gives 1 and the
// sector where the second volume begins.
TEST_F(Cdvd, DualLayerInfoOfAConcatenatedImage) {
    const std::string a = disc_test::make_iso("layer0", {{"A.TXT", "zero"}});
    const std::string b = disc_test::make_iso("layer1", {{"B.TXT", "one"}});
    const std::string both = test::temp_path("dual.iso");
    // Joined by the shell; the assertion ends the test here if that fails, as there would be no
    // valid image to mount.
    ASSERT_EQ(std::system(("cat '" + a + "' '" + b + "' > '" + both + "'").c_str()), 0);
    disc_test::mount_iso(both);
    const u32 layer1 = ps2::disc::layer1_start();
    EXPECT_NE(layer1, 0u);
    EXPECT_EQ(call_export("cdvdman", 83, kRecord, kRecord + 4), 1u);
    EXPECT_EQ(ps2::iop::ram_read32(kRecord), 1u);
    EXPECT_EQ(ps2::iop::ram_read32(kRecord + 4), layer1);
    // A file of the second volume is read from that layer.
    EXPECT_EQ(call_export("cdvdman", 84, kRecord, path("\\B.TXT;1"), 1), 1u);
    // The sector found is counted from the start of the whole disc, not of the second volume, so
    // it can be passed to a read as it is.
    EXPECT_GT(ps2::iop::ram_read32(kRecord), layer1);
    const std::vector<u8> b_text = k::read_disc_file("cdrom0:\\B.TXT;1");
    EXPECT_EQ(std::string(b_text.begin(), b_text.end()), "one");
    disc_test::mount_iso(iso_);
}

TEST_F(Cdvd, ModulesLoadFromTheDisc) {
    // A value the module's start doesn't give, so the 0 checked below proves that the callback
    // ran.
    s32 result = 99;
    test::StderrCapture err;
    // The length 2 takes in the zero after the x, because arguments are handed over as zero-ended
    // strings. With the path as argument 0 the module counts two.
    const s32 id = ps2::cdvd::load_module_file("cdrom0:\\MODULES\\HELLO.IRX;1", std::string("x", 2),
                                               [&](s32, s32 r) { result = r; });
    ASSERT_GE(id, 0);
    ps2::iop::run(8 * 400000);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err.text(), "[iop-tty] hello from cdrom0:\\MODULES\\HELLO.IRX;1, argc 2\n[iop-tty] arg 1: x\n");

    struct Case {
        const char* path;
        const char* line;
    };
    // A path that can't be read prints two lines, one for the read and one for the missing ELF
    // header, and a folder counts as unreadable. The rom0 module prints only the second line.
    const Case cases[] = {
        {"rom0:SIO2MAN", "[iop] rom0:SIO2MAN is not an ELF module\n"},
        {"host0:HELLO.IRX", "[iop] cannot read module host0:HELLO.IRX\n[iop] host0:HELLO.IRX is not an ELF module\n"},
        {"cdrom0:\\NONE.IRX;1",
         "[iop] cannot read module cdrom0:\\NONE.IRX;1\n[iop] cdrom0:\\NONE.IRX;1 is not an ELF module\n"},
        {"cdrom0:\\MODULES",
         "[iop] cannot read module cdrom0:\\MODULES\n[iop] cdrom0:\\MODULES is not an ELF module\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        test::StderrCapture capture;
        // A failed load answers -1 at once and must not call back, hence a callback that fails the
        // test.
        EXPECT_EQ(ps2::cdvd::load_module_file(c.path, "", [](s32, s32) { ADD_FAILURE(); }), -1);
        EXPECT_EQ(capture.text(), c.line);
    }
}

// Saves the drive during a read with one thread asleep in the sync and a callback set, resets,
// loads and lets the read finish. The drive's section and the kernel's must be loaded together:
// the first names the waiter, the second holds the threads and the event that ends the read.
TEST_F(Cdvd, DriveStateSurvivesASnapshot) {
    put_code(kSpin, {enc::beq(0, 0, -1), enc::kNop});
    put_counting_handler(kHandler, kHandlerVars);
    const s32 id = running_thread(kSpin, 10);
    call_export("cdvdman", 37, kHandler);
    call_export("cdvdman", 6, file_sector(), 2, kBuffer, 0);
    call_export("cdvdman", 11, 0);
    switch_now();
    const std::vector<u8> saved = test::save_section(ps2::cdvd::save_state);
    // The 8-byte tag, one byte and four words, with one thread waiting.
    EXPECT_EQ(saved.size(), 8u + 1 + 4 + 4 + 4 + 4);
    // With the kernel's section, which holds the pending read.
    const std::vector<u8> kernel = test::save_section(k::save_state);
    // The kernel's reset clears the drive as well, so what is seen after the load comes from the
    // saved bytes.
    k::reset();
    EXPECT_FALSE(ps2::cdvd::is_busy());
    EXPECT_EQ(test::load_section(kernel, k::save_state), 0u);
    EXPECT_EQ(test::load_section(saved, ps2::cdvd::save_state), 0u);
    // Saving again must give the same bytes, which covers fields that no later check looks at.
    EXPECT_EQ(test::save_section(ps2::cdvd::save_state), saved);
    EXPECT_TRUE(ps2::cdvd::is_busy());
    // The loaded waiter is released by the read's end, and the callback hears of it.
    run_past_due();
    EXPECT_EQ(k::current_id, id);
    EXPECT_FALSE(ps2::cdvd::is_busy());
    EXPECT_TRUE(ram(kBuffer, 4096) == kBig.substr(0, 4096));
    EXPECT_EQ(ps2::iop::ram_read32(kHandlerVars), 1u);

    // Earlier versions held the tag alone: an idle drive.
    EXPECT_EQ(test::load_section(std::vector<u8>(saved.begin(), saved.begin() + 8), ps2::cdvd::save_state, 8), 0u);
    EXPECT_FALSE(ps2::cdvd::is_busy());

    std::vector<u8> crafted = saved;
    crafted[17] = 0xFF;  // the waiter count's top byte
    try {
        test::load_section(crafted, ps2::cdvd::save_state);
        // Reached only if the load returns, so a load that accepts the bytes fails the test too.
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "state file is truncated");
    }
}

}  // namespace
