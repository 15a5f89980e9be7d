// vblank, timrman, dmacman and heaplib: edge waiters and handlers, hard timers on the IOP clock,
// slice DMA registers, heaps of user memory, and the timers fixture run through the harness.
#include <cstdio>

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
using ps2::iop::kV0;

// Exercises the time, DMA and heap exports of the IOP by calling them by library name and number,
// with arguments in registers as a guest would pass them. Small MIPS routines placed in IOP memory
// act as handlers and leave their call counts in memory words, which the tests read back. Time
// moves only when a test raises a vblank edge or runs a number of IOP cycles, so expiries can be
// predicted to the cycle. The kernel tables and the clock carry over between calls, so loops over
// timer cases call SetUp again before each one. The last test instead runs a guest module through
// the harness and compares its printed lines.
constexpr u32 kLoop = 0x30000;
constexpr u32 kCount = 0x31000;   // adds 1 to the word at a0, answers 0
constexpr u32 kCount2 = 0x31100;  // the same code at another address
constexpr u32 kAnswer = 0x31200;  // counts its calls at kVars and answers the word at kVars + 8
constexpr u32 kVars = 0x33000;
constexpr u32 kData = 0x100000;

// Exports 4 and 6 wait for the start edge, 5 and 7 for the end edge. 8 registers a handler with
// the edge in a0, its address in a2 and its argument in a3; 9 releases by edge and address.
u32 vb(u32 number, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0) {
    return call_export("vblank", number, a0, a1, a2, a3);
}
// As used below, 4 allocates, 7 sets the mode, 8 reads the status, 9 and 10 set and read the
// counter, 11 sets the compare value, 20 sets compare, handler and argument, 22 sets up the clock,
// and 23 and 24 start and stop.
u32 tm(u32 number, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0) {
    return call_export("timrman", number, a0, a1, a2, a3);
}
// 4 creates a heap and answers its handle, 5 deletes it, 6 takes a block from it and 7 gives a
// block back.
u32 hp(u32 number, u32 a0 = 0, u32 a1 = 0) { return call_export("heaplib", number, a0, a1); }

class IopTimers : public Iop {
protected:
    void SetUp() override {
        Iop::SetUp();
        // The branch offset counts from the delay slot, so -1 leads back to the branch itself. The
        // loop changes no register, which keeps values planted by a test intact.
        put_code(kLoop, {beq(0, 0, -1), kNop});
        // The routine counts through the pointer in a0, so one piece of code can serve several
        // registrations, each with its own counter word. The answer of 0 is set in v0 before the
        // return.
        const std::vector<u32> count = {lw(8, 4, 0), addiu(8, 8, 1), sw(8, 4, 0), ori(2, 0, 0), jr(31), kNop};
        put_code(kCount, count);
        put_code(kCount2, count);
        put_counting_handler(kAnswer, kVars);
    }
    static s32 running(s32 priority = 10) { return running_thread(kLoop, priority); }
    static kernel::Thread& t(s32 id) { return *kernel::find_thread(id); }
    static u32 word(u32 at) { return ps2::iop::read32(at); }
};

// --- vblank ----------------------------------------------------------------------

