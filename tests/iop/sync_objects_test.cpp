// The IOP kernel objects: semaphores, event flags, message boxes, fixed and variable pools, their waits
// and the waiter entries that outlive a wait.
#include <climits>

#include "iop/native.h"
#include "iop/objects.h"
#include "iop_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
using namespace iop_test::enc;
namespace kernel = ps2::iop::kernel;
using ps2::iop::cpu;
using ps2::iop::kA0;
using ps2::iop::kA1;
using ps2::iop::kA2;
using ps2::iop::kA3;
using ps2::iop::kV0;
using ps2::iop::read32;
using ps2::iop::write32;
using ps2::s64;
using ps2::u64;

// Entry point of the threads that run_new makes. The code there is a branch to itself with a nop
// in its delay slot, so a thread never runs to its end.
constexpr u32 kLoop = 0x30000;
constexpr u32 kBlock = 0x100000;   // parameter and status blocks
constexpr u32 kResult = 0x101000;  // result words
// Written to memory before a call to show afterwards whether the call stored anything there.
constexpr u32 kSentinel = 0xA5A5A5A5;

// The unknown-id codes differ by kind, while both kinds of pool share kNoMemory. A variable pool
// also gives that code when a request does not fit.
constexpr s32 kUnknownSema = -408, kUnknownFlag = -409, kUnknownMbx = -410, kUnknownVpl = -411,
              kUnknownFpl = -412, kSemaZero = -419, kCondition = -421, kEmpty = -424, kDeleted = -425,
              kNoMemory = -400;

// The helpers drive the kernel as a guest would: arguments in a0 to a3, an export found by library
// and number, the result in v0. They look into the kernel's own tables only where no export shows
// the state.
class IopObjects : public Iop {
protected:
    void SetUp() override {
        Iop::SetUp();
        put_code(kLoop, {beq(0, 0, -1), kNop});
    }
    // Sets all four argument registers, so nothing from an earlier call leaks in. v0 starts as
    // 0x5EED, which makes an export that leaves it alone visible. When the call blocks, this
    // return value is not the outcome of the wait; that is put into the thread's saved registers
    // and read with v0_of.
    static s32 call(const char* library, u32 number, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0) {
        cpu.gpr[kA0] = a0;
        cpu.gpr[kA1] = a1;
        cpu.gpr[kA2] = a2;
        cpu.gpr[kA3] = a3;
        cpu.gpr[kV0] = 0x5EED;
        kernel::call_hle(cpu, static_cast<u32>(kernel::hle_ids.at({library, number})));
        return static_cast<s32>(cpu.gpr[kV0]);
    }
    // A wait or a wake only changes thread states here; the switch happens when a test asks for
    // it. Returns the id of the thread now running, or 0 when none can run.
    static s32 switch_now() {
        kernel::reschedule_requested = false;
        kernel::reschedule();
        return kernel::current_id;
    }
    // A new thread that becomes the running one, as the caller of the exports that wait.
    static s32 run_new(s32 priority = 10) {
        const s32 id = kernel::create_thread(kLoop, 0x400, static_cast<u32>(priority), 0, 0, 0);
        kernel::start_thread(id, 0, 0);
        // The new thread is picked only if no other runnable thread comes before it, so tests let
        // the earlier ones block first. The check is an EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        EXPECT_EQ(switch_now(), id);
        return id;
    }
    // The id must belong to an existing thread, so this cannot be used once a test has deleted it.
    static kernel::Thread& t(s32 id) { return *kernel::find_thread(id); }
    static bool waits(s32 id) { return t(id).status == kernel::kWait; }
    // Reads the saved context, not the live cpu, so the thread has to be switched out before the
    // value means anything.
    static s32 v0_of(s32 id) { return static_cast<s32>(t(id).saved.gpr[kV0]); }
    // Ends a thread's wait by another route, as ReleaseWaitThread does, and leaves its entry behind.
    static void release_otherwise(s32 id) { kernel::release_wait(&t(id), static_cast<u32>(-418)); }

    // The parameter block is attribute, option, initial count, maximum. The status block has
    // another order, with the maximum in word 3 and the current count in word 4.
    static s32 create_sema(s32 initial, s32 max, u32 attr = 0, u32 option = 0) {
        write32(kBlock, attr);
        write32(kBlock + 4, option);
        write32(kBlock + 8, static_cast<u32>(initial));
        write32(kBlock + 12, static_cast<u32>(max));
        return call("thsemap", 4, kBlock);
    }
    // Fills one word more than the block should have and returns that word too. For a semaphore's
    // 6 words the result has 7, and the last is still the sentinel if the export stayed within its
    // block. The buffer lies 0x100 above the parameter block, so the two do not overlap.
    static std::vector<u32> status_words(const char* library, u32 number, s32 id, u32 words) {
        for (u32 i = 0; i < words + 1; ++i) write32(kBlock + 0x100 + 4 * i, kSentinel);
        EXPECT_EQ(call(library, number, static_cast<u32>(id), kBlock + 0x100), 0);
        std::vector<u32> out;
        for (u32 i = 0; i < words + 1; ++i) out.push_back(read32(kBlock + 0x100 + 4 * i));
        return out;
    }
    static s32 sema_count(s32 id) { return static_cast<s32>(status_words("thsemap", 11, id, 6)[4]); }
    static u32 sema_waiters(s32 id) { return status_words("thsemap", 11, id, 6)[5]; }

    static s32 create_flag(u32 bits, u32 attr = 0, u32 option = 0) {
        write32(kBlock, attr);
        write32(kBlock + 4, option);
        write32(kBlock + 8, bits);
        return call("thevent", 4, kBlock);
    }
    // Word 3 holds the current bits and word 4 the number of waiters. A semaphore has its count
    // and waiters one word further on.
    static u32 flag_bits(s32 id) { return status_words("thevent", 13, id, 5)[3]; }
    static u32 flag_waiters(s32 id) { return status_words("thevent", 13, id, 5)[4]; }

