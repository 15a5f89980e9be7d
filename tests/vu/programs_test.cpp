#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ee/memory.h"
#include "support/test_support.h"
#include "vu/programs.h"
#include "vu/registers.h"
#include "vu/vu0.h"
#include "vu_assembler.h"

namespace {

using namespace ps2;
using namespace vuasm;

// Read once at the first program without a translation, so it is set before any test runs.
const std::string record_dir = [] {
    const std::string dir = test::temp_path("vu1_learn");
    setenv("PS2_VU_RECORD", dir.c_str(), 1);
    return dir;
}();

u64 key_at(u32 entry) {
    return vu::program_key(vu::micro_memory[1], entry, vu::reachable_pairs(vu::micro_memory[1], 0x3FFF, entry));
}

void register_at(u32 entry, vu::ProgramFunction f) {
    const vu::ProgramInfo info{key_at(entry), f};
    vu::register_programs(&info, 1);
}

// An interpreted program that leaves a mark: vi[reg] = value, then the E bit and its delay slot.
std::vector<Pair> marker(u32 reg, u32 value) { return {{IADDIU(reg, 0, value), NOP | kEBit}, {LNOP, NOP}}; }

template <int N>
void versioned(vu::Registers& r, u8*) {
    r.vi[1] = static_cast<u16>(N);
}

class Programs : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_machine();
        clear_micro(1);
        vu::registers(1) = vu::Registers{};
        vu::registers(1).vf[0][3] = vu::kOneFloat;
    }
};

