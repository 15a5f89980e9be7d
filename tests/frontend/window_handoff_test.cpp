// The frame hand-off between the emulation thread, which posts GS work, and the window thread, which
// executes it from the render ring and shows the frames (ThreadSanitizer checks the ownership).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "dma/ring.h"
#include "frontend/host.h"
#include "gif/gif.h"
#include "gs/gs.h"
#include "gs/state.h"
#include "state/snapshot.h"
#include "state/stream.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

class WindowHandoff : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gs::enable_render_ring(); }
    void SetUp() override {
        test::reset_machine();
        drain();
    }
    // Executes everything posted so far, as the window thread does between frames.
    static void drain() {
        while (render_pending(false, {}, {}, 8.0) != 0) {
        }
    }
};

TEST_F(WindowHandoff, FramesHandOverWithAtMostTwoAhead) {
    const u32 base = frames_shown();
    std::atomic<int> posted{0};
    std::thread emulation([&] {
        for (int i = 0; i < 3; ++i) {
            post_frame();
            ++posted;
        }
    });
    while (posted.load() < 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(posted.load(), 2);  // the third frame waits for one to be shown
    int titles = 0;
    auto title = [&] { ++titles; };
    EXPECT_EQ(render_pending(false, {}, title, 8.0), 1);
    emulation.join();
    EXPECT_EQ(render_pending(false, {}, title, 8.0), 1);
    EXPECT_EQ(render_pending(false, {}, title, 8.0), 1);
    EXPECT_EQ(render_pending(false, {}, title, 8.0), 0);
    EXPECT_EQ(titles, 3);
    EXPECT_EQ(frames_shown() - base, 3u);
    EXPECT_GT(wait_time_ms(0), 0.0);  // the blocked post counts as emulation idle
}

TEST_F(WindowHandoff, WorkerRecordsThatReachTheRenderSideAreDropped) {
    EXPECT_EQ(gs::drain_render_ring({}, 8.0), 0);  // nothing posted
    const u8 junk[32] = {0xFF};
    for (s32 kind : {s32{hw::kRecordVif1Fifo}, s32{hw::kRecordVif1Register}, s32{hw::kRecordVu1Reset}, s32{hw::kRecordWorkerFence},
                     s32{hw::kRecordPath2Idle}, s32{99}}) {
        ASSERT_TRUE(hw::gs_ring_push(hw::render_ring(), kind, 1, 2, junk, sizeof junk));
    }
    gs::write_privileged(0x120000A0, 6);  // DISPLAY2
    post_frame();
    const u64 primitives = gs::primitive_count();
    const u32 generation = gs::state_generation();
    int displays = 0;
    // The frame ends the drain with 1 even with budget to spare; the records before it did nothing.
    EXPECT_EQ(gs::drain_render_ring(
                  [&](const gs::DisplayRegs& shown) {
                      ++displays;
                      EXPECT_EQ(shown.display2, 6u);
                  },
                  1000.0),
              1);
    EXPECT_EQ(displays, 1);
    EXPECT_EQ(gs::primitive_count(), primitives);
    EXPECT_EQ(gs::state_generation(), generation);
    EXPECT_EQ(gs::drain_render_ring({}, 8.0), 0);
}

// A GIF packet that fills a 64 x 16 32-bit buffer at block 0 with one colour.
std::vector<u8> fill_packet(u32 colour) {
    std::vector<u64> q;
    auto qword = [&](u64 low, u64 high) {
        q.push_back(low);
        q.push_back(high);
    };
    qword(4 | (u64{1} << 60), 0xE);  // PACKED, NLOOP 4, one A+D register
    qword(u64{1} << 48, 0x50);  // BITBLTBUF: DBP 0, DBW 1, PSMCT32
    qword(0, 0x51);  // TRXPOS
    qword(64 | (u64{16} << 32), 0x52);  // TRXREG 64 x 16
    qword(0, 0x53);  // TRXDIR host to local
    constexpr u32 kImageQwords = 64 * 16 * 4 / 16;
    qword(kImageQwords | (u64{1} << 15) | (u64{2} << 58), 0);  // IMAGE, EOP
    const u64 two = (u64{colour} << 32) | colour;
    for (u32 i = 0; i < kImageQwords; ++i) qword(two, two);
    std::vector<u8> bytes(q.size() * 8);
    std::memcpy(bytes.data(), q.data(), bytes.size());
    return bytes;
}

TEST_F(WindowHandoff, WindowShowsWhatTheEmulationThreadPosted) {
    // Circuit 1 shows that buffer.
    gs::write_privileged(0x12000000, 1);
    gs::write_privileged(0x12000070, u64{1} << 9);
    gs::write_privileged(0x12000080, (u64{63} << 32) | (u64{15} << 44));

    constexpr u32 kFrames = 40;
    std::atomic<bool> done{false};
    std::thread emulation([&] {
        for (u32 frame = 1; frame <= kFrames; ++frame) {
            const std::vector<u8> packet = fill_packet(0x00FF0000u | frame);
            gif::transfer(3, packet.data(), static_cast<u32>(packet.size() / 16));
            post_frame();
        }
        done = true;
    });
    std::vector<u32> seen;
    u32 last_width = 0;
    u32 last_height = 0;
    u32 pictures = 0;
    auto present = [&](const u32* pixels, u32 width, u32 height) {
        // Each frame's picture is whole: one colour, the one of the frame's own packet.
        for (u32 i = 1; i < width * height; ++i) ASSERT_EQ(pixels[i], pixels[0]);
        seen.push_back(pixels[0]);
        last_width = width;
        last_height = height;
        ++pictures;
    };
    while (!done.load()) {
        if (render_pending(false, present, {}, 8.0) == 0) wait_for_gs_work(1);
    }
    emulation.join();
    while (render_pending(false, present, {}, 8.0) != 0) {
    }

    ASSERT_EQ(pictures, kFrames);
    EXPECT_EQ(last_width, 64u);
    EXPECT_EQ(last_height, 16u);
    for (u32 i = 0; i < kFrames; ++i) EXPECT_EQ(seen[i], 0xFFFF0000u | (i + 1)) << "frame " << i + 1;
}

TEST_F(WindowHandoff, SnapshotSectionRunsOnTheRenderThread) {
    const std::vector<u8> packet = fill_packet(0x00123456u);
    std::thread emulation([&] {
        gif::transfer(3, packet.data(), static_cast<u32>(packet.size() / 16));
        state::Writer w;
        w.version = state::kFormatVersion;
        gs::save_state(w);
        post_frame();
        // The saved local memory holds the packet's pixels: the body ran after the packet was drawn.
        const std::vector<u8>& b = w.bytes();
        ASSERT_GT(b.size(), std::size_t{gs::kLocalMemoryBytes});
        u32 first = 0;
        std::memcpy(&first, b.data() + b.size() - 12 - gs::kLocalMemoryBytes, 4);
        EXPECT_EQ(first, 0x00123456u);
    });
    while (render_pending(false, {}, {}, 8.0) != 1) wait_for_gs_work(1);
    emulation.join();
}

}  // namespace