TEST_F(IopTimers, EachEdgeReleasesItsWaitersInArrivalOrder) {
    struct Waiter {
        u32 number;
        s32 value;
    };
    // Start and end waits alternate, so entries 0 and 2 must leave at the start edge and entries 1
    // and 3 at the end edge.
    const std::vector<Waiter> waits = {{4, 0}, {7, 1}, {6, 0}, {5, 1}};
    std::vector<s32> ids;
    for (const Waiter& w : waits) {
        ids.push_back(running());
        // A non-zero v0 beforehand keeps a leftover value from passing for the result 0 of the
        // wait.
        cpu.gpr[kV0] = 0x55;
        EXPECT_EQ(vb(w.number), 0u);
        EXPECT_EQ(t(ids.back()).status, kernel::kWait);
        EXPECT_EQ(t(ids.back()).wait_kind, kernel::kWaitVblank);
        EXPECT_EQ(t(ids.back()).wait_value, w.value);
        // Switches away from the thread that just blocked before the next one is made.
        switch_now();
    }
    kernel::reschedule_requested = false;
    kernel::vblank_edge(true);
    EXPECT_TRUE(kernel::reschedule_requested);
    EXPECT_NE(ps2::iop::i_stat & 1u, 0u);
    EXPECT_EQ(t(ids[0]).status, kernel::kReady);
    EXPECT_EQ(t(ids[2]).status, kernel::kReady);
    // A smaller stamp means released earlier, so comparing stamps shows the order although both
    // threads are ready.
    EXPECT_LT(t(ids[0]).ready_stamp, t(ids[2]).ready_stamp);
    EXPECT_EQ(t(ids[0]).saved.gpr[kV0], 0u);
    EXPECT_EQ(t(ids[1]).status, kernel::kWait) << "an end waiter waits for the end edge";
    EXPECT_EQ(t(ids[3]).status, kernel::kWait);
    kernel::vblank_edge(false);
    EXPECT_NE(ps2::iop::i_stat & (1u << 11), 0u);
    EXPECT_EQ(t(ids[1]).status, kernel::kReady);
    EXPECT_LT(t(ids[1]).ready_stamp, t(ids[3]).ready_stamp);
    EXPECT_TRUE(kernel::vblank_start_waiters.empty());
    EXPECT_TRUE(kernel::vblank_end_waiters.empty());
    kernel::reschedule_requested = false;
    kernel::vblank_edge(true);
    EXPECT_FALSE(kernel::reschedule_requested) << "no waiter, no request";
}

TEST_F(IopTimers, AnEndedVblankWaitLeavesNoEntryThatEndsALaterWait) {
    const s32 self = running();
    vb(4);
    // Ends the vblank wait from outside. The thread resumes with -418 in v0 instead of the 0 that
    // an edge gives.
    call_export("thbase", 18, static_cast<u32>(self));
    EXPECT_EQ(switch_now(), self);
    EXPECT_EQ(cpu.gpr[kV0], static_cast<u32>(-418));
    call_export("thbase", 24);
    // The thread now sleeps for another reason. An entry of the ended wait that matched by thread
    // id alone would wake it here.
    kernel::vblank_edge(true);
    EXPECT_EQ(t(self).status, kernel::kWait);
    EXPECT_EQ(t(self).wait_kind, kernel::kWaitSleep);
}

TEST_F(IopTimers, VblankWaitsWithoutAThreadReturnAtOnce) {
    // With no running thread there is nobody to suspend, so the exports answer 0 and must not put
    // an entry in either list.
    for (u32 number : {4u, 5u, 6u, 7u}) EXPECT_EQ(vb(number), 0u) << number;
    EXPECT_TRUE(kernel::vblank_start_waiters.empty());
    EXPECT_TRUE(kernel::vblank_end_waiters.empty());
}

TEST_F(IopTimers, HandlersRunAtTheEdgeTheirEdgeWordNames) {
    // Each registration gets its own counter word, which tells apart handlers that share the code
    // at kCount.
    const u32 start = kData, end = kData + 4, seven = kData + 8, twice = kData + 12;
    vb(8, 0, 0, kCount, start);
    vb(8, 1, 0, kCount, end);
    vb(8, 7, 0, kCount, seven);
    vb(8, 0, 0, kCount2, twice);
    vb(8, 0, 0, kCount2, twice);
    // Two start edges and one end edge give start 2 and end 1; the pair of identical entries
    // counts 2 at each start, which makes 4.
    kernel::vblank_edge(true);
    kernel::vblank_edge(false);
    kernel::vblank_edge(true);
    EXPECT_EQ(word(start), 2u);
    EXPECT_EQ(word(end), 1u);
    EXPECT_EQ(word(seven), 1u) << "edge 7 counts as an end";
    EXPECT_EQ(word(twice), 4u) << "duplicates are kept";
    // Release compares the exact edge word along with the address, so of the three entries using
    // kCount only the one registered with 1 goes.
    EXPECT_EQ(vb(9, 1, kCount), 0u);
    kernel::vblank_edge(false);
    EXPECT_EQ(word(end), 1u);
    EXPECT_EQ(word(seven), 2u) << "released as (1, h), the entry (7, h) stays";
    vb(9, 0, kCount2);
    kernel::vblank_edge(true);
    EXPECT_EQ(word(twice), 4u) << "every duplicate goes";
    EXPECT_EQ(word(start), 3u);
}

