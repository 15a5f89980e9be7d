// Nested guest calls: borrowed registers, stacks per level, requests that survive, limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ee/clock.h"
#include "iop_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
using namespace iop_test::enc;
namespace kernel = ps2::iop::kernel;
using ps2::iop::cpu;
using ps2::u64;

constexpr u32 kReturnAtOnce = 0x30000;  // jr ra ; nop
constexpr u32 kForever = 0x30010;       // b . ; nop
constexpr u32 kUnknown = 0x30020;       // an unknown instruction, then jr ra

class IopGuestCall : public Iop {
protected:
    // The base SetUp zeroes all of RAM, so the three routines have to be written after it has run.
    void SetUp() override {
        Iop::SetUp();
        put_code(kReturnAtOnce, {jr(31), kNop});
        put_code(kForever, {beq(0, 0, -1), kNop});
        // The addiu sits in the delay slot of jr, so a call that ran on past the unknown word
        // would come back with 9 in v0.
        put_code(kUnknown, {0x4C000000, jr(31), addiu(2, 0, 9)});
    }
};

TEST_F(IopGuestCall, AnImmediateReturnGivesV0AndRestoresEveryRegister) {
    // Each register gets its own value, so a lost or swapped one shows up in the bytewise
    // comparison below. v0, for example, holds 0x2001.
    for (u32 k = 0; k < 32; ++k) cpu.gpr[k] = 0x1000 * k + 1;
    cpu.gpr[0] = 0;
    cpu.hi = 3;
    cpu.lo = 4;
    cpu.pc = 0x44440;
    cpu.next_pc = 0x44444;
    cpu.sr = 0x401;
    const ps2::iop::Cpu before = cpu;
    const ps2::u64 cycles = ps2::iop::cycles();
    // The routine never writes v0, so the result is the 0x2001 that was in the register when the
    // call was made.
    EXPECT_EQ(kernel::guest_call(kReturnAtOnce, 1, 2, 3, 4), before.gpr[2]);
    EXPECT_EQ(std::memcmp(&cpu, &before, sizeof cpu), 0);
    EXPECT_EQ(ps2::iop::cycles(), cycles);
    EXPECT_EQ(kernel::guest_call_depth, 0);
}

TEST_F(IopGuestCall, EachLevelHasItsOwnStackAndArguments) {
    // Static storage lets the stubs reach the vector without a capture, but it outlives the test,
    // so it has to be emptied first.
    static std::vector<u32> seen;
    seen.clear();
    static u32 inner;
    inner = kernel::make_native_stub([](ps2::iop::Cpu& c) {
        seen.push_back(c.gpr[29]);
        seen.push_back(c.gpr[4]);
        c.gpr[2] = 20;
    });
    const u32 outer = kernel::make_native_stub([](ps2::iop::Cpu& c) {
        seen.push_back(c.gpr[29]);
        seen.push_back(c.gpr[7]);
        const u32 r = kernel::guest_call(inner, 0x55, 0, 0, 0);
        EXPECT_EQ(kernel::guest_call_depth, 1);
        EXPECT_FALSE(kernel::guest_call_returned) << "the inner return does not end the outer call";
        c.gpr[2] = r + 1;
    });
    // The stacks start 0x1000 bytes apart, 0x1F000 for level one and 0x1E000 for level two. The
    // outer stub records its fourth argument from a3, the inner one its first from a0, and the
    // result is the inner 20 plus 1.
    EXPECT_EQ(kernel::guest_call(outer, 0, 0, 0, 0x77), 21u);
    EXPECT_EQ(seen, (std::vector<u32>{0x1F000, 0x77, 0x1E000, 0x55}));
}

