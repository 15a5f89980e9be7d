#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/decoder.h"
#include "ee/interpreter.h"
#include "ee/kernel/kernel.h"
#include "ee/memory.h"
#include "ee/registry.h"
#include "frontend/run_options.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
using namespace ps2::ee;

// A small encoder: enough of the instruction set to write the programs below.
constexpr u32 special(u32 funct, u32 rs, u32 rt, u32 rd, u32 sa = 0) {
    return rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}
constexpr u32 immediate(u32 op, u32 rs, u32 rt, s32 imm) {
    return op << 26 | rs << 21 | rt << 16 | (static_cast<u32>(imm) & 0xFFFF);
}
constexpr u32 addiu(u32 rt, u32 rs, s32 imm) { return immediate(9, rs, rt, imm); }
constexpr u32 lw(u32 rt, u32 base, s32 offset) { return immediate(35, base, rt, offset); }
constexpr u32 sw(u32 rt, u32 base, s32 offset) { return immediate(43, base, rt, offset); }
constexpr u32 beq(u32 rs, u32 rt, s32 words) { return immediate(4, rs, rt, words); }
constexpr u32 bne(u32 rs, u32 rt, s32 words) { return immediate(5, rs, rt, words); }
constexpr u32 beql(u32 rs, u32 rt, s32 words) { return immediate(20, rs, rt, words); }
constexpr u32 regimm(u32 which, u32 rs, s32 words) { return immediate(1, rs, which, words); }
constexpr u32 kBltzal = 16;
constexpr u32 kBltzall = 18;
constexpr u32 j(u32 target) { return 2u << 26 | ((target >> 2) & 0x3FFFFFF); }
constexpr u32 jal(u32 target) { return 3u << 26 | ((target >> 2) & 0x3FFFFFF); }
constexpr u32 jr(u32 rs) { return special(8, rs, 0, 0); }
constexpr u32 jalr(u32 rd, u32 rs) { return special(9, rs, 0, rd); }
constexpr u32 addu(u32 rd, u32 rs, u32 rt) { return special(33, rs, rt, rd); }
constexpr u32 kNop = 0;
constexpr u32 kSyscall = 12;
constexpr u32 kBreak = 13;
constexpr u32 kUnknown = 0x00000001;  // SPECIAL funct 1: no such instruction
constexpr u32 kTlbwi = 0x42000002;    // refused by the executor

constexpr u32 kCode = 0x00100000;
// Translated code for the tests: two units where every word is an entry.
constexpr u32 kUnitA = 0x00100100;
constexpr u32 kUnitB = 0x00200000;

struct Call {
    u32 pc;
    u32 depth;
    s32 budget;
};
std::vector<Call> calls;
u32 unit_returns_to = 0;  // 0: leave for the run loop

void translated_unit(Cpu* c, u32, u32 depth) {
    calls.push_back({c->pc, depth, c->budget});
    c->pc = unit_returns_to ? unit_returns_to : c->pc | 1;
}

u16 all_entries[0x100 / 4];
const UnitInfo kUnits[] = {
    {kUnitA, 0x100, translated_unit, all_entries},
    {kUnitB, 0x100, translated_unit, all_entries},
};

class Interpreter : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_machine();
        for (u16& e : all_entries) e = 1;
        build_unit_index(kUnits, 2);
        calls.clear();
        unit_returns_to = 0;
        cpu.budget = 1000;
    }

    static void program(u32 at, std::initializer_list<u32> words) {
        for (u32 w : words) {
            store_le<u32>(ram + at, w);
            at += 4;
        }
    }

    static void run(u32 pc) {
        cpu.pc = pc;
        interpret(&cpu, 0, 0);
    }
};

TEST_F(Interpreter, AnnouncesEachEntryPcOnce) {
    program(kCode, {kNop, kUnknown});
    cpu.gpr[kRa].ud[0] = 0xFFFFFFFF80001234ull;
    test::StderrCapture capture;
    run(kCode);
    run(kCode);
    run(kCode + 4);
    const std::string text = capture.text();
    const std::string first = "[ee] interpreting untranslated code at 0x00100000 (ra 0x80001234)\n";
    const auto at = text.find(first);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(first, at + 1), std::string::npos) << text;
    EXPECT_NE(text.find("[ee] interpreting untranslated code at 0x00100004 (ra 0x80001234)\n"), std::string::npos);
    EXPECT_NE(text.find("[ee] stopped at 0x00100004: Invalid\n"), std::string::npos);
    EXPECT_EQ(cpu.pc, kCode + 5);
}

