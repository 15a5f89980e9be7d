// The scenes at scale 1, with texture pre-decoding: GPU local memory equals the software renderer's.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/gpu.h"
#include "gpu/gpu_support.h"
#include "gpu/scenes.h"

namespace {

class GpuCompare : public test::GpuTest {
protected:
    static void SetUpTestSuite() { setenv("PS2_DECODE", "1", 1); }
};

TEST_F(GpuCompare, ScenesGiveTheSoftwareRenderersLocalMemory) {
    ASSERT_EQ(ps2::gpu::scale(), 1u);
    test::scenes::compare_scenes();
}

}  // namespace