TEST_F(IopGuestCall, CallsNestAtMostFourDeep) {
    static std::vector<s32> depths;
    depths.clear();
    // The stub calls itself through this variable because its address is known only once
    // make_native_stub has returned; the body reads it later, when it runs.
    static u32 self;
    self = kernel::make_native_stub([](ps2::iop::Cpu& c) {
        depths.push_back(kernel::guest_call_depth);
        c.gpr[2] = kernel::guest_call(self, 0, 0, 0, 0) + 1;
    });
    test::StderrCapture err;
    // Four levels run and the fifth call is refused with a result of 0. Each level adds 1 on the
    // way back, which makes 4 at the outermost one.
    EXPECT_EQ(kernel::guest_call(self, 0, 0, 0, 0), 4u);
    EXPECT_EQ(depths, (std::vector<s32>{1, 2, 3, 4}));
    char expected[80];
    std::snprintf(expected, sizeof expected, "[iop] guest call to 0x%08X nested too deep\n", self);
    EXPECT_EQ(err.text(), expected);
    EXPECT_EQ(kernel::guest_call_depth, 0);
}

TEST_F(IopGuestCall, RescheduleRequestsSurviveTheCall) {
    const u32 requester = kernel::make_native_stub([](ps2::iop::Cpu&) { kernel::request_reschedule(); });
    kernel::guest_call(kReturnAtOnce, 0, 0, 0, 0);
    EXPECT_FALSE(kernel::reschedule_requested);
    kernel::request_reschedule();
    kernel::guest_call(kReturnAtOnce, 0, 0, 0, 0);
    EXPECT_TRUE(kernel::reschedule_requested) << "a request made before the call is kept";
    // Cleared by hand, or the flag left over from the step before would satisfy the last check
    // whatever the stub did.
    kernel::reschedule_requested = false;
    kernel::guest_call(requester, 0, 0, 0, 0);
    EXPECT_TRUE(kernel::reschedule_requested) << "a request made inside the call takes effect after it";
}

TEST_F(IopGuestCall, AWakeUpInsideAHandlerSwitchesOnlyAfterIt) {
    // A thread waits; an interrupt handler releases it; the switch happens in the run loop.
    put_code(0x30100, {addiu(8, 8, 1), j(2, 0x30100), kNop});
    const s32 low = kernel::create_thread(0x30100, 0x400, 20, 0, 0, 0);
    const s32 waiter = kernel::create_thread(0x30100, 0x400, 5, 0, 0, 0);
    kernel::start_thread(waiter, 0, 0);
    ps2::iop::run(8);
    ASSERT_EQ(kernel::current_id, waiter);
    // Only with the waiter blocked can low, at priority 20, get to run. The smaller number wins,
    // so the waiter at 5 is preferred again as soon as it is released.
    kernel::block_current(cpu, 3, 1);
    kernel::start_thread(low, 0, 0);
    ps2::iop::run(8 * 10);
    ASSERT_EQ(kernel::current_id, low);
    static s32 current_inside;
    const u32 handler = kernel::make_native_stub([waiter](ps2::iop::Cpu& c) {
        kernel::release_wait(kernel::find_thread(waiter), 0x42);
        current_inside = kernel::current_id;
        c.gpr[2] = 1;
    });
    kernel::register_interrupt(9, handler, 0, 0);
    kernel::enable_interrupt(9, true);
    ps2::iop::raise_interrupt(9);
    ps2::iop::run(8);
    EXPECT_EQ(current_inside, low);
    EXPECT_EQ(kernel::current_id, waiter);
    // The second argument of release_wait arrives in v0 of the released thread, as the result of
    // its wait.
    EXPECT_EQ(cpu.gpr[2], 0x42u);
}

TEST_F(IopGuestCall, BlockingInsideACallIsRefused) {
    const s32 t = kernel::create_thread(0x30000, 0x400, 5, 0, 0, 0);
    kernel::start_thread(t, 0, 0);
    ps2::iop::run(0);  // nothing
    // The run of 0 cycles executes nothing, so the thread is made current by hand: the request is
    // cleared and the scheduler called directly.
    kernel::reschedule_requested = false;
    kernel::reschedule();
    const u32 blocker = kernel::make_native_stub([](ps2::iop::Cpu& c) { kernel::block_current(c, 3, 1); });
    test::StderrCapture err;
    kernel::guest_call(blocker, 0, 0, 0, 0);
    EXPECT_EQ(err.text(), "[iop] blocking call outside a thread (kind 3)\n");
    EXPECT_EQ(kernel::find_thread(t)->status, kernel::kRun);
}

