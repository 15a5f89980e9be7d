// IOP threads: the pick of the scheduler, waits and their release, thread end, faults, the dump.
#include <gtest/gtest.h>

#include "iop_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
using namespace iop_test::enc;
namespace kernel = ps2::iop::kernel;
using ps2::iop::cpu;

// Checks thread handling in the IOP kernel by calling it straight from the host and reading back
// its thread records and the live cpu. A typical test creates threads over a small endless loop,
// makes them ready with start_thread and then forces a pick. Starting a thread does not make it
// run, so the switch has to come before any check on current_id or cpu. Guest instructions execute
// only in the two tests that call the run loop; elsewhere registers change only through the kernel
// or by hand. Some tests write a status, priority or stamp directly to reach a state without the
// calls that lead to it.
constexpr u32 kLoop = 0x30000;  // addiu r8, r8, 1 ; j kLoop ; nop

class IopThreads : public Iop {
protected:
    void SetUp() override {
        Iop::SetUp();
        put_code(kLoop, {addiu(8, 8, 1), j(2, kLoop), kNop});
    }
    static s32 thread(s32 priority) { return kernel::create_thread(kLoop, 0x400, static_cast<u32>(priority), 0, 0, 0); }
    // Clears the request before the pick, so a request seen afterwards was raised after this
    // switch. The answer is 0 when no thread can run.
    static s32 switch_now() {
        kernel::reschedule_requested = false;
        kernel::reschedule();
        return kernel::current_id;
    }
    // The id must belong to an existing thread, because the lookup answers null for a deleted one
    // and the result is dereferenced here.
    static kernel::Thread& t(s32 id) { return *kernel::find_thread(id); }
};

TEST_F(IopThreads, EqualPrioritiesRunInTheOrderTheyBecameReady) {
    const s32 a = thread(10), b = thread(10), c = thread(10);
    // The start order c, a, b differs from the order of the ids, so a pick by lowest id would fail
    // the test.
    kernel::start_thread(c, 0, 0);
    kernel::start_thread(a, 0, 0);
    kernel::start_thread(b, 0, 0);
    std::vector<s32> order;
    for (int k = 0; k < 3; ++k) {
        order.push_back(switch_now());
        // Blocking takes the picked thread out of the running, which leaves the next pick to the
        // remaining two.
        kernel::block_current(cpu, 1, 0);
    }
    EXPECT_EQ(order, (std::vector<s32>{c, a, b}));
    EXPECT_EQ(switch_now(), 0);
}

TEST_F(IopThreads, APreemptedThreadKeepsItsPlaceAmongItsPeers) {
    const s32 a = thread(10), b = thread(10), urgent = thread(5);
    kernel::start_thread(a, 0, 0);
    EXPECT_EQ(switch_now(), a);
    // A lower number is more urgent, so 5 displaces the running thread of priority 10.
    kernel::start_thread(urgent, 0, 0);
    kernel::start_thread(b, 0, 0);
    EXPECT_EQ(switch_now(), urgent);
    EXPECT_EQ(t(a).status, kernel::kReady);
    // This blocks urgent, the running thread, and leaves a and b to compete with equal priority.
    kernel::block_current(cpu, 1, 0);
    EXPECT_EQ(switch_now(), a) << "a became ready before b and keeps that stamp";
}

TEST_F(IopThreads, EqualPriorityAndStampGoesToTheLowestId) {
    const s32 a = thread(10), b = thread(10), c = thread(10);
    for (s32 id : {c, b, a}) {
        kernel::start_thread(id, 0, 0);
        // Forcing one stamp on all three removes the start order as a criterion. Since a is
        // started last, it can win only through its id.
        t(id).ready_stamp = 7;
    }
    EXPECT_EQ(switch_now(), a);
}

TEST_F(IopThreads, ARunningThreadIsSavedAndResumed) {
    const s32 a = thread(10), b = thread(10);
    kernel::start_thread(a, 0x11, 0x22);
    EXPECT_EQ(switch_now(), a);
    EXPECT_EQ(cpu.pc, kLoop);
    EXPECT_EQ(cpu.gpr[4], 0x11u);
    EXPECT_EQ(cpu.gpr[5], 0x22u);
    // A plain return from the entry function lands in this stub, which is how a thread ends
    // without calling an exit export.
    EXPECT_EQ(cpu.gpr[31], kernel::thread_return_stub);
    // The stack pointer starts 16 bytes below the top, at stack + 0x3F0, which is the room a MIPS
    // callee may use to store its four register arguments.
    EXPECT_EQ(cpu.gpr[29], t(a).stack + 0x400 - 16);
    EXPECT_EQ(cpu.sr, 0x401u);
    // No guest code runs between the switches, so this mark must come back unchanged from the
    // saved copy.
    cpu.gpr[8] = 99;
    kernel::start_thread(b, 0, 0);
    // The priority changes after the start, so the pick has to read the current value and not one
    // noted when b became ready.
    t(b).priority = 1;
    EXPECT_EQ(switch_now(), b);
    EXPECT_EQ(t(a).saved.gpr[8], 99u);
    kernel::block_current(cpu, 1, 0);
    EXPECT_EQ(switch_now(), a);
    EXPECT_EQ(cpu.gpr[8], 99u);
}

