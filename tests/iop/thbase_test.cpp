// thbase: thread exports over the kernel core, wake-ups, rotation, delays, alarms, the system clock,
// and the threads fixture run through the harness.
#include <limits>

#include "iop/native.h"
#include "iop/thbase.h"
#include "iop_support.h"
#include "irx_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
using namespace iop_test::enc;
namespace kernel = ps2::iop::kernel;
using ps2::u64;
using ps2::iop::cpu;
using ps2::iop::kA0;
using ps2::iop::kA1;
using ps2::iop::kV0;

constexpr u32 kLoop = 0x30000;
constexpr u32 kData = 0x100000;
constexpr u32 kHandler = 0x31000;
constexpr u32 kStub = 0x32000;
constexpr u32 kVars = 0x33000;  // +0 calls, +4 last argument, +8 the handler's answer

constexpr u32 kNoThread = static_cast<u32>(-407);
constexpr u32 kNotDormant = static_cast<u32>(-414);
constexpr u32 kReleased = static_cast<u32>(-418);

// Calls a thbase export and returns its v0 as an unsigned word, which is why the negative error
// codes above are cast to u32 for comparison.
u32 th(u32 number, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0) {
    return call_export("thbase", number, a0, a1, a2, a3);
}

class IopThbase : public Iop {
protected:
    // kLoop is a branch to itself with a nop in its delay slot, so a thread started there never
    // ends or blocks by itself and changes state only through the calls a test makes. Some tests
    // call SetUp again inside a loop to start each case from a fresh kernel.
    void SetUp() override {
        Iop::SetUp();
        put_code(kLoop, {beq(0, 0, -1), kNop});
        put_counting_handler(kHandler, kVars);
    }
    // Creates a thread but doesn't start it, so it stays dormant until start_thread or a
    // StartThread export is called. Neither create nor start switches threads; tests do that with
    // switch_now or by running cycles.
    static s32 thread(s32 priority) { return kernel::create_thread(kLoop, 0x400, static_cast<u32>(priority), 0, 0, 0); }
    static s32 running(s32 priority = 10) { return running_thread(kLoop, priority); }
    // find_thread gives a null pointer for an unknown id, so this may be used only while the
    // thread still exists. Tests that expect a deletion call find_thread themselves.
    static kernel::Thread& t(s32 id) { return *kernel::find_thread(id); }
    static u32 var(u32 offset) { return ps2::iop::read32(kVars + offset); }
    // A clock is two words with the low one first. clock_at widens the high word before shifting
    // it, because shifting a 32-bit value by 32 is undefined.
    static void set_clock(u32 at, u64 value) {
        ps2::iop::write32(at, static_cast<u32>(value));
        ps2::iop::write32(at + 4, static_cast<u32>(value >> 32));
    }
    static u64 clock_at(u32 at) { return ps2::iop::read32(at) | static_cast<u64>(ps2::iop::read32(at + 4)) << 32; }
    static u32 id_of(const char* library, u32 number) {
        return static_cast<u32>(kernel::hle_ids.at({library, number}));
    }
};

// --- threads -------------------------------------------------------------------

TEST_F(IopThbase, CreateThreadReadsTheBlockTakesTheCallersGpAndReportsTheRecord) {
    const u32 param = kData;
    for (u32 w : {0u, 4u, 8u, 12u, 16u}) ps2::iop::write32(param + w, 0);
    // The creation block holds attributes, option, entry, stack size and priority, in that order.
    // The size 0x801 is deliberately uneven: the record reports it rounded up to 0x900, a multiple
    // of 0x100.
    ps2::iop::write32(param + 0, 0x2000000);
    ps2::iop::write32(param + 4, 0x77);
    ps2::iop::write32(param + 8, kLoop);
    ps2::iop::write32(param + 12, 0x801);
    ps2::iop::write32(param + 16, 30);
    cpu.gpr[ps2::iop::kGp] = 0x8000;
    const s32 id = static_cast<s32>(th(4, param));
    ASSERT_GE(id, 1);
    // Set directly so that the last word of the report, at +44, has something to show other than
    // 0.
    kernel::find_thread(id)->wakeup_count = 3;
    const u32 info = kData + 0x100;
    EXPECT_EQ(th(22, static_cast<u32>(id), info), 0u);
    const kernel::Thread& r = t(id);
    // Expected report by offset. 16 at +8 is the status of a thread that was never started, +24 is
    // the gp the caller had when it created the thread, and the priority appears twice because the
    // initial and the current one are kept apart.
    const std::vector<std::pair<u32, u32>> words = {
        {0, 0x2000000}, {4, 0x77},         {8, 16}, {12, kLoop}, {16, r.stack}, {20, 0x900},
        {24, 0x8000},   {28, 30},          {32, 30}, {36, 0},    {40, 0},       {44, 3},
    };
    for (const auto& [offset, value] : words) EXPECT_EQ(ps2::iop::read32(info + offset), value) << "+" << offset;
    EXPECT_NE(r.stack, 0u);
    EXPECT_EQ(th(23, static_cast<u32>(id), 0), 0u) << "no block: nothing written";
    EXPECT_EQ(th(22, 999, info), kNoThread);
}