TEST_F(Interpreter, ChargesStraightRunsAtTheBranch) {
    // Ten instructions, then a taken forward Beq with one slot: 12 cycles, all charged at the branch.
    for (u32 i = 0; i < 10; ++i) program(kCode + 4 * i, {addiu(8, 8, 1)});
    program(kCode + 40, {beq(0, 0, (kUnitA - (kCode + 44)) / 4), addiu(9, 0, 3)});
    run(kCode);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].pc, kUnitA);  // handed back to the translated code at the target
    EXPECT_EQ(calls[0].depth, 0u);
    EXPECT_EQ(calls[0].budget, 1000 - 12);
    EXPECT_EQ(cpu.gpr[8].ud[0], 10u);
    EXPECT_EQ(cpu.gpr[9].ud[0], 3u);
}

TEST_F(Interpreter, CodeInTheScratchpadRunsAndIsChargedAlike) {
    // Outside EE RAM every fetch takes the slow way; ten instructions and a Jr still cost 12.
    u32 at = 0;
    for (u32 i = 0; i < 10; ++i, at += 4) store_le<u32>(scratchpad + at, addiu(8, 8, 1));
    store_le<u32>(scratchpad + at, jr(25));
    store_le<u32>(scratchpad + at + 4, kNop);
    cpu.gpr[25].ud[0] = kUnitA;
    run(0x70000000);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].pc, kUnitA);
    EXPECT_EQ(calls[0].budget, 1000 - 12);
    EXPECT_EQ(cpu.gpr[8].ud[0], 10u);
}

TEST_F(Interpreter, SyscallChargesWhatCameBefore) {
    // Five instructions, a Syscall, then a refused kind: only the five are charged (a straight run that
    // stops is not charged), besides the kernel's own charge for the call.
    const s32 kernel_charge = kernel::parse_syscall_cycles(std::getenv("PS2_SYSCALL_CYCLES"));
    program(kCode, {kNop, kNop, kNop, kNop, kNop, kSyscall, kTlbwi});
    test::StderrCapture capture;
    run(kCode);
    EXPECT_EQ(cpu.budget, 1000 - 5 - kernel_charge);
    EXPECT_EQ(cpu.pc, kCode + 24 + 1);
    EXPECT_NE(capture.text().find("[ee] stopped at 0x00100018: Tlbwi"), std::string::npos) << capture.text();

    // The Syscall itself is charged with the next control transfer.
    SetUp();
    program(kCode, {kNop, kNop, kNop, kNop, kNop, kSyscall, beq(0, 0, (kUnitA - (kCode + 28)) / 4), kNop});
    run(kCode);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].budget, 1000 - 5 - 3 - kernel_charge);
}

TEST_F(Interpreter, NotTakenLikelyBranchesSkipTheSlot) {
    cpu.gpr[8].ud[0] = 1;
    program(kCode, {beql(0, 8, 0x10), addiu(9, 9, 1), j(kUnitA), kNop});
    run(kCode);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].budget, 1000 - 2 - 2);
    EXPECT_EQ(cpu.gpr[9].ud[0], 0u);

    // Bltzall not taken: no slot, but the link is written.
    SetUp();
    cpu.gpr[8].ud[0] = 5;
    program(kCode, {regimm(kBltzall, 8, 0x10), addiu(9, 9, 1), j(kUnitA), kNop});
    run(kCode);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(cpu.gpr[kRa].ud[0], kCode + 8);
    EXPECT_EQ(cpu.gpr[9].ud[0], 0u);
}

TEST_F(Interpreter, LinkingBranchDecidesBeforeTheLink) {
    // r31 is negative when Bltzal looks, positive after the link is written.
    cpu.gpr[kRa].sd[0] = -1;
    program(kCode, {regimm(kBltzal, kRa, (kUnitA - (kCode + 4)) / 4), addiu(9, kRa, 0)});
    run(kCode);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].pc, kUnitA);
    EXPECT_EQ(calls[0].depth, 1u);  // a call: one level deeper
    EXPECT_EQ(cpu.gpr[9].ud[0], kCode + 8);  // the slot sees the link
}

