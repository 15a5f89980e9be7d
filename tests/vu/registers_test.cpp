/*
 * Fills the VU state with recognisable values, then checks what saving, loading and resetting do
 * to it. The round trip wipes the machine between save and load, so the values can only come back
 * from the saved bytes. The reset tests cover both routes: a direct clear, and a record queued in
 * the worker's ring when the emulation thread asks while that ring exists.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dma/ring.h"
#include "ee/memory.h"
#include "support/state_support.h"
#include "support/test_support.h"
#include "vu/registers.h"

namespace {

using namespace ps2;

// Each TOP, ITOP and memory byte gets its own value, so two swapped in the section would show.
// 0xFFF and 0x3FFF are the last bytes of a 4 KB and a 16 KB memory.
void fill_vu1_state() {
    vu::Registers& r = vu::registers(1);
    for (u32 i = 0; i < 32; ++i) r.vf[i][1] = 0x1000 + i;
    r.vi[5] = 0x5555;
    r.q = 0x40400000;
    r.clip = 0xABCDEF;
    r.tpc = 0x1230;
    vu::set_top_itop(0, 0x10, 0x20);
    vu::set_top_itop(1, 0x30, 0x40);
    vu::micro_memory[0][0xFFF] = 0x11;
    vu::data_memory[0][0] = 0x22;
    vu::micro_memory[1][0x2000] = 0x33;
    vu::data_memory[1][0x3FFF] = 0x44;
}

TEST(VuState, SectionRoundTrips) {
    test::reset_machine();
    fill_vu1_state();
    const vu::Registers saved = vu::registers(1);
    const std::vector<u8> bytes = test::save_section(vu::save_state);
    ASSERT_EQ(bytes.size(), 8u + 41584);
    test::reset_machine();
    // Taken after the reset, so the step of one below belongs to the load alone; code cached for
    // the old micro memory must not outlive it.
    const u32 generation = vu::micro_generation(0);
    EXPECT_EQ(test::load_section(bytes, vu::save_state), 0u);
    EXPECT_EQ(std::memcmp(&vu::registers(1), &saved, sizeof saved), 0);
    EXPECT_EQ(vu::read_top(0), 0x10u);
    EXPECT_EQ(vu::read_itop(0), 0x20u);
    EXPECT_EQ(vu::read_top(1), 0x30u);
    EXPECT_EQ(vu::read_itop(1), 0x40u);
    EXPECT_EQ(vu::read_tpc(1), 0x1230u);
    EXPECT_EQ(vu::micro_memory[0][0xFFF], 0x11);
    EXPECT_EQ(vu::data_memory[0][0], 0x22);
    EXPECT_EQ(vu::micro_memory[1][0x2000], 0x33);
    EXPECT_EQ(vu::data_memory[1][0x3FFF], 0x44);
    EXPECT_EQ(vu::micro_generation(0), generation + 1);
}

TEST(VuState, ResetClearsVu1AndBothTopPairs) {
    test::reset_machine();
    fill_vu1_state();
    vu::registers(0).vi[1] = 7;
    vu::reset_vu1();
    const vu::Registers& r = vu::registers(1);
    EXPECT_EQ(r.vf[0][3], vu::kOneFloat);
    EXPECT_EQ(r.vf[0][1], 0u);
    EXPECT_EQ(r.vi[5], 0);
    // The OR is zero only if every one of these registers is zero.
    EXPECT_EQ(r.q | r.p | r.i | r.r | r.mac | r.status | r.clip | r.tpc, 0u);
    EXPECT_EQ(vu::read_top(0) | vu::read_itop(0) | vu::read_top(1) | vu::read_itop(1), 0u);
    EXPECT_EQ(vu::registers(0).vi[1], 7);  // VU0 and the memories are left alone
    EXPECT_EQ(vu::micro_memory[1][0x2000], 0x33);
}

// While the worker runs, a reset from the emulation thread waits in line behind the queued VU1 work.
TEST(VuState, ResetOffTheWorkerBecomesARingRecord) {
    test::reset_machine();
    fill_vu1_state();
    hw::gs_ring_allocate(hw::worker_ring(), 4096);
    vu::reset_vu1();
    EXPECT_EQ(vu::registers(1).vi[5], 0x5555);
    EXPECT_EQ(vu::read_top(1), 0x30u);
    hw::GsRingHeader header{};
    const u8* payload = nullptr;
    ASSERT_TRUE(hw::gs_ring_peek(hw::worker_ring(), header, payload));
    EXPECT_EQ(header.kind, hw::kRecordVu1Reset);
    EXPECT_EQ(header.length, 0u);
    // The queued record is never run here, so it is this second call, made as the worker, that
    // clears vi5.
    hw::thread_kind() = hw::kWorkerThread;
    vu::reset_vu1();
    hw::thread_kind() = hw::kEmulationThread;
    hw::gs_ring_allocate(hw::worker_ring(), 0);
    EXPECT_EQ(vu::registers(1).vi[5], 0);
}

}  // namespace