    static s32 create_mbx() {
        write32(kBlock, 0);
        write32(kBlock + 4, 0);
        return call("thmsgbx", 4, kBlock);
    }
    // A count of 0 is accepted and makes a pool in which the first allocation already has to wait.
    static s32 create_fpl(u32 size, u32 count) {
        write32(kBlock, 0);
        write32(kBlock + 4, 0);
        write32(kBlock + 8, size);
        write32(kBlock + 12, count);
        return call("thfpool", 4, kBlock);
    }
    static s32 create_vpl(u32 size) {
        // The attribute and option are fixed, recognisable values that the status test looks for
        // in the first two words.
        write32(kBlock, 0x11);
        write32(kBlock + 4, 0x22);
        write32(kBlock + 8, size);
        return call("thvpool", 4, kBlock);
    }
    static u32 vpl_base(s32 id) { return kernel::variable_pools.at(id).base; }
};

// --- shared conventions -------------------------------------------------------------

TEST_F(IopObjects, AllFiveKindsDrawIdsFromOneCounter) {
    // One kind after another gets the next number, so an id is unique across kinds and not just
    // within its own table.
    EXPECT_EQ(create_flag(0), 1);
    EXPECT_EQ(create_mbx(), 2);
    EXPECT_EQ(create_sema(0, 1), 3);
    {
        test::StderrCapture err;
        // 16 times 0x20000 is 0x200000 bytes, the whole of IOP RAM, so neither pool can be placed.
        EXPECT_EQ(create_fpl(16, 0x20000), kNoMemory);
        EXPECT_EQ(create_vpl(0x200000), kNoMemory);
    }
    EXPECT_EQ(create_fpl(16, 2), 4) << "a pool that got no memory took no id";
    EXPECT_EQ(create_vpl(64), 5);
}

TEST_F(IopObjects, AnIopRebootEmptiesEveryTableAndRestartsTheIds) {
    create_sema(0, 1);
    create_flag(0);
    create_mbx();
    create_fpl(8, 2);
    create_vpl(64);
    // Set by hand because none of the objects above touches it; the reset has to clear it along
    // with the tables.
    kernel::strtok_next = 0x1234;
    kernel::reset();
    EXPECT_TRUE(kernel::semaphores.empty());
    EXPECT_TRUE(kernel::event_flags.empty());
    EXPECT_TRUE(kernel::message_boxes.empty());
    EXPECT_TRUE(kernel::fixed_pools.empty());
    EXPECT_TRUE(kernel::variable_pools.empty());
    EXPECT_EQ(kernel::strtok_next, 0u);
    // Five ids were taken before the reset, so a counter that went on would give 6 here.
    EXPECT_EQ(create_mbx(), 1);
}

TEST_F(IopObjects, UnknownIdsGiveTheirKindsCode) {
    struct Case {
        const char* library;
        u32 number;
        // The receiving exports of thmsgbx take the result address first and the id second, the
        // reverse of the other exports listed.
        u32 id_register;  // 0: a0, 1: a1
        s32 expected;
    };
    // Deleting an unknown message box or fixed pool answers 0, while the other three kinds report
    // an error for it.
    const std::vector<Case> cases = {
        {"thsemap", 5, 0, kUnknownSema},   {"thsemap", 6, 0, kUnknownSema},  {"thsemap", 7, 0, kUnknownSema},
        {"thsemap", 8, 0, kUnknownSema},   {"thsemap", 9, 0, kUnknownSema},  {"thsemap", 11, 0, kUnknownSema},
        {"thsemap", 12, 0, kUnknownSema},  {"thevent", 5, 0, kUnknownFlag},  {"thevent", 6, 0, kUnknownFlag},
        {"thevent", 7, 0, kUnknownFlag},   {"thevent", 8, 0, kUnknownFlag},  {"thevent", 9, 0, kUnknownFlag},
        {"thevent", 10, 0, kUnknownFlag},  {"thevent", 11, 0, kUnknownFlag}, {"thevent", 12, 0, kUnknownFlag},
        {"thevent", 13, 0, kUnknownFlag},  {"thevent", 14, 0, kUnknownFlag}, {"thmsgbx", 5, 0, 0},
        {"thmsgbx", 6, 0, kUnknownMbx},    {"thmsgbx", 7, 0, kUnknownMbx},   {"thmsgbx", 8, 1, kUnknownMbx},
        {"thmsgbx", 9, 1, kUnknownMbx},    {"thfpool", 5, 0, 0},             {"thfpool", 6, 0, kUnknownFpl},
        {"thfpool", 7, 0, kUnknownFpl},    {"thfpool", 8, 0, kUnknownFpl},   {"thfpool", 9, 0, kUnknownFpl},
        {"thvpool", 5, 0, kUnknownVpl},    {"thvpool", 6, 0, kUnknownVpl},   {"thvpool", 7, 0, kUnknownVpl},
        {"thvpool", 8, 0, kUnknownVpl},    {"thvpool", 9, 0, kUnknownVpl},   {"thvpool", 11, 0, kUnknownVpl},
        {"thvpool", 12, 0, kUnknownVpl},
    };
    // A thread has to be running, or the waiting exports could not block even if they missed the
    // bad id. The status check in the loop shows that none of them did.
    run_new();
    write32(kResult, kSentinel);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.library) + " #" + std::to_string(k.number));
        // No object has id 77. The result address goes into both a1 and a3 because the exports
        // differ in which one they write through, and the sentinel must survive them all.
        const s32 v = k.id_register == 0 ? call(k.library, k.number, 77, kResult, 0, kResult)
                                         : call(k.library, k.number, kResult, 77);
        EXPECT_EQ(v, k.expected);
        EXPECT_EQ(kernel::current_thread()->status, kernel::kRun);
    }
    EXPECT_EQ(read32(kResult), kSentinel);
}

// --- semaphores ----------------------------------------------------------------------

