#include "common/guest_span.h"

#include <gtest/gtest.h>

namespace {

using ps2::u64;

TEST(GuestSpan, FitsAndClipsWithoutWrapping) {
    constexpr u64 kSize = 0x2000000;
    const struct {
        u64 start, length;
        bool fits;
        u64 clipped;
    } cases[] = {
        {0, kSize, true, kSize},
        {0, kSize + 1, false, kSize},
        {kSize - 4, 4, true, 4},
        {kSize - 4, 5, false, 4},
        {kSize, 0, true, 0},  // an empty span at the end touches nothing
        {kSize, 1, false, 0},
        {kSize + 1, 0, false, 0},
        // In 32 bits these ends wrap to a small number and would pass.
        {0xFFFFFFFC, 4, false, 0},
        {0xFFFFFFFF, 0xFFFFFFFF, false, 0},
        {4, 0xFFFFFFFC, false, kSize - 4},
        {0x1FFFFFC, 0xFFFFFFFF, false, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.start << "+" << c.length);
        EXPECT_EQ(ps2::span_fits(c.start, c.length, kSize), c.fits);
        EXPECT_EQ(ps2::clip_span(c.start, c.length, kSize), c.clipped);
    }
}

}  // namespace