// Code the guest writes over runs as written, also where it ran before.
TEST_F(Interpreter, StoresOverCodeRunTheNewInstructions) {
    // A store ahead of itself, over a word that already ran once as it was.
    program(kCode, {sw(8, 10, 12), kNop, kNop, addiu(9, 0, 1), kUnknown});
    cpu.gpr[10].ud[0] = kCode;
    cpu.gpr[8].ud[0] = addiu(9, 0, 1);
    run(kCode);
    EXPECT_EQ(cpu.gpr[9].ud[0], 1u);
    cpu.gpr[8].ud[0] = immediate(15, 0, 9, 7);  // lui r9, 7: another kind in the same place
    run(kCode);
    EXPECT_EQ(cpu.gpr[9].ud[0], 0x70000u);

    // A loop that rewrites its own first instruction after running it, then jumps back to it.
    SetUp();
    program(kCode, {addiu(9, 9, 1), sw(8, 10, 0), addiu(11, 11, 1), bne(11, 12, -4), kNop, kUnknown});
    cpu.gpr[8].ud[0] = special(0, 0, 9, 9, 4);  // sll r9, r9, 4
    cpu.gpr[10].ud[0] = kCode;
    cpu.gpr[12].ud[0] = 2;
    run(kCode);
    EXPECT_EQ(cpu.gpr[9].ud[0], 16u);
    EXPECT_EQ(cpu.gpr[11].ud[0], 2u);

    // A word that stopped the run as no instruction runs once an instruction is written there, and
    // stops it again once it is no instruction again.
    SetUp();
    program(kCode, {kUnknown});
    run(kCode);
    EXPECT_EQ(cpu.pc, kCode | 1);
    program(kCode, {addiu(9, 0, 5), kUnknown});
    run(kCode);
    EXPECT_EQ(cpu.gpr[9].ud[0], 5u);
    EXPECT_EQ(cpu.pc, (kCode + 4) | 1);
    program(kCode, {kUnknown});
    run(kCode);
    EXPECT_EQ(cpu.pc, kCode | 1);
}

// Code at a pc that is no multiple of 4 runs the words it reads there, charged like any run, and
// leaves nothing behind for the words around it.
TEST_F(Interpreter, RunsAtAPcBetweenWords) {
    for (u32 at : {kCode + 2, kCode + 6}) store_le<u32>(ram + at, addiu(9, 9, 1));
    store_le<u32>(ram + kCode + 10, kUnknown);
    for (int pass = 0; pass < 2; ++pass) {
        cpu.gpr[9].ud[0] = 0;
        cpu.budget = 1000;
        run(kCode + 2);
        EXPECT_EQ(cpu.gpr[9].ud[0], 2u);
        EXPECT_EQ(cpu.pc, (kCode + 10) | 1);
        EXPECT_EQ(cpu.budget, 996);
    }
    program(kCode + 16, {addiu(9, 9, 1), kUnknown});
    run(kCode + 16);
    EXPECT_EQ(cpu.gpr[9].ud[0], 3u);
    EXPECT_EQ(cpu.pc, (kCode + 20) | 1);
}

// A straight run longer than any block of real code is charged and checked on the way.
TEST_F(Interpreter, LongStraightRunsMeetTheBudget) {
    // Zeroed memory is NOPs: nothing else ever checks the budget there, up to the stop far ahead.
    program(kCode + 0x100000, {kUnknown});
    cpu.budget = 10;
    halt("test over");
    run(kCode);
    EXPECT_EQ(cpu.pc & 1, 1u);
    EXPECT_LT(cpu.pc, kCode + 0x100000);
}

TEST_F(Interpreter, BackwardJumpLeavesWhenTheSliceIsOver) {
    program(kCode, {kNop, j(kCode), kNop});
    cpu.budget = 2;  // the jump's charge (the Nop and itself and the slot) takes it to -1
    halt("test over");
    run(kCode);
    EXPECT_EQ(cpu.pc, kCode | 1);
}