TEST_F(IopObjects, SemaphoreCountsFollowSignalsPollsAndTheMaximum) {
    struct Case {
        s32 initial, max;
        std::string ops;  // s signal, p poll
        std::vector<s32> results;
        s32 count;
    };
    // Row four in numbers: the signal leaves 5 alone because it is not below 2, four polls bring
    // it to 1, the next signal makes it 2 and the last changes nothing. A poll on a count of 0 or
    // less fails and leaves the count as it was.
    const std::vector<Case> cases = {
        {2, 2, "s", {0}, 2},                         // at its maximum the signal still succeeds
        {0, 0, "sss", {0, 0, 0}, 3},                 // max 0: no maximum
        {0, -1, "ss", {0, 0}, 2},                    // negative: no maximum
        {5, 2, "sppppss", {0, 0, 0, 0, 0, 0, 0}, 2},  // above max stays until the waits bring it below
        {1, 1, "ppsp", {0, kSemaZero, 0, 0}, 0},
        {-3, 0, "p", {kSemaZero}, -3},
        {INT_MAX, 0, "s", {0}, INT_MAX},  // no wrap to a negative count
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ops + " from " + std::to_string(k.initial));
        const s32 id = create_sema(k.initial, k.max);
        std::vector<s32> results;
        // No thread waits in these cases, so a signal can act only on the count.
        for (char op : k.ops) results.push_back(call("thsemap", op == 's' ? 6 : 9, static_cast<u32>(id)));
        EXPECT_EQ(results, k.results);
        EXPECT_EQ(sema_count(id), k.count);
    }
}

TEST_F(IopObjects, SemaphoreStatusBlock) {
    const s32 id = create_sema(7, 9, 0x31, 0x42);
    run_new();
    call("thsemap", 8, static_cast<u32>(id));  // takes one, does not wait
    // The count is 6 after one was taken from 7. Word 2 reads 0 although the semaphore was created
    // with 7, so it does not repeat the initial count.
    EXPECT_EQ(status_words("thsemap", 11, id, 6), (std::vector<u32>{0x31, 0x42, 0, 9, 6, 0, kSentinel}));
    EXPECT_EQ(status_words("thsemap", 12, id, 6), (std::vector<u32>{0x31, 0x42, 0, 9, 6, 0, kSentinel}));
}

TEST_F(IopObjects, SemaphoreWaitersWakeInArrivalOrderWhateverTheirPriorities) {
    const s32 id = create_sema(0, 0, 0x1 /* priority order asked for: ignored */);
    std::vector<s32> arrivals;
    // Each later thread has a more urgent priority than the one before. Waking by priority would
    // pick the last arrival first, so the two orders cannot be confused.
    for (s32 priority : {30, 20, 10}) {
        arrivals.push_back(run_new(priority));
        EXPECT_EQ(call("thsemap", 8, static_cast<u32>(id)), 0);
        EXPECT_TRUE(waits(arrivals.back()));
        EXPECT_EQ(t(arrivals.back()).wait_kind, kernel::kWaitSemaphore);
        EXPECT_EQ(t(arrivals.back()).wait_value, id);
        // With the waiter switched out nothing is left to run, which also clears the way for the
        // next run_new.
        EXPECT_EQ(switch_now(), 0);
    }
    EXPECT_EQ(sema_waiters(id), 3u);
    for (s32 expected : arrivals) {
        EXPECT_EQ(call("thsemap", 6, static_cast<u32>(id)), 0);
        EXPECT_FALSE(waits(expected));
        EXPECT_EQ(v0_of(expected), 0);
        for (s32 other : arrivals) {
            // A larger id is taken to mean a later arrival. The waiters behind the one just woken
            // must still be waiting, since one signal releases one thread.
            if (other > expected) {
                EXPECT_TRUE(waits(other)) << other;
            }
        }
    }
    EXPECT_EQ(sema_count(id), 0) << "every signal went to a waiter";
}

TEST_F(IopObjects, DeletingASemaphoreReleasesItsWaitersFrontFirst) {
    const s32 id = create_sema(0, 1);
    const s32 a = run_new();
    call("thsemap", 8, static_cast<u32>(id));
    const s32 b = run_new();
    call("thsemap", 8, static_cast<u32>(id));
    // Switches b out, so that its registers are in its saved context when v0_of reads them below.
    switch_now();
    EXPECT_EQ(call("thsemap", 5, static_cast<u32>(id)), 0);
    EXPECT_EQ(v0_of(a), kDeleted);
    EXPECT_EQ(v0_of(b), kDeleted);
    // The stamp grows as threads become ready, so a smaller one for a means it was released before
    // b and will run first at equal priority.
    EXPECT_LT(t(a).ready_stamp, t(b).ready_stamp);
    EXPECT_TRUE(kernel::reschedule_requested);
    EXPECT_EQ(call("thsemap", 5, static_cast<u32>(id)), kUnknownSema);
}

TEST_F(IopObjects, AStaleSemaphoreEntryTakesNoSignal) {
    const s32 id = create_sema(0, 5);
    const s32 a = run_new();
    call("thsemap", 8, static_cast<u32>(id));
    const s32 b = run_new();
    call("thsemap", 8, static_cast<u32>(id));
    switch_now();
    // Gives a the result -418 and makes it ready, but its entry stays at the front of the queue,
    // ahead of b.
    release_otherwise(a);
    EXPECT_EQ(sema_waiters(id), 1u) << "a's entry is stale";
    EXPECT_EQ(call("thsemap", 6, static_cast<u32>(id)), 0);
    EXPECT_EQ(v0_of(a), -418) << "the signal did not reach a";
    EXPECT_FALSE(waits(b));
    EXPECT_EQ(v0_of(b), 0);

    // a waits again, is released again, then waits on another semaphore: its entry on the first must
    // not wake it from that wait.
    const s32 second = create_sema(0, 5);
    const s32 other = create_sema(0, 5);
    // Both threads are ready at the same priority and a became ready first, so it is the one to
    // run.
    EXPECT_EQ(switch_now(), a);
    call("thsemap", 8, static_cast<u32>(second));
    EXPECT_EQ(switch_now(), b);
    // Leaves a stale entry for a on the second semaphore while that semaphore has no real waiter.
    release_otherwise(a);
    kernel::block_current(cpu, 1, 0);  // b sleeps
    EXPECT_EQ(switch_now(), a);
    // Now a really is waiting, and on a semaphore. A test of the thread's status and wait kind
    // alone would take its old entry on the second semaphore for a live one.
    call("thsemap", 8, static_cast<u32>(other));
    EXPECT_EQ(switch_now(), 0);
    EXPECT_EQ(call("thsemap", 6, static_cast<u32>(second)), 0);
    EXPECT_TRUE(waits(a));
    EXPECT_EQ(sema_count(second), 1) << "with only a stale entry the signal counts";
    // The entry on the semaphore that a does wait for still works, so passing over the stale one
    // has not harmed the real wait.
    EXPECT_EQ(call("thsemap", 6, static_cast<u32>(other)), 0);
    EXPECT_FALSE(waits(a));
}

