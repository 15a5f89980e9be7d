// Local-to-host reads across threads: the emulation thread asks, a render thread answers from the
// ring. A program of its own, because an allocated render ring stays active for the whole process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "dma/ring.h"
#include "gs/gs.h"
#include "gs/state.h"
#include "gs/transfer.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
using namespace ps2::gs;

// Test-only records for what the GIF would otherwise carry to the render side.
constexpr s32 kStartRead = 100;  // argument 0: nothing; starts a local-to-host transfer
constexpr s32 kWritePixel = 101;  // argument 0: x, argument 1: value
constexpr s32 kStop = 102;

constexpr u64 kBitbltbuf = u64{1} << 16;  // SBP 0, SBW 1, PSMCT32
constexpr u64 kTrxreg = u64{4} | u64{1} << 32;  // 4 x 1

void render_thread(std::atomic<bool>& stopped) {
    test::run_render_records(kStop, [](s32 kind, s32 argument0, s32 argument1, const u8* payload, u32 length) {
        const u32 quadwords = static_cast<u32>(argument0);
        switch (kind) {
        case hw::kRecordReadback: execute_readback(payload, length, quadwords); break;
        case hw::kRecordReadbackRefresh: refresh_readback(payload, length, quadwords); break;
        case kStartRead: start_transfer(1); break;
        case kWritePixel: write_pixel(kPsmCt32, 0, 1, argument0, 0, static_cast<u32>(argument1)); break;
        default: break;
        }
    });
    stopped = true;
}

// One EE read of the first quadwords of a fresh transfer of the same rectangle.
u32 first_word_of_next_read(u32 quadwords = 1) {
    hw::gs_ring_post(kStartRead, 0, 0, nullptr, 0);
    write_transfer_register(0x53, 1);
    u8 buffer[32];
    read_image(buffer, quadwords);
    u32 word;
    std::memcpy(&word, buffer, 4);
    return word;
}

// The first read waits for the render side; the second is served from the cache at once with what
// the first saw, while the render side refreshes the entry, so the third sees the change.
TEST(ReadbackThread, ACachedReadIsServedAtOnceAndRefreshedOneReadLate) {
    build_swizzle_tables();
    hw::gs_ring_allocate(hw::render_ring(), 1u << 16);
    if (!hw::render_ring_active()) GTEST_SKIP() << "the command rings are not built yet";
    reset_readback();
    registers() = {};
    transfer_state() = {};
    registers().bitbltbuf = kBitbltbuf;
    registers().trxreg = kTrxreg;
    write_pixel(kPsmCt32, 0, 1, 0, 0, 0x1111);
    write_transfer_register(0x50, kBitbltbuf);
    write_transfer_register(0x51, 0);
    write_transfer_register(0x52, kTrxreg);

    std::atomic<bool> stopped{false};
    std::thread consumer(render_thread, std::ref(stopped));
    EXPECT_EQ(first_word_of_next_read(), 0x1111u);
    hw::gs_ring_post(kWritePixel, 0, 0x2222, nullptr, 0);
    EXPECT_EQ(first_word_of_next_read(), 0x1111u);
    // A read of another size misses and waits, so the refresh before it has been served.
    EXPECT_EQ(first_word_of_next_read(2), 0x2222u);
    EXPECT_EQ(first_word_of_next_read(), 0x2222u);
    hw::gs_ring_post(kStop, 0, 0, nullptr, 0);
    consumer.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(readback_cache_entries().size(), 2u);
}

}  // namespace