TEST_F(Interpreter, CallsReturnIntoTheInterpreter) {
    // The callee returns to pc + 8: interpreting goes on there.
    program(kCode, {jal(kUnitB), addiu(9, 0, 5), addiu(10, 0, 7), kUnknown});
    unit_returns_to = kCode + 8;
    run(kCode);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].pc, kUnitB);
    EXPECT_EQ(calls[0].depth, 1u);
    EXPECT_EQ(cpu.gpr[kRa].ud[0], kCode + 8);
    EXPECT_EQ(cpu.gpr[9].ud[0], 5u);
    EXPECT_EQ(cpu.gpr[10].ud[0], 7u);
    EXPECT_EQ(cpu.pc, (kCode + 12) | 1);

    // A callee that ends elsewhere (a thread switch) ends the interpreter.
    SetUp();
    program(kCode, {jal(kUnitB), kNop, addiu(10, 0, 7), kUnknown});
    unit_returns_to = 0x00300000;
    run(kCode);
    EXPECT_EQ(cpu.pc, 0x00300000u);
    EXPECT_EQ(cpu.gpr[10].ud[0], 0u);

    // Jalr links into rd before its slot runs; the return lands on translated code, which takes over.
    SetUp();
    const u32 at = kUnitA - 8;
    program(at, {jalr(25, 24), addu(9, 25, 0)});
    cpu.gpr[24].ud[0] = kUnitB;
    unit_returns_to = kUnitA;
    run(at);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].pc, kUnitB);
    EXPECT_EQ(calls[0].depth, 1u);
    EXPECT_EQ(calls[1].pc, kUnitA);
    EXPECT_EQ(calls[1].depth, 0u);
    EXPECT_EQ(cpu.gpr[9].ud[0], kUnitA);
}

TEST_F(Interpreter, JumpsThroughRegisters) {
    // Jr r31 is a return: no hand-back, although translated code is there.
    cpu.gpr[kRa].ud[0] = kUnitB;
    program(kCode, {jr(kRa), addiu(9, 0, 1)});
    run(kCode);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(cpu.pc, kUnitB);
    EXPECT_EQ(cpu.gpr[9].ud[0], 1u);

    // Through any other register the target goes to the dispatcher at the same depth.
    SetUp();
    cpu.gpr[25].ud[0] = 0xFFFFFFFF00000000ull | kUnitB;  // only the low word counts
    program(kCode, {jr(25), kNop});
    cpu.pc = kCode;
    interpret(&cpu, 0, 3);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].pc, kUnitB);
    EXPECT_EQ(calls[0].depth, 3u);
}

TEST_F(Interpreter, DelaySlotsThatCannotRun) {
    const u32 slots[] = {beq(0, 0, 4), j(kCode), jr(25), kSyscall, kUnknown, regimm(kBltzall, 0, 4)};
    for (u32 slot : slots) {
        SetUp();
        program(kCode, {kNop, j(kUnitA), slot});
        test::StderrCapture capture;
        run(kCode);
        EXPECT_NE(capture.text().find("[ee] stopped at 0x00100008: unsupported delay slot"), std::string::npos)
            << std::hex << slot << ": " << capture.text();
        EXPECT_EQ(cpu.pc, kCode + 9);
        EXPECT_TRUE(calls.empty());
    }
    // Eret has no slot of its own, so it is not refused as a slot; the executor refuses it.
    SetUp();
    program(kCode, {j(kUnitA), 0x42000018});
    {
        test::StderrCapture capture;
        run(kCode);
        EXPECT_NE(capture.text().find("[ee] stopped at 0x00100004: Eret"), std::string::npos) << capture.text();
    }
    // A Break in a slot is executed, and the jump goes on.
    SetUp();
    program(kCode, {j(kUnitA), kBreak});
    test::StderrCapture capture;
    run(kCode);
    EXPECT_NE(capture.text().find("[ee] break at 0x00100004"), std::string::npos) << capture.text();
    ASSERT_EQ(calls.size(), 1u);
}

TEST_F(Interpreter, LoadIntoR0StillReadsTheDevice) {
    options.trace_io = true;
    cpu.gpr[8].ud[0] = 0x1000F400;
    program(kCode, {lw(0, 8, 0), kUnknown});
    test::StderrCapture capture;
    run(kCode);
    EXPECT_NE(capture.text().find("[io] read 0x1000F400"), std::string::npos) << capture.text();
    EXPECT_EQ(cpu.gpr[0].ud[0], 0u);
    EXPECT_EQ(cpu.gpr[0].ud[1], 0u);
}

// Single instructions through the executor, each from a fresh register file.
struct ExecCase {
    const char* what;
    u32 word;
    u64 rs;      // r8
    u64 rt;      // r9
    u64 result;  // r10, or LO for the multiplies and divides
    u64 hi;
};

