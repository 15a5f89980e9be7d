// The "gs" section in a software run: a file with the GPU's words loads from local memory alone, and
// a truncated file fails with the same error whether the body runs here or on the render thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dma/ring.h"
#include "gs/gs.h"
#include "gs/state.h"
#include "state/snapshot.h"
#include "state/stream.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

constexpr s32 kStop = 100;
constexpr std::size_t kSoftwareTail = 12;  // scale 1, no GPU words, no CLUT words

std::vector<u8> saved_section() {
    state::Writer writer;
    writer.version = state::kFormatVersion;
    gs::save_state(writer);
    return writer.bytes();
}

std::string load_error(const std::vector<u8>& file) {
    state::Reader reader(file.data(), file.size());
    reader.version = state::kFormatVersion;
    try {
        gs::save_state(reader);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

void software_run() {
    setenv("PS2_GS", "software", 1);
    test::reset_machine();
    ASSERT_EQ(gs::gpu_mode(), 0u);
}

TEST(GsSection, AFileWithGpuWordsLoadsIntoASoftwareRunFromLocalMemory) {
    software_run();
    for (u32 i = 0; i < 4096; ++i) gs::local_memory()[i] = static_cast<u8>(i * 13);
    std::vector<u8> file = saved_section();
    const std::vector<u8> memory(gs::local_memory(), gs::local_memory() + gs::kLocalMemoryBytes);
    // As a GPU run at scale 2 writes it: the scale, 4 x 1,048,576 words, one CLUT slot.
    file.resize(file.size() - kSoftwareTail);
    const auto put = [&](u32 v) { file.insert(file.end(), reinterpret_cast<u8*>(&v), reinterpret_cast<u8*>(&v) + 4); };
    put(2);
    put(4u << 20);
    file.resize(file.size() + (16u << 20), 0x5A);
    put(512);
    file.resize(file.size() + 2048, 0x33);
    std::memset(gs::local_memory(), 0, gs::kLocalMemoryBytes);
    state::Reader reader(file.data(), file.size());
    reader.version = state::kFormatVersion;
    gs::save_state(reader);
    EXPECT_EQ(reader.bytes_left(), 0u);
    EXPECT_EQ(std::memcmp(gs::local_memory(), memory.data(), memory.size()), 0);
}

// Runs records until the stop record: the GS section on the render side, as the render loop does.
void render_thread() {
    test::run_render_records(kStop, [](s32 kind, s32, s32, const u8* payload, u32 length) {
        if (kind == hw::kRecordGsSnapshot) gs::save_state_on_render_thread(payload, length);
    });
}

TEST(GsSection, ATruncatedFileFailsAlikeOnBothThreadingModes) {
    software_run();
    const std::vector<u8> whole = saved_section();
    const std::size_t cuts[] = {whole.size() / 2, whole.size() - 1, 100};
    std::vector<std::string> single;
    for (std::size_t cut : cuts) single.push_back(load_error(std::vector<u8>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut))));
    // An allocated ring stays active for the rest of the process.
    hw::gs_ring_allocate(hw::render_ring(), 1u << 16);
    if (!hw::render_ring_active()) GTEST_SKIP() << "the command rings are not built yet";
    std::thread consumer(render_thread);
    for (std::size_t i = 0; i < std::size(cuts); ++i) {
        const std::string threaded =
            load_error(std::vector<u8>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cuts[i])));
        EXPECT_EQ(single[i], "state file is truncated");
        EXPECT_EQ(threaded, single[i]) << "cut at " << cuts[i];
    }
    hw::gs_ring_post(kStop, 0, 0, nullptr, 0);
    consumer.join();
}

}  // namespace
