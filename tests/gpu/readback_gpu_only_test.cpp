// Local-to-host transfers in GPU-only mode: local memory is only a host image there, so what the EE
// reads must come from GPU memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/scenes.h"
#include "gs/gs.h"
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

}  // namespace