TEST_F(IopObjects, AnEndedOrDeletedWaiterIsSkipped) {
    const s32 id = create_sema(0, 5);
    const s32 a = run_new();
    call("thsemap", 8, static_cast<u32>(id));
    switch_now();
    // Stands in for a terminate, which would end the thread without taking its entry out of the
    // semaphore's queue.
    t(a).status = kernel::kDormant;  // terminated
    ASSERT_TRUE(kernel::delete_thread(a));
    // The entry now names a thread that no longer exists. Counting the waiters must cope with
    // that, and so must the signal below, which raises the count instead.
    EXPECT_EQ(sema_waiters(id), 0u);
    call("thsemap", 6, static_cast<u32>(id));
    EXPECT_EQ(sema_count(id), 1);
}

TEST_F(IopObjects, WaitingWhereNoThreadCanWaitFailsAsThePoll) {
    const s32 id = create_sema(0, 1);
    {
        test::StderrCapture err;
        EXPECT_EQ(call("thsemap", 8, static_cast<u32>(id)), kSemaZero) << "no thread runs";
        EXPECT_EQ(err.text(), "[iop] blocking call outside a thread (kind 3)\n");
    }
    const s32 a = run_new();
    // Here there is a current thread, but it is inside a nested guest call and cannot be switched
    // away from. The wait has to fail as it did with no thread at all.
    kernel::guest_call_depth = 1;
    {
        test::StderrCapture err;
        EXPECT_EQ(call("thsemap", 8, static_cast<u32>(id)), kSemaZero) << "inside a nested call";
        EXPECT_EQ(err.text(), "[iop] blocking call outside a thread (kind 3)\n");
    }
    kernel::guest_call_depth = 0;
    EXPECT_EQ(t(a).status, kernel::kRun);
    // The failed wait must leave no entry behind. If one were left, the next signal could go to it
    // and the count would stay 0.
    EXPECT_EQ(sema_waiters(id), 0u);
    call("thsemap", 6, static_cast<u32>(id));
    EXPECT_EQ(sema_count(id), 1) << "no phantom entry swallowed the signal";
}

// --- event flags ---------------------------------------------------------------------

TEST_F(IopObjects, EventFlagConditionsAndClearing) {
    struct Case {
        u32 bits, pattern, mode;
        s32 result;
        u32 bits_after;
    };
    // Mode 0x01 asks for any of the pattern's bits instead of all, 0x10 clears the pattern's bits
    // and 0x20 clears the whole flag, also when both are given. With 0x7, pattern 0x3 and mode
    // 0x10, 0x4 is left. A pattern of 0 is met when all bits are asked for and never when any is.
    // A failed poll clears nothing.
    const std::vector<Case> cases = {
        {0x3, 0x3, 0x00, 0, 0x3},           {0x1, 0x3, 0x00, kCondition, 0x1},
        {0x1, 0x3, 0x01, 0, 0x1},           {0x4, 0x3, 0x01, kCondition, 0x4},
        {0x5, 0x0, 0x00, 0, 0x5},           {0x5, 0x0, 0x01, kCondition, 0x5},
        {0x7, 0x3, 0x10, 0, 0x4},           {0x7, 0x1, 0x11, 0, 0x6},
        {0x7, 0x1, 0x20, 0, 0x0},           {0x7, 0x1, 0x30, 0, 0x0},
        {0x7, 0x1, 0xFFFFFFCE, 0, 0x7},  // only bits 0x01, 0x10 and 0x20 of the mode count
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.bits) + " pattern " + std::to_string(k.pattern) + " mode " +
                     std::to_string(k.mode));
        const s32 id = create_flag(k.bits);
        write32(kResult, kSentinel);
        EXPECT_EQ(call("thevent", 11, static_cast<u32>(id), k.pattern, k.mode, kResult), k.result);
        EXPECT_EQ(read32(kResult), k.result == 0 ? k.bits : kSentinel) << "the bits before any clearing";
        EXPECT_EQ(flag_bits(id), k.bits_after);
        // The first poll may have cleared bits, so the second export gets a fresh flag with the
        // same start value.
        const s32 same = create_flag(k.bits);
        // Address 0 is ordinary IOP RAM that can be read back, so a store through a null result
        // address would show here.
        write32(0, kSentinel);
        EXPECT_EQ(call("thevent", 12, static_cast<u32>(same), k.pattern, k.mode, 0), k.result) << "iPollEventFlag";
        EXPECT_EQ(read32(0), kSentinel) << "a result address of 0 is never written";
        EXPECT_EQ(flag_bits(same), k.bits_after);
    }
}

TEST_F(IopObjects, ClearKeepsTheMaskedBits) {
    const s32 id = create_flag(0xF0F0);
    EXPECT_EQ(call("thevent", 8, static_cast<u32>(id), 0xFFFFFFFF), 0);
    EXPECT_EQ(flag_bits(id), 0xF0F0u);
    // The argument is the set of bits to keep, not to clear: 0xF0F0 and 0x00F0 leave 0x00F0. That
    // is why all ones changes nothing and 0 empties the flag.
    EXPECT_EQ(call("thevent", 9, static_cast<u32>(id), 0x00F0), 0);
    EXPECT_EQ(flag_bits(id), 0x00F0u);
    EXPECT_EQ(call("thevent", 8, static_cast<u32>(id), 0), 0);
    EXPECT_EQ(flag_bits(id), 0u);
}

