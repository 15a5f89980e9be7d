// IOP time: the EE-cycle remainder, the event heap, suspended interrupts, interrupt delivery and
// the steps of the run loop.
#include <gtest/gtest.h>

#include "iop_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
using namespace iop_test::enc;
namespace kernel = ps2::iop::kernel;
namespace iop = ps2::iop;
using ps2::u64;

std::vector<std::pair<s32, u32>> ran;  // (kind, word 1) of every event run

void note(kernel::EventArgs* a) {
    ran.push_back({a->kind, a->word[0]});
    // Word 2 asks for a follow-up event due at the same cycle.
    if (a->word[1] != 0) {
        kernel::EventArgs next;
        next.kind = a->kind;
        next.word[0] = a->word[1];
        kernel::schedule_event(iop::cycles(), next);
    }
}

void schedule(u64 due, s32 kind, u32 word1, u32 word2 = 0) {
    kernel::EventArgs a;
    a.kind = kind;
    a.word[0] = word1;
    a.word[1] = word2;
    kernel::schedule_event(due, a);
}

constexpr u32 kLoop = 0x30000;  // addiu r8, r8, 1 ; j kLoop ; nop

class IopEvents : public Iop {
protected:
    void SetUp() override {
        Iop::SetUp();
        ran.clear();
        for (s32 kind : {1, 2, 5, 6}) kernel::set_event_handler(kind, note);
        put_code(kLoop, {addiu(8, 8, 1), j(2, kLoop), kNop});
    }
    static s32 running_loop() {
        const s32 id = kernel::create_thread(kLoop, 0x400, 10, 0, 0, 0);
        kernel::start_thread(id, 0, 0);
        kernel::reschedule_requested = false;
        kernel::reschedule();
        return id;
    }
};

TEST_F(IopEvents, EeCyclesCarryTheirRemainder) {
    const struct {
        u64 ee;
        u64 target;
        u64 remainder;
    } steps[] = {{3, 0, 3}, {3, 0, 6}, {3, 1, 1}, {15, 3, 0}, {8, 4, 0}, {7, 4, 7}, {1, 5, 0}};
    for (auto [ee, target, remainder] : steps) {
        iop::run(ee);
        EXPECT_EQ(iop::target_cycles, target);
        EXPECT_EQ(iop::ee_remainder, remainder);
        EXPECT_EQ(iop::cycles(), target) << "with nothing to run the clock goes straight to the target";
    }
}

TEST_F(IopEvents, UsToCycles) {
    const std::pair<u64, u64> table[] = {{0, 0}, {1, 36}, {125, 4608}, {1000, 36864}, {16667, 614412},
                                         {1'000'000'000'000, 36'864'000'000'000}};
    for (auto [us, cycles] : table) EXPECT_EQ(kernel::us_to_cycles(us), cycles) << us;
}

TEST_F(IopEvents, SameCycleEventsRunInTheOrderTheyWereScheduled) {
    schedule(10, 1, 1, 3);  // its handler schedules 3 for the same cycle
    schedule(10, 2, 2);
    schedule(9, 1, 0);
    schedule(11, 1, 4);
    iop::run(8 * 12);
    EXPECT_EQ(ran, (std::vector<std::pair<s32, u32>>{{1, 0}, {1, 1}, {2, 2}, {1, 3}, {1, 4}}));
}

TEST_F(IopEvents, AnEventDueAtOrBeforeNowRunsAtTheNextPass) {
    iop::run(8 * 100);
    schedule(50, 1, 7);
    iop::run(8);
    EXPECT_EQ(ran, (std::vector<std::pair<s32, u32>>{{1, 7}}));
}

TEST_F(IopEvents, CallEventsRunTheirOwnFunctionInTurn) {
    schedule(5, 1, 1);
    kernel::schedule_call(5, [] { ran.push_back({0, 2}); });
    kernel::schedule_call(4, {});  // an empty function schedules nothing
    schedule(5, 1, 3);
    EXPECT_EQ(kernel::event_heap.size(), 3u);
    iop::run(8 * 6);
    EXPECT_EQ(ran, (std::vector<std::pair<s32, u32>>{{1, 1}, {0, 2}, {1, 3}}));
}

TEST_F(IopEvents, EventsWithoutAHandlerAreDropped) {
    schedule(1, 13, 0);
    schedule(1, 99, 0);
    schedule(1, -1, 0);
    iop::run(8 * 4);
    EXPECT_TRUE(kernel::event_heap.empty());
}

TEST_F(IopEvents, SuspendedInterruptsLetOnlySoundAndDmaEventsRun) {
    const s32 loop = running_loop();
    kernel::set_intr_suspended(true);
    schedule(3, 1, 10);
    schedule(3, 5, 11);
    schedule(4, 2, 12);
    schedule(4, 6, 13);
    schedule(4, 1, 14);
    // An interrupt with a handler, and a more urgent thread made ready: neither may happen.
    const u32 handler = kernel::make_native_stub([](ps2::iop::Cpu&) { ran.push_back({-1, 0}); });
    kernel::register_interrupt(0, handler, 0, 0);
    iop::enable_line(0, true);
    iop::raise_interrupt(0);
    const s32 urgent = kernel::create_thread(kLoop, 0x400, 1, 0, 0, 0);
    kernel::start_thread(urgent, 0, 0);
    iop::run(8 * 10);
    EXPECT_EQ(ran, (std::vector<std::pair<s32, u32>>{{5, 11}, {6, 13}}));
    EXPECT_EQ(kernel::current_id, loop);
    EXPECT_EQ(iop::cpu.gpr[8], 4u) << "a pending request stops the step after each instruction: 10 passes";
    EXPECT_EQ(iop::cycles(), 10u);
    // Resumed: the events set aside run in their order, then the interrupt, then the switch.
    kernel::set_intr_suspended(false);
    iop::run(8);
    EXPECT_EQ(ran, (std::vector<std::pair<s32, u32>>{{5, 11}, {6, 13}, {1, 10}, {2, 12}, {1, 14}, {-1, 0}}));
    EXPECT_EQ(kernel::current_id, urgent);
}

