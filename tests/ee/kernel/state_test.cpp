// The "eekern" section: its empty form, a round trip of every table, and saving inside a handler.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/guest_word.h"
#include "ee/kernel/kernel.h"
#include "kernel_fixture.h"
#include "support/state_support.h"

namespace {

using namespace kernel_test;

// Saving and loading both pass kernel::save_state, so one function defines the field order for
// both directions.
std::vector<u8> save_kernel() { return test::save_section(kernel::save_state); }
void load_kernel(const std::vector<u8>& bytes) { EXPECT_EQ(test::load_section(bytes, kernel::save_state), 0u); }

TEST(KernelState, AnEmptyKernelWritesTheTagSixZeroCountsAndTheScalars) {
    // Only a reset, not boot(), which would add thread 1 and make the first count nonzero.
    test::reset_machine();
    kernel::current_thread_id = 5;
    kernel::next_handler_id = 9;
    kernel::ready_counter = 0x1122334455;
    kernel::osd_config = 4;
    kernel::boot_argv = 0x2000;
    const std::vector<u8> b = save_kernel();
    // The tag takes bytes 0 to 7 and five table counts 8 to 27. The scalars follow at 28, 32 and
    // 36, one byte at 44, the fired alarm count at 45 and five words from 49, so 69 bytes in all.
    ASSERT_EQ(b.size(), 8u + 5 * 4 + 4 + 4 + 8 + 1 + 4 + 5 * 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 8), std::string("eekern\0\0", 8));
    for (u32 at : {8u, 12u, 16u, 20u, 24u}) EXPECT_EQ(load_le<u32>(b.data() + at), 0u) << at;  // threads ... alarms
    EXPECT_EQ(load_le<s32>(b.data() + 28), 5);
    EXPECT_EQ(load_le<s32>(b.data() + 32), 9);
    // The value needs more than 32 bits, so a counter cut to one word would be noticed.
    EXPECT_EQ(load_le<u64>(b.data() + 36), 0x1122334455u);
    EXPECT_EQ(load_le<u32>(b.data() + 45), 0u);  // fired alarms
    EXPECT_EQ(load_le<u32>(b.data() + 57), 4u);
    EXPECT_EQ(load_le<u32>(b.data() + 65), 0x2000u);
}

TEST(KernelState, EveryTableComesBackAndWaitersKeepTheirOrder) {
    boot();
    create(code(1), 10);
    create(code(2), 10);
    const s32 sema = static_cast<s32>(sys(64, 0));  // a parameter block of zeros: count 0
    // The waiter list and the two thread records are written by hand and must agree, since a
    // signal passes over a thread that is no longer waiting on this semaphore.
    kernel::semaphores[sema].waiters = {2, 3};
    for (s32 id : {2, 3}) {
        kernel::Thread& t = kernel::threads[id];
        t.status = kernel::kWait;
        t.wait_kind = kernel::kWaitSema;
        t.wait_id = sema;
    }
    sys(16, 2, code(5), static_cast<u32>(-1), 0x77);  // AddIntcHandler
    sys(18, 5, code(6), static_cast<u32>(-1), 0x88);  // AddDmacHandler
    kernel::alarms[4] = kernel::Alarm{code(7), 1, 2, {}, 0x9000};
    kernel::fired_alarms = {4};
    kernel::vsync_flag_address = 0x3000;
    const std::vector<u8> saved = save_kernel();

    // A second boot drops all that was set up, so whatever the checks find must come from the
    // loaded bytes.
    boot();
    load_kernel(saved);
    EXPECT_EQ(kernel::threads.size(), 3u);
    EXPECT_EQ(kernel::threads.at(3).entry, code(2));
    ASSERT_EQ(kernel::intc_handlers.size(), 1u);
    EXPECT_EQ(kernel::intc_handlers[0].arg, 0x77u);
    ASSERT_EQ(kernel::dmac_handlers.size(), 1u);
    EXPECT_EQ(kernel::dmac_handlers[0].handler, code(6));
    EXPECT_EQ(kernel::alarms.at(4).due, 0x9000u);
    EXPECT_EQ(kernel::fired_alarms, (std::deque<s32>{4}));
    EXPECT_EQ(kernel::vsync_flag_address, 0x3000u);
    // Saving again must give identical bytes, which also covers saved fields that have no check of
    // their own.
    EXPECT_EQ(save_kernel(), saved);
    // SignalSema finds the loaded record through the rebuilt index and wakes the first waiter.
    sys(66, static_cast<u32>(sema));
    EXPECT_EQ(kernel::threads.at(2).status, kernel::kReady);
    EXPECT_EQ(kernel::threads.at(3).status, kernel::kWait);
    // Only the first waiter left the list, which shows that the order 2, 3 survived the load.
    EXPECT_EQ(kernel::semaphores.at(sema).waiters, (std::deque<s32>{3}));
}

TEST(KernelState, SavingInsideAGuestHandlerIsRefused) {
    boot();
    kernel::handler_stack.push_back(code(3));
    // A try block is used so that the message can be compared; a save that returns normally is
    // recorded as a failure.
    try {
        save_kernel();
        ADD_FAILURE() << "saved";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the EE is inside an interrupt handler");
    }
    // Removes the faked handler so that it does not outlast this test.
    kernel::handler_stack.clear();
}

}  // namespace