TEST_F(IopObjects, SetEventFlagWakesEverySatisfiedWaiterInArrivalOrder) {
    struct Waiting {
        u32 pattern, mode;
    };
    struct Case {
        std::vector<Waiting> waiting;
        u32 set;
        std::vector<bool> woken;
        std::vector<u32> seen;  // the result word of each woken waiter
        u32 bits_after;
    };
    // The waiters are tried in turn against the bits as the earlier ones left them. In the fourth
    // case 0x6 meets the first wait, which sees 0x6 and clears everything, so the second no longer
    // finds its 0x4.
    const std::vector<Case> cases = {
        {{{0x1, 0}, {0x1, 0}, {0x2, 0}}, 0x3, {true, true, true}, {0x3, 0x3, 0x3}, 0x3},
        {{{0x1, 0x10}, {0x1, 0}}, 0x1, {true, false}, {0x1}, 0x0},    // the first takes the bit
        {{{0x1, 0}, {0x1, 0x10}, {0x1, 0}}, 0x1, {true, true, false}, {0x1, 0x1}, 0x0},
        {{{0x2, 0x21}, {0x4, 0}}, 0x6, {true, false}, {0x6}, 0x0},     // clear-all wipes what the second wanted
        {{{0x0, 0x01}}, 0xFFFFFFFF, {false}, {}, 0xFFFFFFFF},          // an OR wait on 0 is never met
    };
    // The kernel is not reset between cases. Each one ends by putting its threads to sleep until
    // none runs, so the next case can start its own.
    for (const Case& k : cases) {
        const s32 id = create_flag(0);
        std::vector<s32> threads;
        for (std::size_t i = 0; i < k.waiting.size(); ++i) {
            threads.push_back(run_new());
            // Each waiter gets its own result word, so what one thread saw cannot be overwritten
            // by the next.
            EXPECT_EQ(call("thevent", 10, static_cast<u32>(id), k.waiting[i].pattern, k.waiting[i].mode,
                           kResult + 4 * static_cast<u32>(i)),
                      0);
            EXPECT_EQ(t(threads.back()).wait_kind, kernel::kWaitEventFlag);
            switch_now();
        }
        EXPECT_EQ(flag_waiters(id), static_cast<u32>(threads.size()));
        // Written after the waits are queued, so any change to these words comes from the set
        // below.
        for (std::size_t i = 0; i < threads.size(); ++i) write32(kResult + 4 * static_cast<u32>(i), kSentinel);
        EXPECT_EQ(call("thevent", 6, static_cast<u32>(id), k.set), 0);
        std::vector<bool> woken;
        std::vector<u32> seen;
        u64 last_stamp = 0;
        for (std::size_t i = 0; i < threads.size(); ++i) {
            woken.push_back(!waits(threads[i]));
            const u32 word = read32(kResult + 4 * static_cast<u32>(i));
            if (woken.back()) {
                seen.push_back(word);
                // The wait result in v0 is a plain 0; the bits that met the condition go only to
                // the result word.
                EXPECT_EQ(v0_of(threads[i]), 0);
                EXPECT_GT(t(threads[i]).ready_stamp, last_stamp) << "arrival order";
                last_stamp = t(threads[i]).ready_stamp;
            } else {
                EXPECT_EQ(word, kSentinel);
            }
        }
        EXPECT_EQ(woken, k.woken);
        EXPECT_EQ(seen, k.seen);
        // A set raises the bits first and the woken waiters then clear theirs, so this is what
        // remains after the last of them.
        EXPECT_EQ(flag_bits(id), k.bits_after);
        // Whoever still waits goes when the flag is deleted.
        EXPECT_EQ(call("thevent", 5, static_cast<u32>(id)), 0);
        for (s32 thread : threads) EXPECT_FALSE(waits(thread));
        for (std::size_t i = 0; i < threads.size(); ++i) {
            if (!k.woken[i]) {
                EXPECT_EQ(v0_of(threads[i]), kDeleted);
            }
        }
        while (switch_now() != 0) kernel::block_current(cpu, 1, 0);
    }
}

TEST_F(IopObjects, EventFlagStatusAndStaleWaiters) {
    const s32 id = create_flag(0x10, 0x200, 0x300);
    const s32 a = run_new();
    call("thevent", 10, static_cast<u32>(id), 0x1, 0, kResult);
    const s32 b = run_new();
    // A result address of 0 is allowed for a wait as well; this waiter is woken without a store.
    call("thevent", 10, static_cast<u32>(id), 0x1, 0, 0);
    switch_now();
    // Words 3 and 4 are the bits and both waiters. As with semaphores, word 2 stays 0 and does not
    // show the initial bits.
    EXPECT_EQ(status_words("thevent", 14, id, 5), (std::vector<u32>{0x200, 0x300, 0, 0x10, 2, kSentinel}));
    release_otherwise(a);
    EXPECT_EQ(flag_waiters(id), 1u);
    write32(kResult, kSentinel);
    // Bit 0x1 would satisfy both entries. Only b may be woken, because a has already been given
    // -418 and may be using its result word for something else.
    call("thevent", 7, static_cast<u32>(id), 0x1);
    EXPECT_EQ(read32(kResult), kSentinel) << "a stale entry's result address is not written";
    EXPECT_EQ(v0_of(a), -418);
    EXPECT_FALSE(waits(b));
    EXPECT_EQ(flag_waiters(id), 0u);
}

TEST_F(IopObjects, WaitEventFlagWithoutAThreadQueuesNothing) {
    const s32 id = create_flag(0);
    test::StderrCapture err;
    EXPECT_EQ(call("thevent", 10, static_cast<u32>(id), 0x1, 0, kResult), kCondition);
    // With no thread running, an event flag wait fails silently, whereas the semaphore wait prints
    // a line for the same situation.
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(flag_waiters(id), 0u);
    write32(kResult, 0);
    // An all-bits wait on pattern 0 is met whatever the flag holds, so it succeeds before the
    // question of a thread arises.
    EXPECT_EQ(call("thevent", 10, static_cast<u32>(id), 0x0, 0, kResult), 0) << "met at once: no thread needed";
}

// --- message boxes -----------------------------------------------------------------------