TEST_F(IopTimers, HandlerChangesTakeEffectAtTheNextEdge) {
    // The first handler releases the second and registers a third, both through import stubs.
    const u32 release_stub = 0x32000, register_stub = 0x32010, changer = 0x34000;
    // The trap id is looked up by library and number because ids are assigned when exports are
    // defined. Going through a stub lets guest code make the call from inside a handler.
    put_code(release_stub, {trap(static_cast<u32>(kernel::hle_ids.at({"vblank", 9}))), kNop});
    put_code(register_stub, {trap(static_cast<u32>(kernel::hle_ids.at({"vblank", 8}))), kNop});
    const u32 second = kData, third = kData + 4;
    // The return address is kept in r16 because each jalr overwrites r31. Addresses are built in
    // halves, so kCount, 0x31000, is loaded as 0x3 and then 0x1000, and a nop fills each delay
    // slot.
    put_code(changer, {addu(16, 31, 0),
                       ori(4, 0, 0), lui(5, kCount >> 16), ori(5, 5, kCount & 0xFFFF),
                       lui(8, release_stub >> 16), ori(8, 8, release_stub & 0xFFFF), jalr(31, 8), kNop,
                       ori(4, 0, 0), ori(5, 0, 0), lui(6, kCount2 >> 16), ori(6, 6, kCount2 & 0xFFFF),
                       lui(7, third >> 16), ori(7, 7, third & 0xFFFF),
                       lui(8, register_stub >> 16), ori(8, 8, register_stub & 0xFFFF), jalr(31, 8), kNop,
                       jr(16), kNop});
    vb(8, 0, 0, changer, 0);
    vb(8, 0, 0, kCount, second);
    kernel::vblank_edge(true);
    EXPECT_EQ(word(second), 1u) << "released during this edge, still called at it";
    EXPECT_EQ(word(third), 0u) << "registered during this edge, first called at the next";
    // The changer runs again and registers kCount2 a second time, but that copy has to wait for
    // another edge, so third stands at 1 and not 2.
    kernel::vblank_edge(true);
    EXPECT_EQ(word(second), 1u);
    EXPECT_EQ(word(third), 1u);
}

// --- timrman ----------------------------------------------------------------------

TEST_F(IopTimers, ATimerExpiresAfterCompareTicksOfItsClock) {
    struct Case {
        const char* what;
        u32 source;
        u32 prescale;  // given to AllocHardTimer
        bool setup_prescale_zero;
        u64 cycles;
    };
    // Each expected time is 10 ticks multiplied by the cycles per tick: 2343 for a horizontal
    // blank gives 23430, prescale 8 gives 80, and a prescale of 0 acts as 1 and gives 10.
    for (const Case& k : {Case{"horizontal blank", 4, 1, false, 23430}, Case{"prescale 8", 1, 8, false, 80},
                          Case{"prescale 0 from Alloc", 1, 0, false, 10},
                          Case{"prescale 0 from Setup", 1, 16, true, 10}}) {
        // Puts the clock back to 0 and empties the tables, so the due time can be compared
        // directly with the length of the interval.
        SetUp();
        const u32 id = tm(4, k.source, 32, k.prescale);
        // The last case allocates with prescale 16 and then sets 0, so 160 cycles here would mean
        // that the old prescale had survived.
        if (k.setup_prescale_zero) tm(22, id, k.source, 0, 0);
        ps2::iop::write32(kVars, 0);
        ps2::iop::write32(kVars + 8, 0);
        tm(20, id, 10, kAnswer, 0x99);
        tm(23, id);
        EXPECT_EQ(next_event_due(), k.cycles) << k.what;
        // One cycle past the due time, so that the expiry has been handled when the count is read.
        run_iop_cycles(k.cycles + 1);
        EXPECT_EQ(word(kVars), 1u) << k.what;
        EXPECT_FALSE(kernel::hard_timers.at(id).running) << k.what << ": an answer of 0 stops it";
        EXPECT_TRUE(kernel::event_heap.empty());
    }
}

