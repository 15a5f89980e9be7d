// The IOP memory allocator: the fit rules, sizes near 4 GiB, and random sequences against a model
// that accounts for every byte of user memory.
#include <gtest/gtest.h>

#include <random>

#include "iop_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
namespace kernel = ps2::iop::kernel;

// User memory runs from kBase up to but not including kTop: 0x1E0000 bytes, or 7680 units of 256.
constexpr u32 kBase = 0x20000, kTop = 0x200000;

class IopAlloc : public Iop {};

// One alloc call and its result. Mode 0 searches from the bottom, mode 1 from the top, and mode 2
// asks for the given address, which the other two ignore.
struct Step {
    u32 size;
    s32 mode;
    u32 address;
    u32 expected;  // 0: fails
};

// The steps run in order on one heap, so later ones depend on the blocks placed before them. The
// two free sizes are checked once, after the last step.
struct AllocCase {
    const char* name;
    std::vector<Step> steps;
    u32 total_free;
    u32 max_free;
};

// Touching blocks are allowed, overlapping ones are not. In the case of the taken place, the first
// block covers 0x30000 to 0x30200: 0x100 bytes at 0x2FF00 end exactly where it starts and fit, as
// do those at 0x30200, while 0x30100 lies inside it. The 0x200 bytes at 0x2FE00 then fail because
// they would run into the block at 0x2FF00.
TEST_F(IopAlloc, FitRules) {
    const std::vector<AllocCase> cases = {
        {"one byte takes 256 at the bottom", {{1, 0, 0, kBase}}, 0x1E0000 - 0x100, 0x1E0000 - 0x100},
        {"zero bytes take 256", {{0, 0, 0, kBase}, {0, 0, 0, kBase + 0x100}}, 0x1E0000 - 0x200, 0x1E0000 - 0x200},
        {"mode 1 takes the top", {{0x100, 1, 0, kTop - 0x100}, {0x100, 1, 0, kTop - 0x200}}, 0x1E0000 - 0x200,
         0x1E0000 - 0x200},
        {"all of user memory, then nothing", {{0x1E0000, 0, 0, kBase}, {1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 0x30000, 0}},
         0, 0},
        {"one byte more than user memory", {{0x1E0001, 0, 0, 0}, {0x1E0001, 1, 0, 0}}, 0x1E0000, 0x1E0000},
        {"mode 2 rounds the address down", {{0x100, 2, 0x30080, 0x30000}}, 0x1E0000 - 0x100, kTop - 0x30100},
        {"mode 2 below user memory", {{0x100, 2, 0x1FF80, 0}}, 0x1E0000, 0x1E0000},
        {"mode 2 past the top", {{0x200, 2, kTop - 0x100, 0}, {0x100, 2, kTop - 0x100, kTop - 0x100}}, 0x1E0000 - 0x100,
         0x1E0000 - 0x100},
        {"mode 2 on a taken place",
         {{0x200, 2, 0x30000, 0x30000}, {0x100, 2, 0x30100, 0}, {0x100, 2, 0x2FF00, 0x2FF00}, {0x200, 2, 0x2FE00, 0},
          {0x100, 2, 0x30200, 0x30200}},
         0x1E0000 - 0x400, kTop - 0x30300},
        {"mode 0 fills the first gap that fits",
         {{0x100, 2, 0x20000, 0x20000}, {0x100, 2, 0x20200, 0x20200}, {0x100, 0, 0, 0x20100}}, 0x1E0000 - 0x300,
         kTop - 0x20300},
        {"mode 0 skips a gap too small",
         {{0x100, 2, 0x20100, 0x20100}, {0x200, 0, 0, 0x20200}, {0x100, 0, 0, 0x20000}}, 0x1E0000 - 0x400,
         kTop - 0x20400},
        {"mode 1 skips a gap too small",
         {{0x100, 2, kTop - 0x200, kTop - 0x200}, {0x200, 1, 0, kTop - 0x400}, {0x100, 1, 0, kTop - 0x100}},
         0x1E0000 - 0x400, 0x1E0000 - 0x400},
        {"max free counts the largest gap",
         {{0x10000, 2, 0x40000, 0x40000}, {0x1000, 2, 0x1F0000, 0x1F0000}}, 0x1E0000 - 0x11000, 0x1F0000 - 0x50000},
        {"total after two blocks", {{0x100, 0, 0, kBase}, {0x1000, 0, 0, kBase + 0x100}}, 0x1E0000 - 0x1100,
         0x1E0000 - 0x1100},
        // Rounding in 32 bits would make these 256-byte blocks.
        {"sizes near 4 GiB fail",
         {{0xFFFFFFFF, 0, 0, 0}, {0xFFFFFF01, 1, 0, 0}, {0xFFFFFF00, 2, 0x20000, 0}, {0xFFFFFFF0, 2, 0x30000, 0}},
         0x1E0000, 0x1E0000},
    };
    for (const AllocCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying this map is enough to give back all of user memory between cases.
        kernel::allocations.clear();
        test::StderrCapture err;
        for (const Step& s : c.steps) {
            EXPECT_EQ(kernel::alloc(s.size, s.mode, s.address), s.expected)
                << "size 0x" << std::hex << s.size << " mode " << s.mode << " at 0x" << s.address;
        }
        EXPECT_EQ(kernel::total_free_memory(), c.total_free);
        EXPECT_EQ(kernel::max_free_memory(), c.max_free);
    }
}

