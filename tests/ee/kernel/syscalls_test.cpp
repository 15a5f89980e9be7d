/*
 * Makes guest system calls through sys(number, arguments) and checks the returned v0 together with
 * what a call leaves behind: guest memory, the thread and semaphore tables, the cycle budget and
 * the text on stderr. Tests start with boot(), which leaves thread 1 current and the call site at
 * 0x00100000; parameter blocks then go into guest RAM and their addresses are passed as arguments.
 * Kernel state is global, so table-driven tests that change it boot again for each case. Where a
 * call may switch threads, the result must be looked for in the saved context or the new current
 * thread.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "common/guest_word.h"
#include "ee/kernel/kernel.h"
#include "ee/kernel/kernel_fixture.h"
#include "ee/memory.h"
#include "frontend/run_options.h"

namespace {

using namespace kernel_test;
using kernel::threads;

// The sign is dropped in unsigned arithmetic: INT_MIN has no positive s32 counterpart, so it
// becomes 0x80000000, which no table entry matches.
TEST(SyscallNumbers, NegativeNumbersActOnTheirAbsoluteValue) {
    const struct {
        s32 number;
        s32 count_after;  // of semaphore 0, created at 0
    } cases[] = {
        {0x43, 1},           // iSignalSema
        {-0x43, 1},          // the same call
        {-0x45, 0},          // PollSema on 0: nothing
        {INT_MIN, 0},        // no such call
        {0x100, 0},          // beyond the table
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        boot();
        // CreateSema's block: the second word is the maximum count, the third the starting count.
        // The fresh boot makes the semaphore get id 0, which the call under test then receives as
        // its argument.
        test::put_words(0x8000, {0, 1, 0, 0, 0, 0});
        ASSERT_EQ(sys(64, 0x8000), 0);
        test::StderrCapture capture;
        sys(c.number, 0);
        EXPECT_EQ(kernel::semaphores[0].count, c.count_after);
    }
}

TEST(SyscallNumbers, UnhandledNumbersAreReportedAndReturnZero) {
    boot();
    // A stale v0 makes the zero meaningful: the unhandled path has to write its result, not leave
    // the register alone.
    ee::cpu.gpr[2].sd[0] = -5;
    test::StderrCapture capture;
    EXPECT_EQ(sys(0x3B), 0);
    EXPECT_EQ(sys(INT_MIN), 0);
    // The address is that of the call itself, not of the instruction after it, and INT_MIN is
    // printed as its unsigned magnitude.
    EXPECT_EQ(capture.text(),
              "[sys] unhandled syscall 0x3B from 0x00100000\n"
              "[sys] unhandled syscall 0x80000000 from 0x00100000\n");
}

TEST(SyscallNumbers, NamesInTheTrace) {
    const struct {
        u32 number;
        const char* name;
    } cases[] = {{2, "GsSetCrt"}, {3, "?"}, {0x43, "iSignalSema"}, {127, "GetMemorySize"}, {1, "?"},
                 {128, "?"},      {252, "?"}, {0x78, "SifSetDChain"}};
    // Unnamed numbers give "?" whether they are gaps between named calls (1, 3) or lie past 127,
    // so the result can be printed without a null check.
    for (const auto& c : cases) EXPECT_STREQ(kernel::syscall_name(c.number), c.name) << c.number;

    boot();
    options.trace_syscalls = 1;
    test::StderrCapture capture;
    // The trace prints four argument registers whatever the call takes; GetThreadId uses none of
    // them. 47 appears as 0x2F.
    sys(47, 1, 2, 3, 4);
    EXPECT_EQ(capture.text(), "[sys] GetThreadId(0x2F) 00000001 00000002 00000003 00000004 from 0x00100000 thread 1\n");
}

// Only an absent variable gives 300. A text without leading digits counts as 0, so "x" and the
// empty text make calls cost nothing, and "12abc" stops at the letter.
TEST(SyscallCycles, ParsedLikeAtoiWithADefault) {
    const struct {
        const char* text;
        s32 cycles;
    } cases[] = {{nullptr, 300}, {"0", 0}, {"1000", 1000}, {"12abc", 12}, {"x", 0}, {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(kernel::parse_syscall_cycles(c.text), c.cycles) << (c.text ? c.text : "null");
}

// Both ends of the range are accepted. The twenty-digit text does not fit in 64 bits, so the
// parser must notice the overflow and not wrap into a value that could fall inside the range.
TEST(SyscallCycles, AChargeOutsideZeroToOneHundredThousandIsRefusedForTheDefault) {
    const struct {
        const char* text;
        s32 cycles;
        bool refused;
    } cases[] = {{"100000", 100000, false}, {"100001", 300, true}, {"2147483647", 300, true},
                 {"99999999999999999999", 300, true}, {"-1", 300, true}, {"-2147483648", 300, true}};
    for (const auto& c : cases) {
        test::StderrCapture capture;
        EXPECT_EQ(kernel::parse_syscall_cycles(c.text), c.cycles) << c.text;
        // The message repeats the text as given, not the parsed number, so an overflowing value is
        // still shown in full.
        const std::string line = std::string("[sys] PS2_SYSCALL_CYCLES=") + c.text +
                                 " is outside 0-100000; each syscall costs 300 cycles\n";
        EXPECT_EQ(capture.text(), c.refused ? line : "") << c.text;
    }
}

TEST(SyscallCycles, EveryCallIsCharged) {
    boot();
    const s32 before = ee::cpu.budget;
    test::StderrCapture capture;
    sys(47);
    sys(0x3B);
    // The expected charge goes through the same parser as the kernel's, so the test holds with any
    // setting in the environment; with none it is 2 * 300 = 600. The unhandled 0x3B costs as much
    // as a real call.
    EXPECT_EQ(before - ee::cpu.budget, 2 * kernel::parse_syscall_cycles(std::getenv("PS2_SYSCALL_CYCLES")));
}

TEST(SetSyscall, AHandlerRunsOnlyWhereTranslatedCodeExists) {
    boot();
    options.trace_syscalls = 1;
    u32 seen_a0 = 0;
    u32 seen_sp = 0;
    // bodies() maps a guest address to the function that plays its translated code. The lambda
    // holds references to this test's locals, so it must not run after the test returns.
    bodies()[code(8)] = [&](ee::Cpu& c) {
        seen_a0 = c.gpr[4].uw[0];
        seen_sp = c.gpr[ee::kSp].uw[0];
        c.gpr[2].sd[0] = 0x1234;
    };
    // Number 0x3B has no native call: with a handler it is the guest's.
    EXPECT_EQ(sys(116, 0x3B, 0x80000000 | code(8)), 0);
    // The guest's table has one word per number from 0x1800, here 0x1800 + 0xEC = 0x18EC. The
    // handler address is stored with its KSEG0 bit, yet the call below still finds the body
    // registered at code(8).
    EXPECT_EQ(test::word_at(0x1800 + 4 * 0x3B), 0x80000000u | code(8));
    // Capturing starts after SetSyscall because tracing is on and that native call would print.
    // The handler's call prints nothing: the trace covers native calls only.
    test::StderrCapture capture;
    EXPECT_EQ(sys(0x3B, 0x99), 0x1234);
    EXPECT_EQ(seen_a0, 0x99u);
    // The handler runs on a stack of its own, not on the interrupted thread's.
    EXPECT_EQ(seen_sp, kernel::kHandlerStack);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(ee::cpu.pc, 0x00100004u);

    // An address without translated code leaves the native call in place.
    sys(116, 47, 0x00100000);
    // 1 is the current thread's id, so the native GetThreadId answered although the table now
    // holds an address for it.
    EXPECT_EQ(sys(47), 1);
    EXPECT_NE(capture.text().find("[sys] GetThreadId(0x2F)"), std::string::npos);
}

// The number is compared as unsigned, so 0xFFFFFFFF is too large and not -1. The table's 256 words
// end at 0x1BFF; number 0x100 would have been written to 0x1C00, the word checked last.
TEST(SetSyscall, NumbersBeyond255AreRefused) {
    boot();
    test::StderrCapture capture;
    EXPECT_EQ(sys(116, 0x100, 0x1234), 0);
    EXPECT_EQ(sys(116, 0xFFFFFFFF, 0x1234), 0);
    EXPECT_EQ(capture.text(), "[sys] SetSyscall(0x100) not supported\n[sys] SetSyscall(0xFFFFFFFF) not supported\n");
    EXPECT_EQ(test::word_at(0x1C00), 0u);
}

TEST(ThreadStatus, ReferThreadStatusOfMissingAndPresentThreads) {
    boot();
    // 200 is a possible id without a thread and gives 0; 300 and 0xFFFFFFFF cannot be ids and give
    // -1. None of the three may touch the buffer.
    EXPECT_EQ(sys(48, 200, 0x8000), 0);
    EXPECT_EQ(sys(48, 300, 0x8000), -1);
    EXPECT_EQ(sys(49, 0xFFFFFFFF, 0x8000), -1);
    EXPECT_EQ(test::word_at(0x8000), 0u);

    // Word order: status, entry, stack, stack size, gp, initial priority, current priority, attr,
    // option.
    test::put_words(0x9000, {0, code(0), 0x00400000, 0x1000, 0x00170000, 33, 0, 5, 6});
    const s32 id = static_cast<s32>(sys(32, 0x9000));
    threads[id].wakeup_count = 2;
    EXPECT_EQ(sys(48, static_cast<u32>(id), 0), kernel::kDormant);  // no buffer: the status only
    EXPECT_EQ(sys(48, static_cast<u32>(id), 0x8000), kernel::kDormant);
    // Creation ignores the current priority of 0 in the block, so both priority words come back as
    // 33. After option follow the wait kind, the wait id and the wakeup count set above.
    const u32 expected[12] = {16, code(0), 0x00400000, 0x1000, 0x00170000, 33, 33, 5, 6, 0, 0, 2};
    for (u32 i = 0; i < 12; ++i) EXPECT_EQ(test::word_at(0x8000 + 4 * i), expected[i]) << i;
}

TEST(ThreadSetup, SetupThreadAndTheHeap) {
    boot();
    // A stack of -1 means the top of RAM less one page: 0x2000000 - 0x1000 - 0x10000 = 0x1FEF000.
    // The result is the stack's end, 0x1FFF000, minus 0x2A0 bytes.
    EXPECT_EQ(sys(60, 0x00170000, 0xFFFFFFFF, 0x10000, 0), 0x1FFED60);
    EXPECT_EQ(threads[1].stack, 0x1FEF000u);
    EXPECT_EQ(threads[1].stack_size, 0x10000u);
    EXPECT_EQ(threads[1].gp, 0x00170000u);
    // A heap size of -1 extends the heap to the bottom of the thread's stack, so SetupThread has
    // to come first. An explicit size is simply added to the start.
    EXPECT_EQ(sys(61, 0x00200000, 0xFFFFFFFF), 0x1FEF000);
    EXPECT_EQ(sys(62), 0x1FEF000);
    EXPECT_EQ(sys(61, 0x00200000, 0x1000), 0x00201000);
    EXPECT_EQ(threads[1].heap_end, 0x00201000u);
    EXPECT_EQ(sys(60, 0, 0x00300000, 0x2000, 0), 0x00302000 - 0x2A0);
    EXPECT_EQ(threads[1].stack, 0x00300000u);
}

// SetupThread still computes a stack pointer, as that needs no thread. The last check catches any
// call that adds an entry for id 0 merely by looking it up.
TEST(ThreadSetup, WithoutACurrentThreadNothingIsStored) {
    boot();
    threads.clear();
    kernel::current_thread_id = 0;
    EXPECT_EQ(sys(60, 0, 0xFFFFFFFF, 0x10000, 0), 0x1FFED60);
    EXPECT_EQ(sys(61, 0x00200000, 0xFFFFFFFF), 0);
    EXPECT_EQ(sys(62), 0);
    EXPECT_EQ(sys(50), 0);  // SleepThread: no thread to put to sleep
    EXPECT_EQ(sys(47), 0);
    EXPECT_TRUE(threads.empty());
}

// The boot arguments at 0x800: pointers, then the texts.
void boot_arguments(const std::vector<std::string>& texts) {
    // The texts start 0x100 bytes after the pointers, which leaves room for 64 of them. Each text
    // follows the zero byte of the one before.
    u32 text = 0x900;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        test::put_words(0x800 + 4 * static_cast<u32>(i), {text});
        std::memcpy(ee::ram + text, texts[i].c_str(), texts[i].size() + 1);
        text += static_cast<u32>(texts[i].size()) + 1;
    }
    kernel::boot_argc = static_cast<s32>(texts.size());
    kernel::boot_argv = 0x800;
}

// Takes an offset into RAM, not a mirrored address, and reads until a zero byte without any limit.
std::string text_at(u32 address) { return reinterpret_cast<const char*>(ee::ram + address); }

TEST(ThreadSetup, TheArgumentBlockCopiesTheBootArguments) {
    boot();
    boot_arguments({"cdrom0:\\GAME.ELF;1", "-x"});
    sys(60, 0, 0xFFFFFFFF, 0x10000, 0x6000);
    // Block layout: the count, sixteen pointer slots from +4, then the texts from +0x44. The
    // pointers refer to the copies in the block, not to the originals at 0x900. The first text
    // takes 18 characters and a zero, so the second starts 19 bytes later.
    EXPECT_EQ(test::word_at(0x6000), 2u);
    EXPECT_EQ(test::word_at(0x6004), 0x6044u);
    EXPECT_EQ(test::word_at(0x6008), 0x6044u + 19);
    EXPECT_EQ(text_at(0x6044), "cdrom0:\\GAME.ELF;1");
    EXPECT_EQ(text_at(0x6044 + 19), "-x");

    // No block address, or no boot arguments: nothing is written.
    std::memset(ee::ram + 0x6000, 0xEE, 0x200);
    sys(60, 0, 0xFFFFFFFF, 0x10000, 0);
    EXPECT_EQ(test::word_at(0x6000), 0xEEEEEEEEu);
    kernel::boot_argv = 0;
    sys(60, 0, 0xFFFFFFFF, 0x10000, 0x6000);
    EXPECT_EQ(test::word_at(0x6000), 0xEEEEEEEEu);
}

// The block is 0x144 bytes long, 0x100 of them for texts. The text that no longer fits is
// shortened but still counted; the third has no room at all, so it gets neither a count nor a
// pointer.
TEST(ThreadSetup, ALongTextIsCutAtTheEndOfTheBlock) {
    boot();
    boot_arguments({std::string(200, 'a'), std::string(100, 'b'), "c"});
    std::memset(ee::ram + 0x6000, 0xEE, 0x200);
    sys(60, 0, 0xFFFFFFFF, 0x10000, 0x6000);
    EXPECT_EQ(test::word_at(0x6000), 2u);
    EXPECT_EQ(test::word_at(0x6008), 0x6044u + 201);
    // The second text starts at 0x44 + 201 = 269. The block's last byte, 0x143 = 323, is kept for
    // the terminator, so 54 of the 100 characters fit.
    EXPECT_EQ(text_at(0x6044 + 201), std::string(0x143 - (0x44 + 201), 'b'));
    EXPECT_EQ(ee::ram[0x6143], 0);
    EXPECT_EQ(ee::ram[0x6144], 0xEE);  // nothing past the block
    EXPECT_EQ(test::word_at(0x600C), 0xEEEEEEEEu);
}

TEST(MiscCalls, FixedResults) {
    const struct {
        s32 number;
        u32 a0;
        s64 v0;
    } cases[] = {
        {124, 3, -1}, {124, 1, -1}, {124, 6, -1}, {124, 7, 0}, {124, 0, 0},  // Deci2Call
        {127, 0, 0x2000000},                                                  // GetMemorySize
        {100, 0, 0}, {126, 0, 0}, {91, 0, 0}, {107, 0, 0},
        {122, 2, 0x1E000}, {122, 0x80000002, 1}, {122, 9, 0},                 // SifGetReg
        {118, 5, -1},                                                         // SifDmaStat
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        boot();
        // Without this seed, a call that never sets v0 could pass the rows that expect 0.
        ee::cpu.gpr[2].sd[0] = 0x5555;
        EXPECT_EQ(sys(c.number, c.a0), c.v0);
    }
}

TEST(MiscCalls, OsdConfigAndImr) {
    boot();
    sys(75, 0x8000);
    EXPECT_EQ(test::word_at(0x8000), 0u);
    test::put_words(0x8004, {0x11});
    sys(74, 0x8004);
    sys(75, 0x8000);
    EXPECT_EQ(test::word_at(0x8000), 0x11u);

    options.widescreen = 1;
    // The widescreen option is read at reset, which also drops the 0x11 stored by the guest.
    kernel::reset();
    sys(75, 0x8000);
    EXPECT_EQ(test::word_at(0x8000), 4u);

    const s64 first = sys(112);
    // Writing the mask returns the previous one.
    EXPECT_EQ(sys(113, 0x1F00), first);
    EXPECT_EQ(sys(112), 0x1F00);
}

TEST(MiscCalls, ExitHaltsAndLeavesTheGuestCode) {
    boot();
    test::StderrCapture capture;
    sys(4);
    EXPECT_TRUE(halted());
    EXPECT_EQ(halt_reason(), "Exit");
    // The return address 0x00100004 with bit 0 set. The set bit makes translated code go back to
    // the run loop; without it the guest would carry on after Exit.
    EXPECT_EQ(ee::cpu.pc, 0x00100005u);
    EXPECT_EQ(capture.text(), "[ee] halted: Exit\n");
}

TEST(GuestStrings, ReadUpToTheFirstZeroAndAtMost256Bytes) {
    boot();
    std::memset(ee::ram + 0x7000, 'z', 400);
    std::memcpy(ee::ram + 0x9000, "hello", 6);
    EXPECT_EQ(kernel::read_guest_string(0x9000), "hello");
    EXPECT_EQ(kernel::read_guest_string(0x80009001), "ello");
    EXPECT_EQ(kernel::read_guest_string(0x7000), std::string(256, 'z'));
    EXPECT_EQ(kernel::read_guest_string(0), "");
    // The terminator occupies the very last byte of RAM, 0x1FFFFFF.
    std::memcpy(ee::ram + 0x1FFFFFD, "ab", 3);
    EXPECT_EQ(kernel::read_guest_string(0x1FFFFFD), "ab");
    test::StderrCapture capture;
    EXPECT_EQ(kernel::read_guest_string(0xC0000000), "");  // unmapped: reads 0
}

TEST(ThreadCalls, MissingThreadsGiveMinusOne) {
    // 99 is a possible id, so -1 here means "no such thread"; ReferThreadStatus answers 0 in the
    // same situation.
    const s32 calls[] = {34, 37, 38, 41, 42, 45, 46, 51, 52, 53, 54, 55, 56, 57, 58};
    for (s32 n : calls) {
        SCOPED_TRACE(n);
        boot();
        EXPECT_EQ(sys(n, 99, 1), -1);
    }
    boot();
    EXPECT_EQ(sys(33, 99), 0);  // DeleteThread ignores a missing id
    EXPECT_EQ(sys(33, 0), 0);   // and 0 is not the current thread here
    EXPECT_EQ(threads.count(1), 1u);
}

TEST(ThreadCalls, PriorityRotationSuspendAndResume) {
    boot();
    threads[1].priority = 20;
    kernel::Thread& two = put_thread(2, kernel::kReady, 10, 1, 0x2000);
    put_thread(3, kernel::kReady, 10, 2, 0x3000);
    // The next stamp must be larger than the two handed out by hand, or the rotated thread would
    // not move behind the other.
    kernel::ready_counter = 2;
    // iRotateThreadReadyQueue only asks; thread 2 moves behind 3.
    EXPECT_EQ(sys(44, 0x8A), 10);
    EXPECT_GT(two.ready_stamp, threads[3].ready_stamp);
    EXPECT_TRUE(kernel::reschedule_pending);
    EXPECT_EQ(kernel::current_thread_id, 1);
    // iChangeThreadPriority: old priority back, masked to 7 bits, a new stamp for a READY thread.
    const u64 stamp = threads[3].ready_stamp;
    EXPECT_EQ(sys(42, 3, 0x105), 10);
    EXPECT_EQ(threads[3].priority, 5);
    EXPECT_GT(threads[3].ready_stamp, stamp);
    // Suspend and resume a READY thread; the current thread cannot be suspended.
    EXPECT_EQ(sys(56, 3), 3);
    EXPECT_EQ(threads[3].status, kernel::kSuspend);
    EXPECT_EQ(sys(56, 3), 3);
    EXPECT_EQ(threads[3].suspend_count, 2);
    EXPECT_EQ(sys(55, 0), 1);
    EXPECT_EQ(threads[1].suspend_count, 0);
    EXPECT_EQ(sys(58, 3), 3);
    EXPECT_EQ(threads[3].status, kernel::kSuspend);
    EXPECT_EQ(sys(58, 3), 3);
    EXPECT_EQ(threads[3].status, kernel::kReady);
    EXPECT_EQ(sys(53, 3), 0);  // CancelWakeupThread
    // ChangeThreadPriority reschedules at once: 3 (priority 5) runs.
    sys(41, 0, 20);
    EXPECT_EQ(kernel::current_thread_id, 3);
}

TEST(ThreadCalls, ReleaseWaitThreadEndsAWaitWithMinus418) {
    boot();
    kernel::Thread& t = put_thread(2, kernel::kWaitSuspend, 5, 0);
    t.wait_kind = kernel::kWaitSema;
    t.wait_id = 0;
    kernel::semaphores[0].waiters = {2};
    // The waiter list was edited by hand, so the index derived from the lists has to be rebuilt
    // before a call relies on it.
    kernel::rebuild_sema_index();
    EXPECT_EQ(sys(46, 2), 2);
    // Only the wait ends; the suspension stays until a resume. The -418 goes into the saved v0 and
    // is what the interrupted wait returns once the thread runs.
    EXPECT_EQ(t.status, kernel::kSuspend);
    EXPECT_EQ(t.context.gpr[2].sd[0], -418);
    EXPECT_TRUE(kernel::semaphores[0].waiters.empty());
    // A thread that does not wait is left alone.
    put_thread(3, kernel::kReady, 5, 0).context.gpr[2].sd[0] = 7;
    EXPECT_EQ(sys(46, 3), 3);
    EXPECT_EQ(threads[3].context.gpr[2].sd[0], 7);
}

TEST(ThreadCalls, DeletingTheCurrentThreadLeavesNoThreadCurrent) {
    boot();
    put_thread(2, kernel::kReady, 10, 1, 0x2000);
    EXPECT_EQ(sys(33, 1), 0);
    EXPECT_EQ(kernel::current_thread_id, 0);
    // Deletion only asks for a switch, since no context is left to save. deliver_interrupts
    // carries it out from the run loop, so pc is the plain 0x2000 without bit 0.
    EXPECT_TRUE(kernel::reschedule_pending);
    kernel::deliver_interrupts(ee::cpu);
    EXPECT_EQ(kernel::current_thread_id, 2);
    EXPECT_EQ(ee::cpu.pc, 0x2000u);
}

}  // namespace
