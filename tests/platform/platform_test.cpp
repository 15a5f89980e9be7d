/*
 * Checks the host layer for threads, address waits and process figures against the running system.
 * The thread tests start real threads and read back what they saw after joining them, while the
 * process tests feed fixed statm texts to the parser and then ask for live figures. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/address_wait.h"
#include "platform/process_stats.h"
#include "platform/thread.h"

namespace {

TEST(HostThread, RunsWithTheStackItAskedFor) {
    std::size_t stack = 0;
    auto t = ps2::platform::start_thread(
        [&] {
            pthread_attr_t a;
            pthread_getattr_np(pthread_self(), &a);
            pthread_attr_getstacksize(&a, &stack);
            pthread_attr_destroy(&a);
        },
        16u << 20);
    t->join();
    t->join();  // a second join does nothing
    // At least, not exactly: the system may give more than was asked for.
    EXPECT_GE(stack, std::size_t{16} << 20);
}

TEST(AddressWait, WaiterWakesWhenTheWordMoves) {
    std::atomic<ps2::u32> word{5};
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        ps2::platform::wait_while_equal(word, 5);
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke.load());
    // The new value must be stored before the wake, or the woken waiter could still find 5 and
    // wait on.
    word.store(6);
    ps2::platform::wake_all(word);
    waiter.join();
    EXPECT_TRUE(woke.load());
    ps2::platform::wait_while_equal(word, 5);  // a word that already differs does not block
}

TEST(ProcessStats, StatmResidentPages) {
    // The second field counts resident pages: 512 * 4096 bytes are 2 MiB. Texts without that field
    // give 0.
    EXPECT_DOUBLE_EQ(ps2::platform::statm_resident_mb("1000 512 10 1 0 5 0\n", 4096), 2.0);
    EXPECT_DOUBLE_EQ(ps2::platform::statm_resident_mb("1000", 4096), 0.0);
    EXPECT_DOUBLE_EQ(ps2::platform::statm_resident_mb("", 4096), 0.0);
    EXPECT_DOUBLE_EQ(ps2::platform::statm_resident_mb(nullptr, 4096), 0.0);
    EXPECT_DOUBLE_EQ(ps2::platform::statm_resident_mb("1 1", 0), 0.0);
    EXPECT_GT(ps2::platform::resident_memory_mb(), 0.0);
}

TEST(ProcessStats, CpuTimeGrowsWithWork) {
    double before = ps2::platform::process_cpu_seconds();
    // volatile keeps the compiler from dropping the additions that burn the CPU time.
    volatile ps2::u64 sink = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < until) sink = sink + 1;
    EXPECT_GT(ps2::platform::process_cpu_seconds(), before);
}

}  // namespace