TEST_F(IopAlloc, FailuresPrintTheRoundedSize) {
    test::StderrCapture err;
    EXPECT_EQ(kernel::alloc(0x1E0001, 0, 0), 0u);
    EXPECT_EQ(kernel::alloc(0xFFFFFFFF, 0, 0), 0u);
    // The message shows the size after rounding up to 256: 0x1E0001 becomes 0x1E0100, and
    // 0xFFFFFFFF becomes 0x100000000, which needs more than 32 bits.
    EXPECT_EQ(err.text(), "[iop] out of memory allocating 0x1E0100\n[iop] out of memory allocating 0x100000000\n");
}

TEST_F(IopAlloc, FreeTakesAnyMirrorOfTheBlockStartOnly) {
    const u32 a = kernel::alloc(0x100, 0, 0);
    // The block's end and an address inside it are not its start, so both calls must leave it
    // allocated.
    kernel::free(a + 0x100);
    kernel::free(a + 4);
    EXPECT_EQ(kernel::allocations.size(), 1u);
    // The high address bit is ignored when the block is looked up.
    kernel::free(0x80000000 | a);
    EXPECT_TRUE(kernel::allocations.empty());
}

TEST_F(IopAlloc, KernelAreaPiecesAreZeroedAndNeverReturned) {
    const u32 start = kernel::kernel_area_next;  // past the stubs the boot made
    // A non-zero fill shows which bytes kernel_alloc clears.
    std::memset(ps2::iop::ram + start, 0xAA, 64);
    const u32 a = kernel::kernel_alloc(20);
    // The first piece asked for 20 bytes but takes up 0x20, so the second starts at start + 0x20.
    const u32 b = kernel::kernel_alloc(1);
    EXPECT_EQ(a, start);
    EXPECT_EQ(b, start + 0x20);
    for (u32 k = 0; k < 20; ++k) EXPECT_EQ(ps2::iop::ram[a + k], 0);
    EXPECT_EQ(ps2::iop::ram[a + 20], 0xAA) << "only the size asked for is zeroed";
    test::StderrCapture err;
    // From here a 0x20-byte piece would end at 0x1B010. The call reports exhaustion, yet still
    // returns the address.
    kernel::kernel_area_next = 0x1AFF0;
    EXPECT_EQ(kernel::kernel_alloc(0x20), 0x1AFF0u);
    EXPECT_EQ(err.text(), "[iop] kernel area exhausted\n");
    // A piece far past RAM is handed out, and nothing is written outside IOP RAM.
    kernel::kernel_area_next = ps2::iop::kRamSize - 0x10;
    EXPECT_EQ(kernel::kernel_alloc(0xFFFFFFFF), ps2::iop::kRamSize - 0x10);
    // The spare bytes behind IOP RAM must stay zero, although the requested size reaches far past
    // them.
    for (u32 k = 0; k < ps2::ee::kGuestSpare; ++k) EXPECT_EQ(ps2::iop::ram[ps2::iop::kRamSize + k], 0);
}

