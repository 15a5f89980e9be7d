/*
 * Checks semaphore syscalls against the kernel's own tables: counts, id limits, wake order,
 * deletion, and waits that cannot block. Tests create a semaphore through a parameter block in
 * guest memory and, where waiters are needed, let two_waiters switch to threads 2 and 3 so that
 * each blocks itself. Results are then read in two places: the running thread's v0 is in ee::cpu,
 * while a thread that is switched out has its v0 in its saved context.
 */
#include <gtest/gtest.h>

#include "ee/kernel/kernel.h"
#include "ee/kernel/kernel_fixture.h"

namespace {

using namespace kernel_test;
using kernel::semaphores;
using kernel::threads;

// The block's words are count, max, initial count, waiter count, attr and option. 99 and 98 fill
// the two words that creation must ignore; the status read in CountsArePlainIntegers shows 3 and 0
// there instead.
s32 create_sema(s32 initial, s32 max, u32 attr = 0, u32 option = 0) {
    test::put_words(0x8000, {99, static_cast<u32>(max), static_cast<u32>(initial), 98, attr, option});
    return static_cast<s32>(sys(64, 0x8000));
}

// Threads 2 and 3 (priority 10) wait on the semaphore in that order; thread 1 runs at priority 20.
void two_waiters(s32 sema) {
    // A lower number is the better priority, so each new thread at 10 takes over from thread 1 at
    // 20. The semaphore's count must be 0, or the wait would not block and thread 1 would not run
    // again. A failed ASSERT here leaves only this helper, not the calling test.
    threads[1].priority = 20;
    for (s32 id : {2, 3}) {
        put_thread(id, kernel::kReady, 10, static_cast<u64>(id), 0x2000);
        kernel::reschedule(ee::cpu);
        ASSERT_EQ(kernel::current_thread_id, id);
        // Issued from the live context, which now belongs to thread id, so that thread is the one
        // that blocks.
        sys(68, static_cast<u32>(sema));
    }
    ASSERT_EQ(kernel::current_thread_id, 1);
}

TEST(Semaphores, CountsArePlainIntegers) {
    boot();
    // The initial count 2 is already above the max of 1 and is kept; the signal below makes it 3.
    const s32 id = create_sema(2, 1, 5, 6);
    ASSERT_EQ(id, 0);
    EXPECT_EQ(semaphores[0].count, 2);
    EXPECT_EQ(sys(66, 0), 0);  // beyond the max count
    EXPECT_EQ(sys(71, 0, 0x9000), 0);
    const u32 expected[6] = {3, 1, 2, 0, 5, 6};
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(test::word_at(0x9000 + 4 * i), expected[i]) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sys(69, 0), 0);
    // Three polls took the count from 3 to 0. The next one fails and leaves it at 0 instead of
    // going negative.
    EXPECT_EQ(sys(70, 0), -1);
    EXPECT_EQ(semaphores[0].count, 0);
    EXPECT_EQ(sys(68, 0, 0), 0);  // WaitSema ... count 0: blocks below
}

TEST(Semaphores, MissingIdsGiveMinusOne) {
    const s32 calls[] = {65, 66, 67, 68, 69, 70, 71, 72};
    // A free id, the last id, one past the last, -1, and the most negative value. The thread check
    // also shows that a wait on a missing id does not block.
    const u32 ids[] = {1, 255, 256, 0xFFFFFFFF, 0x80000000};
    for (s32 n : calls) {
        for (u32 id : ids) {
            SCOPED_TRACE(testing::Message() << n << " " << id);
            boot();
            create_sema(0, 1);  // id 0 exists
            EXPECT_EQ(sys(n, id, 0x9000), -1);
            EXPECT_EQ(kernel::current_thread_id, 1);
        }
    }
}

TEST(Semaphores, TwoHundredFiftySixAtMostAndIdsAreTakenAgain) {
    boot();
    for (s32 id = 0; id <= 255; ++id) ASSERT_EQ(create_sema(0, 1), id);
    EXPECT_EQ(create_sema(0, 1), -1);
    EXPECT_EQ(sys(65, 0), 0);
    EXPECT_EQ(create_sema(0, 1), 0);
    // sema_index holds a pointer to the record for each id, and it must still match after another
    // id was deleted and created again.
    EXPECT_EQ(kernel::sema_index[255], &semaphores[255]);
}