TEST_F(IopTimers, AHandlersAnswerIsTheNextInterval) {
    const u32 id = tm(4, 1, 32, 2);
    // The handler answers with this word, so it must be in place before the first expiry.
    ps2::iop::write32(kVars + 8, 500);
    tm(20, id, 10, kAnswer, 0);
    tm(23, id);
    run_iop_cycles(21);
    EXPECT_EQ(word(kVars), 1u);
    // The next interval is counted from the due time 20 and not from the clock, which already
    // stands at 21, so handling an expiry late does not make the timer drift.
    EXPECT_EQ(next_event_due(), 20u + 1000) << "500 ticks of 2 cycles after the expiry";
    EXPECT_EQ(kernel::hard_timers.at(id).compare, 500u);
    ps2::iop::write32(kVars + 8, 0);
    // From cycle 21 this reaches 1021, just past the second expiry at 1020, where the answer 0
    // stops the timer.
    run_iop_cycles(1000);
    EXPECT_EQ(word(kVars), 2u);
    EXPECT_FALSE(kernel::hard_timers.at(id).running);
}

TEST_F(IopTimers, InterruptModeRaisesLine14AndRepeatsOnlyWithBit6) {
    struct Case {
        u32 mode;
        bool repeats;
    };
    // Only 0x50 contains bit 6, 0x40. The modes 0x10 and 0x20 also raise the interrupt but expire
    // a single time.
    for (const Case& k : {Case{0x50, true}, Case{0x10, false}, Case{0x20, false}}) {
        SetUp();
        const u32 id = tm(4, 1, 32, 1);
        tm(11, id, 100);
        // Setting a mode with an interrupt bit also starts the timer, so no separate start call
        // follows.
        EXPECT_EQ(tm(7, id, k.mode), 0u);
        EXPECT_EQ(next_event_due(), 100u);
        run_iop_cycles(101);
        EXPECT_NE(ps2::iop::i_stat & (1u << 14), 0u) << k.mode;
        // The expiry adds 0x800 to the mode, so 0x50 reads as 0x850 the first time and as 0x50
        // after that.
        EXPECT_EQ(tm(8, id), k.mode | 0x800) << k.mode;
        EXPECT_EQ(tm(8, id), k.mode) << "the expiry bit is cleared by reading";
        EXPECT_EQ(kernel::hard_timers.at(id).running, k.repeats) << k.mode;
        // A repeating timer is armed again 100 ticks after the first expiry, at 200, while 0 means
        // that no event is left.
        EXPECT_EQ(next_event_due(), k.repeats ? 200u : 0u) << k.mode;
    }
}

TEST_F(IopTimers, AnExpiryArmedBeforeAStopOrAChangeIsIgnored) {
    struct Case {
        const char* what;
        void (*change)(u32 id);
        u32 calls;
    };
    // Each change is made at cycle 0, while the expiry at 10 is already queued. Setting the
    // handler again also arms a new expiry at 50 without another start, hence the one call.
    const std::vector<Case> cases = {
        {"stopped", [](u32 id) { tm(24, id); }, 0},
        {"mode without interrupt bits", [](u32 id) { tm(7, id, 0); }, 0},
        {"handler set again", [](u32 id) { tm(20, id, 50, kAnswer, 0); }, 1},
    };
    for (const Case& k : cases) {
        SetUp();
        ps2::iop::write32(kVars + 8, 0);
        const u32 id = tm(4, 1, 32, 1);
        tm(20, id, 10, kAnswer, 0);
        tm(23, id);
        k.change(id);
        // Cycle 30 lies between the old expiry at 10 and the new one at 50, so any call counted by
        // now came from the outdated event.
        run_iop_cycles(30);
        EXPECT_EQ(word(kVars), 0u) << k.what << ": the event at 10 found another generation";
        // Now at cycle 130, well past 50. The handler answers 0, so the timer that was set again
        // stops after one call.
        run_iop_cycles(100);
        EXPECT_EQ(word(kVars), k.calls) << k.what;
    }
}