TEST_F(IopThbase, CreateThreadWithAStackThatCannotBeAllocatedFailsWithNoMemory) {
    // The first size is below 2 MB but too large for the RAM that is left. The second tests the
    // rounding: brought up to a multiple of 0x100 in 32 bits it would wrap to 0 and look like a
    // tiny stack. A failure must leave no thread record behind.
    for (u32 size : {0x1F0000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        for (u32 w : {0u, 4u, 16u}) ps2::iop::write32(kData + w, 0);
        ps2::iop::write32(kData + 8, kLoop);
        ps2::iop::write32(kData + 12, size);
        const std::size_t count = kernel::threads.size();
        test::StderrCapture err;
        EXPECT_EQ(th(4, kData), static_cast<u32>(-400));
        EXPECT_EQ(kernel::threads.size(), count);
    }
}

TEST_F(IopThbase, DeleteThreadOnlyForDormantThreadsThatDoNotRun) {
    const s32 dormant = thread(10), ready = thread(10);
    const s32 self = running();
    kernel::start_thread(ready, 0, 0);
    // Read before the calls, since the record that holds the address is gone once the deletion
    // succeeds.
    const u32 stack = t(dormant).stack;
    struct Case {
        const char* what;
        u32 id;
        u32 v0;
    };
    for (const Case& k : {Case{"the caller as 0", 0, kNotDormant}, Case{"the caller", static_cast<u32>(self), kNotDormant},
                          Case{"a ready thread", static_cast<u32>(ready), kNotDormant},
                          Case{"nobody", 999, kNoThread}, Case{"a dormant thread", static_cast<u32>(dormant), 0}}) {
        EXPECT_EQ(th(5, k.id), k.v0) << k.what;
    }
    EXPECT_EQ(kernel::find_thread(dormant), nullptr);
    EXPECT_EQ(kernel::allocations.count(stack), 0u) << "its stack is freed";
    EXPECT_NE(kernel::find_thread(ready), nullptr);
}

TEST_F(IopThbase, ExitDeleteThreadEndsAtOnceAndDeletesSoonAfter) {
    // The deletion must also happen when its event comes before the switch away from the ended thread.
    for (const bool event_first : {false, true}) {
        SetUp();
        const s32 self = running();
        const u32 stack = t(self).stack;
        // The caller can't be freed while its own call is still in progress, so it only becomes
        // dormant here, and an event one cycle later deletes the record and its stack.
        th(9);
        EXPECT_EQ(t(self).status, kernel::kDormant);
        EXPECT_EQ(next_event_due(), ps2::iop::cycles() + 1);
        // Moves the clock to the event's due time before anything has switched away, which gives
        // the order where the deletion comes up first.
        if (event_first) ps2::iop::cycle_count += 1;  // the step of the ending thread used its cycle
        run_iop_cycles(8);
        EXPECT_EQ(kernel::find_thread(self), nullptr) << "event first " << event_first;
        EXPECT_EQ(kernel::allocations.count(stack), 0u);
        EXPECT_EQ(th(5, static_cast<u32>(self)), kNoThread);
    }
}

TEST_F(IopThbase, StartThreadAndStartThreadArgsPassTheirArguments) {
    const s32 id = thread(10);
    // StartThread passes one argument in a0 and clears a1; StartThreadArgs passes a length and a
    // pointer in a0 and a1. The thread is already ready at the second call, which still returns 0
    // and replaces the saved arguments.
    EXPECT_EQ(th(6, static_cast<u32>(id), 0x55), 0u);
    EXPECT_EQ(t(id).status, kernel::kReady);
    EXPECT_EQ(t(id).saved.gpr[kA0], 0x55u);
    EXPECT_EQ(t(id).saved.gpr[kA1], 0u);
    EXPECT_EQ(th(7, static_cast<u32>(id), 2, 0x1234), 0u);
    EXPECT_EQ(t(id).saved.gpr[kA0], 2u);
    EXPECT_EQ(t(id).saved.gpr[kA1], 0x1234u);
    EXPECT_EQ(th(6, 999), kNoThread);
    EXPECT_EQ(th(7, 999), kNoThread);
}

TEST_F(IopThbase, ExitThreadEndsTheCallerAndRunsItsExitFunction) {
    const s32 self = running();
    int ran = 0;
    t(self).exit_function = [&ran] { ++ran; };
    cpu.gpr[kV0] = 0xAB;
    // The exit function runs once and is then dropped, so a later end of the same thread can't
    // report twice. The export only requests a reschedule; the switch itself comes later.
    th(8);
    EXPECT_EQ(t(self).status, kernel::kDormant);
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(t(self).exit_function);
    EXPECT_TRUE(kernel::reschedule_requested);
}

TEST_F(IopThbase, TerminateThreadEndsOtherThreadsOnly) {
    const s32 waiting = running();
    // Puts the first thread into a wait, so that terminating it has a wait to clear, before a
    // second one becomes the caller.
    kernel::block_current(cpu, 3, 9);
    const s32 self = running();
    EXPECT_EQ(th(10, static_cast<u32>(waiting)), 0u);
    EXPECT_EQ(t(waiting).status, kernel::kDormant);
    EXPECT_EQ(t(waiting).wait_kind, 0);
    EXPECT_EQ(th(11, 0), 0u);
    EXPECT_EQ(t(self).status, kernel::kRun) << "the running thread is left alone";
    EXPECT_EQ(th(10, 999), kNoThread);
    // A module's start thread ended this way still reports, so its loader does not wait for ever.
    const s32 start = thread(10);
    kernel::start_thread(start, 0, 0);
    s32 reported = 0;
    // Termination has to store -1 in the saved v0 before it calls the exit function, because the
    // function reads the thread's result from there.
    t(start).exit_function = [&reported, start] { reported = static_cast<s32>(t(start).saved.gpr[kV0]); };
    th(11, static_cast<u32>(start));
    EXPECT_EQ(reported, -1);
}

TEST_F(IopThbase, WakeupsArePendingUntilSleepTakesThem) {
    // An id of 0 means the caller. The three wake-ups add up to 3, the sleep uses one and returns
    // at once, and the cancel returns the remaining 2 and clears them, so the next sleep really
    // blocks.
    const s32 self = running();
    th(25, 0);
    th(26, 0);
    th(25, static_cast<u32>(self));
    EXPECT_EQ(t(self).wakeup_count, 3);
    EXPECT_EQ(th(24), 0u);
    EXPECT_EQ(t(self).status, kernel::kRun) << "a pending wake-up: no sleep";
    EXPECT_EQ(th(27, 0), 2u);
    EXPECT_EQ(th(28, 0), 0u);
    th(24);
    EXPECT_EQ(t(self).status, kernel::kWait);
    EXPECT_EQ(t(self).wait_kind, kernel::kWaitSleep);
    // A marker that the wake-up must replace with 0, the result the sleeping thread sees when it
    // resumes. A wake-up that ends a sleep isn't counted as well, so the count stays 0.
    t(self).saved.gpr[kV0] = 0x99;
    EXPECT_EQ(th(26, static_cast<u32>(self)), 0u);
    EXPECT_EQ(t(self).status, kernel::kReady);
    EXPECT_EQ(t(self).saved.gpr[kV0], 0u);
    EXPECT_EQ(t(self).wakeup_count, 0);
    // A thread waiting for something else only counts the wake-up.
    switch_now();
    kernel::block_current(cpu, kernel::kWaitDelay, 0);
    th(25, static_cast<u32>(self));
    EXPECT_EQ(t(self).status, kernel::kWait);
    EXPECT_EQ(t(self).wakeup_count, 1);
    EXPECT_EQ(th(25, 999), kNoThread);
    EXPECT_EQ(th(27, 999), kNoThread);
}

TEST_F(IopThbase, RotationSendsTheCallerBehindItsPeers) {
    const s32 a = running(10);
    const s32 b = thread(10), c = thread(10), other = thread(12);
    for (s32 id : {b, c, other}) kernel::start_thread(id, 0, 0);
    EXPECT_EQ(th(16, 12), 0u);
    EXPECT_EQ(switch_now(), a) << "another priority rotates nothing";
    // Priority 0 stands for the caller's own. The caller a is placed behind b and c, which were
    // already ready.
    EXPECT_EQ(th(17, 0), 0u);
    std::vector<s32> order;
    // Each thread is blocked once it has been seen, so the next switch must pick the one after it.
    // The thread at 12 doesn't appear, because a larger number is a lower priority.
    for (int k = 0; k < 3; ++k) {
        order.push_back(switch_now());
        kernel::block_current(cpu, 1, 0);
    }
    EXPECT_EQ(order, (std::vector<s32>{b, c, a}));
    // The ignored call for priority 12 took no number. Each real rotation raises the counter by
    // one and stamps the caller with it, and the higher stamp is what puts a thread behind its
    // peers.
    EXPECT_EQ(kernel::rotation_counter, kernel::kRotationBase + 1);
    const s32 d = running(10);
    EXPECT_EQ(th(16, 10), 0u) << "the caller's own priority counts as 0";
    EXPECT_EQ(t(d).ready_stamp, kernel::kRotationBase + 2);
    kernel::block_current(cpu, 1, 0);
    switch_now();
    EXPECT_EQ(th(16, 0), 0u) << "no thread: nothing";
}

TEST_F(IopThbase, ChangeThreadPriority) {
    const s32 id = thread(20);
    struct Case {
        u32 priority;
        s32 result;
    };
    // 0 isn't a priority here but a request for the initial one, so 5 goes back to 20. 0xFFFFFFFF
    // is stored as it comes and reads as -1. A reschedule is requested each time, even though this
    // thread is dormant.
    for (const Case& k : {Case{5, 5}, Case{0, 20}, Case{0xFFFFFFFF, -1}}) {
        kernel::reschedule_requested = false;
        EXPECT_EQ(th(14, static_cast<u32>(id), k.priority), 0u);
        EXPECT_EQ(t(id).priority, k.result) << k.priority;
        EXPECT_TRUE(kernel::reschedule_requested);
    }
    EXPECT_EQ(t(id).initial_priority, 20);
    EXPECT_EQ(th(15, 999, 3), kNoThread);
}

TEST_F(IopThbase, ReleaseWaitThreadEndsAnyWaitWithItsCode) {
    const s32 sleeper = running();
    th(24);
    const s32 ready = thread(10);
    kernel::start_thread(ready, 0, 0);
    // A marker in the saved v0: releasing a thread that isn't waiting returns 0 but must not write
    // the release code over a register the thread still needs.
    t(ready).saved.gpr[kV0] = 0x42;
    EXPECT_EQ(th(18, static_cast<u32>(sleeper)), 0u);
    EXPECT_EQ(t(sleeper).status, kernel::kReady);
    EXPECT_EQ(t(sleeper).saved.gpr[kV0], kReleased);
    EXPECT_EQ(th(19, static_cast<u32>(ready)), 0u);
    EXPECT_EQ(t(ready).saved.gpr[kV0], 0x42u) << "a thread that does not wait is untouched";
    EXPECT_EQ(th(18, 999), kNoThread);
}

TEST_F(IopThbase, ReleaseWaitThreadTakesTheThreadOffSemaphoreAndFlagListsOnly) {
    // Semaphores and event flags lose the entry; a message box keeps it, stale, and its next message is
    // not handed to the released thread.
    for (u32 w : {0u, 4u, 8u, 12u}) ps2::iop::write32(kData + w, 0);
    const u32 sema = call_export("thsemap", 4, kData);
    const u32 box = call_export("thmsgbx", 4, kData);
    const u32 flag = call_export("thevent", 4, kData);
    const s32 on_sema = running();
    call_export("thsemap", 8, sema);
    const s32 on_flag = running();
    call_export("thevent", 10, flag, 1, 0, 0);
    const s32 on_box = running();
    call_export("thmsgbx", 8, kData + 0x40, box);
    switch_now();
    // The release order matters: on_box goes first, so among threads of equal priority it is the
    // one the next switch picks.
    for (s32 id : {on_box, on_sema, on_flag}) {
        EXPECT_EQ(th(18, static_cast<u32>(id)), 0u);
        EXPECT_EQ(t(id).saved.gpr[kV0], kReleased);
    }
    EXPECT_TRUE(kernel::semaphores.at(static_cast<s32>(sema)).waiters.empty());
    EXPECT_TRUE(kernel::event_flags.at(static_cast<s32>(flag)).waiters.empty());
    EXPECT_EQ(kernel::message_boxes.at(static_cast<s32>(box)).waiters.size(), 1u);
    ASSERT_EQ(switch_now(), on_box);
    // The thread sleeps before the message is sent. If the stale entry were still used, the send
    // would end this unrelated wait and the wait kind would change.
    th(24);
    call_export("thmsgbx", 6, box, 0x1234);
    EXPECT_EQ(t(on_box).wait_kind, kernel::kWaitSleep) << "the stale entry took no message";
}

TEST_F(IopThbase, ConstantAnswersAndTheCallersId) {
    const std::vector<std::pair<u32, u32>> answers = {{12, 0}, {13, 0}, {21, 4096}, {29, 0}, {31, 0}, {41, 0}};
    for (const auto& [number, v0] : answers) EXPECT_EQ(th(number, 7), v0) << "#" << number;
    EXPECT_EQ(th(20), 0u) << "no thread";
    const s32 self = running();
    EXPECT_EQ(th(20), static_cast<u32>(self));
}

TEST_F(IopThbase, TheCallTraceNamesTheExportAndTheCallingThread) {
    // Two threads that never run take ids 1 and 2, so the caller has id 3 and the trace line can't
    // be right by showing a default of 0 or 1.
    thread(10);
    thread(10);
    const s32 self = running();
    ASSERT_EQ(self, 3);
    kernel::set_trace(false, true);
    cpu.gpr[ps2::iop::kRa] = 0x20040;
    test::StderrCapture err;
    EXPECT_EQ(th(20, 0xA, 0xB, 0xC, 0xD), 3u);
    EXPECT_EQ(err.text(), "[iop-hle] thbase:GetThreadId(0000000A, 0000000B, 0000000C, 0000000D) ra 0x00020040 thread 3\n");
}

// --- delays ----------------------------------------------------------------------

TEST_F(IopThbase, DelayThreadWaitsItsMicrosecondsInCycles) {
    struct Case {
        u32 microseconds;
        u64 cycles;
    };
    // A microsecond is 36.864 cycles and the fraction is dropped, so 1 gives 36 and 1000 gives
    // 36864. A delay of 0 still waits one cycle. The largest value needs 64-bit arithmetic; its
    // due time is checked but not run, as that would take over 158 billion cycles.
    for (const Case& k : {Case{0, 1}, Case{1, 36}, Case{1000, 36864}, Case{0xFFFFFFFF, 158329674362}}) {
        SetUp();
        const s32 self = running();
        const u64 now = ps2::iop::cycles();
        EXPECT_EQ(th(33, k.microseconds), 0u);
        EXPECT_EQ(t(self).status, kernel::kWait);
        EXPECT_EQ(t(self).wait_kind, kernel::kWaitDelay);
        EXPECT_EQ(next_event_due(), now + k.cycles) << k.microseconds;
        if (k.cycles > 100000) continue;
        // Two cycles beyond the delay leave room for the switch back to the thread after its
        // event.
        run_iop_cycles(k.cycles + 2);
        EXPECT_EQ(t(self).status, kernel::kRun) << k.microseconds;
        EXPECT_EQ(cpu.gpr[kV0], 0u);
    }
}

TEST_F(IopThbase, DelayWithoutAThreadReturnsAtOnce) {
    test::StderrCapture err;
    EXPECT_EQ(th(33, 10), 0u);
    EXPECT_TRUE(kernel::event_heap.empty());
    EXPECT_EQ(th(24), 0u);
    // One line from two calls: the sleep, kind 1, reports itself, while the delay returns before
    // it tries to block and schedules nothing.
    EXPECT_EQ(err.text(), "[iop] blocking call outside a thread (kind 1)\n");
}

TEST_F(IopThbase, ADelayEndedEarlyLeavesTheThreadsNextWaitAlone) {
    // The first delay's wake-up is still pending when the thread waits again; it must not end that wait.
    struct Case {
        const char* ended_by;
        bool restart;  // terminated and started again, else released
        bool next_is_delay;
    };
    for (const Case& k : {Case{"ReleaseWaitThread", false, false}, Case{"ReleaseWaitThread", false, true},
                          Case{"TerminateThread and StartThread", true, false},
                          Case{"TerminateThread and StartThread", true, true}}) {
        SetUp();
        const s32 self = running();
        // This wake-up is due after 36864 cycles. The release or restart below happens long before
        // that and leaves it pending.
        th(33, 1000);
        switch_now();
        if (k.restart) {
            th(10, static_cast<u32>(self));
            th(6, static_cast<u32>(self));
        } else {
            th(18, static_cast<u32>(self));
        }
        EXPECT_EQ(switch_now(), self);
        if (k.next_is_delay) {
            th(33, 5000);
        } else {
            th(24);
        }
        // 40000 cycles go past the old wake-up at 36864 but not past a second delay of 5000
        // microseconds, which is 184320 cycles. A thread that is no longer waiting here was woken
        // by the wrong event.
        run_iop_cycles(40000);
        EXPECT_EQ(t(self).status, kernel::kWait) << k.ended_by << ", next is delay " << k.next_is_delay;
        EXPECT_EQ(t(self).wait_kind, k.next_is_delay ? kernel::kWaitDelay : kernel::kWaitSleep);
        if (k.next_is_delay) {
            // The rest of the second delay, 184320 - 40000, plus two cycles for the switch.
            run_iop_cycles(5000 * 36864 / 1000 - 40000 + 2);
            EXPECT_EQ(t(self).status, kernel::kRun) << k.ended_by << ": the later delay still ends on time";
        }
    }
}

TEST_F(IopThbase, DelayInsideANestedCallSchedulesNoWakeUp) {
    running();
    // A two-instruction stub that traps into DelayThread, so guest code can call the export like a
    // normal function.
    put_code(kStub, {trap(id_of("thbase", 33)), kNop});
    const u32 caller = kHandler + 0x100;
    // The return address is kept in register 16, because jalr overwrites register 31. The code
    // loads a delay of 10, builds the stub's address from two halves, calls it and returns through
    // register 16.
    put_code(caller, {addu(16, 31, 0), ori(4, 0, 10), lui(8, kStub >> 16), ori(8, 8, kStub & 0xFFFF), jalr(31, 8),
                      kNop, jr(16), kNop});
    test::StderrCapture err;
    // A thread is current, but a nested guest call has to return before its host caller can go on,
    // so the thread can't be switched away inside it. The delay is refused with a message and must
    // leave no wake-up that would hit a later wait.
    kernel::guest_call(caller, 0, 0, 0, 0);
    EXPECT_EQ(err.text(), "[iop] blocking call outside a thread (kind 2)\n");
    EXPECT_TRUE(kernel::event_heap.empty());
}

// --- the system clock ------------------------------------------------------------------

TEST_F(IopThbase, ClockConversions) {
    struct ToUsec {
        u64 clock;
        u32 seconds;
        u32 microseconds;
    };
    // The last two are beyond what clock x 1000 can hold in 64 bits.
    for (const ToUsec& k : {ToUsec{36864000, 1, 0}, ToUsec{36864, 0, 1000}, ToUsec{0, 0, 0},
                            ToUsec{u64{1} << 40, 29826, 161777}, ToUsec{~u64{0}, 2183752260u, 721777}}) {
        set_clock(kData, k.clock);
        EXPECT_EQ(th(40, kData, kData + 8, kData + 12), 0u);
        EXPECT_EQ(ps2::iop::read32(kData + 8), k.seconds) << k.clock;
        EXPECT_EQ(ps2::iop::read32(kData + 12), k.microseconds) << k.clock;
    }
    struct ToClock {
        u32 microseconds;
        u64 clock;
    };
    // The reverse direction also rounds down, so 1 microsecond is 36 cycles, and the largest input
    // gives the same 158329674362 cycles as the longest delay above.
    for (const ToClock& k : {ToClock{1, 36}, ToClock{0, 0}, ToClock{1000000, 36864000},
                             ToClock{0xFFFFFFFF, 0x24DD2F1A7Aull}}) {
        EXPECT_EQ(th(39, k.microseconds, kData), 0u);
        EXPECT_EQ(clock_at(kData), k.clock) << k.microseconds;
    }
    // A count above 32 bits shows the difference between the two exports: one stores both words,
    // the other returns just the low word in v0.
    ps2::iop::cycle_count = 0x123456789ull;
    EXPECT_EQ(th(34, kData), 0u);
    EXPECT_EQ(clock_at(kData), 0x123456789ull);
    EXPECT_EQ(th(43), 0x23456789u);
}

// --- alarms -----------------------------------------------------------------------

TEST_F(IopThbase, AnAlarmFiresAtItsDelayAndAgainAfterItsAnswer) {
    // The handler's answer is the interval to its next call, so 1000 keeps the alarm going.
    ps2::iop::write32(kVars + 8, 1000);
    set_clock(kData, 500);
    EXPECT_EQ(th(35, kData, kHandler, 0x66), 0u);
    ASSERT_EQ(kernel::alarms.count(1), 1u);
    EXPECT_EQ(next_event_due(), 500u);
    run_iop_cycles(501);
    EXPECT_EQ(var(0), 1u);
    EXPECT_EQ(var(4), 0x66u);
    EXPECT_EQ(kernel::alarms.count(1), 0u);
    ASSERT_EQ(kernel::alarms.count(2), 1u) << "re-armed under the next id";
    // The interval counts from when the alarm was due, 500 + 1000, and not from the clock after
    // the handler ran, so a periodic alarm doesn't drift.
    EXPECT_EQ(next_event_due(), 1500u);
    run_iop_cycles(1000);
    EXPECT_EQ(var(0), 2u);
    EXPECT_EQ(next_event_due(), 2500u);
    // Cancelling matches on handler and argument, not on an id, and only marks the entry. The
    // entry stays in the table until its event at 2500, which the run below goes past.
    EXPECT_EQ(th(37, kHandler, 0x66), 0u);
    run_iop_cycles(5000);
    EXPECT_EQ(var(0), 2u) << "cancelled before its time";
    EXPECT_TRUE(kernel::alarms.empty()) << "the cancelled entry goes when its event comes";
    EXPECT_TRUE(kernel::event_heap.empty());
}

TEST_F(IopThbase, AnAlarmAnsweringATinyIntervalFiresOnlyAsTheClockMoves) {
    // Re-armed no sooner than 100 cycles from now, and a long handler's own cycles move the clock.
    struct Case {
        u32 turns;  // of a 3-cycle loop before the counting handler
        u64 run;
        u32 at_most;
    };
    const u32 slow = kHandler + 0x200;
    // For the plain handler the calls come at 10, 110, 210 and so on up to 910, ten within 1000
    // cycles, although it asks for an interval of 1. The lower bound is two less than the upper
    // one.
    for (const Case& k : {Case{0, 1000, 10}, Case{700, 20000, 15}}) {
        SCOPED_TRACE(k.turns);
        // Each case starts its clock at 0, so both the cycle count and the run target are set back
        // along with the kernel.
        kernel::reset();
        ps2::iop::cycle_count = 0;
        ps2::iop::target_cycles = 0;
        // Register 8 counts down by adding 0xFFFF, which is -1, and the branch goes back two
        // instructions from its delay slot to that addition. The final jump doesn't link, so the
        // counting handler returns straight to whoever called the slow one.
        put_code(slow, {addiu(8, 0, k.turns), addiu(8, 8, 0xFFFF), i(5, 8, 0, 0xFFFE), kNop, j(2, kHandler), kNop});
        ps2::iop::write32(kVars, 0);
        ps2::iop::write32(kVars + 8, 1);
        set_clock(kData, 10);
        // A count of 0 can't use the slow code: the first decrement would wrap it and the loop
        // would run about 2^32 times.
        th(35, kData, k.turns == 0 ? kHandler : slow, 0);
        run_iop_cycles(k.run);
        EXPECT_GE(var(0), k.at_most - 2);
        EXPECT_LE(var(0), k.at_most);
        EXPECT_GE(ps2::iop::cycles(), k.run);
    }
}

TEST_F(IopThbase, AlarmDelaysAtTheEdges) {
    struct Case {
        u64 delay;
        u64 due;
    };
    ps2::iop::cycle_count = 100;
    // From a clock of 100, a delay of 0 is raised to 1 and comes due at 101. The last two sums
    // don't fit in 64 bits and stay at the largest value; wrapped, they would be due at once.
    for (const Case& k : {Case{0, 101}, Case{1, 101}, Case{~u64{0}, ~u64{0}}, Case{~u64{0} - 50, ~u64{0}}}) {
        // Drops the event of the case before, so next_event_due can only show the new alarm.
        kernel::clear_events();
        set_clock(kData, k.delay);
        th(36, kData, kHandler, 0);
        EXPECT_EQ(next_event_due(), k.due) << k.delay << ": a huge delay never wraps into the past";
    }
}

TEST_F(IopThbase, OneCancelStopsEveryAlarmOfThatHandlerAndArgument) {
    set_clock(kData, 100);
    th(35, kData, kHandler, 1);
    th(35, kData, kHandler, 1);
    th(35, kData, kHandler, 2);
    // One call must reach both alarms with argument 1. A cancel that stopped at its first match
    // would leave a second call to be counted.
    EXPECT_EQ(th(38, kHandler, 1), 0u);
    run_iop_cycles(200);
    EXPECT_EQ(var(0), 1u);
    EXPECT_EQ(var(4), 2u) << "only the alarm with the other argument fired";
}

TEST_F(IopThbase, AnAlarmThatCancelsItselfAndAnswersIsReArmed) {
    // The handler calls CancelAlarm(itself, its argument) through a stub, then answers 300.
    put_code(kStub, {trap(id_of("thbase", 37)), kNop});
    const u32 self_cancel = kHandler + 0x100;
    // Saves the return address in register 16 and moves its own argument to a1, with its own
    // address in a0, for the cancel. After the call it counts itself in kVars and answers 300. ori
    // doesn't sign-extend, so the low halves of the addresses need no correction.
    put_code(self_cancel, {addu(16, 31, 0), addu(5, 4, 0), lui(4, self_cancel >> 16), ori(4, 4, self_cancel & 0xFFFF),
                           lui(8, kStub >> 16), ori(8, 8, kStub & 0xFFFF), jalr(31, 8), kNop,
                           lui(9, kVars >> 16), ori(9, 9, kVars & 0xFFFF), lw(8, 9, 0), addiu(8, 8, 1), sw(8, 9, 0),
                           ori(2, 0, 300), jr(16), kNop});
    set_clock(kData, 10);
    th(35, kData, self_cancel, 5);
    run_iop_cycles(20);
    EXPECT_EQ(var(0), 1u);
    // The cancel applies to alarm 1, which is firing. The answer then creates a new entry with id
    // 2, which the cancel never touched, due at 10 + 300 = 310.
    ASSERT_EQ(kernel::alarms.count(2), 1u);
    EXPECT_TRUE(kernel::alarms.at(2).active);
    EXPECT_EQ(next_event_due(), 310u);
}

// --- the library's tables at boot -------------------------------------------------------

TEST_F(IopThbase, AnIopRebootEmptiesTheAlarmsAndResetsTheCounters) {
    set_clock(kData, 1000);
    th(35, kData, kHandler, 0);
    th(35, kData, kHandler, 0);
    // Rotation without a running thread does nothing, so one is needed for the counter to move
    // before the reset.
    running();
    th(16, 0);
    kernel::reset();
    EXPECT_TRUE(kernel::alarms.empty());
    EXPECT_EQ(kernel::alarm_id_counter, 1u);
    EXPECT_EQ(kernel::rotation_counter, kernel::kRotationBase);
    // The reset has to leave the event handlers of kinds 1 to 4 in place, or alarms and delays
    // armed after a reboot would have nothing to run when they come due.
    for (s32 kind = 1; kind <= 4; ++kind) EXPECT_NE(kernel::event_handlers[kind], nullptr) << kind;
    th(35, kData, kHandler, 0);
    EXPECT_EQ(kernel::alarms.begin()->first, 1u);
}

// --- a module through the harness ------------------------------------------------------

TEST(IopThbaseModule, ThreadsModuleSeesTheSchedulingItExpects) {
    const std::string text = run_harness("--frames 1 " + std::string(GUEST_DIR) + "/iop/threads.irx", "threads");
    // The order of the lines is the order in which the threads ran, so a scheduling change shows
    // up as a moved line. 100 microseconds are 3686.4 cycles, printed as 3686. b wakes with -418
    // because its wait was released, while a wakes normally with 0.
    const std::vector<std::string> expected = {
        "[iop-tty] start thread 1",
        "[iop-tty] urgent runs first",
        "[iop-tty] a runs",
        "[iop-tty] b runs",
        "[iop-tty] a after rotate",
        "[iop-tty] b after rotate",
        "[iop-tty] delay of 100 us took 3686 cycles or a few more",
        "[iop-tty] urgent: status 4 wait 1/0 prio 10 stack 0x800",
        "[iop-tty] woken urgent waits for the start thread",
        "[iop-tty] urgent woke at prio 5 (initial 10)",
        "[iop-tty] start thread again",
        "[iop-tty] sleep with 3 wake-ups pending returned, 2 left",
        "[iop-tty] suspend 0 resume 0",
        "[iop-tty] a and b released",
        "[iop-tty] urgent back at its own priority",
        "[iop-tty] a woke with 0",
        "[iop-tty] b woke with -418",
        "[iop-tty] leaver exits",
        "[iop-tty] leaver gone: delete -407",
        "[iop-tty] delete self -414, ended a 0, nobody -407",
        "[iop-tty] delete ready sleeper -414",
        "[iop-tty] sleeper runs",
        "[iop-tty] sleeper after rotate",
        "[iop-tty] terminate 0",
        "[iop-tty] sleeper status 16 wait 0",
        "[iop-tty] alarm called 3 times, gaps 1000 1000",
        "[iop-tty] cancelled alarms called 2 times",
        "[iop-tty] 1 s is 0:36864000 cycles, 1 us is 36",
        "[iop-tty] 36864000 cycles: 1 s 0 us",
        "[iop-tty] 36864 cycles: 0 s 1000 us",
        "[iop-tty] done",
    };
    // Only lines with the module's own prefix are compared; the full text is attached to a failure
    // so that other output can still be seen.
    EXPECT_EQ(test::lines_starting(text, "[iop-tty] "), expected) << text;
    EXPECT_NE(text.find("[harness] module 1 result 0\n"), std::string::npos) << text;
}

}  // namespace