TEST(Semaphores, WaitersWakeFirstComeFirstServed) {
    boot();
    const s32 sema = create_sema(0, 1);
    two_waiters(sema);
    EXPECT_EQ(threads[2].status, kernel::kWait);
    EXPECT_EQ(threads[2].wait_kind, kernel::kWaitSema);
    EXPECT_EQ(semaphores[sema].waiters.size(), 2u);
    // iSignalSema wakes 2 without switching; SignalSema wakes 3 and switches to the better thread.
    sys(67, static_cast<u32>(sema));
    EXPECT_EQ(threads[2].status, kernel::kReady);
    // A woken thread finds the semaphore id as the result of its wait.
    EXPECT_EQ(threads[2].context.gpr[2].sd[0], sema);
    EXPECT_EQ(kernel::current_thread_id, 1);
    EXPECT_TRUE(kernel::reschedule_pending);
    sys(66, static_cast<u32>(sema));
    EXPECT_EQ(kernel::current_thread_id, 2);
    EXPECT_EQ(threads[3].status, kernel::kReady);
    // Each signal went straight to a waiter, so neither raised the count.
    EXPECT_EQ(semaphores[sema].count, 0);
}

TEST(Semaphores, DeletingWakesEveryWaiterWithMinus425) {
    boot();
    const s32 sema = create_sema(0, 1);
    two_waiters(sema);
    sys(55, 3);  // suspended while it waits
    EXPECT_EQ(threads[3].status, kernel::kWaitSuspend);
    sys(65, static_cast<u32>(sema));
    // Deleting switched to thread 2, so thread 1's result is in its saved context and the -425 of
    // thread 2 is in the live registers.
    EXPECT_EQ(threads[1].context.gpr[2].sd[0], sema);
    // Deletion ends the wait but not the suspension, so thread 3 goes from kWaitSuspend to
    // kSuspend and does not become ready.
    EXPECT_EQ(threads[3].status, kernel::kSuspend);
    EXPECT_EQ(threads[3].context.gpr[2].sd[0], -425);
    EXPECT_EQ(kernel::current_thread_id, 2);  // DeleteSema reschedules
    EXPECT_EQ(ee::cpu.gpr[2].sd[0], -425);
    EXPECT_EQ(kernel::sema_index[0], nullptr);
}

TEST(Semaphores, WaitSemaInsideAHandlerOnlyReports) {
    boot();
    const s32 sema = create_sema(0, 1);
    // Fakes a running handler by hand; the stack entry is the handler address the message prints.
    // Both are undone at the end.
    kernel::in_handler = true;
    kernel::handler_stack.push_back(0x00200040);
    ee::cpu.gpr[ee::kRa].ud[0] = 0x1000;
    test::StderrCapture capture;
    EXPECT_EQ(sys(68, static_cast<u32>(sema)), sema);
    EXPECT_EQ(capture.text(),
              "[kernel] WaitSema(0) inside an interrupt handler (ra 0x00001000, thread 1, handler 0x00200040)\n");
    EXPECT_EQ(threads[1].status, kernel::kRun);
    EXPECT_TRUE(semaphores[sema].waiters.empty());
    kernel::handler_stack.clear();
    kernel::in_handler = false;
}

TEST(Semaphores, WaitSemaWithoutACurrentThreadDoesNotBlock) {
    boot();
    const s32 sema = create_sema(0, 1);
    threads.clear();
    kernel::current_thread_id = 0;
    test::StderrCapture capture;
    EXPECT_EQ(sys(68, static_cast<u32>(sema)), sema);
    EXPECT_TRUE(semaphores[sema].waiters.empty());
    EXPECT_NE(capture.text().find("[kernel] WaitSema(0) with no current thread"), std::string::npos);
}

// A waiter that can no longer be woken must not take a signal with it.
TEST(Semaphores, StaleWaitersDoNotSwallowSignals) {
    const struct {
        const char* what;
        void (*leave)();  // thread 2, waiting, stops waiting this way
    } cases[] = {
        {"DeleteThread", [] { sys(33, 2); }},
        {"TerminateThread", [] { sys(37, 2); }},
        {"StartThread again", [] {
             // put_thread leaves entry at 0, so the thread needs one before it is started.
             threads[2].entry = 0x2000;
             sys(34, 2, 0);
         }},
        {"record removed behind the kernel's back", [] { threads.erase(2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        const s32 sema = create_sema(0, 1);
        two_waiters(sema);
        // Below thread 1's priority of 20, so waking 3 does not switch to it and its result stays
        // in the saved context checked below.
        threads[3].priority = 30;  // 3 waits on, below the main thread
        c.leave();
        sys(66, static_cast<u32>(sema));
        // The signal went to thread 3, the next real waiter.
        EXPECT_EQ(threads[3].status, kernel::kReady);
        EXPECT_EQ(threads[3].context.gpr[2].sd[0], sema);
        // With no waiter left, this signal is counted: 0 becomes 1.
        sys(66, static_cast<u32>(sema));
        EXPECT_EQ(semaphores[sema].count, 1);
        EXPECT_TRUE(semaphores[sema].waiters.empty());
    }
}

}  // namespace