TEST_F(IopObjects, MessagesComeOutInSendOrderAndAreNeverTouched) {
    const s32 id = create_mbx();
    const u32 messages[] = {0x120000, 0x120010, 0x120020};
    // Each message gets a first word of its own, 0xC0DE0000, 0xC0DE0010 and 0xC0DE0020, so a box
    // that linked messages through guest memory would be caught by the last check.
    for (u32 m : messages) write32(m, 0xC0DE0000 | m);
    EXPECT_EQ(call("thmsgbx", 6, static_cast<u32>(id), messages[0]), 0);
    EXPECT_EQ(call("thmsgbx", 7, static_cast<u32>(id), messages[1]), 0);
    EXPECT_EQ(call("thmsgbx", 6, static_cast<u32>(id), messages[2]), 0);
    run_new();
    for (u32 m : messages) {
        // The second message is taken with the poll and the others with the wait, which shows that
        // both draw from the same queue. With a message present the wait returns at once and the
        // thread keeps running.
        EXPECT_EQ(call("thmsgbx", m == messages[1] ? 9 : 8, kResult, static_cast<u32>(id)), 0);
        EXPECT_EQ(read32(kResult), m);
        EXPECT_EQ(kernel::current_thread()->status, kernel::kRun);
    }
    write32(kResult, kSentinel);
    EXPECT_EQ(call("thmsgbx", 9, kResult, static_cast<u32>(id)), kEmpty);
    EXPECT_EQ(read32(kResult), kSentinel);
    for (u32 m : messages) EXPECT_EQ(read32(m), 0xC0DE0000 | m);
}

TEST_F(IopObjects, WaitingReceiversTakeSendsInArrivalOrder) {
    const s32 id = create_mbx();
    // The less urgent thread comes first, so arrival order and priority order disagree here too.
    const s32 a = run_new(30);
    EXPECT_EQ(call("thmsgbx", 8, kResult, static_cast<u32>(id)), 0);
    EXPECT_EQ(t(a).wait_kind, kernel::kWaitMessageBox);
    const s32 b = run_new(10);
    call("thmsgbx", 8, kResult + 4, static_cast<u32>(id));
    switch_now();
    // The send itself stores the message through the receiver's result address and ends its wait;
    // the receiver need not run first. 0x1111 is only passed along as a number and not read
    // through.
    EXPECT_EQ(call("thmsgbx", 6, static_cast<u32>(id), 0x1111), 0);
    EXPECT_FALSE(waits(a));
    EXPECT_TRUE(waits(b));
    EXPECT_EQ(read32(kResult), 0x1111u);
    EXPECT_EQ(call("thmsgbx", 7, static_cast<u32>(id), 0x2222), 0);
    EXPECT_FALSE(waits(b));
    EXPECT_EQ(read32(kResult + 4), 0x2222u);
    EXPECT_EQ(v0_of(a), 0);
    EXPECT_EQ(v0_of(b), 0);
    EXPECT_TRUE(kernel::message_boxes.at(id).messages.empty()) << "handed over, not queued";
}

TEST_F(IopObjects, ASendSkipsReceiversWhoseWaitEndedOtherwise) {
    const s32 id = create_mbx();
    const s32 gone = run_new();
    call("thmsgbx", 8, kResult, static_cast<u32>(id));
    const s32 elsewhere = run_new();
    call("thmsgbx", 8, kResult + 4, static_cast<u32>(id));
    const s32 live = run_new();
    call("thmsgbx", 8, kResult + 8, static_cast<u32>(id));
    switch_now();
    // Leaves the queue with three different entries: a thread that is gone, one whose wait ended
    // by another route, and one still receiving.
    t(gone).status = kernel::kDormant;
    kernel::delete_thread(gone);
    release_otherwise(elsewhere);
    kernel::reschedule_requested = false;
    for (u32 i = 0; i < 3; ++i) write32(kResult + 4 * i, kSentinel);
    // A single send has to get past both dead entries and reach the third.
    EXPECT_EQ(call("thmsgbx", 6, static_cast<u32>(id), 0x3333), 0);
    EXPECT_EQ(read32(kResult + 4), kSentinel) << "no message to a thread that no longer receives";
    EXPECT_EQ(read32(kResult + 8), 0x3333u);
    EXPECT_FALSE(waits(live));
    // No receiver is left now, so the message has to stay in the box for a later receive.
    EXPECT_EQ(call("thmsgbx", 6, static_cast<u32>(id), 0x4444), 0);
    EXPECT_EQ(kernel::message_boxes.at(id).messages, (std::deque<u32>{0x4444})) << "kept, not dropped";
}

TEST_F(IopObjects, DeletingABoxReleasesItsReceivers) {
    const s32 id = create_mbx();
    const s32 a = run_new();
    write32(kResult, kSentinel);
    call("thmsgbx", 8, kResult, static_cast<u32>(id));
    switch_now();
    EXPECT_EQ(call("thmsgbx", 5, static_cast<u32>(id)), 0);
    EXPECT_FALSE(waits(a));
    EXPECT_EQ(v0_of(a), kDeleted);
    // A receiver released by the deletion gets only the code in v0; its result word is not
    // touched.
    EXPECT_EQ(read32(kResult), kSentinel);
    // A second delete still answers 0, in contrast to a semaphore, whose second delete gives the
    // unknown-id code.
    EXPECT_EQ(call("thmsgbx", 5, static_cast<u32>(id)), 0);
}

TEST_F(IopObjects, ReceivingWhereNoThreadCanWaitReportsAnEmptyBox) {
    const s32 id = create_mbx();
    write32(kResult, kSentinel);
    EXPECT_EQ(call("thmsgbx", 8, kResult, static_cast<u32>(id)), kEmpty);
    run_new();
    kernel::guest_call_depth = 1;
    {
        test::StderrCapture err;
        EXPECT_EQ(call("thmsgbx", 8, kResult, static_cast<u32>(id)), kEmpty);
        EXPECT_EQ(err.text(), "[iop] blocking call outside a thread (kind 5)\n");
    }
    kernel::guest_call_depth = 0;
    EXPECT_EQ(read32(kResult), kSentinel);
    // Looks at the stored entries directly. A count of live waiters could read 0 even with a dead
    // entry left in the list.
    EXPECT_TRUE(kernel::message_boxes.at(id).waiters.empty());
}

// --- fixed pools -----------------------------------------------------------------------