TEST_F(IopGuestCall, AFunctionThatNeverReturnsIsCutOff) {
    cpu.gpr[2] = 0x31;
    cpu.pc = 0x5550;
    const ps2::iop::Cpu before = cpu;
    test::StderrCapture err;
    EXPECT_EQ(kernel::guest_call(kForever, 0, 0, 0, 0), 0x31u);
    EXPECT_EQ(err.text(), "[iop] guest call to 0x00030010 did not return\n");
    EXPECT_EQ(std::memcmp(&cpu, &before, sizeof cpu), 0);
}

// Expectations that fail in the child are not reported by the parent, so the three checks are
// folded into the exit status, 0 when all hold. The parent also matches the child's standard error
// against the pattern.
TEST_F(IopGuestCall, AHaltedMachineCutsALoopingCallShortAfterOneSlice) {
    // In a child process: the halt is for good.
    EXPECT_EXIT(
        {
            cpu.gpr[2] = 0x31;
            const ps2::iop::Cpu before = cpu;
            ps2::halt("window closed");
            const bool same = kernel::guest_call(kForever, 0, 0, 0, 0) == 0x31 &&
                              std::memcmp(&cpu, &before, sizeof cpu) == 0 && kernel::guest_call_depth == 0;
            std::exit(same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "\\[iop\\] guest call to 0x00030010 cut short after 512 cycles: the machine halted\n$");
}

TEST_F(IopGuestCall, TheRunLoopChargesWhatAHandlerRanBeyondOneSlice) {
    // An interrupt handler that counts to 1000 (3 cycles a turn) and answers 1.
    constexpr u32 kCounting = 0x30100;
    // The immediate 0xFFFF is sign-extended and so subtracts 1. The branch offset 0xFFFE is -2
    // words counted from the delay slot, which leads back to that subtraction.
    put_code(kCounting, {addiu(8, 0, 1000), addiu(8, 8, 0xFFFF), i(5, 8, 0, 0xFFFE), kNop, addiu(2, 0, 1), jr(31), kNop});
    kernel::register_interrupt(9, kCounting, 0, 0);
    kernel::enable_interrupt(9, true);
    ps2::iop::raise_interrupt(9);
    const u64 before = kernel::guest_call_cycles;
    run_iop_cycles(1);
    const u64 charged = kernel::guest_call_cycles - before;
    EXPECT_EQ(charged, 3005u - 512u) << "one slice free";
    EXPECT_EQ(ps2::iop::cycles(), charged) << "the clock passes the target by what the handler used";
    // The target is now 101 cycles while the clock already stands at 3005 - 512 = 2493, so this
    // run has nothing to do.
    run_iop_cycles(100);
    EXPECT_EQ(ps2::iop::cycles(), charged) << "until the target catches up nothing runs";
}

TEST_F(IopGuestCall, AFaultInsideACallEndsTheCallAndTheInterruptedThread) {
    const s32 t = kernel::create_thread(0x30000, 0x400, 5, 0, 0, 0);
    kernel::start_thread(t, 0, 0);
    kernel::reschedule_requested = false;
    kernel::reschedule();
    test::StderrCapture err;
    kernel::guest_call(kUnknown, 0, 0, 0, 0);
    // The first line names the address of the bad word, 0x30020; the second gives the pc, which
    // has already moved on to 0x30024.
    EXPECT_EQ(err.text(),
              "[iop] unknown instruction 4C000000 at 0x00030020 (ra 0x00001000)\n"
              "[iop] fault: unknown instruction (pc 0x00030024 thread " + std::to_string(t) + ")\n");
    EXPECT_EQ(kernel::find_thread(t)->status, kernel::kDormant);
    EXPECT_EQ(kernel::guest_call_depth, 0);
    EXPECT_TRUE(kernel::reschedule_requested);
    // Fetching outside RAM would fault at every instruction: one report, and the call is over.
    test::StderrCapture err2;
    // The first fault ended the live thread, so this one is reported for thread 0.
    kernel::guest_call(0x1F900000, 0, 0, 0, 0);
    EXPECT_EQ(err2.text(), "[iop] fetch from 0x1F900000\n[iop] fault: fetch outside RAM (pc 0x1F900000 thread 0)\n");
}

}  // namespace
