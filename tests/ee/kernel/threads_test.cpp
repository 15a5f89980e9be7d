/*
 * Checks how the scheduler picks a thread and how threads are created, started, ended and dumped.
 * Threads are either placed straight into the table with put_thread or made by guest calls;
 * reschedule, block_current or deliver_interrupts then selects one and swaps its saved context
 * with ee::cpu. The lowest priority number wins, then the smallest ready stamp, then the lowest
 * id. A switch made from guest code sets bit 0 of pc to get back to the run loop, which clears it
 * before dispatching; several expected addresses depend on that.
 */
#include <gtest/gtest.h>

#include "ee/kernel/kernel.h"
#include "ee/kernel/kernel_fixture.h"
#include "frontend/run_options.h"

namespace {

using namespace kernel_test;
using kernel::threads;

// A scheduler test starts idle: no thread is current.
void idle_machine() {
    boot();
    // boot() leaves thread 1 current, so its entry and the current id have to go together; an id
    // without an entry would describe a thread that does not exist.
    threads.clear();
    kernel::current_thread_id = 0;
    ee::cpu.pc = kernel::kIdle;
}

// The first row has the higher id win, which rules out a choice by id alone; the last shows that
// the id decides only when the stamps are equal.
TEST(Scheduler, EqualPrioritiesGoByReadyStampThenId) {
    const struct {
        const char* what;
        u64 stamp2, stamp3;
        s32 chosen;
    } cases[] = {
        {"smaller stamp", 5, 3, 3},
        {"smaller stamp on the lower id", 3, 5, 2},
        {"equal stamps: lower id", 4, 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        idle_machine();
        put_thread(2, kernel::kReady, 10, c.stamp2, 0x2000);
        put_thread(3, kernel::kReady, 10, c.stamp3, 0x3000);
        kernel::reschedule(ee::cpu);
        EXPECT_EQ(kernel::current_thread_id, c.chosen);
        EXPECT_EQ(threads[c.chosen].status, kernel::kRun);
        EXPECT_EQ(ee::cpu.pc, (c.chosen == 2 ? 0x2000u : 0x3000u) | 1);
    }
}

TEST(Scheduler, APreemptedThreadKeepsItsPlace) {
    idle_machine();
    put_thread(2, kernel::kReady, 10, 5, 0x2000);
    put_thread(3, kernel::kReady, 10, 3, 0x3000);
    kernel::reschedule(ee::cpu);
    ASSERT_EQ(kernel::current_thread_id, 3);
    // A priority-5 thread preempts 3, then blocks: 3 runs again before 2.
    put_thread(4, kernel::kReady, 5, 9, 0x4000);
    // Thread 4 has the largest stamp, 9, and still wins: stamps are compared only between equal
    // priorities.
    kernel::reschedule(ee::cpu);
    EXPECT_EQ(kernel::current_thread_id, 4);
    EXPECT_EQ(threads[3].status, kernel::kReady);
    // A new stamp on preemption would exceed thread 2's 5 and send 3 to the back of its priority.
    // Only the kept 3 lets it resume first.
    EXPECT_EQ(threads[3].ready_stamp, 3u);
    // block_current picks the successor itself, so no separate reschedule follows.
    kernel::block_current(ee::cpu, kernel::kWaitSleep, 0);
    EXPECT_EQ(kernel::current_thread_id, 3);
    EXPECT_EQ(ee::cpu.pc, 0x3000u | 1);
}

TEST(Scheduler, TheBestThreadAlreadyRunningChangesNothing) {
    boot();
    ee::cpu.pc = 0x00100040;
    put_thread(2, kernel::kReady, 10, 1);
    // Thread 1 boots with priority 0 and beats the READY thread. A pc without bit 0 shows that the
    // run loop was not asked for either.
    kernel::reschedule(ee::cpu);
    EXPECT_EQ(kernel::current_thread_id, 1);
    EXPECT_EQ(threads[1].status, kernel::kRun);
    EXPECT_EQ(ee::cpu.pc, 0x00100040u);
}

TEST(Scheduler, EveryThreadWaitingGoesIdleOnce) {
    boot();
    options.trace_threads = 1;
    test::StderrCapture capture;
    ee::cpu.pc = 0x00100040;
    kernel::block_current(ee::cpu, kernel::kWaitSleep, 0);
    EXPECT_EQ(kernel::current_thread_id, 0);
    EXPECT_EQ(ee::cpu.pc, kernel::kIdle | 1);
    // The interrupted address is saved with the thread before pc is replaced by the idle address.
    EXPECT_EQ(threads[1].context.pc, 0x00100040u);
    // Idle with nothing to run again is no switch.
    ee::cpu.pc = kernel::kIdle;
    kernel::reschedule(ee::cpu);
    EXPECT_EQ(ee::cpu.pc, kernel::kIdle);
    EXPECT_EQ(capture.text(), "[thread] -> idle\n");
}

TEST(Scheduler, NoSwitchWhileAHandlerRuns) {
    boot();
    put_thread(2, kernel::kReady, 0, 0, 0x2000);
    // Thread 2 would win by 0 against 50, so only the handler flag can hold the switch back.
    threads[1].priority = 50;
    kernel::in_handler = true;
    kernel::reschedule_pending = true;
    kernel::reschedule(ee::cpu);
    EXPECT_EQ(kernel::current_thread_id, 1);
    // The request is used up even though no switch took place.
    EXPECT_FALSE(kernel::reschedule_pending);
    // The flag is global; left set, it would block switches after this test as well.
    kernel::in_handler = false;
}

// Thread 1 exists from boot, so 254 creations fill the table. A new thread takes the lowest free
// id, which is why 7 comes back after its deletion.
TEST(Threads, IdsRunOutAt255AndAreTakenAgain) {
    boot();
    for (s32 id = 2; id <= 255; ++id) ASSERT_EQ(create(code(0), 10), id);
    EXPECT_EQ(create(code(0), 10), -1);
    EXPECT_EQ(sys(33, 7), 0);  // DeleteThread
    EXPECT_EQ(create(code(0), 10), 7);
}

TEST(Threads, CreationReadsTheParameterBlockAndInheritsTheHeapEnd) {
    boot();
    threads[1].heap_end = 0x00500000;
    // The first word (status) and the seventh (current priority) hold 0xFFFFFFFF to show that
    // creation ignores them: the thread is DORMANT and both priorities are 42. The heap end is not
    // in the block; it comes from the creating thread.
    test::put_words(0x8000, {0xFFFFFFFF, 0x00200010, 0x00400000, 0x8000, 0x00123400, 42, 0xFFFFFFFF, 7, 9});
    const s32 id = static_cast<s32>(sys(32, 0x8000));
    const kernel::Thread& t = threads[id];
    EXPECT_EQ(t.status, kernel::kDormant);
    EXPECT_EQ(t.entry, 0x00200010u);
    EXPECT_EQ(t.stack, 0x00400000u);
    EXPECT_EQ(t.stack_size, 0x8000u);
    EXPECT_EQ(t.gp, 0x00123400u);
    EXPECT_EQ(t.priority, 42);
    EXPECT_EQ(t.initial_priority, 42);
    EXPECT_EQ(t.attr, 7u);
    EXPECT_EQ(t.option, 9u);
    EXPECT_EQ(t.heap_end, 0x00500000u);
}

TEST(Threads, AStartedThreadBeginsBelowItsStackTopAndEndsAtTheIdleAddress) {
    boot();
    const s32 id = create(code(1), 0, 0x00400000, 0x1000);
    // At its boot priority of 0, thread 1 would tie with the new thread; 10 makes StartThread
    // switch at once.
    threads[1].priority = 10;
    u32 first_sp = 0;
    u32 first_ra = 0;
    u32 first_a0 = 0;
    bodies()[code(1)] = [&](ee::Cpu& c) {
        first_sp = c.gpr[ee::kSp].uw[0];
        first_ra = c.gpr[ee::kRa].uw[0];
        first_a0 = c.gpr[ee::kA0].uw[0];
    };
    sys(34, static_cast<u32>(id), 0x77);
    // The switch happens inside the call, before any of the new thread's code has run.
    EXPECT_EQ(kernel::current_thread_id, id);
    EXPECT_EQ(threads[1].context.gpr[2].sd[0], id);  // StartThread's v0, kept with the caller
    // The run loop's part: dispatch the new thread, then deliver.
    ee::cpu.pc &= ~1u;
    ee::dispatch(&ee::cpu, 0, 0);
    // 0x00400000 + 0x1000 - 0x2A0 = 0x00400D60, the same gap below the stack's end that
    // SetupThread leaves.
    EXPECT_EQ(first_sp, 0x00400000u + 0x1000 - 0x2A0);
    EXPECT_EQ(first_ra, kernel::kIdle);
    EXPECT_EQ(first_a0, 0x77u);
    // The body returned to ra, the idle address. Reaching it while a thread is current is how
    // deliver_interrupts knows that the thread has ended; it makes it DORMANT and resumes thread 1
    // after its syscall.
    EXPECT_EQ(ee::cpu.pc, kernel::kIdle);
    kernel::deliver_interrupts(ee::cpu);
    EXPECT_EQ(threads[id].status, kernel::kDormant);
    EXPECT_EQ(kernel::current_thread_id, 1);
    EXPECT_EQ(ee::cpu.pc, 0x00100004u);
}

TEST(Threads, BootSeedsThreadOneAndTheContext) {
    test::reset_machine();
    // A leftover value shows that booting clears registers it does not set.
    ee::cpu.gpr[9].ud[0] = 5;
    kernel::boot_main_thread(0x00100008, 0x00170000, 2, 0x80000800);
    EXPECT_EQ(kernel::current_thread_id, 1);
    EXPECT_EQ(threads[1].status, kernel::kRun);
    EXPECT_EQ(threads[1].gp, 0x00170000u);
    EXPECT_EQ(ee::cpu.gpr[ee::kGp].ud[0], 0u);  // the register itself stays 0
    EXPECT_EQ(ee::cpu.gpr[9].ud[0], 0u);
    EXPECT_EQ(ee::cpu.gpr[ee::kA0].ud[0], 2u);
    // Registers are 64 bits wide and hold 32-bit addresses sign-extended, so a KSEG0 pointer gets
    // ones in its upper half.
    EXPECT_EQ(ee::cpu.gpr[ee::kA1].ud[0], 0xFFFFFFFF80000800ull);
    EXPECT_EQ(ee::cpu.pc, 0x00100008u);
    EXPECT_EQ(ee::cpu.cop0[ee::kCop0Status], 0x70010C01u);
    // The w component of VF0 is the constant 1.0 on the hardware, so it has to be set up before
    // any vector code runs.
    EXPECT_EQ(ee::cpu.vu0.vf[0][3], vu::kOneFloat);
}

TEST(Threads, ExitWithoutACurrentThreadDoesNothing) {
    idle_machine();
    kernel::exit_thread(ee::cpu, true);
    kernel::block_current(ee::cpu, kernel::kWaitSleep, 0);
    // A plain idle address, without bit 0, means that neither call attempted a switch.
    EXPECT_EQ(ee::cpu.pc, kernel::kIdle);
    EXPECT_TRUE(threads.empty());
}

TEST(Cop0, PRIdIsFixedAndEretPrefersErl) {
    boot();
    kernel::write_cop0(ee::cpu, 15, 0x1234);
    EXPECT_EQ(kernel::read_cop0(ee::cpu, 15), 0x2E20u);
    // Bit 2 (ERL) and bit 1 (EXL) are both set. ERL wins: the first eret returns to ErrorEPC and
    // clears only that bit, leaving 0x2; the second returns to EPC and clears EXL.
    ee::cpu.cop0[ee::kCop0Status] = 0x6;
    ee::cpu.cop0[ee::kCop0Epc] = 0x111;
    ee::cpu.cop0[ee::kCop0ErrorEpc] = 0x222;
    EXPECT_EQ(kernel::eret(ee::cpu), 0x222u);
    EXPECT_EQ(ee::cpu.cop0[ee::kCop0Status], 0x2u);
    EXPECT_EQ(kernel::eret(ee::cpu), 0x111u);
    EXPECT_EQ(ee::cpu.cop0[ee::kCop0Status], 0u);
}

TEST(ThreadDump, OneLinePerThreadWithReturnAddressesIntoCode) {
    boot();
    // The running thread's registers are live in ee::cpu, so the dump takes its line from there;
    // other threads are described from their saved contexts.
    ee::cpu.pc = 0x00100020;
    ee::cpu.gpr[ee::kRa].ud[0] = 0x00100010;
    ee::cpu.gpr[ee::kSp].ud[0] = 0x00300000;
    // code(3) is translated; 0x00180000 is not; an unaligned word never counts.
    test::put_words(0x00300000, {code(3), 0x00180000, code(3) + 2, code(5)});
    kernel::Thread& other = put_thread(2, kernel::kWait, 7, 0);
    other.wait_kind = kernel::kWaitSema;
    other.wait_id = 3;
    other.context.pc = 0x00100400;
    other.context.gpr[ee::kSp].ud[0] = 0x01FFFFF8;  // the walk stops at the end of RAM
    kernel::semaphores[3].waiters = {2};
    test::StderrCapture capture;
    kernel::dump_threads();
    // code(3) and code(5) are 0x0020000C and 0x00200014. The second thread's two words before the
    // end of RAM are zero, so its stack line stays empty. Only semaphore 3, which has a waiter, is
    // listed.
    EXPECT_EQ(capture.text(),
              "[thread] 1 status 1 prio 0 wait 0/0 pc 0x00100020 ra 0x00100010\n"
              "[thread]   stack: 0020000C 00200014\n"
              "[thread] 2 status 4 prio 7 wait 2/3 pc 0x00100400 ra 0x00000000\n"
              "[thread]   stack:\n"
              "[sema] 3 count 0 waiters 1\n");
}

TEST(ThreadDump, StackPointersAreFoldedToRamAndClippedToIt) {
    const struct {
        u32 sp;
        const char* stack;
    } cases[] = {
        {0x00300000, "[thread]   stack: 0020000C 00200014\n"},
        {0x80300000, "[thread]   stack: 0020000C 00200014\n"},  // KSEG0 and the mirrors reach the same RAM
        {0xA0300000, "[thread]   stack: 0020000C 00200014\n"},
        {0x20300000, "[thread]   stack: 0020000C 00200014\n"},
        {0x0E300000, "[thread]   stack: 0020000C 00200014\n"},
        {0x01FFFFFC, "[thread]   stack: 00200010\n"},  // one word left before the end of RAM
        {0x01FFFFFE, "[thread]   stack:\n"},           // not a whole word
        {0xFFFFFFFC, "[thread]   stack:\n"},           // would wrap a 32-bit end to 0
        {0xFFFFFFFF, "[thread]   stack:\n"},
        {0x7FFFFFFF, "[thread]   stack:\n"},
        {0x70000000, "[thread]   stack:\n"},  // the scratchpad holds no translated return addresses
        {0x90300000, "[thread]   stack:\n"},  // the register view
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.sp);
        boot();
        test::put_words(0x00300000, {code(3), code(5)});
        // The last word of RAM has its own marker, code(4). It shows up only when the walk starts
        // there; the rows at 0x00300000 end long before it.
        test::put_words(0x01FFFFFC, {code(4)});
        // Addresses from 0x80000000 up are sign-extended as the CPU holds them, so the dump must
        // use only the low 32 bits.
        ee::cpu.gpr[ee::kSp].ud[0] = static_cast<u64>(static_cast<s64>(static_cast<s32>(c.sp)));
        test::StderrCapture capture;
        kernel::dump_threads();
        EXPECT_EQ(capture.text(), std::string("[thread] 1 status 1 prio 0 wait 0/0 pc 0x00100000 ra 0x00000000\n") +
                                      c.stack);
    }
}

}  // namespace
