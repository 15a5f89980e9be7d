// The scenes at scale 2: every pixel's first sample stands at the pixel's own position, so it must
// still equal the software renderer's pixel; binning, tiles and sample addressing all change.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/gpu.h"
#include "gpu/gpu_support.h"
#include "gpu/scenes.h"

namespace {

class GpuCompareAtScale2 : public test::GpuTest {
protected:
    static void SetUpTestSuite() { setenv("PS2_SCALE", "2", 1); }
};

TEST_F(GpuCompareAtScale2, FirstSamplesGiveTheSoftwareRenderersLocalMemory) {
    ASSERT_EQ(ps2::gpu::scale(), 2u);
    test::scenes::compare_scenes();
}

}  // namespace
