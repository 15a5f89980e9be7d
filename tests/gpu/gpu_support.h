#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/gpu.h"
#include "gs/state.h"
#include "support/test_support.h"

namespace test {

// Starts the GS with both renderers once per test program; false when no adapter exists.
inline bool gpu_ready() {
    static const bool ready = [] {
        setenv("PS2_GS", "both", 1);
        reset_machine();
        return ps2::gpu::mode() == 1;
    }();
    return ready;
}

// A test that runs on the GPU: skipped without an adapter, failed by any validation error.
class GpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gpu_ready()) GTEST_SKIP() << "no WebGPU adapter: VK_ICD_FILENAMES must name lavapipe's ICD (install-deps)";
        errors_ = ps2::gpu::error_count();
    }
    void TearDown() override {
        if (gpu_ready()) {
            EXPECT_EQ(ps2::gpu::error_count(), errors_) << "the GPU reported errors";
        }
    }

private:
    ps2::u64 errors_ = 0;
};

}  // namespace test
