// Local-to-host transfers in GPU-only mode: local memory is only a host image there, so what the EE
// reads must come from GPU memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/scenes.h"
#include "gs/gs.h"
#include "state/snapshot.h"
#include "state/stream.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
using test::scenes::pattern;
using test::scenes::upload;
using test::scenes::w;

bool gpu_only() {
    static const bool ready = [] {
        setenv("PS2_GS", "gpu", 1);
        test::reset_machine();
        return gpu::mode() == 2;
    }();
    return ready;
}

TEST(GpuOnlyReadback, TheEeReadsWhatTheGpuHolds) {
    if (!gpu_only()) GTEST_SKIP() << "no WebGPU adapter";
    const struct {
        const char* name;
        u32 psm;
        u32 width;  // pixels; 8 rows each
        u32 bits;
    } cases[] = {{"PSMCT32", gs::kPsmCt32, 64, 32},
                 {"PSMCT24", gs::kPsmCt24, 64, 24},
                 {"PSMCT16", gs::kPsmCt16, 64, 16},
                 {"PSMT8", gs::kPsmT8, 128, 8},
                 {"PSMT4", gs::kPsmT4, 128, 4}};
    for (const auto& c : cases) {
        const u32 x = 32, y = 40;  // away from the origin: the readback range starts at its page
        const std::vector<u8> bytes = pattern(std::size_t{c.width} * 8 * c.bits / 8, c.psm);
        upload(c.psm, 0x200, 4, x, y, c.width, 8, bytes);
        gpu::finish();
        // The host image is stale until a readback brings the pages in.
        std::memset(gs::local_memory(), 0, gs::kLocalMemoryBytes);
        w(0x50, u64{0x200} | u64{4} << 16 | u64{c.psm} << 24);
        w(0x51, u64{x} | u64{y} << 16);
        w(0x52, u64{c.width} | u64{8} << 32);
        w(0x53, 1);
        std::vector<u8> read((bytes.size() + 15) / 16 * 16);
        gs::read_image(read.data(), static_cast<u32>(read.size() / 16));
        read.resize(bytes.size());
        EXPECT_TRUE(read == bytes) << c.name;
    }
}

// A local-to-local copy reaches GPU memory: the mirrored rectangle is what the EE then reads.
TEST(GpuOnlyReadback, LocalCopiesReachTheGpu) {
    if (!gpu_only()) GTEST_SKIP() << "no WebGPU adapter";
    const u32 width = 16, height = 8;
    const std::vector<u8> bytes = pattern(width * height * 4, 77);
    upload(gs::kPsmCt32, 0x200, 1, 0, 0, width, height, bytes);
    std::memset(gs::local_memory(), 0, gs::kLocalMemoryBytes);
    w(0x50, u64{0x200} | u64{1} << 16 | u64{0x400} << 32 | u64{1} << 48);
    w(0x51, u64{3} << 59);  // DIR 3: both axes mirrored
    w(0x52, u64{width} | u64{height} << 32);
    w(0x53, 2);
    std::memset(gs::local_memory(), 0, gs::kLocalMemoryBytes);
    w(0x50, u64{0x400} | u64{1} << 16);
    w(0x51, 0);
    w(0x53, 1);
    std::vector<u8> read(bytes.size());
    gs::read_image(read.data(), static_cast<u32>(read.size() / 16));
    std::vector<u8> expected(bytes.size());
    for (u32 i = 0; i < height; ++i) {
        for (u32 j = 0; j < width; ++j) {
            std::memcpy(&expected[(i * width + j) * 4], &bytes[((height - 1 - i) * width + (width - 1 - j)) * 4], 4);
        }
    }
    EXPECT_TRUE(read == expected);
}

// The section's local memory is the GPU's (so the file loads into a software run), and the file loads
// back into GPU memory.
TEST(GpuOnlyReadback, SectionSavesTheGpusMemory) {
    if (!gpu_only()) GTEST_SKIP() << "no WebGPU adapter";
    const std::vector<u8> bytes = pattern(64 * 32 * 4, 21);
    upload(gs::kPsmCt32, 0, 1, 0, 0, 64, 32, bytes);
    std::vector<u8> expected(gs::kLocalMemoryBytes);
    gpu::read_local_memory(expected.data());
    std::memset(gs::local_memory(), 0, gs::kLocalMemoryBytes);
    state::Writer writer;
    writer.version = state::kFormatVersion;
    gs::save_state(writer);
    EXPECT_EQ(std::memcmp(gs::local_memory(), expected.data(), expected.size()), 0);
    const std::vector<u8> file = writer.bytes();
    upload(gs::kPsmCt32, 0, 1, 0, 0, 64, 32, std::vector<u8>(bytes.size(), 0));
    state::Reader reader(file.data(), file.size());
    reader.version = state::kFormatVersion;
    gs::save_state(reader);
    std::vector<u8> memory(gs::kLocalMemoryBytes);
    gpu::read_local_memory(memory.data());
    EXPECT_TRUE(memory == expected);
}

}  // namespace