TEST_F(IopTimers, TheCounterCountsTicksFromItsBase) {
    const u32 id = tm(4, 4, 16, 1);
    // Ten horizontal blanks pass before the start, so a counter measured from boot would read 10
    // instead of 0.
    run_iop_cycles(2343 * 10);
    tm(23, id);
    EXPECT_EQ(tm(10, id), 0u) << "right after the start";
    // The 10 extra cycles are less than a tick and must be dropped: 7039 / 2343 gives 3.
    run_iop_cycles(2343 * 3 + 10);
    EXPECT_EQ(tm(10, id), 3u);
    EXPECT_EQ(tm(9, id, 5), 0u);
    EXPECT_EQ(tm(10, id), 5u);
    // A million ticks would put the base far before cycle 0, so the base is held at 0. The clock
    // is near 30469, which reads as 13 ticks.
    tm(9, id, 1000000);
    EXPECT_EQ(tm(10, id), static_cast<u32>(ps2::iop::cycles() / 2343)) << "a count beyond the clock starts at boot";
    // Reading or setting the counter of an unknown timer must not create it, unlike setting its
    // mode.
    EXPECT_EQ(tm(10, 55), 0u);
    tm(9, 56, 5);
    EXPECT_EQ(kernel::hard_timers.count(55) + kernel::hard_timers.count(56), 0u) << "no record made";
}

TEST_F(IopTimers, ExportsThatLookUpMakeTimersAllocLaterReuses) {
    // Timer 7 was not allocated, so the mode call makes the record itself, with source 1 and
    // prescale 1, and starts it.
    EXPECT_EQ(tm(7, 7, 0x10), 0u);
    const kernel::HardTimer& seven = kernel::hard_timers.at(7);
    EXPECT_EQ(seven.source, 1u);
    EXPECT_EQ(seven.prescale, 1u);
    EXPECT_TRUE(seven.running);
    EXPECT_TRUE(seven.interrupt_mode);
    // Ids are handed out upwards from 1. The seventh call meets the record made above and
    // overwrites its source and prescale, but does not stop it.
    for (u32 expected = 1; expected <= 7; ++expected) EXPECT_EQ(tm(4, 4, 32, 3), expected);
    EXPECT_EQ(kernel::hard_timers.at(7).source, 4u);
    EXPECT_EQ(kernel::hard_timers.at(7).prescale, 3u);
    EXPECT_TRUE(kernel::hard_timers.at(7).running) << "the record is reused as it was";
    const std::vector<std::pair<u32, u32>> answers = {{5, 1}, {6, 0}, {16, 14}};
    for (const auto& [number, v0] : answers) EXPECT_EQ(tm(number, 3), v0) << "#" << number;
    EXPECT_EQ(kernel::hard_timers.count(3), 1u) << "FreeHardTimer keeps the record";
}

// --- dmacman ---------------------------------------------------------------------

TEST_F(IopTimers, SliceDmaProgramsTheChannelAndStartsItInItsDirection) {
    struct Case {
        u32 channel;  // as passed
        u32 address, size, count, direction;
        u32 registers;  // the channel's register block
        u32 bcr;
        u32 chcr;
    };
    const u32 sp = kData + 0x800;
    // The start call reports the control word in the trace, which is where the test reads it from.
    ps2::iop::kernel::set_trace(true, false);
    // The block register holds the count in its upper half and the low 16 bits of the size below:
    // 32 slices of 16 give 0x200010, and size 0x12345 with count 2 gives 0x22345. Channel 0x13
    // reaches the registers of channel 3, and only the lowest bit of the direction counts, so 3
    // acts like 1.
    for (const Case& k : {Case{4, 0x1000, 16, 32, 1, 0x1F8010C0, 0x200010, 0x01000201},
                          Case{8, 0x2000, 4, 2, 0, 0x1F801510, 0x20004, 0x01000200},
                          Case{0x13, 0x3000, 0x12345, 2, 3, 0x1F8010B0, 0x22345, 0x01000201}}) {
        cpu.gpr[ps2::iop::kSp] = sp;
        // The direction is the fifth argument, which the MIPS calling convention places on the
        // stack at sp + 16, above the room for the four register arguments.
        ps2::iop::write32(sp + 16, k.direction);
        EXPECT_EQ(call_export("dmacman", 28, k.channel, k.address, k.size, k.count), 1u);
        EXPECT_EQ(word(k.registers), k.address) << k.channel;
        EXPECT_EQ(word(k.registers + 4), k.bcr) << k.channel;
        test::StderrCapture err;
        EXPECT_EQ(call_export("dmacman", 32, k.channel), 1u);
        char line[128];
        std::snprintf(line, sizeof line, "chcr 0x%08X", k.chcr);
        EXPECT_NE(err.text().find(line), std::string::npos) << k.channel << ": " << err.text();
    }
    for (u32 number : {33u, 34u, 35u}) EXPECT_EQ(call_export("dmacman", number, 4), 1u);
    for (u32 number : {16u, 17u}) EXPECT_EQ(call_export("dmacman", number, 4), 0u);
}

