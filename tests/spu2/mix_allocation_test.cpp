// The mixing tick runs 1500 times a second and must not touch the heap: every allocation of this
// program is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "iop/kernel.h"
#include "spu2/spu2.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ps2;

void w16(u32 address, u32 value) { spu2::write(address, value, 2); }

TEST(Spu2Allocation, TheTickWithEveryVoiceAndTheStreamAllocatesNothing) {
    iop::kernel::reset();
    spu2::reset();
    for (u32 b = 0; b < 4; ++b) {
        spu2::ram()[0x5000 + 8 * b] = static_cast<u16>((b == 0 ? 0x400 : 0) | (b == 3 ? 0x300 : 0) | 0x24);
        for (u32 i = 1; i < 8; ++i) spu2::ram()[0x5000 + 8 * b + i] = static_cast<u16>(0x1234 * (i + b));
    }
    long sink_frames = 0;
    spu2::set_audio_sink([&sink_frames](const s16*, u64 count) { sink_frames += static_cast<long>(count); });
    for (u32 core = 0; core < 2; ++core) {
        const u32 c = 0x1F900000 + core * 0x400;
        for (u32 n = 0; n < 24; ++n) {
            w16(c + 0x1C0 + n * 12 + 2, 0x5000);
            w16(c + n * 16 + 4, 0x0400 + n * 0x100);
            w16(c + n * 16 + 6, 0x000F);
            w16(c + n * 16 + 0, (n & 1) != 0 ? 0x8040 : 0x1000);
            w16(c + n * 16 + 2, 0x2000);
        }
        w16(c + 0x1B0, core + 1);  // the stream input of each core
        spu2::dma_write(core, 0x10000, 4096, 1, core == 0 ? 4 : 7);
        w16(c + 0x1A0, 0xFFFF);
        w16(c + 0x1A2, 0xFF);
    }
    // The scheduler's array is the scheduler's: room for the tick and both channel completions.
    iop::kernel::event_heap.reserve(16);
    iop::kernel::clear_events();
    spu2::mix_tick();
    const long before = allocations.load();
    for (int i = 0; i < 3000; ++i) {
        iop::kernel::clear_events();
        spu2::mix_tick();
    }
    EXPECT_EQ(allocations.load() - before, 0);
    EXPECT_EQ(sink_frames, 3001 * 32);
    EXPECT_NE(spu2::voice(1, 23).phase, spu2::kOff);
    spu2::set_audio_sink({});
}

}  // namespace