// The model: one owner per 256-byte unit of user memory.
TEST_F(IopAlloc, RandomSequencesAccountForEveryUnit) {
    constexpr u32 kUnits = (kTop - kBase) / 256;
    // The fixed seed repeats the same sequence in each run, so a reported round and op can be
    // reproduced.
    std::mt19937 rng(7);
    test::StderrCapture err;  // failures print
    for (int round = 0; round < 20; ++round) {
        kernel::allocations.clear();
        // Holds the op number that took the unit, or -1 while it is free.
        std::vector<int> owner(kUnits, -1);
        std::vector<std::pair<u32, u32>> live;  // address, units
        for (int op = 0; op < 400; ++op) {
            if (!live.empty() && rng() % 3 == 0) {
                const std::size_t k = rng() % live.size();
                kernel::free(live[k].first);
                for (u32 u = 0; u < live[k].second; ++u) owner[(live[k].first - kBase) / 256 + u] = -1;
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
            } else {
                const u32 size = rng() % 4 == 0 ? rng() % 0x40000 : rng() % 0x3000;
                const s32 mode = static_cast<s32>(rng() % 4);  // 3 acts as 0
                // Ranges from 0x1F000 to 0x200FFF, so that mode 2 is also tried below user memory
                // and past its top.
                const u32 wanted = kBase - 0x1000 + static_cast<u32>(rng() % (kTop - kBase + 0x2000));
                // A zero size still takes one unit; 256 bytes take one and 257 take two.
                const u32 units = size == 0 ? 1 : (size + 255) / 256;
                // Which places the model says are free.
                auto free_at = [&](u32 unit) {
                    // Has to come before the loop, which would otherwise index past the end of
                    // owner.
                    if (unit + units > kUnits) return false;
                    for (u32 u = 0; u < units; ++u) {
                        if (owner[unit + u] != -1) return false;
                    }
                    return true;
                };
                std::optional<u32> expected;
                if (mode == 2) {
                    const u32 at = wanted & ~255u;
                    // The lower bound is tested first because the subtraction is unsigned and
                    // would wrap for an address below kBase.
                    if (at >= kBase && free_at((at - kBase) / 256)) expected = at;
                } else if (mode == 1) {
                    // The test runs before the decrement, so the body sees kUnits - units first
                    // and 0 last, and the unsigned counter never wraps inside it. For one unit the
                    // first place tried is 7679.
                    for (u32 unit = kUnits - units + 1; unit-- > 0;) {
                        if (units <= kUnits && free_at(unit)) {
                            expected = kBase + unit * 256;
                            break;
                        }
                    }
                } else {
                    for (u32 unit = 0; unit + units <= kUnits; ++unit) {
                        if (free_at(unit)) {
                            expected = kBase + unit * 256;
                            break;
                        }
                    }
                }
                const u32 got = kernel::alloc(size, mode, wanted);
                // Zero can stand for failure because user memory starts at 0x20000.
                ASSERT_EQ(got, expected.value_or(0)) << "round " << round << " op " << op << " mode " << mode;
                if (got != 0) {
                    for (u32 u = 0; u < units; ++u) owner[(got - kBase) / 256 + u] = op;
                    live.push_back({got, units});
                }
            }
            // Every unit is free or in exactly the block the allocator lists.
            u32 used_units = 0;
            u32 largest = 0, run = 0;
            for (u32 u = 0; u < kUnits; ++u) {
                if (owner[u] == -1) {
                    // The run is raised before the comparison, so a gap that reaches the top of
                    // memory counts in full without a step after the loop.
                    largest = std::max(largest, ++run);
                } else {
                    run = 0;
                    ++used_units;
                }
            }
            // Equal counts, together with finding each live address below, prove that the
            // allocator lists no block unknown to the model.
            ASSERT_EQ(kernel::allocations.size(), live.size());
            for (auto [address, units] : live) {
                auto it = kernel::allocations.find(address);
                ASSERT_NE(it, kernel::allocations.end());
                ASSERT_EQ(it->second, units * 256);
            }
            ASSERT_EQ(kernel::total_free_memory(), (kUnits - used_units) * 256);
            // The longest free run must match too: the total alone would not reveal a wrongly
            // split or merged gap.
            ASSERT_EQ(kernel::max_free_memory(), largest * 256);
        }
    }
}

}  // namespace
