// GPU-only local-to-host reads with a render thread: the first read of a rectangle is fetched at once,
// a later one asynchronously from its TRXDIR and collected when the EE asks; both show GPU memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "dma/ring.h"
#include "gpu/gpu.h"
#include "gpu/scenes.h"
#include "gs/gs.h"
#include "gs/transfer.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
using test::scenes::pattern;
using test::scenes::upload;

// Checks reads that cross two threads: the test thread plays the EE and a second one runs the
// render records. Each pass posts an upload, then a start record, then asks for the rectangle
// through read_image, so ring order alone gives the render side the new pattern and the read's
// registers before it serves the readback. The three kinds below share a switch with the hw record
// kinds, so their values must differ from those.
constexpr s32 kStartRead = 100;
constexpr s32 kUpload = 101;  // argument 0: the pattern's seed
constexpr s32 kStop = 102;
constexpr u32 kWidth = 64, kHeight = 8;
constexpr u64 kBitbltbuf = u64{0x200} | u64{1} << 16 | u64{0x200} << 32 | u64{1} << 48;
constexpr u64 kTrxreg = u64{kWidth} | u64{kHeight} << 32;

// Written again for every read, because upload() leaves its own values in the same registers.
void set_read_registers() {
    gs::write_register(0x50, kBitbltbuf);
    gs::write_register(0x51, 0);
    gs::write_register(0x52, kTrxreg);
}

void render_thread() {
    test::run_render_records(kStop, [](s32 kind, s32 argument0, s32, const u8* payload, u32 length) {
        const u32 quadwords = static_cast<u32>(argument0);
        switch (kind) {
        case hw::kRecordReadback: gs::execute_readback(payload, length, quadwords); break;
        case hw::kRecordReadbackRefresh: gs::refresh_readback(payload, length, quadwords); break;
        case kStartRead:
            set_read_registers();
            gs::write_register(0x53, 1);
            break;
        case kUpload:
            upload(gs::kPsmCt32, 0x200, 1, 0, 0, kWidth, kHeight, pattern(kWidth * kHeight * 4, argument0));
            break;
        default: break;
        }
    });
}

std::vector<u8> read_rectangle(u32 quadwords) {
    // Posted first, so the render side's registers describe the rectangle before any readback
    // record that follows.
    hw::gs_ring_post(kStartRead, 0, 0, nullptr, 0);
    gs::write_transfer_register(0x50, kBitbltbuf);
    gs::write_transfer_register(0x51, 0);
    gs::write_transfer_register(0x52, kTrxreg);
    gs::write_transfer_register(0x53, 1);
    std::vector<u8> bytes(std::size_t{16} * quadwords);
    gs::read_image(bytes.data(), quadwords);
    return bytes;
}

TEST(ReadbackThreadGpu, RepeatedReadsComeFromGpuMemory) {
    setenv("PS2_GS", "gpu", 1);
    test::reset_machine();
    if (gpu::mode() != 2) GTEST_SKIP() << "no WebGPU adapter";
    hw::gs_ring_allocate(hw::render_ring(), 1u << 16);
    if (!hw::render_ring_active()) GTEST_SKIP() << "the command rings are not built yet";
    std::thread consumer(render_thread);
    // 64 x 8 pixels of 4 bytes make 128 quadwords, so the passes read 127, 126 and 125.
    const u32 all = kWidth * kHeight * 4 / 16;
    for (s32 seed : {1, 2, 3}) {
        hw::gs_ring_post(kUpload, seed, 0, nullptr, 0);
        // Each size once, so the EE's cache never answers: every read is the render side's.
        const u32 quadwords = all - static_cast<u32>(seed);
        // A new seed each pass makes bytes left from an earlier one fail the comparison.
        std::vector<u8> expected = pattern(kWidth * kHeight * 4, static_cast<u32>(seed));
        expected.resize(std::size_t{16} * quadwords);
        // Must not return early: leaving with the consumer still joinable would terminate the
        // process.
        EXPECT_TRUE(read_rectangle(quadwords) == expected) << "read " << seed;
    }
    hw::gs_ring_post(kStop, 0, 0, nullptr, 0);
    consumer.join();
}

}  // namespace
