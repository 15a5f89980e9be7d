/*
 * Runs short hand-assembled VU micro programs in the exact interpreter and compares registers,
 * flags and TPC bit for bit, above all to pin down which value an instruction sees while an
 * earlier result is still pending. The table-driven test hands its programs to a fixture helper
 * that loads micro memory, resets the unit's registers, applies the setup, runs and checks. Later
 * tests enter through run_program or run_vu0, and the last one feeds in pseudo-random words. They
 * share the global register files and memories, so the machine is reset before a test, and the
 * environment switch has to be set before the first VU1 start.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "ee/memory.h"
#include "gif/gif.h"
#include "support/test_support.h"
#include "support/xorshift.h"
#include "vu/lower.h"
#include "vu/interpreters.h"
#include "vu/registers.h"
#include "vu/vu0.h"
#include "vu_assembler.h"

namespace {

using namespace ps2;
using namespace vuasm;

// Bit patterns of single-precision floats, 0x3F800000 being 1.0. Registers hold raw words, so
// comparing bits also catches a wrong sign of zero or a wrong last mantissa bit.
constexpr u32 kOne = 0x3F800000, kTwo = 0x40000000, kThree = 0x40400000, kSix = 0x40C00000;
constexpr u32 kMinusOne = 0xBF800000;

// The table fills this by position, so the field order matters. load_at and start are byte
// addresses kept apart so that a start can lie past the end of micro memory. setup may be null;
// check is called without a test and must be given.
struct Program {
    const char* name;
    int unit;
    u32 load_at;
    u32 start;
    std::vector<Pair> pairs;
    std::function<void(vu::Registers&)> setup;
    std::function<void(const vu::Registers&)> check;
};

// VU1 starts run this interpreter only when asked; otherwise they go to the translated programs.
const bool exact_vu1 = setenv("PS2_VU_EXACT", "1", 1) == 0;

class ExactRun : public ::testing::Test {
protected:
    // If the switch could not be set, the assertion ends the test here, because a VU1 start
    // through run_program would then exercise the translated programs instead.
    void SetUp() override {
        ASSERT_TRUE(exact_vu1);
        test::reset_machine();
        clear_micro(0);
        clear_micro(1);
    }
    // setup has to come after the registers are zeroed, or its values would be lost, and vf0.w
    // needs its constant 1.0 put back by hand. Data memory is not cleared between programs, so a
    // program that loads from it must store its own input first.
    static void run(const Program& p) {
        SCOPED_TRACE(p.name);
        clear_micro(p.unit);
        load_program(p.unit, p.load_at, p.pairs);
        vu::Registers& r = vu::registers(p.unit);
        r = vu::Registers{};
        r.vf[0][3] = kOne;
        if (p.setup) p.setup(r);
        vu::run_exact(p.unit, p.start);
        p.check(r);
    }
};

TEST_F(ExactRun, ProgramsLeaveTheirRegistersFlagsAndTpc) {
    const std::vector<Program> programs = {
        {"an E bit in the first pair runs two pairs",
         1, 0x100, 0x100,
         {{IADDIU(1, 0, 1), NOP | kEBit}, {IADDIU(2, 0, 2), NOP}, {IADDIU(3, 0, 3), NOP}},
         nullptr,
         [](const vu::Registers& r) {
             EXPECT_EQ(r.vi[1], 1);
             EXPECT_EQ(r.vi[2], 2);
             EXPECT_EQ(r.vi[3], 0);
             // TPC ends behind the delay slot: 0x100 + 2 * 8 = 0x110.
             EXPECT_EQ(r.tpc, 0x110u);
         }},
        {"a branch in the delay slot runs but does not decide TPC",
         1, 0, 0,
         {{LNOP, NOP | kEBit}, {B(9), NOP}, {IADDIU(1, 0, 1), NOP}},
         nullptr,
         [](const vu::Registers& r) {
             EXPECT_EQ(r.vi[1], 0);
             EXPECT_EQ(r.tpc, 0x10u);
         }},
        {"a branch in the E-bit pair decides TPC",
         1, 0, 0,
         {{B(9), NOP | kEBit}, {IADDIU(1, 0, 1), NOP}, {IADDIU(2, 0, 2), NOP}},
         nullptr,
         [](const vu::Registers& r) {
             EXPECT_EQ(r.vi[1], 1);
             EXPECT_EQ(r.vi[2], 0);
             // Branch offsets count pairs from the delay slot: 0x08 + 9 * 8 = 0x50.
             EXPECT_EQ(r.tpc, 0x50u);
         }},
        {"FMAND three pairs after an ADD sees the MAC from before it",
         1, 0, 0,
         {{LNOP, ADD(X, 2, 1, 0)}, {LNOP, NOP}, {LNOP, NOP}, {FMAND(2, 3), NOP | kEBit}, {LNOP, NOP}},
         [](vu::Registers& r) {
             r.vf[1][0] = kMinusOne;
             r.vi[3] = 0xFFFF;
         },
         [](const vu::Registers& r) {
             EXPECT_EQ(r.vi[2], 0);
             // -1 + 0 is negative in x alone, which is bit 7 of MAC. The FMAND in pair 3 still
             // reads the old 0, yet the register holds 0x80 once the run is over.
             EXPECT_EQ(r.mac, 0x80u);
         }},
        {"FMAND four pairs after an ADD sees its MAC",
         1, 0, 0,
         {{LNOP, ADD(X, 2, 1, 0)}, {LNOP, NOP}, {LNOP, NOP}, {LNOP, NOP}, {FMAND(2, 3), NOP | kEBit}, {LNOP, NOP}},
         [](vu::Registers& r) {
             r.vf[1][0] = kMinusOne;
             r.vi[3] = 0xFFFF;
         },
         [](const vu::Registers& r) { EXPECT_EQ(r.vi[2], 0x80); }},
        {"MULq right after a DIV sees the old Q, and the run commits the new one",
         1, 0, 0,
         {{DIV(2, 0, 3, 0), NOP}, {LNOP, MULq(X, 4, 5) | kEBit}, {LNOP, NOP}},
         [](vu::Registers& r) {
             // The old Q of 1 differs from 6 / 2 = 3, so the product shows which one was used: 2 *
             // 1 = 2 here, 2 * 3 = 6 after a WAITQ.
             r.q = kOne;
             r.vf[2][0] = kSix;
             r.vf[3][0] = kTwo;
             r.vf[5][0] = kTwo;
         },
         [](const vu::Registers& r) {
             EXPECT_EQ(r.vf[4][0], kTwo);
             EXPECT_EQ(r.q, kThree);
         }},
        {"MULq after a WAITQ sees the new Q",
         1, 0, 0,
         {{DIV(2, 0, 3, 0), NOP}, {WAITQ, NOP}, {LNOP, MULq(X, 4, 5) | kEBit}, {LNOP, NOP}},
         [](vu::Registers& r) {
             r.q = kOne;
             r.vf[2][0] = kSix;
             r.vf[3][0] = kTwo;
             r.vf[5][0] = kTwo;
         },
         [](const vu::Registers& r) { EXPECT_EQ(r.vf[4][0], kSix); }},
        {"vf0 and vi0 come back whatever the pair wrote; flags of an fd = 0 result still count",
         1, 0, 0,
         {{LQ(XYZW, 0, 0, 0), ADD(XYZW, 0, 1, 1)}, {IADDIU(0, 0, 5), NOP | kEBit}, {MOVE(XYZW, 0, 1), NOP}},
         [](vu::Registers& r) {
             r.vf[1][0] = r.vf[1][1] = r.vf[1][2] = r.vf[1][3] = kMinusOne;
             // A nonzero word at the load address, so that an LQ leaking into vf0 would show in
             // its x field.
             store_le<u32>(vu::data_memory[1], 0x12345678);
         },
         [](const vu::Registers& r) {
             EXPECT_EQ(r.vf[0][0], 0u);
             EXPECT_EQ(r.vf[0][3], kOne);
             EXPECT_EQ(r.vi[0], 0);
             // -1 + -1 is negative in all four fields, which sets the four sign bits 0xF0 although
             // the sum itself is dropped.
             EXPECT_EQ(r.mac, 0xF0u);
         }},
        {"a VU0 start at 0x1008 runs from 0x008",
         0, 0x008, 0x1008,
         {{IADDIU(1, 0, 7), NOP | kEBit}, {LNOP, NOP}},
         nullptr,
         [](const vu::Registers& r) {
             EXPECT_EQ(r.vi[1], 7);
             EXPECT_EQ(r.tpc, 0x018u);
         }},
        {"a conditional branch after IADDIU compares the old value",
         1, 0, 0,
         {{IADDIU(1, 0, 1), NOP}, {IBNE(1, 0, 2), NOP}, {LNOP, NOP}, {IADDIU(2, 0, 2), NOP | kEBit}, {LNOP, NOP},
          {IADDIU(3, 0, 3), NOP | kEBit}, {LNOP, NOP}},
         nullptr,
         [](const vu::Registers& r) {
             // The branch still compares the old vi1 of 0 with vi0, falls through and ends at pair
             // 3. Had it been taken, it would have gone to pair 2 + 2 = 4 and on to the write of
             // vi3.
             EXPECT_EQ(r.vi[2], 2);
             EXPECT_EQ(r.vi[3], 0);
         }},
        {"a conditional branch after FMAND compares the new value",
         1, 0, 0,
         {{LNOP, ADD(X, 2, 1, 0)}, {LNOP, NOP}, {LNOP, NOP}, {LNOP, NOP}, {FMAND(1, 3), NOP},
          {IBNE(1, 0, 2), NOP}, {LNOP, NOP}, {IADDIU(2, 0, 2), NOP | kEBit}, {LNOP, NOP},
          {IADDIU(3, 0, 3), NOP | kEBit}, {LNOP, NOP}},
         [](vu::Registers& r) {
             r.vf[1][0] = kMinusOne;
             r.vi[3] = 0xFFFF;
         },
         [](const vu::Registers& r) {
             // FMAND gives vi1 = 0x80 & 0xFFFF, and the branch right after it already sees that,
             // so it skips pair 7 and reaches pair 9.
             EXPECT_EQ(r.vi[2], 0);
             EXPECT_EQ(r.vi[3], 3);
         }},
        {"JALR vi1, vi1 jumps to the address held before the link",
         1, 0, 0,
         {{JALR(1, 1), NOP}, {LNOP, NOP}, {IADDIU(2, 0, 2), NOP | kEBit}, {LNOP, NOP},
          {IADDIU(3, 0, 3), NOP | kEBit}, {LNOP, NOP}},
         [](vu::Registers& r) { r.vi[1] = 4; },
         [](const vu::Registers& r) {
             // The link is the pair behind the delay slot, 0x10 / 8 = 2. The jump itself goes to
             // pair 4, the value vi1 held before.
             EXPECT_EQ(r.vi[1], 2);
             EXPECT_EQ(r.vi[2], 0);
             EXPECT_EQ(r.vi[3], 3);
         }},
        {"FSSET takes effect at the end of its pair and is seen by the next",
         1, 0, 0,
         {{FSSET(0x000), NOP}, {FSAND(1, 0xFFF), NOP | kEBit}, {LNOP, NOP}},
         [](vu::Registers& r) { r.status = 0xFFF; },
         [](const vu::Registers& r) {
             // FSSET replaces the upper six bits and leaves the lower six: 0xFFF becomes 0x03F.
             EXPECT_EQ(r.status, 0x03Fu);
             EXPECT_EQ(r.vi[1], 0x03F);
         }},
        {"FCSET is seen by the very next FCGET",
         1, 0, 0,
         {{FCSET(0xABC123), NOP}, {FCGET(1), NOP | kEBit}, {LNOP, NOP}},
         nullptr,
         [](const vu::Registers& r) {
             EXPECT_EQ(r.clip, 0xABC123u);
             EXPECT_EQ(r.vi[1], 0x123);
         }},
        {"an upper write to the same field wins over the lower one",
         1, 0, 0,
         {{MOVE(X, 2, 3), ADD(X, 2, 1, 0) | kEBit}, {LNOP, NOP}},
         [](vu::Registers& r) {
             r.vf[1][0] = kOne;
             r.vf[3][0] = kSix;
         },
         [](const vu::Registers& r) { EXPECT_EQ(r.vf[2][0], kOne); }},
        {"an I-bit pair's upper uses the old I and the next pair the new one",
         1, 0, 0,
         {{kTwo, MULi(X, 2, 1) | kIBit}, {LNOP, MULi(Y, 2, 1) | kEBit}, {LNOP, NOP}},
         [](vu::Registers& r) {
             r.i = kThree;
             r.vf[1][0] = r.vf[1][1] = kOne;
         },
         [](const vu::Registers& r) {
             // The lower word of an I-bit pair is the immediate 2.0. The x product is made with
             // the old 3.0, the y product one pair later with 2.0.
             EXPECT_EQ(r.vf[2][0], kThree);
             EXPECT_EQ(r.vf[2][1], kTwo);
             EXPECT_EQ(r.i, kTwo);
         }},
    };
    for (const Program& p : programs) run(p);
}

TEST_F(ExactRun, AProgramWithoutAnEndStopsAtThePairLimitWithItsLine) {
    vu::Registers& r = vu::registers(1);
    // A marker value: a run cut off at the limit must leave TPC as it was.
    r.tpc = 0x1234;
    load_program(1, 0, {{LNOP, NOP}, {IADDIU(1, 1, 1), NOP}});
    test::StderrCapture capture;
    vu::run_program(1, 0x4000);
    EXPECT_NE(capture.text().find("[vu1] program at 0x4000 did not end\n"), std::string::npos) << capture.text();
    EXPECT_EQ(r.tpc, 0x1234u);
    // Micro memory wraps: pair 1 is the 2nd, 2050th, ... of the 1,000,000 pairs run.
    EXPECT_EQ(r.vi[1], 489);
}

TEST_F(ExactRun, VcallmsRunsTheVu0ProgramOnTheEeRegisters) {
    load_program(0, 0x800, {{IADDIU(1, 0, 9), ADD(W, 1, 0, 0) | kEBit}, {LNOP, NOP}});
    vu::run_vu0(0x800);
    EXPECT_EQ(vu::registers(0).vi[1], 9);
    // vf0.w + vf0.w = 1 + 1.
    EXPECT_EQ(vu::registers(0).vf[1][3], kTwo);
    EXPECT_EQ(vu::read_tpc(0), 0x810u);
}

}  // namespace

namespace {

// Guest words are untrusted: random micro code, data and registers must keep every access inside the
// unit's arrays (the sanitizer builds check) and every run must end.
TEST_F(ExactRun, RandomProgramsStayInsideTheirMemories) {
    u32 x = 0x9E3779B9;
    auto next = [&] { return test::xorshift(x); };
    // Random code can hit XGKICK, so the hook swallows whatever it would send.
    gif::set_transfer_hook([](u32, const void*, u32) {});
    for (int unit : {0, 1}) {
        const u32 size = unit == 0 ? vu::kVu0MemorySize : vu::kVu1MemorySize;
        for (int program = 0; program < 40; ++program) {
            for (u32 a = 0; a < size; a += 4) {
                // Upper words mostly without the E bit, so that runs go on for a while.
                const u32 w = next();
                store_le<u32>(vu::micro_memory[unit] + a, (a & 4) && (w & 0x70000000) != 0 ? w & ~kEBit : w);
                store_le<u32>(vu::data_memory[unit] + a, next());
            }
            // The words above were stored straight into the array, so the change is announced
            // before the unit runs.
            vu::note_micro_write(static_cast<u32>(unit));
            vu::Registers& r = vu::registers(unit);
            for (u16& v : r.vi) v = static_cast<u16>(next());
            vu::unhandled_lower = 32;  // keep the log quiet
            // The start address is a full random 32-bit word, so its wrapping is tested too. There
            // is no expectation afterwards: returning at all is the result.
            vu::run_program(unit, next());
        }
    }
    // Hook and counter are global and outlive the fixture, so they are put back for later tests.
    gif::set_transfer_hook(nullptr);
    vu::unhandled_lower = 0;
}

}  // namespace