TEST_F(IopTimers, SliceDirectionsOutliveAnIopReboot) {
    cpu.gpr[ps2::iop::kSp] = kData + 0x800;
    // This is sp + 16, the place of the direction argument.
    ps2::iop::write32(kData + 0x810, 1);
    call_export("dmacman", 28, 5, 0x1000, 1, 1);
    // Unlike the timer, vblank and heap tables, the directions are not cleared by a reset.
    kernel::reset();
    EXPECT_EQ(kernel::slice_directions[5], 1u);
}

// --- heaplib ---------------------------------------------------------------------

TEST_F(IopTimers, HeapsHoldTheirBlocksUntilDeleted) {
    const u32 a = hp(4, 4096, 0), b = hp(4, 4096, 0);
    EXPECT_EQ(b, a + 16) << "each handle is 16 bytes of the kernel area";
    EXPECT_LT(b, kernel::kKernelAreaLimit);
    // Blocks are rounded up to 256 bytes, so the request for 100 takes 256 and q follows directly
    // after p.
    const u32 p = hp(6, a, 100), q = hp(6, a, 300), r = hp(6, b, 10);
    EXPECT_EQ(p, kernel::kUserBase);
    EXPECT_EQ(q, p + 256);
    EXPECT_EQ(kernel::heaps.at(a), (std::set<u32>{p, q}));
    EXPECT_EQ(hp(5, a), 0u);
    EXPECT_EQ(kernel::allocations.count(p) + kernel::allocations.count(q), 0u);
    EXPECT_EQ(kernel::allocations.count(r), 1u) << "another heap's block stays";
    EXPECT_EQ(kernel::heaps.count(a), 0u);
    // The record of the heap is gone by now, and an unknown handle is answered with 0 as well.
    EXPECT_EQ(hp(5, a), 0u) << "deleted twice";
    EXPECT_EQ(hp(5, 0x12345), 0u);
}

TEST_F(IopTimers, FreeingThroughAnotherHeapDoesNotLeaveADanglingBlock) {
    const u32 a = hp(4), b = hp(4);
    const u32 p = hp(6, a, 64);
    // The block belongs to a but is freed through b, so it has to be looked up by address and
    // taken off the list of a. Searching only b would leave the entry behind.
    EXPECT_EQ(hp(7, b, p), 0u);
    EXPECT_EQ(kernel::allocations.count(p), 0u);
    // The address goes to another owner; deleting the heap it was first taken through must not free it.
    EXPECT_EQ(kernel::alloc(64, 0, 0), p);
    hp(5, a);
    EXPECT_EQ(kernel::allocations.count(p), 1u);
}

TEST_F(IopTimers, EveryWayOfFreeingAHeapBlockTakesItOffItsHeap) {
    struct Case {
        const char* route;
        u32 library_number;  // sysmem 5 takes the block in a0, heaplib 7 in a1
        u32 segment;         // the block named through this segment of the address space
    };
    // On MIPS, 0x80000000 and 0xA0000000 are the start of two further views of the same memory.
    // The tables hold the plain address, so the segment bits must be removed before the lookup.
    const std::vector<Case> cases = {
        {"FreeSysMemory", 5, 0},
        {"FreeSysMemory", 5, 0x80000000},
        {"FreeHeapMemory", 7, 0},
        {"FreeHeapMemory", 7, 0xA0000000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.route) + " segment " + std::to_string(k.segment));
        // Starts each route with empty tables, so the outcome of one case cannot hide that of the
        // next.
        kernel::reset();
        const u32 heap = hp(4);
        const u32 p = hp(6, heap, 64);
        if (k.library_number == 5) {
            call_export("sysmem", 5, p | k.segment);
        } else {
            hp(7, heap, p | k.segment);
        }
        EXPECT_EQ(kernel::allocations.count(p), 0u);
        EXPECT_EQ(kernel::heaps.at(heap).count(p), 0u);
        // The memory goes to another owner; deleting the heap must leave it to that owner.
        EXPECT_EQ(kernel::alloc(64, 0, 0), p);
        hp(5, heap);
        EXPECT_EQ(kernel::allocations.count(p), 1u);
    }
}

