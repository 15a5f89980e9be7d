// The scenes at scale 1: GPU local memory equals the software renderer's.
#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "gpu/gpu_support.h"
#include "gpu/scenes.h"

namespace {

class GpuCompare : public test::GpuTest {};

TEST_F(GpuCompare, ScenesGiveTheSoftwareRenderersLocalMemory) {
    ASSERT_EQ(ps2::gpu::scale(), 1u);
    test::scenes::compare_scenes();
}

}  // namespace
