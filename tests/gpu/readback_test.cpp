// Pixels leaving the GPU at scale 1: video memory images of other scales, the display readouts, the
// GS snapshot section with the GPU's words, and the comparison of the two renderers' frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_support.h"
#include "gpu/scenes.h"
#include "gs/gs.h"
#include "state/snapshot.h"
#include "state/stream.h"

namespace {

using namespace ps2;
using test::scenes::pattern;
using test::scenes::upload;

constexpr u64 kWords = u64{1} << 20;

class GpuReadback : public test::GpuTest {
protected:
    static void SetUpTestSuite() { setenv("PS2_GS_COMPARE", "1", 1); }
    void SetUp() override {
        test::GpuTest::SetUp();
        if (IsSkipped()) return;
        test::reset_machine();
        upload(gs::kPsmCt32, 0, 16, 0, 0, 1024, 1024, std::vector<u8>(gs::kLocalMemoryBytes, 0));
    }
    static std::vector<u8> gpu_memory() {
        std::vector<u8> memory(gs::kLocalMemoryBytes);
        gpu::read_local_memory(memory.data());
        return memory;
    }
};

// An image of scale m keeps sample 0 of each word when loaded here.
TEST_F(GpuReadback, ImagesOfOtherScalesLoadWithTheirFirstSamples) {
    for (u32 m : {1u, 2u, 3u}) {
        std::vector<u32> words(u64{m} * m * kWords);
        for (u64 i = 0; i < words.size(); ++i) words[i] = i % (u64{m} * m) == 0 ? static_cast<u32>(i / (m * m) * 7 + m) : 0xDEADu;
        gpu::load_vram(m, words, std::vector<u32>(512, 0));
        const std::vector<u8> memory = gpu_memory();
        u32 wrong = 0;
        for (u64 i = 0; i < kWords; ++i) {
            u32 v;
            std::memcpy(&v, memory.data() + 4 * i, 4);
            if (v != static_cast<u32>(i * 7 + m)) ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << "saved at scale " << m;
    }
}

TEST_F(GpuReadback, ReadsTakeTheirOffsetAndStayInsideLocalMemory) {
    const std::vector<u8> bytes = pattern(64 * 64 * 4, 5);
    upload(gs::kPsmCt32, 0, 1, 0, 0, 64, 64, bytes);
    std::vector<u8> host(gs::kLocalMemoryBytes, 0xAA);
    gpu::read_vram(host.data(), 4096, 4096);
    EXPECT_EQ(host[4095], 0xAA);
    EXPECT_EQ(std::memcmp(host.data() + 4096, gs::local_memory() + 4096, 4096), 0);
    EXPECT_EQ(host[8192], 0xAA);
    // Past the end nothing is read; a range running over the end is cut there.
    gpu::read_vram(host.data(), gs::kLocalMemoryBytes, 64);
    gpu::read_vram(host.data(), gs::kLocalMemoryBytes - 8, ~u64{0});
    std::memset(host.data(), 0, 8192);
    ASSERT_TRUE(gpu::read_local(host.data(), 0, 8192, 7));
    EXPECT_FALSE(gpu::poll_readback(8)) << "another tag";
    EXPECT_TRUE(gpu::poll_readback(7));
    EXPECT_EQ(std::memcmp(host.data(), gs::local_memory(), 8192), 0);
    EXPECT_FALSE(gpu::poll_readback(7)) << "delivered once";
}

TEST_F(GpuReadback, DisplayReadoutsDeliverAnEarlierFinishedImage) {
    const gpu::DisplayRect rect{0, 1, gs::kPsmCt32, 0, 0, 64, 32, 0};
    const std::vector<u8> first = pattern(64 * 32 * 4, 1);
    const std::vector<u8> second = pattern(64 * 32 * 4, 2);
    std::vector<u32> image;
    u32 width = 0, height = 0;
    upload(gs::kPsmCt32, 0, 1, 0, 0, 64, 32, first);
    EXPECT_FALSE(gpu::read_display(rect, image, width, height)) << "nothing has finished yet";
    gpu::finish();
    upload(gs::kPsmCt32, 0, 1, 0, 0, 64, 32, second);
    ASSERT_TRUE(gpu::read_display(rect, image, width, height));
    ASSERT_EQ(width * height, 64u * 32u);
    std::vector<u32> expected(64 * 32);
    std::memcpy(expected.data(), first.data(), first.size());
    for (u32& p : expected) p |= 0xFF000000u;
    EXPECT_EQ(image, expected);
    gpu::finish();
    ASSERT_TRUE(gpu::read_display(rect, image, width, height));
    std::memcpy(expected.data(), second.data(), second.size());
    for (u32& p : expected) p |= 0xFF000000u;
    EXPECT_EQ(image, expected) << "the newest finished image";

    // More pixels than the scratch work area holds are refused, never written past it.
    const gpu::DisplayRect huge{0, 32, gs::kPsmCt32, 0, 0, 2048, 1024, 0};
    EXPECT_FALSE(gpu::read_display_image(huge, image, width, height));
}

// The section with the GPU's words loads back into this GPU run; the same file stripped of them (as a
// software run writes it) loads from local memory.
TEST_F(GpuReadback, SectionRoundTripsWithAndWithoutGpuWords) {
    const std::vector<u8> bytes = pattern(128 * 64 * 4, 9);
    upload(gs::kPsmCt32, 0, 2, 0, 0, 128, 64, bytes);
    state::Writer writer;
    writer.version = state::kFormatVersion;
    gs::save_state(writer);
    const std::vector<u8> saved = writer.bytes();
    const std::vector<u8> expected = gpu_memory();
    const u64 tail = 12 + 4 * kWords + 4 * 512;
    ASSERT_GT(saved.size(), tail);
    std::vector<u8> software(saved.begin(), saved.end() - static_cast<std::ptrdiff_t>(tail));
    const u32 empty[3] = {1, 0, 0};
    software.insert(software.end(), reinterpret_cast<const u8*>(empty), reinterpret_cast<const u8*>(empty) + 12);

    for (const std::vector<u8>* file : {&saved, const_cast<const std::vector<u8>*>(&software)}) {
        upload(gs::kPsmCt32, 0, 16, 0, 0, 1024, 1024, std::vector<u8>(gs::kLocalMemoryBytes, 0));
        state::Reader reader(file->data(), file->size());
        reader.version = state::kFormatVersion;
        gs::save_state(reader);
        EXPECT_EQ(reader.bytes_left(), 0u);
        EXPECT_TRUE(gpu_memory() == expected) << (file == &saved ? "GPU file" : "software file");
    }
}

// Counts no valid file holds are refused before anything is sized.
TEST_F(GpuReadback, SectionRefusesImpossibleWordCounts) {
    state::Writer writer;
    writer.version = state::kFormatVersion;
    gs::save_state(writer);
    const std::vector<u8> saved = writer.bytes();
    const std::size_t scale_at = saved.size() - (12 + 4 * kWords + 4 * 512);
    const struct {
        const char* name;
        std::size_t at;
        u32 value;
    } cases[] = {{"scale 7", scale_at, 7}, {"scale 0", scale_at, 0}, {"words", scale_at + 4, 0xFFFFFFFFu},
                 {"CLUT words", scale_at + 8 + 4 * kWords, 513}};
    for (const auto& c : cases) {
        std::vector<u8> file = saved;
        std::memcpy(file.data() + c.at, &c.value, 4);
        state::Reader reader(file.data(), file.size());
        reader.version = state::kFormatVersion;
        EXPECT_THROW(gs::save_state(reader), std::runtime_error) << c.name;
    }
}

// A frame that differs between the renderers is reported; equal frames say nothing.
TEST_F(GpuReadback, ComparisonReportsADifferentFrame) {
    upload(gs::kPsmCt32, 0, 10, 0, 0, 640, 224, pattern(640 * 224 * 4, 3));
    gs::write_privileged(0x12000000, 2);  // PMODE: circuit 2
    gs::write_privileged(0x12000090, u64{10} << 9);  // DISPFB2: FBW 10, PSMCT32
    gs::write_privileged(0x120000A0, u64{2559} << 32 | u64{223} << 44 | u64{3} << 23);  // DISPLAY2: 640 x 224
    std::vector<u32> image;
    u32 width = 0, height = 0;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(gs::read_current_display(image, width, height));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Only the software copy changes: two pixels of ten differ by more than 2.
    gs::local_memory()[0] ^= 0x40;
    gs::local_memory()[4] ^= 0x02;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(gs::read_current_display(image, width, height));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[gs] gpu differs in 1 of 143360 pixels (max 64)\n");
}

}  // namespace
