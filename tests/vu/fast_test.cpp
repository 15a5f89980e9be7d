/*
 * Checks the faster interpreter, vu::interpret, against vu::run_exact by running both from
 * identical registers and data memory and comparing the state they leave. Agreement is demanded on
 * small integers, where rounding and truncation cannot differ, first for hand-picked programs and
 * then for random ones. Separate tests fix the results where the two are meant to differ, when
 * flags may be left out, how a changed micro word is noticed and how a register jump is looked up
 * while recording. Everything runs on VU1's global state, so a run has to be preceded by restoring
 * it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "ee/memory.h"
#include "gif/gif.h"
#include "support/test_support.h"
#include "support/xorshift.h"
#include "vu/interpreters.h"
#include "vu/programs.h"
#include "vu/registers.h"
#include "vu_assembler.h"

namespace {

using namespace ps2;
using namespace vuasm;

// Float bit patterns, since the registers are compared as raw words.
constexpr u32 kOne = 0x3F800000, kTwo = 0x40000000, kThree = 0x40400000, kSix = 0x40C00000;
constexpr u32 kMinusOne = 0xBF800000;

// Programs without a translation are recorded here; the interpreter reads the switch once.
const std::string kRecordings = std::string(TEST_TMP_DIR) + "/fast_interpreter_recordings";
// Set during static initialisation, before any test can start the interpreter, which would
// otherwise have read the switch too early. The last argument overwrites a value already in the
// environment.
const bool recording = setenv("PS2_VU_RECORD", kRecordings.c_str(), 1) == 0;

// Small integers as floats: sums, differences and products of them are exact in both interpreters.
u32 integer_float(int v) {
    // Copying the bytes gives the bit pattern without breaking the aliasing rules: 1 becomes
    // 0x3F800000 and -1 becomes 0xBF800000.
    const float f = static_cast<float>(v);
    u32 bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// A full copy of what a run left behind, needed because the second interpreter overwrites the same
// global registers and data memory.
struct Outcome {
    vu::Registers registers;
    std::vector<u8> data;
};

class FastRun : public ::testing::Test {
protected:
    // The empty hook keeps GIF transfers away from the rest of the emulator during a test;
    // TearDown removes it even when the test fails.
    void SetUp() override {
        test::reset_machine();
        clear_micro(1);
        gif::set_transfer_hook([](u32, const void*, u32) {});
    }
    void TearDown() override { gif::set_transfer_hook(nullptr); }

    // Runs the program from the same registers and data memory in one interpreter.
    static Outcome run_with(void (*run)(int, u32), const vu::Registers& start, const std::vector<u8>& data) {
        // Registers and data are both put back first, or the second interpreter would start from
        // the first one's results. data must not be larger than VU1's data memory, as its size
        // alone bounds the copy.
        vu::registers(1) = start;
        std::memcpy(vu::data_memory[1], data.data(), data.size());
        run(1, 0);
        return {vu::registers(1), std::vector<u8>(vu::data_memory[1], vu::data_memory[1] + data.size())};
    }
    // Uses EXPECT throughout, so one failing program lists all the registers that differ, which
    // usually points at the instruction. The flags can be compared only if the loaded program
    // reads them somewhere; callers see to that with add_mac_reader.
    static void expect_agreement(const vu::Registers& start, const std::vector<u8>& data) {
        const Outcome exact = run_with(vu::run_exact, start, data);
        const Outcome fast = run_with(vu::interpret, start, data);
        for (u32 n = 0; n < 32; ++n) {
            for (u32 f = 0; f < 4; ++f) EXPECT_EQ(fast.registers.vf[n][f], exact.registers.vf[n][f]) << "vf" << n << "." << f;
        }
        for (u32 f = 0; f < 4; ++f) EXPECT_EQ(fast.registers.acc[f], exact.registers.acc[f]) << "acc." << f;
        for (u32 n = 0; n < 16; ++n) EXPECT_EQ(fast.registers.vi[n], exact.registers.vi[n]) << "vi" << n;
        EXPECT_EQ(fast.registers.q, exact.registers.q);
        EXPECT_EQ(fast.registers.p, exact.registers.p);
        EXPECT_EQ(fast.registers.i, exact.registers.i);
        EXPECT_EQ(fast.registers.mac, exact.registers.mac);
        EXPECT_EQ(fast.registers.status, exact.registers.status);
        EXPECT_EQ(fast.registers.clip, exact.registers.clip);
        EXPECT_EQ(fast.registers.tpc, exact.registers.tpc);
        // Compared inside EXPECT_TRUE so that a mismatch prints one short line and not the whole
        // of data memory.
        EXPECT_TRUE(fast.data == exact.data) << "data memory differs";
    }
    // Float fields become integers from -8 to 8: a remainder of 0 gives -8 and 16 gives 8. The
    // integer registers stay below 8, so addresses built from them begin near the start of data
    // memory. seed is taken by value and advanced locally, so equal seeds give equal registers.
    // Register 0 of both files is left out of the loops because it is constant.
    static vu::Registers integer_registers(u32 seed) {
        vu::Registers r{};
        for (u32 n = 1; n < 32; ++n) {
            for (u32 f = 0; f < 4; ++f) r.vf[n][f] = integer_float(static_cast<int>(test::xorshift(seed) % 17) - 8);
        }
        for (u32 f = 0; f < 4; ++f) r.acc[f] = integer_float(static_cast<int>(test::xorshift(seed) % 17) - 8);
        for (u32 n = 1; n < 16; ++n) r.vi[n] = static_cast<u16>(test::xorshift(seed) % 8);
        r.vf[0][3] = kOne;
        r.q = kTwo;
        r.i = kThree;
        return r;
    }
    // Data memory is filled with float integers too, so that a loaded value is as exact as one
    // already in a register.
    static std::vector<u8> integer_data(u32 seed) {
        std::vector<u8> data(vu::kVu1MemorySize);
        for (u32 a = 0; a < data.size(); a += 4) {
            store_le<u32>(data.data() + a, integer_float(static_cast<int>(test::xorshift(seed) % 17) - 8));
        }
        return data;
    }
};

// A pair that no run reaches but that makes the program read MAC, so that both interpreters produce it.
void add_mac_reader(u32 at) { load_program(1, at, {{FMAND(15, 15), NOP}}); }

TEST_F(FastRun, AgreesWithTheExactInterpreterOnIntegerPrograms) {
    struct Case {
        const char* name;
        std::vector<Pair> pairs;
    };
    // In the loop case the IBNE sees vi1 from before the ISUBIU just ahead of it. It compares 3,
    // 2, 1 and then 0, so the body runs four times, not three, and vi1 ends at 0xFFFF. The offset
    // -2 counts from the delay slot in pair 3 and leads back to pair 1.
    const std::vector<Case> cases = {
        {"vector, broadcast, Q and I forms", {{LNOP, ADD(XYZW, 1, 2, 3)}, {LNOP, SUB(X | Z, 4, 5, 6)},
                                              {LNOP, MULq(XYZW, 7, 8)}, {LNOP, MULi(Y | W, 9, 10)},
                                              {LNOP, ADDbc(2, XYZW, 11, 12, 13)}, {LNOP, MADDbc(3, XYZW, 14, 15, 16) | kEBit},
                                              {LNOP, NOP}}},
        {"the accumulator chain of a matrix multiply", {{LNOP, MULAbc(0, XYZW, 1, 5)}, {LNOP, MADDAbc(1, XYZW, 2, 5)},
                                                        {LNOP, MADDAbc(2, XYZW, 3, 5)}, {LNOP, MADDbc(3, XYZW, 6, 4, 5)},
                                                        {LNOP, MUL(XYZW, 7, 6, 6) | kEBit}, {LNOP, NOP}}},
        {"MAX, MINI, OPMULA and OPMSUB", {{LNOP, MAX(XYZW, 1, 2, 3)}, {LNOP, MINI(X | Y, 4, 5, 6)},
                                          {LNOP, OPMULA(XYZW, 7, 8)}, {LNOP, OPMSUB(W, 9, 8, 7) | kEBit},
                                          {LNOP, NOP}}},
        {"ITOF, FTOI and CLIP with FCAND four cycles later",
         {{LNOP, FTOI(0, XYZW, 1, 2)}, {LNOP, ITOF(2, XYZW, 3, 1)}, {LNOP, CLIP(4, 5)}, {LNOP, NOP}, {LNOP, NOP},
          {LNOP, NOP}, {FCAND(0x3F), NOP}, {FCGET(3), NOP | kEBit}, {LNOP, NOP}}},
        {"flags four pairs after their producer", {{LNOP, SUB(XYZW, 1, 2, 2)}, {LNOP, ADD(X, 3, 4, 5)}, {LNOP, NOP},
                                                   {FMAND(1, 15), NOP}, {FMAND(2, 15), NOP}, {FSAND(3, 0xFFF), NOP},
                                                   {FSSET(0xFC0), NOP}, {FSOR(4, 0), NOP | kEBit}, {LNOP, NOP}}},
        {"DIV of integers, its Q only after WAITQ", {{DIV(1, 0, 2, 1), MULq(XYZW, 3, 3)}, {LNOP, MULq(XYZW, 4, 4)},
                                                    {WAITQ, NOP}, {LNOP, MULq(XYZW, 5, 5) | kEBit}, {LNOP, NOP}}},
        {"the branch hazard and a loop", {{IADDIU(1, 0, 3), NOP}, {ISUBIU(1, 1, 1), ADD(XYZW, 2, 2, 3)},
                                          {IBNE(1, 0, static_cast<u32>(-2)), NOP}, {LNOP, NOP},
                                          {IADDIU(2, 0, 1), NOP}, {IBEQ(2, 0, 2), NOP}, {IADDIU(4, 0, 7), NOP},
                                          {LNOP, NOP | kEBit}, {LNOP, NOP}}},
        {"loads, stores and an I-bit immediate", {{LQI(XYZW, 1, 1), NOP}, {kSix, ADD(XYZW, 2, 1, 1) | kIBit},
                                                  {SQI(XYZW, 2, 3), MULi(XYZW, 4, 1)}, {SQ(Y, 4, 5, 3), NOP},
                                                  {MOVE(X | Z, 6, 4), NOP}, {MR32(XYZW, 7, 6), NOP | kEBit},
                                                  {MFIR(X, 8, 1), NOP}}},
        {"an upper result into vf0", {{LNOP, ADD(XYZW, 0, 1, 2)}, {LNOP, NOP}, {LNOP, NOP}, {LNOP, NOP},
                                      {FMAND(1, 15), NOP | kEBit}, {LNOP, NOP}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_micro(1);
        load_program(1, 0, c.pairs);
        // 0x3FF8 is the last pair of VU1's 16 KB micro memory, far behind the end of these
        // programs.
        add_mac_reader(0x3FF8);
        vu::Registers start = integer_registers(0x2545F491);
        // The DIV case computes vf1.x / vf2.y = 6 / 2 = 3. A quotient that is not whole could
        // round one way and truncate the other.
        start.vf[1][0] = kSix;  // a division that comes out whole
        start.vf[2][1] = kTwo;
        expect_agreement(start, integer_data(0x9E3779B9));
    }
}

// Random integer programs: the uppers write vf5-vf12 and ACC, multipliers come from the read-only
// vf1-vf4 (-2 to 2), and at most three-fold growth a pair keeps every value exact in 24 bits.
TEST_F(FastRun, AgreesWithTheExactInterpreterOnRandomIntegerPrograms) {
    u32 seed = 0x1234567;
    auto next = [&] { return test::xorshift(seed); };
    // The length is part of the exactness argument. Inputs are at most 8 in size and branches go
    // forward, so a pair runs once at most: 8 * 3^12 = 4,251,528, still below 2^24. A longer
    // program could need rounding and make the interpreters differ.
    constexpr u32 kPairs = 12;
    for (int program = 0; program < 300; ++program) {
        clear_micro(1);
        std::vector<Pair> pairs;
        for (u32 k = 0; k < kPairs; ++k) {
            // From 1 to 15, so the field mask is never empty.
            const u32 dest = next() % 15 + 1;
            const u32 fd = 5 + next() % 8;
            const u32 fs = next() % 13;
            const u32 ft = next() % 13;
            const u32 factor = 1 + next() % 4;
            // All candidates are built although one is used. A braced list is evaluated left to
            // right, so the random draws come in a fixed order and a failing program can be
            // reproduced. None of these uppers reads Q or I, which keeps inexact quotients out of
            // the sums.
            const u32 uppers[] = {ADD(dest, fd, fs, ft), SUB(dest, fd, fs, ft), MUL(dest, fd, fs, factor),
                                  MADD(dest, fd, fs, factor), MAX(dest, fd, fs, ft), MINI(dest, fd, fs, ft),
                                  ADDbc(next() % 4, dest, fd, fs, ft), MULAbc(next() % 4, dest, fs, factor),
                                  MADDAbc(next() % 4, dest, fs, factor), MULA(dest, fs, factor),
                                  OPMULA(dest, fs, factor), OPMSUB(dest, fd, fs, factor), CLIP(fs, ft), NOP};
            const u32 vi = 1 + next() % 15;
            const u32 vj = 1 + next() % 15;
            const u32 vk = next() % 16;
            // The target is pair k + 1 + ahead, at most pair 12, where the closing E-bit pair
            // stands. For k = 11 the remainder is always 0, for k = 0 it is at most 11.
            const u32 ahead = next() % (kPairs - k);  // forward only, never past the end
            // Vector registers are written here from memory or from other vector registers, never
            // from an integer register, so they keep holding whole floats. Loads and moves target
            // fd, which is 5 or higher, and so leave the multipliers in vf1-vf4 alone. vk supplies
            // two field numbers, vk & 3 and vk >> 2, both from 0 to 3.
            const u32 lowers[] = {IADDIU(vi, vj, next() % 8), ISUBIU(vi, vj, next() % 8), IADD(vi, vj, vk),
                                  ISUB(vi, vj, vk), IADDI(vi, vj, next() % 32), IAND(vi, vj, vk), IOR(vi, vj, vk),
                                  LQ(dest, fd, vj, next() % 16), SQ(dest, fs, vj, next() % 16), LQI(dest, fd, vj),
                                  SQI(dest, fs, vj), LQD(dest, fd, vj), SQD(dest, fs, vj), MOVE(dest, fd, fs),
                                  MR32(dest, fd, fs), MOVE(0, fd, fs), WAITQ, DIV(fs, vk & 3, ft, vk >> 2),
                                  SQRT(ft, vk & 3), RSQRT(fs, vk & 3, ft, vk >> 2), FMAND(vi, vj),
                                  FSAND(vi, next() % 0x1000), FCAND(next()), FCGET(vi), FSSET(next() % 0x1000),
                                  IBNE(vi, vj, ahead), IBEQ(vi, vj, ahead), IBLTZ(vj, ahead), IBGTZ(vj, ahead),
                                  IBLEZ(vj, ahead), IBGEZ(vj, ahead), B(ahead), LNOP};
            const u32 upper = uppers[next() % std::size(uppers)];
            // An I-bit pair now and then: its lower word is the immediate, whatever it looks like.
            if (next() % 16 == 0) pairs.push_back({lowers[next() % std::size(lowers)], upper | kIBit});
            else pairs.push_back({lowers[next() % std::size(lowers)], upper});
        }
        pairs.push_back({LNOP, NOP | kEBit});
        pairs.push_back({LNOP, NOP});
        load_program(1, 0, pairs);
        add_mac_reader(0x3FF8);
        vu::Registers start = integer_registers(next());
        // Replaces the -8 to 8 values of the multipliers with -2 to 2, on which the threefold
        // bound rests.
        for (u32 n = 1; n <= 4; ++n) {
            for (u32 f = 0; f < 4; ++f) start.vf[n][f] = integer_float(static_cast<int>(next() % 5) - 2);
        }
        SCOPED_TRACE(program);
        expect_agreement(start, integer_data(next()));
        // Stops at the first program that differs, so the output is about one program and its
        // number in the trace.
        if (HasFailure()) break;
    }
}

TEST_F(FastRun, RoundsClampsAndSaturatesWhereTheExactInterpreterTruncates) {
    struct Case {
        const char* name;
        u32 upper;
        u32 a, b;
        u32 exact, fast;
    };
    // The step above 1.0 is 2^-23. 3 * 2^-24 is one and a half steps: truncation keeps one, giving
    // 0x3F800001, while rounding to nearest even gives two, 0x3F800002. The exact side treats
    // exponent 255 as ordinary numbers and saturates at 0x7FFFFFFF; the fast side stays at or
    // below 0x7F7FFFFF.
    const std::vector<Case> cases = {
        {"1 + 2^-24 is 1 in both", ADD(X, 3, 1, 2), kOne, 0x33800000, kOne, kOne},
        {"1 + 3 * 2^-24 rounds to 1 + 2^-22 and truncates to 1 + 2^-23", ADD(X, 3, 1, 2), kOne, 0x34400000,
         0x3F800001, 0x3F800002},
        {"an exponent-255 operand is first reduced to the largest finite value", ADD(X, 3, 1, 2), 0x7F900000, kOne,
         0x7F900000, 0x7F7FFFFF},
        {"an overflowing product stays finite", MUL(X, 3, 1, 2), 0x7F7FFFFF, kTwo, 0x7FFFFFFF, 0x7F7FFFFF},
        {"a negative overflow likewise", MUL(X, 3, 1, 2), 0xFF7FFFFF, kTwo, 0xFFFFFFFF, 0xFF7FFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load_program(1, 0, {{LNOP, c.upper | kEBit}, {LNOP, NOP}});
        using Interpreter = void (*)(int, u32);
        // The registers are cleared for both runs, so a result left in vf3 by the first cannot
        // satisfy the second.
        for (auto [run, expected] : {std::pair{Interpreter{vu::run_exact}, c.exact}, std::pair{Interpreter{vu::interpret}, c.fast}}) {
            vu::Registers& r = vu::registers(1);
            r = vu::Registers{};
            r.vf[1][0] = c.a;
            r.vf[2][0] = c.b;
            run(1, 0);
            EXPECT_EQ(r.vf[3][0], expected);
        }
    }
}

TEST_F(FastRun, AProgramWithoutFlagReadsLeavesMacAndStatusToDivAndRsqrt) {
    // The SUB gives zeros and the ADD gives negatives, both of which would change MAC and STATUS
    // if they were tracked. No pair reads those flags, so the upper results leave them alone.
    load_program(1, 0, {{LNOP, SUB(XYZW, 1, 2, 2)}, {DIV(3, 0, 0, 0), ADD(XYZW, 4, 2, 2) | kEBit}, {LNOP, NOP}});
    vu::Registers& r = vu::registers(1);
    r = vu::Registers{};
    r.vf[2][0] = kMinusOne;
    r.vf[3][0] = kSix;
    r.mac = 0x1234;
    r.status = 0;
    vu::interpret(1, 0);
    EXPECT_FALSE(vu::reads_mac_status(1));
    // The old marker value survives, which shows that MAC was not written at all.
    EXPECT_EQ(r.mac, 0x1234u);
    EXPECT_EQ(r.status, 0x20u) << "only the division by zero's D";
    EXPECT_EQ(r.vf[1][0], 0u);
}

TEST_F(FastRun, AChangedUpperWordIsDecodedAgainWithoutInvalidation) {
    load_program(1, 0, {{LNOP, ADD(X, 3, 1, 2) | kEBit}, {LNOP, NOP}});
    vu::Registers& r = vu::registers(1);
    r.vf[1][0] = kSix;
    r.vf[2][0] = kTwo;
    vu::interpret(1, 0);
    // 6 + 2 = 8; after the word is replaced below, 6 - 2 = 4.
    EXPECT_EQ(r.vf[3][0], 0x41000000u);
    // An EE store into micro memory would also count a change; the record must not depend on it.
    store_le<u32>(vu::micro_memory[1] + 4, SUB(X, 3, 1, 2) | kEBit);
    vu::interpret(1, 0);
    EXPECT_EQ(r.vf[3][0], 0x40800000u);
    // The record keeps the raw upper word, E bit included, next to the decoded kind.
    EXPECT_EQ(vu::predecoded(1, 0).upper, SUB(X, 3, 1, 2) | kEBit);
    EXPECT_EQ(vu::predecoded(1, 0).kind, vu::kSub);
}

TEST_F(FastRun, ARegisterJumpWhileRecordingLooksItsTargetUp) {
    ASSERT_TRUE(recording);
    // Files left by an earlier run would be counted below.
    std::filesystem::remove_all(kRecordings);
    load_program(1, 0, {{JR(1), NOP}, {LNOP, NOP}});
    load_program(1, 0x200, {{LNOP, NOP | kEBit}, {LNOP, NOP}});
    // Jump registers count pairs of 8 bytes, so address 0x200 is held as 0x40.
    vu::registers(1).vi[1] = 0x200 / 8;
    // The counter keeps running across tests, so only its difference means something: one more
    // walk, for the target of the JR.
    const u64 walks = vu::program_walks();
    vu::interpret(1, 0);
    EXPECT_EQ(vu::registers(1).tpc, 0x210u);
    EXPECT_EQ(vu::program_walks(), walks + 1);
    int recorded = 0;
    std::error_code error;
    // With an error code, a missing directory yields an empty range and no exception, and the test
    // then fails on the count of 0.
    for (const auto& entry : std::filesystem::directory_iterator(kRecordings, error)) {
        recorded += entry.path().filename().string().ends_with("_0200.bin") ? 1 : 0;
    }
    EXPECT_EQ(recorded, 1);
}

}  // namespace
