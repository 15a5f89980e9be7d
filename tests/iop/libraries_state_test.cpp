// The "ioplibs" snapshot section: the kernel objects of the native IOP libraries, their waiters and
// counters, and the older layouts a load still reads.
#include "iop/libraries_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "iop/objects.h"
#include "iop/state.h"
#include "iop/thbase.h"
#include "iop_support.h"
#include "support/state_support.h"

namespace {

using namespace ps2;
using namespace iop_test;
using namespace iop_test::enc;
namespace kernel = ps2::iop::kernel;
using ps2::iop::write32;

// Saves the IOP library objects, changes or clears them, loads the bytes back and compares. The
// objects are made through the same exported calls a module would use, or put straight into the
// kernel's maps where only the stored record matters. Waiters are entries in an object's list that
// name a thread, so tests with waiters save and load the whole IOP, while the others use the
// library section alone. The last tests cover older versions and damaged counts.
constexpr u32 kLoop = 0x30000;
// Parameter block for the create calls. Each helper fills it again before its call, so nothing in
// it has to survive between them.
constexpr u32 kBlock = 0x100000;

class IopLibsState : public Iop {
protected:
    void SetUp() override {
        Iop::SetUp();
        // The branch offset counts from the delay slot, so -1 jumps back to the branch itself. A
        // thread here runs forever without changing anything.
        put_code(kLoop, {beq(0, 0, -1), kNop});
    }
    static s32 create_sema(s32 initial) {
        write32(kBlock, 0);
        write32(kBlock + 4, 0);
        // The initial count is the third word of the block; the maximum after it stays 0.
        write32(kBlock + 8, static_cast<u32>(initial));
        write32(kBlock + 12, 0);
        return static_cast<s32>(call_export("thsemap", 4, kBlock));
    }
    static s32 create_fpl(u32 size, u32 count) {
        write32(kBlock, 0);
        write32(kBlock + 4, 0);
        // Block size and block count are the third and fourth words.
        write32(kBlock + 8, size);
        write32(kBlock + 12, count);
        return static_cast<s32>(call_export("thfpool", 4, kBlock));
    }
    // A new running thread that waits on the semaphore; the scheduler then picks no one.
    static s32 wait_on(s32 sema) {
        const s32 id = running_thread(kLoop, 10);
        EXPECT_EQ(call_export("thsemap", 8, static_cast<u32>(sema)), 0u);
        // The wait call only marks the current thread as waiting. The switch has to follow before
        // the next thread is made, so that this one's state is put away.
        switch_now();
        return id;
    }
    // The id must belong to an existing thread, as the result of the lookup is used directly.
    static bool waits(s32 id) { return kernel::find_thread(id)->status == kernel::kWait; }
    // The whole IOP, as a snapshot moves it: thread records first, then the library objects.
    static std::vector<u8> save_iop() { return test::save_section(ps2::iop::save_state); }
    // One function serves both directions: save_state writes or reads depending on the archive it
    // is given, so the two layouts cannot drift apart.
    static void load_iop(const std::vector<u8>& bytes) { EXPECT_EQ(test::load_section(bytes, ps2::iop::save_state), 0u); }
};

TEST_F(IopLibsState, NothingToSaveIsElevenEmptyTablesAndTheCounters) {
    const std::vector<u8> bytes = test::save_section(kernel::save_libs);
    // Eight bytes of tag with its NUL, eleven 32-bit counts that are all zero, and 92 bytes of
    // counters that are present even when no object exists.
    ASSERT_EQ(bytes.size(), 8u + 44 + 92);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data())), "ioplibs");
    EXPECT_EQ(std::vector<u8>(bytes.begin() + 8, bytes.begin() + 52), std::vector<u8>(44, 0));
    EXPECT_EQ(test::load_section(bytes, kernel::save_libs), 0u);
}

TEST_F(IopLibsState, ALoadBringsBackEveryObjectItsWaitersInOrderAndTheNextId) {
    const s32 sema = create_sema(0);
    // Braces evaluate from left to right, so the threads enter the semaphore's list in the order
    // they have here.
    const std::vector<s32> waiters = {wait_on(sema), wait_on(sema), wait_on(sema)};
    const s32 pool = create_fpl(16, 3);
    // Taking one of the three blocks leaves two free, which is the number expected after the load.
    const u32 block = call_export("thfpool", 7, static_cast<u32>(pool));
    kernel::alarms[7] = {0x40000, 0x55, true};
    kernel::vblank_handlers.push_back({1, 0x40100, 0x66});
    kernel::strtok_next = 0x1234;
    const std::vector<u8> saved = save_iop();

    // Everything changes after the save.
    call_export("thsemap", 6, static_cast<u32>(sema));
    call_export("thfpool", 9, static_cast<u32>(pool), block);
    // This uses up the next id. The load must remove the object and also wind the counter back, so
    // that creating another one gives the same id again.
    const s32 later = create_sema(5);
    kernel::alarms.clear();
    kernel::vblank_handlers.clear();
    kernel::strtok_next = 0;

    load_iop(saved);
    // Saving again must give the same bytes, which covers the fields not checked one by one below.
    EXPECT_EQ(save_iop(), saved);
    EXPECT_EQ(kernel::semaphores.count(later), 0u);
    EXPECT_EQ(create_sema(0), later) << "ids go on from the saved counter";
    EXPECT_EQ(kernel::fixed_pools.at(pool).free_blocks.size(), 2u);
    ASSERT_EQ(kernel::alarms.count(7), 1u);
    EXPECT_EQ(kernel::alarms.at(7).argument, 0x55u);
    ASSERT_EQ(kernel::vblank_handlers.size(), 1u);
    EXPECT_EQ(kernel::vblank_handlers[0].handler, 0x40100u);
    EXPECT_EQ(kernel::strtok_next, 0x1234u);
    // The restored waiters are live, and signals wake them in the saved order.
    for (std::size_t n = 0; n < waiters.size(); ++n) {
        EXPECT_EQ(call_export("thsemap", 6, static_cast<u32>(sema)), 0u);
        // After signal n, the waiters 0 to n are awake and the later ones still wait: after the
        // first signal only waiter 0 has left.
        for (std::size_t k = 0; k < waiters.size(); ++k) EXPECT_EQ(waits(waiters[k]), k > n) << n << " " << k;
    }
}