TEST(ReachablePairs, FollowBranchesReturnPointsAndDelaySlotsButNotRegisterJumps) {
    struct Case {
        const char* name;
        u32 entry;
        std::vector<Pair> pairs;  // loaded at entry
        std::vector<u32> offsets;
    };
    const std::vector<Case> cases = {
        {"an E bit ends after its delay slot", 0x100, {{LNOP, NOP}, {LNOP, NOP | kEBit}, {LNOP, NOP}, {LNOP, NOP}},
         {0x100, 0x108, 0x110}},
        {"B skips to its target after the delay slot", 0x100,
         {{B(2), NOP}, {LNOP, NOP}, {LNOP, NOP}, {LNOP, NOP | kEBit}, {LNOP, NOP}, {LNOP, NOP}},
         {0x100, 0x108, 0x118, 0x120}},
        {"BAL also walks its return point", 0x100,
         {{BAL(15, 4), NOP}, {LNOP, NOP}, {LNOP, NOP | kEBit}, {LNOP, NOP}, {LNOP, NOP}, {JR(15), NOP}, {LNOP, NOP},
          {LNOP, NOP}},
         {0x100, 0x108, 0x110, 0x118, 0x128, 0x130}},
        {"a conditional branch walks both ways", 0x100,
         {{IBEQ(1, 2, 2), NOP}, {LNOP, NOP | kEBit}, {LNOP, NOP}, {LNOP, NOP}, {LNOP, NOP | kEBit}, {LNOP, NOP},
          {LNOP, NOP}},
         {0x100, 0x108, 0x110, 0x118, 0x120, 0x128}},
        {"JR stops after its delay slot", 0x100, {{JR(3), NOP}, {LNOP, NOP}, {LNOP, NOP | kEBit}, {LNOP, NOP}},
         {0x100, 0x108}},
        {"an I-bit lower word is no branch", 0x100, {{B(5), NOP | kIBit}, {LNOP, NOP | kEBit}, {LNOP, NOP}},
         {0x100, 0x108, 0x110}},
        {"code wraps at the end of micro memory", 0x3FF8, {{LNOP, NOP | kEBit}, {LNOP, NOP}}, {0x0000, 0x3FF8}},
        {"an unaligned entry walks its pair", 0x104, {{LNOP, NOP | kEBit}, {LNOP, NOP}}, {0x100, 0x108}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_micro(1);
        load_program(1, c.entry & ~7u, c.pairs);
        EXPECT_EQ(vu::reachable_pairs(vu::micro_memory[1], 0x3FFF, c.entry), c.offsets);
    }
}

TEST(ReachablePairs, KeyCoversBranchedCodeButNotJumpTargets) {
    clear_micro(1);
    load_program(1, 0x100, {{B(2), NOP}, {LNOP, NOP}, {LNOP, NOP}, {JR(3), NOP}, {LNOP, NOP}, {LNOP, NOP}});
    const u64 key = key_at(0x100);
    load_program(1, 0x110, {{IADDIU(1, 0, 1), NOP}});  // skipped by the branch
    EXPECT_EQ(key_at(0x100), key);
    load_program(1, 0x128, {{IADDIU(1, 0, 1), NOP}});  // behind the JR
    EXPECT_EQ(key_at(0x100), key);
    load_program(1, 0x120, {{IADDIU(1, 0, 1), NOP}});  // JR's delay slot
    EXPECT_NE(key_at(0x100), key);
    EXPECT_NE(key_at(0x108), key_at(0x100));
}

TEST_F(Programs, CacheServesTheStampThenVariantsAndRehashesOnlyNewCode) {
    load_program(1, 0x200, marker(1, 1));
    register_at(0x200, versioned<21>);
    const u64 walks = vu::program_walks();
    vu::run_program(1, 0x200);
    EXPECT_EQ(vu::registers(1).vi[1], 21);
    EXPECT_EQ(vu::program_walks(), walks + 1);

    vu::registers(1).vi[1] = 0;
    vu::run_program(1, 0x200);  // same generation: the stamp answers
    EXPECT_EQ(vu::registers(1).vi[1], 21);
    EXPECT_EQ(vu::program_walks(), walks + 1);

    load_program(1, 0x2800, marker(2, 2));  // unrelated upload: the variant re-validates
    vu::registers(1).vi[1] = 0;
    vu::run_program(1, 0x200);
    EXPECT_EQ(vu::registers(1).vi[1], 21);
    EXPECT_EQ(vu::program_walks(), walks + 1);

    const u64 interpreted = vu::interpreted_runs();
    load_program(1, 0x200, marker(1, 9));  // new code at the start: walked, untranslated, interpreted
    vu::run_program(1, 0x200);
    EXPECT_EQ(vu::registers(1).vi[1], 9);
    EXPECT_EQ(vu::program_walks(), walks + 2);
    EXPECT_EQ(vu::interpreted_runs(), interpreted + 1);
}

TEST_F(Programs, NinthVersionReplacesTheOldestVariantInTurn) {
    constexpr u32 kStart = 0x300;
    // Version n of the program, translated to a function that leaves n in vi1.
    const vu::ProgramFunction functions[] = {versioned<1>, versioned<2>, versioned<3>, versioned<4>, versioned<5>,
                                             versioned<6>, versioned<7>, versioned<8>, versioned<9>};
    auto load_version = [](u32 n) { load_program(1, kStart, marker(2, 100 + n)); };
    for (u32 n = 1; n <= 9; ++n) {
        load_version(n);
        register_at(kStart, functions[n - 1]);
    }
    auto run = [&](u32 n) {
        load_version(n);
        vu::registers(1).vi[1] = 0;
        const u64 before = vu::program_walks();
        vu::run_program(1, kStart);
        EXPECT_EQ(vu::registers(1).vi[1], n) << "version " << n;
        return vu::program_walks() - before;
    };
    for (u32 n = 1; n <= 9; ++n) EXPECT_EQ(run(n), 1u) << "version " << n;
    for (u32 n = 2; n <= 9; ++n) EXPECT_EQ(run(n), 0u) << "version " << n << " is a variant";
    EXPECT_EQ(run(1), 1u);  // replaced by the ninth; takes the second version's place
    EXPECT_EQ(run(2), 1u);  // and so on round the slots
    EXPECT_EQ(run(5), 0u);
    EXPECT_EQ(run(9), 0u);
    EXPECT_EQ(run(3), 1u);
}

TEST_F(Programs, GuestStoreIntoMicroMemoryInvalidatesTheSlot) {
    load_program(1, 0x400, marker(1, 3));
    register_at(0x400, versioned<33>);
    vu::run_program(1, 0x400);
    ASSERT_EQ(vu::registers(1).vi[1], 33);

    const u64 walks = vu::program_walks();
    ee::write32(0x1100C000, 0x12345678);  // data memory: the code stays valid
    vu::run_program(1, 0x400);
    EXPECT_EQ(vu::program_walks(), walks);

    ee::write32(0x11008000 + 0x400, IADDIU(1, 0, 4));  // the program's own lower word
    vu::run_program(1, 0x400);
    EXPECT_EQ(vu::program_walks(), walks + 1);
    EXPECT_EQ(vu::registers(1).vi[1], 4);  // interpreted now
}

TEST_F(Programs, LearnFileIsWrittenOnceUnderItsName) {
    namespace fs = std::filesystem;
    load_program(1, 0x500, marker(1, 5));
    const fs::path written = fs::path(record_dir) / vu::learn_file_name(key_at(0x500), 0x500);
    vu::run_program(1, 0x500);
    EXPECT_EQ(vu::registers(1).vi[1], 5);
    ASSERT_TRUE(fs::exists(written));
    const std::string bytes = test::read_text(written.string());
    ASSERT_EQ(bytes.size(), vu::kVu1MemorySize);
    EXPECT_EQ(std::memcmp(bytes.data(), vu::micro_memory[1], vu::kVu1MemorySize), 0);

    // A file of that name is left alone, even when the same code is looked up afresh elsewhere.
    load_program(1, 0x600, marker(1, 6));
    const fs::path kept = fs::path(record_dir) / vu::learn_file_name(key_at(0x600), 0x600);
    test::write_text(kept.string(), "keep");
    vu::run_program(1, 0x600);
    EXPECT_EQ(test::read_text(kept.string()), "keep");
    EXPECT_EQ(vu::learn_file_name(0xABCDEF0123456789ull, 0x7FF8), "ABCDEF0123456789_3FF8.bin");
}

// A chain of register jumps: 0x800 (translated) jumps to 0x900 (translated), which jumps to 0xA00
// (interpreted). Each must run after the one before has returned.
int depth = 0;
std::vector<int> order;
void jumps_to_900(vu::Registers&, u8*) {
    ++depth;
    order.push_back(1);
    vu::continue_program(1, 0x900);
    order.push_back(depth);
    --depth;
}
void jumps_to_a00(vu::Registers&, u8*) {
    order.push_back(10 + depth);
    vu::continue_program(1, 0xA00);
}

TEST_F(Programs, RegisterJumpsRunFromTheOutermostTrampoline) {
    load_program(1, 0x800, {{JR(5), NOP}, {LNOP, NOP}});
    load_program(1, 0x900, {{JR(6), NOP}, {LNOP, NOP}});
    load_program(1, 0xA00, marker(3, 7));
    register_at(0x800, jumps_to_900);
    register_at(0x900, jumps_to_a00);
    order.clear();
    vu::run_program(1, 0x800);
    EXPECT_EQ(order, (std::vector<int>{1, 1, 10}));  // 0x900 ran at depth 0, after 0x800 returned
    EXPECT_EQ(vu::registers(1).vi[3], 7);
    EXPECT_EQ(vu::registers(1).tpc, 0xA10u);
}

}  // namespace
