// One scene, sent through DMA channel 2 chains and through GIF FIFO stores, leaves the same local
// memory whether the GS runs on the emulation thread or on a render thread behind the ring.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "dma/dmac.h"
#include "dma/ring.h"
#include "ee/hw/hw.h"
#include "ee/memory.h"
#include "frontend/host.h"
#include "gs/gs.h"
#include "gs/state.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

using Qwords = std::vector<u64>;  // pairs: low, high

void qword(Qwords& q, u64 low, u64 high) {
    q.push_back(low);
    q.push_back(high);
}

// A+D writes, one per qword after a PACKED tag.
void address_data(Qwords& q, std::initializer_list<std::pair<u32, u64>> writes, bool eop) {
    qword(q, writes.size() | (eop ? u64{1} << 15 : 0) | (u64{1} << 60), 0xE);
    for (auto [reg, value] : writes) qword(q, value, reg);
}

u64 xyz(u32 x, u32 y) { return (u64{x} << 4) | (u64{y} << 20); }

// A 64 x 32 frame: a Gouraud triangle, a flat sprite, and a 16 x 16 image uploaded beside them.
Qwords scene() {
    Qwords q;
    address_data(q,
                 {{0x4C, u64{1} << 16},  // FRAME_1: FBP 0, FBW 1, PSMCT32
                  {0x40, u64{63} << 16 | u64{31} << 48},  // SCISSOR_1 0..63 x 0..31
                  {0x18, 0},  // XYOFFSET_1
                  {0x47, 0},  // TEST_1
                  {0x00, 3 | (1u << 3)},  // PRIM: Gouraud triangle
                  {0x01, 0x800000FF},
                  {0x05, xyz(2, 2)},
                  {0x01, 0x8000FF00},
                  {0x05, xyz(60, 4)},
                  {0x01, 0x80FF0000},
                  {0x05, xyz(20, 30)},
                  {0x00, 6},  // PRIM: sprite
                  {0x01, 0x80404040},
                  {0x05, xyz(40, 16)},
                  {0x05, xyz(56, 28)}},
                 false);
    address_data(q,
                 {{0x50, (u64{64} << 32) | (u64{1} << 48)},  // BITBLTBUF: DBP 64, DBW 1
                  {0x51, 0},
                  {0x52, 16 | (u64{16} << 32)},
                  {0x53, 0}},
                 false);
    constexpr u32 kImage = 16 * 16 * 4 / 16;
    qword(q, kImage | (u64{1} << 15) | (u64{2} << 58), 0);
    for (u32 i = 0; i < kImage; ++i) qword(q, 0x0102030400000000ull + i, 0x0A0B0C0D00000000ull + i);
    return q;
}

void send_by_dma(const Qwords& packet) {
    constexpr u32 kTags = 0x100000;
    const u32 count = static_cast<u32>(packet.size() / 2);
    Qwords chain;
    qword(chain, count | (u64{1} << 28), 0);  // cnt: the data follows the tag
    chain.insert(chain.end(), packet.begin(), packet.end());
    qword(chain, u64{7} << 28, 0);  // end
    std::memcpy(ee::ram + kTags, chain.data(), chain.size() * 8);
    dmac::write_register(0x1000A030, kTags);  // D2_TADR
    dmac::write_register(0x1000A000, 0x105);  // D2_CHCR: from memory, chain, start
}

void send_by_fifo(const Qwords& packet) {
    for (std::size_t i = 0; i < packet.size(); i += 2) hw::write128(0x10006000, &packet[i]);
}

std::vector<u8> memory_after(void (*send)(const Qwords&)) {
    test::reset_machine();
    send(scene());
    std::vector<u8> m(gs::local_memory(), gs::local_memory() + gs::kLocalMemoryBytes);
    return m;
}

TEST(RenderModes, ChainsAndFifoStoresDrawTheSameOnEitherThread) {
    const std::vector<u8> direct_dma = memory_after(send_by_dma);
    const std::vector<u8> direct_fifo = memory_after(send_by_fifo);
    EXPECT_EQ(direct_dma, direct_fifo);
    // The image landed and something was drawn.
    EXPECT_EQ(gs::read_pixel(gs::kPsmCt32, 64, 1, 1, 0), 0x01020304u);
    const std::vector<u8> zeros(gs::kLocalMemoryBytes, 0);
    EXPECT_NE(direct_dma, zeros);

    // The same through the render ring, with a render thread draining it.
    gs::enable_render_ring();
    for (auto send : {send_by_dma, send_by_fifo}) {
        test::reset_machine();
        test::RenderThread render;
        send(scene());
        const u32 shown = gs::frames_shown();
        post_frame();
        while (gs::frames_shown() == shown) std::this_thread::yield();
        render.stop();
        std::vector<u8> threaded(gs::local_memory(), gs::local_memory() + gs::kLocalMemoryBytes);
        EXPECT_EQ(threaded, direct_dma);
    }
}

}  // namespace