// Ending a wait by other means leaves the thread's entry in the semaphore's list. Saving filters
// such entries out; otherwise a later signal could be spent on a thread that no longer waits for
// it.
TEST_F(IopLibsState, AWaiterWhoseWaitEndedOtherwiseIsNotSaved) {
    const s32 sema = create_sema(0);
    const s32 gone = wait_on(sema);
    const s32 kept = wait_on(sema);
    kernel::release_wait(kernel::find_thread(gone), static_cast<u32>(-418));  // leaves its entry behind
    load_iop(save_iop());
    ASSERT_EQ(kernel::semaphores.at(sema).waiters.size(), 1u);
    EXPECT_EQ(kernel::semaphores.at(sema).waiters[0].thread, kept);
}

// A version-4 file says nothing about variable pools, so loading one leaves the existing pool
// alone. Timers do come from the file, but its shorter record has no mode, status or interrupt
// mode, and these must end up as zero.
TEST_F(IopLibsState, OlderFilesKeepVariablePoolsAndGiveTimersNoMode) {
    write32(kBlock, 0);
    write32(kBlock + 4, 0);
    write32(kBlock + 8, 0x1000);
    const s32 vpl = static_cast<s32>(call_export("thvpool", 4, kBlock));
    ASSERT_GT(vpl, 0);
    kernel::HardTimer timer;
    timer.id = 3;
    timer.compare = 900;
    // Mode, status and interrupt mode are set to something other than zero here, so the zeros
    // after the load cannot be values that were never set.
    timer.mode = 0x58;
    timer.status = 0x800;
    timer.interrupt_mode = true;
    timer.running = true;
    timer.generation = 12;
    kernel::hard_timers[3] = timer;

    // A version-4 file: no variable pools, and the 32-byte timer record.
    ps2::state::Writer w;
    // The version has to be set before saving, because save_libs chooses the layout by it. The
    // load below is given the same number.
    w.version = 4;
    kernel::save_libs(w);
    // With the map empty, the timer found after the load can only have come from the file.
    kernel::hard_timers.clear();
    EXPECT_EQ(test::load_section(w.bytes(), kernel::save_libs, 4), 0u);
    EXPECT_EQ(kernel::variable_pools.count(vpl), 1u);
    ASSERT_EQ(kernel::hard_timers.count(3), 1u);
    const kernel::HardTimer& loaded = kernel::hard_timers.at(3);
    EXPECT_EQ(loaded.id, 3u);
    EXPECT_EQ(loaded.compare, 900u);
    EXPECT_TRUE(loaded.running);
    EXPECT_EQ(loaded.generation, 12u);
    EXPECT_EQ(loaded.mode, 0u);
    EXPECT_EQ(loaded.status, 0u);
    EXPECT_FALSE(loaded.interrupt_mode);
}

// The count check must not ask more of a record than the file gives it: a section that ends right
// after many bare objects still loads.
TEST_F(IopLibsState, ManyObjectsWithoutListsLoadFromASectionThatEndsWithThem) {
    const std::function<void(s32)> kinds[] = {
        [](s32 id) { kernel::semaphores[id]; },
        [](s32 id) { kernel::fixed_pools[id]; },
    };
    for (const auto& make : kinds) {
        kernel::semaphores.clear();
        kernel::fixed_pools.clear();
        for (s32 id = 1; id <= 40; ++id) make(id);
        const std::vector<u8> bytes = test::save_section(kernel::save_libs);
        kernel::semaphores.clear();
        kernel::fixed_pools.clear();
        EXPECT_EQ(test::load_section(bytes, kernel::save_libs), 0u);
        // Only one of the two maps is filled in each round, so the sum checks whichever kind it
        // was.
        EXPECT_EQ(kernel::semaphores.size() + kernel::fixed_pools.size(), 40u);
    }
}

TEST_F(IopLibsState, AnInflatedCountIsRefusedBeforeItSizesAnything) {
    // The tag takes eight bytes, so the first table's count is in bytes 8 to 11. The load must
    // throw because the section cannot hold that many records, before any memory is set aside for
    // them.
    std::vector<u8> bytes = test::save_section(kernel::save_libs);
    bytes[8] = 0xFF;  // the semaphore count, now about 4 billion
    bytes[9] = 0xFF;
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    EXPECT_THROW(test::load_section(bytes, kernel::save_libs), std::runtime_error);
}

}  // namespace