TEST_F(IopObjects, FixedBlocksGoOutUpwardsAndComeBackLastFreedFirst) {
    const s32 id = create_fpl(10, 3);
    ASSERT_GT(id, 0);
    const u32 base = kernel::fixed_pools.at(id).base;
    // A size of 10 is rounded up to the next multiple of 4, so the blocks lie 12 bytes apart.
    EXPECT_EQ(kernel::fixed_pools.at(id).block_size, 12u);
    // The pool is created before any thread, so no stack has been allocated yet and it gets the
    // start of user memory.
    EXPECT_EQ(base, kernel::kUserBase);
    run_new();
    EXPECT_EQ(static_cast<u32>(call("thfpool", 6, static_cast<u32>(id))), base);
    EXPECT_EQ(static_cast<u32>(call("thfpool", 7, static_cast<u32>(id))), base + 12);
    EXPECT_EQ(static_cast<u32>(call("thfpool", 8, static_cast<u32>(id))), base + 24);
    // An empty pool answers a poll with 0 in place of an address, not with an error code.
    EXPECT_EQ(call("thfpool", 7, static_cast<u32>(id)), 0);
    EXPECT_EQ(call("thfpool", 9, static_cast<u32>(id), base + 12), 0);
    // The second block is freed first and the first block last, so a stack hands out base and then
    // base + 12, while a queue would give them the other way round.
    EXPECT_EQ(call("thfpool", 9, static_cast<u32>(id), base), 0);
    EXPECT_EQ(static_cast<u32>(call("thfpool", 7, static_cast<u32>(id))), base);
    EXPECT_EQ(static_cast<u32>(call("thfpool", 7, static_cast<u32>(id))), base + 12);
}

TEST_F(IopObjects, PoolSizesThatCannotBeMetTakeNoMemory) {
    struct Case {
        u32 size, count;
    };
    const std::vector<Case> cases = {
        {4, 0xFFFFFFFF},           // a count that would fill the host with free-stack entries
        {0x40000000, 4},           // the 32-bit product is 0
        {0xFFFFFFFF, 1},           // the rounded size wraps to 0 in 32 bits
        {0x80000001, 2},           // the 32-bit product is 16
        {0, 1000},                 // blocks of no size
        {16, 0x20000},             // more than IOP user memory
    };
    // Both are recorded before any attempt. A refused pool must neither keep part of its memory
    // nor use up an id.
    const u32 free_before = kernel::total_free_memory();
    const s32 next = kernel::next_object_id;
    test::StderrCapture err;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.size) + " x " + std::to_string(k.count));
        EXPECT_EQ(create_fpl(k.size, k.count), kNoMemory);
    }
    // Sizes are rounded up to 8 here. 0xFFFFFFF9 plus 7 is exactly 2 to the 32nd, so in 32 bits
    // the rounded size would be 0 and look easy to satisfy. 0x200000 does not wrap and is simply
    // too large.
    for (u32 size : {0xFFFFFFF9u, 0xFFFFFFFFu, 0x200000u}) EXPECT_EQ(create_vpl(size), kNoMemory) << size;
    EXPECT_EQ(kernel::total_free_memory(), free_before);
    EXPECT_EQ(kernel::next_object_id, next);
    EXPECT_TRUE(kernel::fixed_pools.empty());
    EXPECT_TRUE(kernel::variable_pools.empty());
}

TEST_F(IopObjects, FreeingToAWaiterHandsTheBlockOver) {
    const s32 id = create_fpl(16, 1);
    const u32 base = kernel::fixed_pools.at(id).base;
    const s32 a = run_new();
    EXPECT_EQ(static_cast<u32>(call("thfpool", 6, static_cast<u32>(id))), base);
    // The pool's one block is already out, so this call starts a wait. The address cannot be known
    // yet and reaches v0 only when a block is freed.
    EXPECT_EQ(call("thfpool", 6, static_cast<u32>(id)), 0x5EED) << "v0 is not written before the wait";
    EXPECT_EQ(t(a).wait_kind, kernel::kWaitFixedPool);
    const s32 b = run_new();
    call("thfpool", 6, static_cast<u32>(id));
    switch_now();
    release_otherwise(a);
    EXPECT_EQ(call("thfpool", 9, static_cast<u32>(id), base), 0);
    EXPECT_EQ(static_cast<u32>(v0_of(b)), base) << "the stale entry of a is passed over";
    // The freed block went straight to b. Had it also been put on the free stack, the next
    // allocation would hand out memory that b already owns.
    EXPECT_TRUE(kernel::fixed_pools.at(id).free_blocks.empty());
    // With nobody waiting, the same call puts the block back on the stack.
    EXPECT_EQ(call("thfpool", 9, static_cast<u32>(id), base), 0);
    EXPECT_EQ(kernel::fixed_pools.at(id).free_blocks, (std::vector<u32>{base}));
}

TEST_F(IopObjects, TheFreeStackNeverOutgrowsThePool) {
    const s32 id = create_fpl(16, 2);
    // Both blocks are free from the start, so the stack is already full. Ten more frees, here of
    // an address outside the pool, must not make it longer than the block count.
    for (int i = 0; i < 10; ++i) call("thfpool", 9, static_cast<u32>(id), 0xDEAD0000);
    EXPECT_EQ(kernel::fixed_pools.at(id).free_blocks.size(), 2u);
}

TEST_F(IopObjects, DeletingAFixedPoolFreesItsAreaAndReleasesItsWaiters) {
    const u32 free_before = kernel::total_free_memory();
    // With no blocks at all, an allocation must wait, yet the pool still takes some memory, which
    // the deletion has to give back.
    const s32 id = create_fpl(16, 0);
    EXPECT_LT(kernel::total_free_memory(), free_before);
    const s32 a = run_new();
    call("thfpool", 6, static_cast<u32>(id));
    EXPECT_TRUE(waits(a));
    switch_now();
    EXPECT_EQ(call("thfpool", 5, static_cast<u32>(id)), 0);
    EXPECT_EQ(v0_of(a), kDeleted);
    // The 0x400 bytes are the stack that run_new asks for, so the pool's own area has been
    // returned in full.
    EXPECT_EQ(kernel::total_free_memory(), free_before - 0x400) << "only the thread's stack is still held";
    // The id counter starts at 1, so 0 names no pool. The bad id wins over the missing thread.
    EXPECT_EQ(call("thfpool", 6, 0), kUnknownFpl) << "no thread runs: the id is checked first";
    const s32 empty = create_fpl(8, 0);
    test::StderrCapture err;
    EXPECT_EQ(call("thfpool", 6, static_cast<u32>(empty)), 0) << "no thread to wait: no block";
    EXPECT_EQ(err.text(), "[iop] blocking call outside a thread (kind 6)\n");
}