TEST_F(IopThreads, ReleaseActsOnlyOnWaitingThreads) {
    const s32 ready = thread(10), running = thread(5), dormant = thread(10);
    kernel::start_thread(ready, 0, 0);
    kernel::start_thread(running, 0, 0);
    EXPECT_EQ(switch_now(), running);
    for (s32 id : {ready, running, dormant}) {
        SCOPED_TRACE(id);
        const s32 status = t(id).status;
        const ps2::u64 stamp = t(id).ready_stamp;
        // Cleared in each round, so a request found below can only come from this release.
        kernel::reschedule_requested = false;
        kernel::release_wait(&t(id), 0x5555);
        EXPECT_EQ(t(id).status, status);
        EXPECT_EQ(t(id).ready_stamp, stamp);
        EXPECT_NE(t(id).saved.gpr[2], 0x5555u);
        EXPECT_FALSE(kernel::reschedule_requested);
    }
    // WAIT-SUSPEND becomes SUSPEND, without a stamp or a request.
    t(dormant).status = kernel::kWaitSuspend;
    // Only the wait half of the state ends here. The result is still stored in v0, ready for when
    // the thread is resumed.
    kernel::release_wait(&t(dormant), 0x77);
    EXPECT_EQ(t(dormant).status, kernel::kSuspend);
    EXPECT_EQ(t(dormant).saved.gpr[2], 0x77u);
    EXPECT_FALSE(kernel::reschedule_requested);
}

TEST_F(IopThreads, AThreadReleasedBeforeTheSwitchResumesWithTheReleasedResult) {
    const s32 a = thread(10);
    kernel::start_thread(a, 0, 0);
    EXPECT_EQ(switch_now(), a);
    cpu.gpr[2] = 0x111;  // what the export left before it blocked
    kernel::block_current(cpu, 3, 9);
    EXPECT_EQ(t(a).wait_kind, 3);
    // The release comes while cpu still belongs to the blocked thread. If the switch saved the
    // live registers over the stored result, the old 0x111 would return.
    kernel::release_wait(&t(a), 0x222);  // an event or handler of the next pass
    EXPECT_EQ(switch_now(), a);
    EXPECT_EQ(cpu.gpr[2], 0x222u);
    EXPECT_EQ(t(a).wait_kind, 0);
}

TEST_F(IopThreads, RestartingTheRunningThreadKeepsTheFreshStart) {
    const s32 a = thread(10);
    kernel::start_thread(a, 1, 0);
    EXPECT_EQ(switch_now(), a);
    cpu.pc = 0x12340;
    // Id 0 means the running thread. Saving the live registers at the next switch would undo the
    // restart, leaving pc at 0x12340 and a0 at 1.
    kernel::start_thread(0, 2, 0);
    EXPECT_EQ(switch_now(), a);
    EXPECT_EQ(cpu.pc, kLoop);
    EXPECT_EQ(cpu.gpr[4], 2u);
}

TEST_F(IopThreads, StartingAWaitingThreadForgetsItsWait) {
    const s32 a = thread(10), other = thread(10);
    kernel::start_thread(a, 0, 0);
    EXPECT_EQ(switch_now(), a);
    kernel::block_current(cpu, 3, 4);
    const u32 waiter_entry = t(a).wait_serial;  // what a semaphore's waiter list keeps
    kernel::start_thread(other, 0, 0);
    EXPECT_EQ(switch_now(), other);
    kernel::start_thread(a, 5, 0);
    EXPECT_EQ(t(a).status, kernel::kReady);
    EXPECT_EQ(t(a).wait_kind, 0);
    EXPECT_EQ(t(a).saved.gpr[4], 5u);
    EXPECT_EQ(t(a).saved.pc, kLoop);
    // The restarted thread waits again, on something else: the old entry must not release it.
    kernel::block_current(cpu, 1, 0);  // other blocks
    EXPECT_EQ(switch_now(), a);
    kernel::block_current(cpu, 1, 0);
    // The thread is waiting, but under a newer serial. Matching on the id alone would end the
    // wrong wait with 0x99.
    EXPECT_FALSE(kernel::release_if_waiting(a, waiter_entry, 0x99));
    EXPECT_EQ(t(a).status, kernel::kWait);
    EXPECT_TRUE(kernel::release_if_waiting(a, t(a).wait_serial, 0x98));
    EXPECT_EQ(t(a).status, kernel::kReady);
    EXPECT_EQ(t(a).saved.gpr[2], 0x98u);
    EXPECT_FALSE(kernel::release_if_waiting(a, t(a).wait_serial, 0x97)) << "released once";
}

