/*
 * Checks how the GPU side chooses its settings, starts, and reports trouble. The scale and backend
 * rules are plain functions of their input, so their tables run without an adapter, while the
 * pipeline and validation tests need a live device. The fallback tests start the emulator as a
 * child process with its own environment, because the settings under test are given at start-up,
 * and then compare the first lines of its error output in order.
 */
#include <gtest/gtest.h>

#include "gpu/device.h"
#include "gpu/gpu.h"
#include "gpu/gpu_support.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// Unset, zero and unreadable text give scale 1 without counting as lowered. A request above what
// the buffer limit allows is cut and flagged: 9 becomes 4 at 128 MiB and 6 at 512 MiB. "-1" acts
// as a very large request, not as zero, and even a 4 MiB limit leaves scale 1.
TEST(GpuConfig, ScaleRule) {
    constexpr u64 kMiB = 1u << 20;
    const struct {
        const char* text;
        u64 max_buffer;
        u32 scale;
        bool lowered;
    } cases[] = {
        {nullptr, 128 * kMiB, 1, false}, {"0", 128 * kMiB, 1, false},  {"x", 128 * kMiB, 1, false},
        {"4", 128 * kMiB, 4, false},     {"9", 128 * kMiB, 4, true},   {"-1", 128 * kMiB, 4, true},
        {"9", 512 * kMiB, 6, true},      {"6", 512 * kMiB, 6, false},  {"3", 64 * kMiB, 2, true},
        {"2", 64 * kMiB, 2, false},      {"5", 4 * kMiB, 1, true},
    };
    for (const auto& c : cases) {
        const gpu::ScaleChoice choice = gpu::choose_scale(c.text, c.max_buffer);
        EXPECT_EQ(choice.scale, c.scale) << (c.text ? c.text : "unset") << " " << c.max_buffer;
        EXPECT_EQ(choice.lowered, c.lowered) << (c.text ? c.text : "unset") << " " << c.max_buffer;
    }
}

// Names are matched by exact case, and an unknown or empty name still yields usable bits, those of
// vulkan. The 45 of "primary" includes the bits 1, 4 and 8 but not the 2 of "gl".
TEST(GpuConfig, BackendNames) {
    const struct {
        const char* text;
        u32 bits;
        bool known;
    } cases[] = {{nullptr, 1, true}, {"vulkan", 1, true}, {"gl", 2, true},     {"metal", 4, true},
                 {"dx12", 8, true},  {"primary", 45, true}, {"Vulkan", 1, false}, {"", 1, false}};
    for (const auto& c : cases) {
        const gpu::BackendChoice choice = gpu::parse_backend(c.text);
        EXPECT_EQ(choice.bits, c.bits) << (c.text ? c.text : "unset");
        EXPECT_EQ(choice.known, c.known) << (c.text ? c.text : "unset");
    }
}

TEST(GpuConfig, ModeZeroNeverTouchesTheLibrary) { EXPECT_FALSE(gpu::init(0)); }

class GpuDevice : public test::GpuTest {};

TEST_F(GpuDevice, StartsWithAllNinePipelines) {
    EXPECT_EQ(gpu::mode(), 1u);
    EXPECT_EQ(gpu::scale(), 1u);
    for (u32 i = 0; i < gpu::kPipelines; ++i) EXPECT_NE(gpu::pipeline(static_cast<gpu::Pipeline>(i)), nullptr) << i;
    EXPECT_NE(gpu::bind_group(), nullptr);
    // Creating the pipelines compiles the whole module; a shader error would have been counted.
    EXPECT_EQ(gpu::error_count(), 0u);
}

TEST(GpuErrors, AValidationErrorIsReportedWithItsLine) {
    if (!test::gpu_ready()) GTEST_SKIP() << "no WebGPU adapter";
    // The error count runs on for the whole process, so only its growth can be checked.
    const u64 before = gpu::error_count();
    test::StderrCapture capture;
    // Mapped for reading and bound as storage at once: not allowed.
    WGPUBufferDescriptor descriptor{};
    descriptor.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_Storage;
    descriptor.size = 256;
    WGPUBuffer invalid = wgpuDeviceCreateBuffer(gpu::device(), &descriptor);
    // Device errors may arrive after the call that caused them, so the queue is drained before the
    // count and the text are read.
    gpu::wait_idle();
    EXPECT_EQ(gpu::error_count(), before + 1);
    EXPECT_EQ(capture.text().rfind("[gpu] error 2: ", 0), 0u) << capture.text();
    if (invalid != nullptr) wgpuBufferRelease(invalid);
}

// Relies on a host without a Metal adapter.
TEST(GpuFallback, AnAbsentBackendFallsBackToSoftwareWithItsLines) {
    const test::RunResult r =
        test::run_velomar({test::guest("idle.elf"), "--frames", "1"}, {"PS2_GS=both", "PS2_GPU_BACKEND=metal"});
    const std::vector<std::string> lines = test::lines_of(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "[gpu] no adapter");
    EXPECT_EQ(lines[1], "[gs] WebGPU unavailable, using the software renderer");
}

TEST(GpuFallback, AnUnknownBackendNameIsReportedAndVulkanUsed) {
    if (!test::gpu_ready()) GTEST_SKIP() << "no WebGPU adapter";
    const test::RunResult r = test::run_velomar({test::guest("idle.elf"), "--frames", "1"},
                                                {"PS2_GS=both", "PS2_GPU_BACKEND=Vulkan", "PS2_SCALE=9"});
    const std::vector<std::string> lines = test::lines_of(r.err);
    ASSERT_GE(lines.size(), 3u) << r.err;
    // The order is part of the check: backend name, then adapter, then scale. The last two lines
    // expect the llvmpipe adapter, whose limit cuts 9 to 4.
    EXPECT_EQ(lines[0], "[gpu] PS2_GPU_BACKEND=Vulkan unknown (vulkan, gl, dx12, metal, primary)");
    EXPECT_EQ(lines[1].rfind("[gpu] llvmpipe", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "[gpu] PS2_SCALE=9 is more than this adapter can hold; using 4");
}

}  // namespace
