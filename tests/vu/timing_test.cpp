/*
 * Loads short VU1 programs into micro memory and checks the static timing analysis: stall cycles
 * of a pair, pairs that cover a Q latency, how a Q read is classified, and which pairs can precede
 * another. The tables give the pairs and the expected answer, and micro memory is cleared before
 * each row so that no earlier program leaks in. The last test covers the cached stall count, which
 * stays until a micro memory write is noted.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/guest_word.h"
#include "ee/memory.h"
#include "support/test_support.h"
#include "vu/timing.h"
#include "vu_assembler.h"

namespace {

using namespace ps2;
using namespace vuasm;

// Byte addresses wrap within 16 KB, so the pair after 0x3FF8 is pair 0.
constexpr u32 kMask = 0x3FFF;
const u8* micro() { return vu::micro_memory[1]; }

class Timing : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_machine();
        clear_micro(1);
    }
};

// Puts the tail nops + 1 pairs after a single first pair: with 5 nops and a load at 0x100, the
// reader lands at 0x100 + 6 * 8 = 0x130.
std::vector<Pair> with_nops(std::vector<Pair> pairs, u32 nops, const std::vector<Pair>& tail) {
    for (u32 i = 0; i < nops; ++i) pairs.push_back({LNOP, NOP});
    pairs.insert(pairs.end(), tail.begin(), tail.end());
    return pairs;
}

TEST_F(Timing, StallCycles) {
    struct Case {
        const char* name;
        std::vector<Pair> pairs;  // the last one is measured
        u32 stall;
    };
    // A result is readable 4 cycles after its pair issues, so the next pair waits 3 and each pair
    // in between takes one off. Dependencies count per field, and vf0 is exempt because it is
    // constant.
    const std::vector<Case> cases = {
        {"a read of the fd just written stalls 3 cycles", {{LNOP, ADD(X, 1, 2, 2)}, {LNOP, ADD(X, 3, 1, 1)}}, 3},
        {"with one pair between them, 2", {{LNOP, ADD(X, 1, 2, 2)}, {LNOP, NOP}, {LNOP, ADD(X, 3, 1, 1)}}, 2},
        {"another field does not stall", {{LNOP, ADD(X, 1, 2, 2)}, {LNOP, ADD(Y, 3, 1, 1)}}, 0},
        {"vf0 never stalls", {{LNOP, ADD(XYZW, 0, 2, 2)}, {LNOP, ADD(XYZW, 3, 0, 0)}}, 0},
        {"a loaded vi stalls the next use", {{ILW(X, 1, 0, 0), NOP}, {IADDIU(2, 1, 1), NOP}}, 3},
        {"an integer result counts as ready at once", {{IADDIU(1, 0, 1), NOP}, {IADDIU(2, 1, 1), NOP}}, 0},
        {"a lower word under the I bit is an immediate", {{LNOP, ADD(X, 1, 2, 2)}, {SQ(X, 1, 0, 0), NOP | kIBit}}, 0},
        {"a store of the result stalls", {{LNOP, ADD(X, 1, 2, 2)}, {SQ(X, 1, 0, 0), NOP}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_micro(1);
        load_program(1, 0x200, c.pairs);
        // A pair is 8 bytes, so the last of two pairs loaded at 0x200 is measured at 0x208.
        EXPECT_EQ(vu::stall_cycles(micro(), kMask, 0x200 + 8 * static_cast<u32>(c.pairs.size() - 1)), c.stall);
    }
}

TEST_F(Timing, PairsForLatency) {
    struct Case {
        const char* name;
        std::vector<Pair> pairs;  // the Q instruction first
        u32 latency;
        int pairs_needed;
    };
    // Stall cycles count towards the latency without needing a pair. One 3-cycle stall therefore
    // lowers DIV from 7 pairs to 4 and RSQRT from 13 to 10.
    const std::vector<Case> cases = {
        {"DIV without stalls", {{DIV(1, 0, 2, 0), NOP}}, vu::kDivLatency, 7},
        {"RSQRT without stalls", {{RSQRT(1, 0, 2, 0), NOP}}, vu::kRsqrtLatency, 13},
        {"DIV with a 3-cycle stall after it", {{DIV(1, 0, 2, 0), ADD(X, 3, 4, 4)}, {LNOP, ADD(X, 5, 3, 3)}},
         vu::kDivLatency, 4},
        {"RSQRT with a 3-cycle stall after it", {{RSQRT(1, 0, 2, 0), ADD(X, 3, 4, 4)}, {LNOP, ADD(X, 5, 3, 3)}},
         vu::kRsqrtLatency, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_micro(1);
        load_program(1, 0x200, c.pairs);
        EXPECT_EQ(vu::pairs_for_latency(micro(), kMask, 0x200, c.latency), c.pairs_needed);
    }
}

TEST_F(Timing, QReadClasses) {
    struct Case {
        const char* name;
        std::vector<Pair> pairs;  // loaded at 0x100
        u32 reader;
        // In these rows 1 means that no earlier division is still running at the read, 2 that one
        // is, and 0 that the paths to the reader differ. A DIV in the reader's own pair does not
        // count against it.
        int q_class;
    };
    const Pair reader = {LNOP, MULq(X, 1, 2)};
    const std::vector<Case> cases = {
        {"WAITQ in the reader's own pair", {{WAITQ, MULq(X, 1, 2)}}, 0x100, 1},
        {"DIV in the reader's own pair", {{DIV(1, 0, 2, 0), MULq(X, 1, 2)}}, 0x100, 1},
        {"right after a DIV", {{DIV(1, 0, 2, 0), NOP}, reader}, 0x108, 2},
        {"behind a WAITQ", {{DIV(1, 0, 2, 0), NOP}, {WAITQ, NOP}, reader}, 0x110, 1},
        {"six pairs after a DIV", with_nops({{DIV(1, 0, 2, 0), NOP}}, 5, {reader}), 0x130, 2},
        {"seven pairs after a DIV", with_nops({{DIV(1, 0, 2, 0), NOP}}, 6, {reader}), 0x138, 1},
        {"twelve pairs after an RSQRT", with_nops({{RSQRT(1, 0, 2, 0), NOP}}, 11, {reader}), 0x160, 2},
        {"thirteen pairs after an RSQRT", with_nops({{RSQRT(1, 0, 2, 0), NOP}}, 12, {reader}), 0x168, 1},
        {"no predecessors: the pair two before has the E bit", {{LNOP, NOP | kEBit}, {LNOP, NOP}, reader}, 0x110, 1},
        // Branches at 0x100 and 0x110 reach the reader at 0x140 through delay slots holding a WAITQ and a
        // DIV; the fall-through path is still open when both outcomes are known.
        {"paths that disagree are decided at run time",
         with_nops({{B(7), NOP}, {WAITQ, NOP}, {B(5), NOP}, {DIV(1, 0, 2, 0), NOP}}, 4, {reader}), 0x140, 0},
        {"a DIV before the branch that jumps to the reader",
         {{DIV(1, 0, 2, 0), NOP}, {B(0x20), NOP}, {LNOP, NOP}}, 0x210, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_micro(1);
        load_program(1, 0x100, c.pairs);
        // The branch at 0x108 goes to 0x110 + 0x20 * 8 = 0x210, far behind the three loaded pairs,
        // so its reader is placed separately.
        if (c.reader == 0x210) load_program(1, 0x210, {reader});
        EXPECT_EQ(vu::classify_q_read(micro(), kMask, c.reader), c.q_class);
    }
}

TEST_F(Timing, PairZeroFallsFromTheLastPairOfMicroMemory) {
    // With no branch edges, the answer rests on fall-through alone.
    const vu::BranchEdges none;
    EXPECT_EQ(vu::predecessors(micro(), kMask, none, 0), (std::vector<u32>{0x3FF8}));
    load_program(1, 0x3FF0, {{LNOP, NOP | kEBit}});
    // The E bit at 0x3FF0 makes 0x3FF8 its delay slot, where the program ends, so nothing falls
    // through into pair 0.
    EXPECT_EQ(vu::predecessors(micro(), kMask, none, 0), (std::vector<u32>{}));
    load_program(1, 0x20, {{B(static_cast<u32>(-5)), NOP}});  // to 0x00, delay slot 0x28
    const vu::BranchEdges edges = vu::branch_edges(micro(), kMask);
    // An edge starts at the delay slot, the last pair executed before the target, and not at the
    // branch itself.
    EXPECT_EQ(vu::predecessors(micro(), kMask, edges, 0), (std::vector<u32>{0x28}));
}

TEST_F(Timing, CachesComputeAgainAfterAMicroMemoryWrite) {
    load_program(1, 0x200, {{LNOP, ADD(X, 1, 2, 2)}, {LNOP, ADD(X, 3, 1, 1)}});
    // This call fills the cache. The store that follows replaces the upper word, 4 bytes into the
    // pair at 0x208, and so removes the read that stalls.
    EXPECT_EQ(vu::cached_stall_cycles(micro(), kMask, 0x208), 3u);
    // Changed behind the tracking's back, the cached value stays ...
    store_le<u32>(vu::micro_memory[1] + 0x20C, NOP);
    EXPECT_EQ(vu::cached_stall_cycles(micro(), kMask, 0x208), 3u);
    // ... until any write to micro memory is noted, even one elsewhere.
    vu::note_micro_write(1);
    EXPECT_EQ(vu::cached_stall_cycles(micro(), kMask, 0x208), 0u);
}

}  // namespace
