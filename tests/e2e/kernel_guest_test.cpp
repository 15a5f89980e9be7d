// Guest programs that drive the EE kernel and hardware core through a whole run of velomar.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using ps2::u32;
using test::lines_starting;
using test::peeked_words;
using ps2::u64;

const std::string kInterp = "PS2_INTERP=1";

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The guest programs note one word per step at 0x00180000, with the count at 0x0017FFFC.
std::vector<u32> guest_log(const std::string& err) {
    std::map<u32, u32> words = peeked_words(err);
    std::vector<u32> out;
    for (u32 i = 0; i < words[0x17FFFC]; ++i) out.push_back(words[0x180000 + 4 * i]);
    return out;
}

u64 final_cycles(const std::string& err) {
    std::vector<std::string> last = lines_starting(err, "[ee] stopped after ");
    if (last.empty()) return 0;
    const std::size_t comma = last.back().find(", ");
    return std::stoull(last.back().substr(comma + 2));
}

const std::string kLogPeek = "PS2_PEEK=17FFFC,100";

TEST(KernelThreads, EveryStepHappensInTheOrderOfTheScheduler) {
    test::RunResult r = test::run_velomar({test::guest("kernel_threads.elf")}, {kInterp, kLogPeek});
    EXPECT_EQ(r.exit_code, 0);
    const std::vector<u32> expected = {
        1, 2, 3,                 // GetThreadId, two CreateThread
        2, 3, 2, 10,             // StartThread twice, ReferThreadStatus: READY, initial priority
        0xA1000011,              // lowering main's priority lets a run
        0xB1000022,              // a rotates its priority: b runs and sleeps
        0xA2000000, 3,           // a wakes b
        0xA3000000,              // a suspends b and sleeps
        0, 0x01000000, 8,        // main: old priority 0, b is SUSPEND
        3, 0xB2000000,           // ResumeThread: b's SleepThread returns its id
        3, 0x02000000, 16,       // b's entry returned: DORMANT
        0xA4000000, 2,           // WakeupThread lets a run and exit
        0x03000000, 16,
        1, 1,                    // a pending wake-up: SleepThread returns at once
        4, 0xC1000033, 4, 16,    // a priority-5 thread runs as soon as it starts, then ends
        0, 0,                    // TerminateThread, DeleteThread
        0, 0xFFFFFFFF,           // ReferThreadStatus of a missing id 3 and of 300
        3,                       // the deleted id is taken again
        0xEEEEEEEE,
    };
    EXPECT_EQ(guest_log(r.err), expected) << r.err;
    EXPECT_TRUE(has_line(r.err, "[ee] halted: Exit")) << r.err;
    EXPECT_NE(lines_starting(r.err, "[ee] stopped after 0 frames, ").back().find(" cycles: Exit"), std::string::npos);
}

TEST(KernelThreads, TraceLinesNameEachCallAndSwitch) {
    test::RunResult r = test::run_velomar(
        {test::guest("kernel_threads.elf"), "--trace-threads", "--trace-syscalls"}, {kInterp});
    std::vector<std::string> sys = lines_starting(r.err, "[sys] ");
    ASSERT_FALSE(sys.empty());
    EXPECT_EQ(sys.front().rfind("[sys] GetThreadId(0x2F) 00000000 00000000 00000000 00000000 from 0x", 0), 0u);
    EXPECT_NE(sys.front().find(" thread 1"), std::string::npos);
    EXPECT_EQ(sys.back().rfind("[sys] Exit(0x04) ", 0), 0u) << sys.back();

    std::vector<std::string> creates = lines_starting(r.err, "[thread] create ");
    ASSERT_EQ(creates.size(), 4u);
    EXPECT_NE(creates[0].find("[thread] create 2 entry 0x"), std::string::npos);
    EXPECT_NE(creates[0].find("+0x2000 prio 10"), std::string::npos) << creates[0];
    EXPECT_NE(creates[2].find("[thread] create 4 entry 0x"), std::string::npos);
    EXPECT_NE(creates[2].find(" prio 5"), std::string::npos);

    std::vector<std::string> order;
    for (const std::string& line : lines_starting(r.err, "[thread] -> ")) order.push_back(line.substr(12, 1));
    EXPECT_EQ(order, (std::vector<std::string>{"2", "3", "2", "1", "3", "1", "2", "1", "4", "1"})) << r.err;

    // The end-of-run dump: the current thread live, the others from their records.
    EXPECT_EQ(lines_starting(r.err, "[thread] 1 status 1 prio 20 wait 0/0 pc 0x").size(), 1u);
    EXPECT_EQ(lines_starting(r.err, "[thread] 2 status 16 prio 10 wait 0/0 pc ").size(), 1u);
    EXPECT_EQ(lines_starting(r.err, "[thread]   stack:").size(), 4u);
}

TEST(KernelThreads, EachSyscallCostsThreeHundredCycles) {
    test::RunResult charged = test::run_velomar({test::guest("kernel_threads.elf"), "--trace-syscalls"}, {kInterp});
    test::RunResult uncharged = test::run_velomar({test::guest("kernel_threads.elf"), "--trace-syscalls"},
                                             {kInterp, "PS2_SYSCALL_CYCLES=0"});
    const u64 calls = lines_starting(charged.err, "[sys] ").size();
    EXPECT_EQ(lines_starting(uncharged.err, "[sys] ").size(), calls);
    ASSERT_EQ(calls, 29u);
    EXPECT_EQ(final_cycles(charged.err) - final_cycles(uncharged.err), 300 * calls);
}

