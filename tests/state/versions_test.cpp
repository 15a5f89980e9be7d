// Fields that a later format version brought in are read only from files of that version or newer.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

#include "common/guest_word.h"
#include "dma/dmac.h"
#include "ee/hw/hw.h"
#include "ee/memory.h"
#include "gif/gif.h"
#include "ipu/ipu.h"
#include "spu2/spu2.h"
#include "state/stream.h"
#include "support/state_support.h"
#include "support/test_support.h"
#include "vu/registers.h"

namespace {

using namespace ps2;

TEST(OlderFormat, Version6HardwareHasNoRaisedLatch) {
    test::reset_machine();
    hw::i_stat = 0x4;
    hw::raised_latch = 0xFF;
    hw::i_mask = 0x204;
    hw::d_stat = 0x10001;
    hw::timers[1].compare = 0x1234;
    std::vector<u8> b = test::save_section(hw::save_state);
    b.erase(b.begin() + 12, b.begin() + 16);  // the latch, after the tag and I_STAT
    test::reset_machine();
    hw::raised_latch = 0x5;
    EXPECT_EQ(test::load_section(b, hw::save_state, 6), 0u);
    EXPECT_EQ(hw::raised_latch, 0u);
    EXPECT_EQ(hw::i_stat, 0x4u);
    EXPECT_EQ(hw::i_mask, 0x204u);
    EXPECT_EQ(hw::d_stat, 0x10001u);
    EXPECT_EQ(hw::timers[1].compare, 0x1234u);
}

TEST(OlderFormat, Version5VectorUnitsKeepOneTopPair) {
    test::reset_machine();
    vu::micro_memory[1][vu::kVu1MemorySize - 1] = 0x5A;
    vu::data_memory[1][vu::kVu1MemorySize - 1] = 0x6B;
    vu::set_top_itop(0, 0x11, 0x30);
    vu::set_top_itop(1, 0x22, 0x40);
    std::vector<u8> b = test::save_section(vu::save_state);
    ASSERT_EQ(b.size(), 8u + 41584);
    // A single TOP and ITOP instead of two pairs: what is left of TOP[0], TOP[1], ITOP[0], ITOP[1] reads
    // as TOP 0x30 and ITOP 0x40.
    b.erase(b.begin() + 8 + 608, b.begin() + 8 + 608 + 8);
    test::reset_machine();
    const u32 generation = vu::micro_generation(1);
    EXPECT_EQ(test::load_section(b, vu::save_state, 5), 0u);
    EXPECT_EQ(vu::micro_memory[1][vu::kVu1MemorySize - 1], 0x5A);
    EXPECT_EQ(vu::data_memory[1][vu::kVu1MemorySize - 1], 0x6B);
    for (int unit : {0, 1}) {
        EXPECT_EQ(vu::read_top(unit), 0x30u) << unit;
        EXPECT_EQ(vu::read_itop(unit), 0x40u) << unit;
    }
    // A load is a change of micro memory for every cache built over it.
    EXPECT_EQ(vu::micro_generation(1), generation + 1);
    EXPECT_TRUE(vu::micro_changed(1));
}

TEST(OlderFormat, Version11GifKeepsGifModeFromItsRegisterMap) {
    test::reset_machine();
    // The tag, then the registers as written: GIF_CTRL 0 and GIF_MODE 5.
    std::vector<u8> b = {'g', 'i', 'f', 0, 0, 0, 0, 0};
    for (u32 word : {2u, 0x10003000u, 0u, 0x10003010u, 5u}) {
        b.resize(b.size() + 4);
        store_le<u32>(b.data() + b.size() - 4, word);
    }
    EXPECT_EQ(test::load_section(b, gif::save_state, 11), 0u);
    EXPECT_EQ(gif::read_register(0x10003020), 1u);
}

TEST(OlderFormat, Version12DmaControllerHeldItsRegisterValues) {
    test::reset_machine();
    std::map<u32, u32> values = {{0x10009000, 0x145}, {0x10009010, 0x1234}, {0x10009020, 0x12345}, {0x1000D480, 0xFFFF},
                                 {0x1000E000, 0x8},   {0x1000E06C, 0x9}};
    state::Writer w;
    w.section("dmac");
    w.io_map(values);
    EXPECT_EQ(test::load_section(w.bytes(), dmac::save_state, 12), 0u);
    // That build never ran a transfer: what it left started is idle.
    EXPECT_EQ(dmac::read_register(0x10009000), 0x45u);
    EXPECT_EQ(dmac::read_register(0x10009010), 0x1234u);
    EXPECT_EQ(dmac::read_register(0x10009020), 0x2345u);
    EXPECT_EQ(dmac::read_register(0x1000D480), 0x3FF0u);
    EXPECT_EQ(dmac::read_register(0x1000E000), 0x8u);
    EXPECT_EQ(dmac::read_register(0x1000E06C), 0u);
}

TEST(OlderFormat, Version16IpuHeldItsWrittenValues) {
    test::reset_machine();
    ipu::write_fifo(std::array<u8, 16>{1, 2, 3}.data());
    std::map<u32, u32> values = {{0x10002000, 0x70000001}, {0x10002010, 0xC0F30000}, {0x10007010, 5}};
    state::Writer w;
    w.section("ipu");
    w.io_map(values);
    EXPECT_EQ(test::load_section(w.bytes(), ipu::save_state, 16), 0u);
    EXPECT_EQ(ipu::read_register(0x10002010), 0x00F30000u) << "idle and empty, with the game's CTRL bits";
    EXPECT_EQ(ipu::read_register(0x10002030), 0u);
}

TEST(OlderFormat, Version15SoundProcessorKeptARegisterEchoAndItsSoundRam) {
    test::reset_machine();
    std::vector<u8> b = {'s', 'p', 'u', '2', 0, 0, 0, 0};
    b.resize(8 + 0x800 + 2 * spu2::kRamWords);
    store_le<u16>(b.data() + 8 + 0x800 + 2 * 0x1234, 0xBEEF);
    spu2::write(0x1F900760, 0x1234, 2);  // MVOL left, which the old section cannot hold
    EXPECT_EQ(test::load_section(b, spu2::save_state, 15), 0u);
    EXPECT_EQ(spu2::ram()[0x1234], 0xBEEFu);
    EXPECT_EQ(spu2::read(0x1F900760, 2), 0x3FFFu) << "the registers start from their power-on values";
    EXPECT_EQ(spu2::read(0x1F90019E, 2), 0x800u);
}

}  // namespace