// --- variable pools ---------------------------------------------------------------------

TEST_F(IopObjects, VariableBlocksAreFirstFitInAddressOrder) {
    const s32 id = create_vpl(100);
    const u32 base = vpl_base(id);
    // 100 is rounded up to 104. Words 2 and 3 are the total and the free size, equal while nothing
    // is allocated, and word 4 counts the waiters.
    EXPECT_EQ(status_words("thvpool", 11, id, 5), (std::vector<u32>{0x11, 0x22, 104, 104, 0, kSentinel}));
    struct Step {
        char op;  // a allocate, f free
        u32 argument;
        s64 result;  // the address as an offset from the base, or a code
    };
    // A request for 0 still takes 8 bytes, which is why 24 lands at 32 and not at 24. Freeing
    // offset 9, where no block starts, changes nothing. 48 bytes then remain from 56: a request
    // for 50 rounds to 56 and fails, 48 fits exactly, and after that not even 1 byte is left.
    const std::vector<Step> steps = {
        {'a', 8, 0},  {'a', 16, 8},      {'a', 0, 24},  {'f', 8, 0},  {'a', 16, 8},        {'a', 24, 32},
        {'f', 9, 0},  {'a', 50, kNoMemory}, {'a', 48, 56}, {'a', 1, kNoMemory}, {'a', 0xFFFFFFF9, kNoMemory},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(1, s.op) + std::to_string(s.argument));
        if (s.op == 'f') {
            EXPECT_EQ(call("thvpool", 9, static_cast<u32>(id), base + s.argument), 0);
        } else {
            const s32 v = call("thvpool", 7, static_cast<u32>(id), s.argument);
            // A negative result in the table is an error code to compare as it stands; anything
            // else is an offset to add to the base.
            EXPECT_EQ(v, s.result < 0 ? static_cast<s32>(s.result) : static_cast<s32>(base + s.result));
        }
    }
    EXPECT_EQ(status_words("thvpool", 12, id, 5)[3], 0u);
    EXPECT_EQ(call("thvpool", 9, static_cast<u32>(id), base + 32), 0);
    EXPECT_EQ(status_words("thvpool", 11, id, 5)[3], 24u) << "the sum freed, not the largest hole";
    // A status address of 0 is accepted and still answers 0.
    EXPECT_EQ(call("thvpool", 11, static_cast<u32>(id), 0), 0);
}

TEST_F(IopObjects, VariablePoolRequestsAreServedInOrderWhileTheFrontFits) {
    const s32 id = create_vpl(64);
    const u32 base = vpl_base(id);
    EXPECT_EQ(static_cast<u32>(call("thvpool", 7, static_cast<u32>(id), 32)), base);
    EXPECT_EQ(static_cast<u32>(call("thvpool", 7, static_cast<u32>(id), 32)), base + 32);
    const s32 big = run_new();
    // The whole pool is asked for while both halves are taken, so this request can be met only
    // after two frees.
    EXPECT_EQ(call("thvpool", 6, static_cast<u32>(id), 64), 0x5EED);
    EXPECT_EQ(t(big).wait_kind, kernel::kWaitVariablePool);
    const s32 small = run_new();
    call("thvpool", 6, static_cast<u32>(id), 8);
    switch_now();
    EXPECT_EQ(status_words("thvpool", 11, id, 5)[4], 2u);
    // 32 bytes are free now, enough for the request of 8, but the one of 64 stands in front of it
    // and blocks the queue.
    call("thvpool", 9, static_cast<u32>(id), base + 32);
    EXPECT_TRUE(waits(big));
    EXPECT_TRUE(waits(small)) << "the small request does not overtake the big one";
    release_otherwise(big);
    EXPECT_EQ(status_words("thvpool", 11, id, 5)[4], 1u);
    call("thvpool", 9, static_cast<u32>(id), base);
    EXPECT_FALSE(waits(small));
    // Both halves are free by now, so first fit places the 8 bytes at the start of the pool. An
    // address of base + 32 would mean the small request had been served earlier, from the half
    // freed first.
    EXPECT_EQ(static_cast<u32>(v0_of(small)), base) << "the stale big request took nothing";
    EXPECT_EQ(kernel::variable_pools.at(id).allocations.size(), 1u);
}

TEST_F(IopObjects, DeletingAVariablePoolReleasesItsWaiters) {
    const u32 free_before = kernel::total_free_memory();
    const s32 id = create_vpl(8);
    const s32 a = run_new();
    // The request for 16 is larger than the whole pool. It is made to wait all the same, and here
    // only the deletion ends that wait.
    call("thvpool", 6, static_cast<u32>(id), 16);
    switch_now();
    kernel::reschedule_requested = false;
    EXPECT_EQ(call("thvpool", 5, static_cast<u32>(id)), 0);
    EXPECT_EQ(v0_of(a), kDeleted);
    EXPECT_TRUE(kernel::reschedule_requested);
    // What is missing is again the thread's 0x400 byte stack; the pool's memory has come back.
    EXPECT_EQ(kernel::total_free_memory(), free_before - 0x400);
    EXPECT_EQ(call("thvpool", 5, static_cast<u32>(id)), kUnknownVpl);
    const s32 other = create_vpl(8);
    // Uses up the pool, so that the request below would have to wait and meets the case where no
    // thread can.
    call("thvpool", 7, static_cast<u32>(other), 8);
    test::StderrCapture err;
    EXPECT_EQ(call("thvpool", 6, static_cast<u32>(other), 8), kNoMemory) << "no thread to wait: no room";
    EXPECT_EQ(err.text(), "[iop] blocking call outside a thread (kind 10)\n");
}

}  // namespace