TEST(KernelInterrupts, HandlersAndAlarmsAcrossFiftyFrames) {
    test::RunResult r = test::run_velomar({test::guest("kernel_interrupts.elf"), "--frames", "50"},
                                          {kInterp, "PS2_PEEK=190000,30"});
    EXPECT_EQ(r.exit_code, 0);
    std::map<u32, u32> w = peeked_words(r.err);
    // The 50th frame event halts before its delivery: 49 starts and 49 ends were handled.
    EXPECT_EQ(w[0x190000], 0x31u);
    EXPECT_EQ(w[0x190004], 0x31u);
    EXPECT_EQ(w[0x190008], 0x80000u);  // the handler stack
    EXPECT_EQ(w[0x19000C], 0x1000u);   // the handler return address
    // The alarm: its id, the scan-line count at delivery (100 lines after SetAlarm), its argument.
    EXPECT_EQ(w[0x190010], w[0x190028]);
    EXPECT_EQ(w[0x190010], 1u);
    const u32 set_line = w[0x190024] / 18724;  // NTSC scan lines, after GsSetCrt
    EXPECT_GE(w[0x190014], set_line + 100);
    EXPECT_LE(w[0x190014], set_line + 101);
    EXPECT_EQ(w[0x190018], 0x55u);
    EXPECT_EQ(w[0x19001C], 1u);
    EXPECT_EQ(w[0x190020], 0u);  // the released alarm never ran
    EXPECT_TRUE(has_line(r.err, "[gs] SetGsCrt interlace 1 mode 0x2 field 1")) << r.err;
}

TEST(KernelInterrupts, GsSetCrtPicksTheFrameTimingUnlessForced) {
    const struct {
        const char* option;
        u64 cycles;
    } cases[] = {
        {nullptr, 0x5A0000 + 49ull * 0x4B0000},  // the first frame was scheduled under PAL
        {"--pal", 50ull * 0x5A0000},
        {"--ntsc", 50ull * 0x4B0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option ? c.option : "none");
        std::vector<std::string> args = {test::guest("kernel_interrupts.elf"), "--frames", "50"};
        if (c.option) args.push_back(c.option);
        test::RunResult r = test::run_velomar(args, {kInterp});
        EXPECT_EQ(final_cycles(r.err), c.cycles) << r.err;
    }
}

TEST(HwTimer, CompareInterruptsSetEqufAndRestartTheCount) {
    test::RunResult r = test::run_velomar({test::guest("hw_timer.elf")}, {kInterp, "PS2_PEEK=190000,40"});
    std::map<u32, u32> w = peeked_words(r.err);
    ASSERT_EQ(w[0x190000], 3u) << r.err;
    for (u32 n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const u32 at = 0x190010 + 16 * n;
        EXPECT_EQ(w[at], 0x5C1u);  // EQUF was set before the handler ran
        EXPECT_LE(w[at + 4], 1u);  // ZRET restarted the count at the compare point
        EXPECT_EQ(w[at + 12] & 0x200, 0u);  // inside the handler the cause is already acknowledged
    }
    // 0x100 counts of 32 cycles apart; the MODE write in the handler drops the part of a count.
    const u32 first = w[0x190028] - w[0x190018];
    EXPECT_GE(first, 0x2000u);
    EXPECT_LT(first, 0x2020u);
    EXPECT_EQ(w[0x190038] - w[0x190028], first);
    // Outside handlers I_STAT still shows the cause until the guest clears it.
    EXPECT_EQ(w[0x190004], 0x200u);
    EXPECT_EQ(w[0x190008], 0u);
    EXPECT_TRUE(has_line(r.err, "[ee] halted: Exit"));
}

TEST(KernelSema, WaitPollSignalDeleteAndTheInterruptForms) {
    test::RunResult r =
        test::run_velomar({test::guest("kernel_sema.elf")}, {kInterp, kLogPeek});
    const std::vector<u32> expected = {
        0, 0, 3,                      // CreateSema(initial 2, max 1), SignalSema past the max
        0, 0, 0, 0xFFFFFFFF,          // PollSema three times, then -1 at 0
        0xA0, 0xB0, 0, 2,             // two waiters, count 0
        0, 0xA1, 0,                   // the first signal wakes a (its v0 = the id)
        0, 0xB1, 0,                   // the second wakes b
        0,                            // the count stayed 0
        0xC0, 0, 8, 0xFFFFFE57, 0xC1,  // DeleteSema: the suspended waiter stays SUSPEND, then gets -425
        0x01000000,
        0, 0xD0, 0, 1, 0,             // the deleted waiter's signal is kept in the count
        1, 1, 0xEEEEEEEE,             // the vertical-blank handler's iSignalSema woke main
    };
    EXPECT_EQ(guest_log(r.err), expected) << r.err;
    std::vector<std::string> report = lines_starting(r.err, "[kernel] WaitSema(2) inside an interrupt handler ");
    ASSERT_EQ(report.size(), 1u) << r.err;
    EXPECT_EQ(report[0].rfind("[kernel] WaitSema(2) inside an interrupt handler (ra 0x00001000, thread 0, handler 0x", 0),
              0u);
}

TEST(KernelSema, WaitSemaInAHandlerReturnsAtOnce) {
    test::RunResult r = test::run_velomar({test::guest("kernel_sema.elf")}, {kInterp, "PS2_PEEK=190000,8"});
    std::map<u32, u32> w = peeked_words(r.err);
    EXPECT_EQ(w[0x190000], 2u);           // WaitSema's id, without waiting
    EXPECT_EQ(w[0x190004], 0xFFFFFFFFu);  // iPollSema on the same empty semaphore
}

}  // namespace