constexpr u32 kRs = 8;
constexpr u32 kRt = 9;
constexpr u32 kRd = 10;
constexpr u32 op3(u32 funct) { return special(funct, kRs, kRt, kRd); }
constexpr u32 imm(u32 op, s32 value) { return immediate(op, kRs, kRd, value); }
constexpr u64 kAll = ~u64{0};

const ExecCase kExec[] = {
    {"add overflows quietly", op3(32), 0x7FFFFFFF, 1, 0xFFFFFFFF80000000ull, 0},
    {"addu uses the low words", op3(33), 0x1234567800000001ull, 0xFFFFFFFF00000002ull, 3, 0},
    {"sub", op3(34), 0x80000000, 1, 0x7FFFFFFF, 0},
    {"dadd overflows quietly", op3(44), 0x7FFFFFFFFFFFFFFFull, 1, 0x8000000000000000ull, 0},
    {"addi", imm(8, -1), 0x80000000, 0, 0x7FFFFFFF, 0},
    {"daddiu", imm(25, -2), 1, 0, kAll, 0},
    {"andi zero-extends", imm(12, 0x8001), kAll, 0, 0x8001, 0},
    {"ori", imm(13, 0xFFFF), 0xFFFFFFFF00000000ull, 0, 0xFFFFFFFF0000FFFFull, 0},
    {"lui sign-extends", imm(15, 0x8000), 0, 0, 0xFFFFFFFF80000000ull, 0},
    {"slti", imm(10, -1), static_cast<u64>(-2), 0, 1, 0},
    {"sltiu compares the sign-extended value unsigned", imm(11, -1), 0xFFFFFFFFFFFFFFFEull, 0, 1, 0},
    {"sltiu", imm(11, -1), kAll, 0, 0, 0},
    {"slt is 64-bit", op3(42), 0x8000000000000000ull, 0, 1, 0},
    {"sltu is 64-bit", op3(43), 0x0000000100000000ull, 0xFFFFFFFF, 0, 0},
    {"sll sign-extends", special(0, 0, kRt, kRd, 31), 0, 1, 0xFFFFFFFF80000000ull, 0},
    {"srl of the low word", special(2, 0, kRt, kRd, 4), 0, 0xFFFFFFFF80000000ull, 0x08000000, 0},
    {"sra", special(3, 0, kRt, kRd, 4), 0, 0x0000000180000000ull, 0xFFFFFFFFF8000000ull, 0},
    {"srav masks the amount", special(7, kRs, kRt, kRd), 33, 0x80000000, 0xFFFFFFFFC0000000ull, 0},
    {"dsra32", special(63, 0, kRt, kRd, 31), 0, 0x8000000000000000ull, kAll, 0},
    {"dsrl32", special(62, 0, kRt, kRd, 0), 0, 0x8000000000000000ull, 0x80000000, 0},
    {"dsllv masks with 63", special(20, kRs, kRt, kRd), 65, 1, 2, 0},
    {"movz tests all 64 bits", op3(10), 5, 0x100000000ull, 0, 0},
    {"movn", op3(11), 5, 0x100000000ull, 5, 0},
    {"nor", op3(39), 0, 0, kAll, 0},
    {"mult writes LO to rd", op3(24), 0xFFFFFFFF, 2, kAll - 1, kAll},
    {"multu", special(25, kRs, kRt, 0), 0xFFFFFFFF, 0xFFFFFFFF, 1, 0xFFFFFFFFFFFFFFFEull},
    {"div", special(26, kRs, kRt, 0), static_cast<u64>(-7), 2, static_cast<u64>(-3), static_cast<u64>(-1)},
    {"div by zero, negative", special(26, kRs, kRt, 0), static_cast<u64>(-7), 0, 1, static_cast<u64>(-7)},
    {"div by zero, positive", special(26, kRs, kRt, 0), 7, 0, kAll, 7},
    {"div INT32_MIN by -1", special(26, kRs, kRt, 0), 0x80000000, kAll, 0xFFFFFFFF80000000ull, 0},
    {"divu by zero", special(27, kRs, kRt, 0), 0x80000000, 0, kAll, 0xFFFFFFFF80000000ull},
    {"divu", special(27, kRs, kRt, 0), 0xFFFFFFFF, 2, 0x7FFFFFFF, 1},
};