TEST_F(IopEvents, StepsNeverCrossTheTargetOrTheNextEvent) {
    running_loop();
    iop::run(5);
    EXPECT_EQ(iop::cpu.gpr[8], 0u) << "5 EE cycles are no IOP cycle";
    EXPECT_EQ(iop::cycles(), 0u);
    iop::run(3);
    EXPECT_EQ(iop::cycles(), 1u);
    EXPECT_EQ(iop::cpu.gpr[8], 1u);
    schedule(100, 1, 1);
    iop::run(8 * 2000);
    EXPECT_EQ(iop::cycles(), 2001u);
    EXPECT_EQ(ran, (std::vector<std::pair<s32, u32>>{{1, 1}}));
}

TEST_F(IopEvents, EventRunsWhenTheClockReachesIt) {
    // With a thread running, the step stops at the event and the event runs in the following pass.
    running_loop();
    static u64 seen_at;
    seen_at = 0;
    kernel::set_event_handler(1, [](kernel::EventArgs*) { seen_at = iop::cycles(); });
    schedule(777, 1, 0);
    iop::run(8 * 5000);
    EXPECT_EQ(seen_at, 777u);
}

TEST_F(IopEvents, AHandlerThatAnswersZeroTurnsItsLineOff) {
    static std::vector<u32> calls;
    calls.clear();
    // Native stubs serve as guest handlers: their trap returns to the caller at once.
    const u32 zero_handler = kernel::make_native_stub([](ps2::iop::Cpu& c) {
        calls.push_back(c.gpr[4]);
        c.gpr[2] = 0;
    });
    const u32 one_handler = kernel::make_native_stub([](ps2::iop::Cpu& c) {
        calls.push_back(c.gpr[4]);
        c.gpr[2] = 1;
    });
    kernel::register_interrupt(9, zero_handler, 0x99, 0);
    kernel::register_interrupt(34, zero_handler, 0x34, 0);
    kernel::register_interrupt(11, one_handler, 0x11, 0);
    kernel::enable_interrupt(9, true);
    kernel::enable_interrupt(11, true);
    kernel::enable_interrupt(34, true);
    iop::raise_interrupt(9);
    iop::raise_interrupt(11);
    iop::dicr |= 1u << 26;
    iop::i_stat |= 8;
    iop::run(8);
    EXPECT_EQ(calls, (std::vector<u32>{0x34, 0x99, 0x11}));
    EXPECT_EQ(iop::i_mask & (1u << 9), 0u);
    EXPECT_EQ(iop::i_mask & (1u << 11), 1u << 11);
    EXPECT_EQ(iop::dicr & (1u << 18), 1u << 18) << "a DMA line stays enabled";
    EXPECT_EQ(iop::i_stat, 0u);
    // A line without a handler is acknowledged and dropped.
    kernel::release_interrupt(11);
    iop::raise_interrupt(11);
    iop::run(8);
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(iop::i_stat, 0u);
}

TEST_F(IopEvents, AtMost64InterruptsPerDelivery) {
    static int calls;
    calls = 0;
    // The handler raises its own line again, so the line is always pending.
    const u32 handler = kernel::make_native_stub([](ps2::iop::Cpu& c) {
        ++calls;
        iop::raise_interrupt(5);
        c.gpr[2] = 1;
    });
    kernel::register_interrupt(5, handler, 0, 0);
    kernel::enable_interrupt(5, true);
    iop::raise_interrupt(5);
    kernel::deliver_interrupts();
    EXPECT_EQ(calls, 64);
}

}  // namespace

namespace {

// The EE's idle clock jumps over whole frames only while a catch-up would move nothing but the
// IOP's clock; anything that a catch-up acts on keeps it stepping.
TEST_F(IopEvents, QuietOnlyWhenNothingWaitsForACatchUp) {
    const struct {
        const char* name;
        void (*make)();
        bool quiet;
    } cases[] = {
        {"nothing", [] {}, true},
        {"an event", [] { schedule(1000, 1, 0); }, false},
        {"a reschedule request", [] { kernel::reschedule_requested = true; }, false},
        {"a raised, enabled line",
         [] {
             kernel::enable_interrupt(9, true);
             iop::raise_interrupt(9);
         },
         false},
        {"a raised line that is masked", [] { iop::raise_interrupt(9); }, true},
        {"a running thread", [] { running_loop(); }, false},
    };
    for (const auto& c : cases) {
        SetUp();
        c.make();
        EXPECT_EQ(kernel::is_quiet(), c.quiet) << c.name;
    }
}

}  // namespace