TEST_F(IopThreads, BlockingOutsideAThreadChangesNothing) {
    test::StderrCapture err;
    // No thread has been picked yet, so there is nothing to put to sleep: the call reports its
    // kind and leaves the request flag alone.
    kernel::block_current(cpu, 7, 0);
    EXPECT_EQ(err.text(), "[iop] blocking call outside a thread (kind 7)\n");
    EXPECT_FALSE(kernel::reschedule_requested);
}

TEST_F(IopThreads, ReturningFromTheEntryEndsTheThreadAndRunsItsExitOnce) {
    const s32 plain = kernel::create_thread(0x30100, 0x400, 10, 0, 0, 0);
    const s32 with_exit = kernel::create_thread(0x30100, 0x400, 10, 0, 0, 0);
    // The addiu sits in the delay slot of the jump, so v0 is already 42 when control reaches the
    // return stub.
    put_code(0x30100, {jr(31), addiu(2, 0, 42)});
    std::vector<u32> results;
    // Reading the saved v0 here checks that the registers are stored before the exit function is
    // called.
    t(with_exit).exit_function = [&results, with_exit] { results.push_back(t(with_exit).saved.gpr[2]); };
    kernel::start_thread(plain, 0, 0);
    kernel::start_thread(with_exit, 0, 0);
    ps2::iop::run(8 * 100);
    EXPECT_EQ(t(plain).status, kernel::kDormant);
    EXPECT_EQ(t(with_exit).status, kernel::kDormant);
    EXPECT_EQ(results, std::vector<u32>{42});
    // The function is dropped after its call, so a later end of the same thread would not run it
    // again.
    EXPECT_FALSE(t(with_exit).exit_function);
    EXPECT_EQ(kernel::current_id, 0);
    EXPECT_TRUE(kernel::is_idle());
}

TEST_F(IopThreads, DeleteOnlyDormantThreadsThatDoNotRun) {
    const s32 a = thread(10), b = thread(10);
    // Taken after both stacks are allocated, so deleting b must raise the free memory by exactly
    // its 0x400 bytes.
    const u32 free_before = kernel::total_free_memory();
    EXPECT_FALSE(kernel::delete_thread(99));
    kernel::start_thread(a, 0, 0);
    EXPECT_FALSE(kernel::delete_thread(a)) << "READY";
    EXPECT_EQ(switch_now(), a);
    // Writing the status by hand leaves current_id on a, which separates the check for the running
    // thread from the one on status.
    t(a).status = kernel::kDormant;
    EXPECT_FALSE(kernel::delete_thread(a)) << "still the running thread";
    bool exit_ran = false;
    t(b).exit_function = [&exit_ran] { exit_ran = true; };
    EXPECT_TRUE(kernel::delete_thread(b));
    EXPECT_FALSE(exit_ran);
    EXPECT_EQ(kernel::find_thread(b), nullptr);
    EXPECT_EQ(kernel::total_free_memory(), free_before + 0x400);
}

TEST_F(IopThreads, ThreadsGetTheirStacksFromTheTopOfUserMemory) {
    const s32 a = kernel::create_thread(kLoop, 0x101, 10, 0x1234, 5, 6);
    // The size 0x101 is rounded up to the next multiple of 256, 0x200, so the stack begins at
    // 0x1FFE00.
    EXPECT_EQ(t(a).stack, 0x200000u - 0x200);
    EXPECT_EQ(t(a).stack_size, 0x200u);
    EXPECT_EQ(t(a).gp, 0x1234u);
}