TEST_F(Interpreter, ExecutesIntegerOperations) {
    for (const ExecCase& c : kExec) {
        SetUp();
        cpu.gpr[kRs].ud[0] = c.rs;
        cpu.gpr[kRt].ud[0] = c.rt;
        cpu.gpr[kRd].ud[1] = 0x5555555555555555ull;
        const Instruction in = decode(c.word, kCode);
        ASSERT_TRUE(execute(cpu, in)) << c.what;
        const u32 funct = c.word & 63;
        const bool hilo = (c.word >> 26) == 0 && funct >= 24 && funct <= 27;
        if (hilo) {
            EXPECT_EQ(cpu.lo.ud[0], c.result) << c.what;
            EXPECT_EQ(cpu.hi.ud[0], c.hi) << c.what;
            if (((c.word >> 11) & 31) == kRd) {
                EXPECT_EQ(cpu.gpr[kRd].ud[0], c.result) << c.what;
            }
        } else {
            EXPECT_EQ(cpu.gpr[kRd].ud[0], c.result) << c.what;
        }
        EXPECT_EQ(cpu.gpr[kRd].ud[1], 0x5555555555555555ull) << c.what << ": the upper half is kept";
    }
}

TEST_F(Interpreter, WritesToR0AreDropped) {
    const u32 words[] = {addiu(0, 0, 5), special(0x2D, kRs, kRs, 0) /* daddu */, 0x79000000 /* lq $0, 0($8) */,
                         0x44000800 /* mfc1 $0, $f1 */, lw(0, kRs, 0), 0x89000000 /* lwl $0, 0($8) */};
    for (u32 word : words) {
        SetUp();
        cpu.gpr[kRs].ud[0] = 0x00100000;
        cpu.fpr[1] = 0x12345678;
        store_le<u32>(ram + 0x100000, 0xFFFFFFFF);
        ASSERT_TRUE(execute(cpu, decode(word, kCode))) << std::hex << word;
        EXPECT_EQ(cpu.gpr[0].ud[0], 0u) << std::hex << word;
        EXPECT_EQ(cpu.gpr[0].ud[1], 0u) << std::hex << word;
    }
}

TEST_F(Interpreter, FloatCompareUsesTheOrderingKey) {
    constexpr u32 kCondition = 1u << 23;
    struct Case {
        u32 funct;
        u32 fs;
        u32 ft;
        bool holds;
    };
    const Case cases[] = {
        {50, 0x00000001, 0x80000000, true},  // c.eq: a denormal equals -0
        {50, 0x3F800000, 0x3F800001, false},
        {52, 0xBF800000, 0x00000000, true},  // c.lt
        {52, 0x80000000, 0x00000000, false},
        {54, 0x80000000, 0x00000001, true},  // c.le
        {54, 0x7FFFFFFF, 0x7F800000, false},
    };
    for (const Case& c : cases) {
        for (u32 before : {0u, kCondition}) {
            cpu.fcr31 = before | 0x3;
            cpu.fpr[2] = c.fs;
            cpu.fpr[4] = c.ft;
            ASSERT_TRUE(execute(cpu, decode(0x46000000 | 4 << 16 | 2 << 11 | c.funct, kCode)));
            EXPECT_EQ(cpu.fcr31, (c.holds ? kCondition : 0u) | 0x3) << std::hex << c.funct << " " << c.fs;
        }
    }
    cpu.fcr31 = kCondition;
    ASSERT_TRUE(execute(cpu, decode(0x46000030, kCode)));  // c.f
    EXPECT_EQ(cpu.fcr31, 0u);
}

TEST_F(Interpreter, RefusedKindsStopWithTheirName) {
    // Control transfers such as Bc2f belong to the step loop, never to the executor.
    for (u32 word : {0x42000001u /* Tlbr */, 0x42000006u, 0x42000008u, kTlbwi, 0x49000000u /* Bc2f */,
                     0x10000000u /* Beq */}) {
        SetUp();
        test::StderrCapture capture;
        const Instruction in = decode(word, kCode);
        EXPECT_FALSE(execute(cpu, in));
        EXPECT_NE(capture.text().find(std::string("[ee] stopped at 0x00100000: ") + kind_name(in.kind) + "\n"),
                  std::string::npos)
            << capture.text();
        EXPECT_EQ(halt_reason(), kind_name(in.kind));
        EXPECT_EQ(cpu.pc, kCode | 1);
    }
}

}  // namespace