TEST_F(IopTimers, HeapAllocationsOnUnknownHandlesAndFailures) {
    // Allocating through a handle that was not created makes its record on the spot.
    const u32 p = hp(6, 0x4444, 32);
    EXPECT_EQ(kernel::heaps.at(0x4444), (std::set<u32>{p}));
    test::StderrCapture err;
    // The size is rounded up in more than 32 bits, to 0x100000000, so it fails and does not wrap
    // to an empty block. The failed address 0 must not join the heap's set.
    EXPECT_EQ(hp(6, 0x4444, 0xFFFFFFFF), 0u);
    EXPECT_EQ(kernel::heaps.at(0x4444).size(), 1u);
    EXPECT_EQ(err.text(), "[iop] out of memory allocating 0x100000000\n");
}

// --- the tables at boot ---------------------------------------------------------------

TEST_F(IopTimers, AnIopRebootEmptiesTheTables) {
    // Fills each table through its export first, because the checks after the reset would mean
    // nothing on tables that were empty before.
    running();
    vb(4);
    switch_now();
    vb(8, 0, 0, kCount, kData);
    tm(23, tm(4, 1, 32, 1));
    hp(6, hp(4), 64);
    kernel::reset();
    EXPECT_TRUE(kernel::vblank_handlers.empty());
    EXPECT_TRUE(kernel::vblank_start_waiters.empty());
    EXPECT_TRUE(kernel::hard_timers.empty());
    EXPECT_TRUE(kernel::timer_base.empty());
    EXPECT_TRUE(kernel::heaps.empty());
    // Numbering also starts over, so the first timer after a reset is 1 again.
    EXPECT_EQ(tm(4, 1, 32, 1), 1u);
}

// --- a module through the harness ------------------------------------------------------

TEST(IopTimersModule, TimersModuleSeesEdgesTimersDmaAndHeaps) {
    const std::string text = run_harness("--frames 8 " + std::string(GUEST_DIR) + "/iop/timers.irx", "timers");
    // The numbers follow the rules tested above: bcr 0x20010 is 2 slices of 16, and the status
    // loses 0x800 after the first read.
    const std::vector<std::string> expected = {
        "[iop-tty] first left its vblank start wait",
        "[iop-tty] second left its vblank start wait",
        "[iop-tty] start thread at the vblank end",
        "[iop-tty] third left its vblank end wait with 0",
        "[iop-tty] frame of 737280 cycles, vblank of 22 scan lines",
        "[iop-tty] after 2 frames: start handler 2, end handlers 2 2",
        "[iop-tty] after releasing edges 0 and 1: 2 2 3",
        "[iop-tty] handler timer: 2 calls, first after 80 cycles, then 4000 cycles later",
        "[iop-tty] repeating timer: line 14, 3 or 4 interrupts in 368 cycles, status 0x850 then 0x50",
        "[iop-tty] one-shot timer: 1 interrupt",
        "[iop-tty] hblank counter 0, set to 5",
        "[iop-tty] slice dma 1: madr is the buffer bcr 0x20010",
        "[iop-tty] start dma 1",
        "[iop-tty] heap blocks 256 bytes apart, free memory down by 768",
        "[iop-tty] freed block reused: yes",
        "[iop-tty] after DeleteHeap all memory is back: yes",
        "[iop-tty] done",
    };
    // The whole list is compared, so a missing, extra or reordered line fails, and the full output
    // is printed to show where.
    EXPECT_EQ(test::lines_starting(text, "[iop-tty] "), expected) << text;
    EXPECT_EQ(test::lines_starting(text, "[iop-dma] channel 8 start").size(), 1u) << text;
    // The start is only logged and no data moves. The lowest bit of the control word is set, as
    // for direction 1.
    EXPECT_NE(text.find("chcr 0x01000201 (not emulated)"), std::string::npos) << text;
}

}  // namespace