TEST_F(IopThreads, AStackThatCannotBeAllocatedCreatesNoThread) {
    // The messages show the size after rounding: 0xFFFFFFFF and 0xFFFFFF01 both end at 0xFFFFFF00,
    // the largest multiple of 256 that fits in 32 bits.
    const struct {
        u32 size;
        const char* message;
    } cases[] = {
        {0x1F0000, "[iop] out of memory allocating 0x1F0000\n"},
        // Rounded in 32 bits these sizes would be 0: a 256-byte stack with sp below it.
        {0xFFFFFFFF, "[iop] out of memory allocating 0xFFFFFF00\n"},
        {0xFFFFFF01, "[iop] out of memory allocating 0xFFFFFF00\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const s32 next = kernel::next_thread_id;
        const std::size_t count = kernel::threads.size();
        const u32 free_before = kernel::total_free_memory();
        test::StderrCapture err;
        EXPECT_EQ(kernel::create_thread(kLoop, c.size, 10, 0, 0, 0), kernel::kNoMemory);
        EXPECT_EQ(err.text(), c.message);
        EXPECT_EQ(kernel::threads.size(), count);
        EXPECT_EQ(kernel::next_thread_id, next) << "no id is used up";
        EXPECT_EQ(kernel::total_free_memory(), free_before);
    }
}

TEST_F(IopThreads, IdleOnlyWithoutThreadAndWithoutEvents) {
    EXPECT_TRUE(kernel::is_idle());
    const s32 a = thread(10);
    kernel::start_thread(a, 0, 0);
    EXPECT_TRUE(kernel::is_idle()) << "ready but not yet running";
    EXPECT_EQ(switch_now(), a);
    EXPECT_FALSE(kernel::is_idle());
    t(a).status = kernel::kDormant;
    EXPECT_EQ(switch_now(), 0);
    EXPECT_TRUE(kernel::is_idle());
    kernel::EventArgs args;
    args.kind = 6;
    // A pending event is enough to end idleness, even with no thread running, because time still
    // has to advance to it.
    kernel::schedule_event(1000, args);
    EXPECT_FALSE(kernel::is_idle());
}

TEST_F(IopThreads, FaultEndsTheRunningThreadOnly) {
    const s32 a = thread(10), b = thread(10);
    kernel::start_thread(a, 0, 0);
    kernel::start_thread(b, 0, 0);
    EXPECT_EQ(switch_now(), a);
    // This value only has to appear in the message, which takes its pc from the live cpu.
    cpu.pc = 0x4444;
    test::StderrCapture err;
    ps2::iop::fault("bad HLE id");
    EXPECT_EQ(err.text(), "[iop] fault: bad HLE id (pc 0x00004444 thread " + std::to_string(a) + ")\n");
    EXPECT_EQ(t(a).status, kernel::kDormant);
    EXPECT_EQ(kernel::current_id, 0);
    EXPECT_TRUE(kernel::reschedule_requested);
    EXPECT_EQ(switch_now(), b);
}

TEST_F(IopThreads, DumpListsEveryThread) {
    {
        test::StderrCapture err;
        kernel::dump();
        EXPECT_EQ(err.text(), "");
    }
    const s32 a = thread(10), b = thread(7);
    kernel::start_thread(a, 0, 0);
    EXPECT_EQ(switch_now(), a);
    kernel::block_current(cpu, 3, 12);
    EXPECT_EQ(switch_now(), 0);
    // A waiting thread is listed with its saved pc and the running one with the live cpu.pc, so
    // the two values are planted in different places.
    t(a).saved.pc = 0x30008;
    kernel::start_thread(b, 0, 0);
    EXPECT_EQ(switch_now(), b);
    cpu.pc = 0x30004;
    test::StderrCapture err;
    kernel::dump();
    EXPECT_EQ(err.text(),
              "[iop] thread 1 status 4 prio 10 wait 3/12 pc 0x00030008\n"
              "[iop] thread 2 status 1 prio 7 wait 0/0 pc 0x00030004\n");
}

TEST_F(IopThreads, TheRunLoopRunsThreadsByPriorityAndReadiness) {
    // Each thread traps into an export that notes it and puts it to sleep.
    static std::vector<s32> order;
    // The list is static because the export's lambda captures nothing, and a static keeps its
    // contents if the test is repeated in the same process.
    order.clear();
    const s32 id = kernel::define_export("test", 1, [](ps2::iop::Cpu& c) {
        order.push_back(kernel::current_id);
        kernel::block_current(c, 1, 0);
    });
    // One instruction is enough, since each thread goes to sleep inside the trap and is not woken
    // again.
    put_code(0x30200, {trap(static_cast<u32>(id))});
    auto make = [](s32 priority) { return kernel::create_thread(0x30200, 0x400, static_cast<u32>(priority), 0, 0, 0); };
    // late has a lower id than early but is started after it, so the expected order follows
    // readiness and not the id.
    const s32 late = make(10), early = make(10), urgent = make(3);
    kernel::start_thread(early, 0, 0);
    kernel::start_thread(late, 0, 0);
    kernel::start_thread(urgent, 0, 0);
    ps2::iop::run(8 * 1000);
    EXPECT_EQ(order, (std::vector<s32>{urgent, early, late}));
    EXPECT_TRUE(kernel::is_idle());
    // The budget of run is in units of an eighth of an IOP cycle: 8000 units give 1000 cycles, and
    // the clock gets there although the threads sleep long before.
    EXPECT_EQ(ps2::iop::cycles(), 1000u);
}

}  // namespace
