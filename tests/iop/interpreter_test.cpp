// The IOP interpreter: console rules that an outside model cannot show (traps that do not happen,
// divide by zero, unaligned words, COP0, the HLE trap, budgets) and compiled R3000 code.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/guest_word.h"
#include "common/file.h"
#include "iop_support.h"
#include "support/test_support.h"

namespace host {
#include "../../guest/iop/sort.c"
}

namespace {

using namespace iop_test;
using namespace iop_test::enc;
using ps2::iop::cpu;
namespace kernel = ps2::iop::kernel;

constexpr u32 B = 0x30000;
// Register slots beyond the general registers.
constexpr u32 HI = 32, LO = 33, PC = 34, SR = 36;

// Returning a reference lets the table use the same numbering both to preset a register and to
// check it. Indexes 0 to 31 are the general registers.
u32& slot(u32 index) {
    switch (index) {
        case HI: return cpu.hi;
        case LO: return cpu.lo;
        case PC: return cpu.pc;
        case SR: return cpu.sr;
        default: return cpu.gpr[index];
    }
}

// One row of the ConsoleRules table. Addresses in it are absolute, and register indexes are those
// slot understands.
struct Case {
    const char* name;
    std::vector<std::pair<u32, u32>> regs;    // set before
    std::vector<std::pair<u32, u32>> memory;  // words set before
    std::vector<u32> code;                     // at B
    // Used as the budget, so it has to equal the number of instructions executed, delay slots
    // included.
    int steps;
    std::vector<std::pair<u32, u32>> expect;  // registers after
};

const u32 kDiv = 0x1A, kDivu = 0x1B, kAdd = 0x20, kSub = 0x22;

class IopInterpreter : public Iop {};

// Runs each row on a zeroed register set and checks just the registers the row lists. RAM is not
// cleared between rows, so a row has to set each word it loads.
TEST_F(IopInterpreter, ConsoleRules) {
    // In the first row the branch at B aims at B + 16 and the one in its delay slot at B + 28. One
    // instruction runs at B + 16, setting r8, then control goes to B + 28, which sets r9, and pc
    // ends at B + 32. In the rfe rows the low four bits take the value of bits 2 to 5, while bits
    // 4 and 5 stay: 0x3C becomes 0x3F and 0x401 becomes 0x400. The row that stores over its own
    // code adds 1 on the first pass and 100 on the second, giving 101.
    const std::vector<Case> cases = {
        {"branch in a delay slot replaces the first target after the slot",
         {},
         {},
         {beq(0, 0, 3), beq(0, 0, 5), kNop, kNop, addiu(8, 0, 1), kNop, kNop, addiu(9, 0, 2)},
         4,
         {{8, 1}, {9, 2}, {PC, B + 32}}},
        {"jal in a delay slot links past itself", {}, {}, {beq(0, 0, 3), j(3, B + 32), kNop, kNop, kNop}, 3,
         {{31, B + 12}, {PC, B + 32}}},
        {"jalr r31, r31 jumps to the old r31, then links", {{31, B + 12}}, {}, {jalr(31, 31), kNop}, 2,
         {{31, B + 8}, {PC, B + 12}}},
        {"bltzal not taken still links", {{4, 5}}, {}, {i(1, 4, 16, 10), kNop}, 2, {{31, B + 8}, {PC, B + 8}}},
        {"bgezal taken links", {{4, 0}}, {}, {i(1, 4, 17, 3), kNop}, 2, {{31, B + 8}, {PC, B + 16}}},
        {"other REGIMM rt acts by bit 0 without linking", {{4, 0}, {31, 7}}, {}, {i(1, 4, 3, 3), kNop}, 2,
         {{31, 7}, {PC, B + 16}}},
        {"a load is seen by the very next instruction", {{8, B + 0x100}}, {{B + 0x100, 0x1234}},
         {lw(9, 8, 0), addu(10, 9, 9)}, 2, {{10, 0x2468}}},
        {"r0 stays 0 after a write", {}, {}, {addiu(0, 0, 5), addu(8, 0, 0)}, 2, {{0, 0}, {8, 0}}},
        {"r0 stays 0 after a load into it", {{8, B + 0x100}}, {{B + 0x100, 5}}, {lw(0, 8, 0), addu(9, 0, 0)}, 2,
         {{0, 0}, {9, 0}}},
        {"jalr r0 jumps without linking", {{8, B + 16}, {31, 7}}, {}, {jalr(0, 8), kNop}, 2,
         {{0, 0}, {31, 7}, {PC, B + 16}}},
        {"r0 reads 0 even if the register set came in with it set", {{0, 9}}, {}, {addu(8, 0, 0)}, 1, {{8, 0}}},
        {"an instruction stored over after it ran runs as the new word",
         {{8, B}, {9, addiu(10, 10, 100)}, {12, 1}},
         {},
         {addu(10, 10, 12), sw(9, 8, 0), beq(0, 0, -3), kNop},
         5,
         {{10, 101}}},
        {"mfc0 15 is the processor id, other registers read 0", {{9, 77}}, {}, {mfc0(8, 15), mfc0(9, 8)}, 2,
         {{8, 0x1F}, {9, 0}}},
        {"mtc0 12 and mfc0 12", {{8, 0x401}}, {}, {mtc0(8, 12), mfc0(9, 12)}, 2, {{9, 0x401}, {SR, 0x401}}},
        {"rfe pops the mode stack (0x3C)", {{SR, 0x3C}}, {}, {kRfe}, 1, {{SR, 0x3F}}},
        {"rfe pops the mode stack (0x401)", {{SR, 0x401}}, {}, {kRfe}, 1, {{SR, 0x400}}},
        {"div by zero, rs >= 0", {{4, 9}, {5, 0}}, {}, {r(kDiv, 4, 5, 0)}, 1, {{LO, 0xFFFFFFFF}, {HI, 9}}},
        {"div by zero, rs < 0", {{4, 0xFFFFFFF7}, {5, 0}}, {}, {r(kDiv, 4, 5, 0)}, 1, {{LO, 1}, {HI, 0xFFFFFFF7}}},
        {"div of the most negative number by -1", {{4, 0x80000000}, {5, 0xFFFFFFFF}}, {}, {r(kDiv, 4, 5, 0)}, 1,
         {{LO, 0x80000000}, {HI, 0}}},
        {"div rounds toward zero", {{4, 7}, {5, 0xFFFFFFFE}}, {}, {r(kDiv, 4, 5, 0)}, 1, {{LO, 0xFFFFFFFD}, {HI, 1}}},
        {"divu by zero", {{4, 0x80000005}, {5, 0}}, {}, {r(kDivu, 4, 5, 0)}, 1,
         {{LO, 0xFFFFFFFF}, {HI, 0x80000005}}},
        {"add overflows without a trap", {{4, 0x7FFFFFFF}, {5, 1}}, {}, {r(kAdd, 4, 5, 6)}, 1, {{6, 0x80000000}}},
        {"addi overflows without a trap", {{4, 0x7FFFFFFF}}, {}, {i(8, 4, 6, 1)}, 1, {{6, 0x80000000}}},
        {"sub overflows without a trap", {{4, 0x80000000}, {5, 1}}, {}, {r(kSub, 4, 5, 6)}, 1, {{6, 0x7FFFFFFF}}},
        {"unaligned lw reads the word at that byte", {{8, B + 0x101}}, {{B + 0x100, 0x44332211}, {B + 0x104, 0x88776655}},
         {lw(9, 8, 0)}, 1, {{9, 0x55443322}}},
        {"unaligned lh reads the halfword at that byte", {{8, B + 0x103}}, {{B + 0x100, 0x44332211}, {B + 0x104, 0x88776655}},
         {i(33, 8, 9, 0)}, 1, {{9, 0x5544}}},
        {"lw at the last bytes of RAM wraps to its start", {{8, 0x1FFFFE}}, {{0x1FFFFC, 0xBBAA0000}, {0, 0}},
         {lw(9, 8, 0)}, 1, {{9, 0x0000BBAA}}},
        {"lw through a mirror", {{8, 0x80000000 + B + 0x200000 + 0x100}}, {{B + 0x100, 0xCAFEF00D}}, {lw(9, 8, 0)}, 1,
         {{9, 0xCAFEF00D}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(&cpu, 0, sizeof cpu);
        for (auto [address, value] : c.memory) ps2::iop::ram_write32(address, value);
        // Presets come after the memset that would wipe them. They may also put a value into r0,
        // which the interpreter has to read as 0 all the same.
        for (auto [index, value] : c.regs) slot(index) = value;
        put_code(B, c.code);
        cpu.pc = B;
        // Both counters have to be set, because the instruction after the current one is taken
        // from next_pc; this is how a pending jump survives its delay slot.
        cpu.next_pc = B + 4;
        ps2::s64 budget = c.steps;
        ps2::iop::interpret(cpu, budget);
        // A budget that is used up ends at -1, not 0. Any other value would mean that the step
        // stopped early.
        EXPECT_EQ(budget, -1);
        for (auto [index, value] : c.expect) EXPECT_EQ(slot(index), value) << "register " << index;
    }
}

// The word 0x44332211 is stored low byte first across the end of RAM, so 0x11 and 0x22 fill the
// last two bytes and 0x33 and 0x44 the first two. A plain four-byte host store would spill into
// the spare bytes behind RAM instead.
TEST_F(IopInterpreter, WordStoreAtTheTopOfRamWrapsAndLeavesTheSpareBytesZero) {
    cpu.gpr[8] = 0x1FFFFE;
    cpu.gpr[9] = 0x44332211;
    put_code(B, {sw(9, 8, 0)});
    run_at(B, 1);
    EXPECT_EQ(ps2::iop::ram[0x1FFFFE], 0x11);
    EXPECT_EQ(ps2::iop::ram[0x1FFFFF], 0x22);
    EXPECT_EQ(ps2::iop::ram[0], 0x33);
    EXPECT_EQ(ps2::iop::ram[1], 0x44);
    for (u32 k = 0; k < ps2::ee::kGuestSpare; ++k) EXPECT_EQ(ps2::iop::ram[ps2::iop::kRamSize + k], 0);
}

TEST_F(IopInterpreter, HleTrapCallsTheExportAndContinuesAtRa) {
    std::vector<u32> calls;
    s32 id7 = -1;
    // Six exports are defined so that the trap has to pick the right one by its id; each records
    // its own number and answers 100 plus it.
    for (u32 n = 2; n <= 7; ++n) {
        id7 = kernel::define_export("test", n, [n, &calls](ps2::iop::Cpu& c) {
            calls.push_back(n);
            c.gpr[ps2::iop::kV0] = 100 + n;
        });
    }
    cpu.gpr[31] = B + 0x40;
    put_code(B, {trap(static_cast<u32>(id7)), addiu(8, 0, 1)});
    put_code(B + 0x40, {addiu(9, 0, 2)});
    // The trap costs one unit and the instruction at ra the other, so the budget of 2 is used up.
    EXPECT_EQ(run_at(B, 2), -1);
    EXPECT_EQ(calls, std::vector<u32>{7});
    EXPECT_EQ(cpu.gpr[2], 107u);
    EXPECT_EQ(cpu.gpr[8], 0u) << "the instruction after the trap ran";
    EXPECT_EQ(cpu.gpr[9], 2u);
}

TEST_F(IopInterpreter, BudgetOfOneRunsOneInstruction) {
    put_code(B, {addiu(8, 8, 1), addiu(8, 8, 1)});
    EXPECT_EQ(run_at(B, 1), -1);
    EXPECT_EQ(cpu.gpr[8], 1u);
    // A yield after the instruction leaves 0.
    const s32 id = kernel::define_export("test", 1, [](ps2::iop::Cpu&) { kernel::request_reschedule(); });
    // The trap continues at ra, so it needs a valid address even though the request stops the step
    // before anything there runs.
    cpu.gpr[31] = B + 4;
    put_code(B, {trap(static_cast<u32>(id))});
    // A stop caused by a request leaves the unspent budget, here 1 - 1 = 0, which a caller can
    // tell from the -1 of a budget that ran out.
    EXPECT_EQ(run_at(B, 1), 0);
    EXPECT_EQ(run_at(B, 5), 4) << "a pending request stops after every instruction";
    EXPECT_EQ(run_at(B, 0), -1) << "no budget: nothing runs";
}

TEST_F(IopInterpreter, AStepEndingAfterAJumpResumesWithTheDelaySlotThenTheTarget) {
    struct Kind {
        const char* name;
        u32 word;
    };
    // All three words lead to B + 16: the branch by 3 words from its delay slot, the jump by its
    // encoded word address, and jr through r10, which is set in the loop.
    const Kind kinds[] = {{"branch", beq(0, 0, 3)}, {"jump", 0x08000000 | ((B + 16) >> 2)}, {"jr", jr(10)}};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        put_code(B, {k.word, addiu(8, 8, 1), kNop, kNop, addiu(9, 9, 1)});
        cpu.gpr[8] = cpu.gpr[9] = 0;
        cpu.gpr[10] = B + 16;
        EXPECT_EQ(run_at(B, 1), -1);
        // Between the two steps the jump exists only in next_pc: pc is at the delay slot and
        // next_pc at the target.
        EXPECT_EQ(cpu.pc, B + 4);
        EXPECT_EQ(cpu.next_pc, B + 16);
        ps2::s64 budget = 2;
        // Resumes with interpret directly, because run_at would set next_pc to pc + 4 and lose the
        // pending jump.
        ps2::iop::interpret(cpu, budget);
        EXPECT_EQ(budget, -1);
        EXPECT_EQ(cpu.gpr[8], 1u);
        EXPECT_EQ(cpu.gpr[9], 1u);
        EXPECT_EQ(cpu.pc, B + 20);
        EXPECT_EQ(cpu.next_pc, B + 24);
    }
}

TEST_F(IopInterpreter, AStandingRequestLetsExactlyOneInstructionRunOfAnyKind) {
    // Only native code can raise a request, so the flags are not tested after plain instructions; a
    // request already standing at entry must still stop the step after one.
    struct Kind {
        const char* name;
        u32 word;
    };
    const Kind kinds[] = {{"alu", addiu(8, 8, 1)}, {"load", lw(8, 0, 0x100)},  {"store", sw(8, 0, 0x100)},
                          {"branch", beq(0, 0, 4)}, {"jump", 0x08000000 | ((B + 0x40) >> 2)}};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        put_code(B, {k.word, addiu(9, 0, 7), addiu(9, 0, 8)});
        cpu.gpr[9] = 0;
        // Set anew for each kind of instruction, before the step starts. The interpreter does not
        // clear it, which is why the second run below also stops after one instruction.
        kernel::reschedule_requested = true;
        EXPECT_EQ(run_at(B, 5), 4);
        // Holds for the branch and the jump too, since their delay slot comes next; the target is
        // still waiting in next_pc.
        EXPECT_EQ(cpu.pc, B + 4);
        EXPECT_EQ(cpu.gpr[9], 0u) << "the second instruction did not run";
        EXPECT_EQ(run_at(B, 1), 0);
    }
    // The flag has to be lowered here, or the last run would stop with 1 left instead of using up
    // its budget of 2.
    kernel::reschedule_requested = false;
    put_code(B, {addiu(9, 0, 7), addiu(9, 9, 1)});
    EXPECT_EQ(run_at(B, 2), -1) << "without a request the budget runs out";
    EXPECT_EQ(cpu.gpr[9], 8u);
}

TEST_F(IopInterpreter, SyscallAndBreakOnlyPrint) {
    test::StderrCapture err;
    cpu.gpr[2] = 0x42;
    put_code(B, {0x0000000C, 0x0000000D, addiu(8, 0, 3)});
    // All three units are spent, so neither word ends the step or raises a request, and the addiu
    // behind them still runs.
    EXPECT_EQ(run_at(B, 3), -1);
    EXPECT_EQ(cpu.gpr[8], 3u);
    EXPECT_EQ(err.text(), "[iop] syscall at 0x00030000 (v0 0x42)\n[iop] break at 0x00030004\n");
}

// Runs a started thread alone: after a reschedule it is the live thread.
s32 running_thread(u32 entry) {
    const s32 id = kernel::create_thread(entry, 0x400, 10, 0, 0, 0);
    kernel::start_thread(id, 0, 0);
    // A request left standing would stop the next step after a single instruction, so it is
    // lowered before the scheduler is called directly.
    kernel::reschedule_requested = false;
    kernel::reschedule();
    return id;
}

TEST_F(IopInterpreter, UnknownInstructionsEndTheThread) {
    const u32 unknown[] = {0x4C000000 /* COP3 */, 0x44000000 /* COP1 */, 0xC0000000 /* LWC0 (48) */,
                           0x9C000000 /* 39 */, 0x00000001 /* SPECIAL 1 */, 0x0000003F /* SPECIAL 63 */};
    for (u32 word : unknown) {
        SCOPED_TRACE(word);
        // The fault of the previous word leaves no live thread and a standing request, so each
        // word starts from a fresh kernel.
        kernel::reset();
        const s32 id = running_thread(B);
        cpu.gpr[31] = 0x1234;
        put_code(B, {word, addiu(8, 0, 1)});
        test::StderrCapture err;
        const ps2::s64 left = run_at(B, 10);
        char expected[160];
        std::snprintf(expected, sizeof expected,
                      "[iop] unknown instruction %08X at 0x00030000 (ra 0x00001234)\n"
                      "[iop] fault: unknown instruction (pc 0x00030004 thread %d)\n",
                      word, id);
        EXPECT_EQ(err.text(), expected);
        // The faulting instruction costs one unit of the 10, and the request raised by the fault
        // stops the step before the addiu.
        EXPECT_EQ(left, 9);
        EXPECT_EQ(cpu.gpr[8], 0u);
        EXPECT_EQ(kernel::find_thread(id)->status, kernel::kDormant);
        EXPECT_EQ(kernel::current_id, 0);
        EXPECT_TRUE(kernel::reschedule_requested);
    }
}

TEST_F(IopInterpreter, FetchOutsideRamEndsTheThread) {
    const s32 id = running_thread(0x1F800000);
    test::StderrCapture err;
    const ps2::s64 left = run_at(0x1F800000, 10);
    EXPECT_EQ(err.text(), "[iop] fetch from 0x1F800000\n[iop] fault: fetch outside RAM (pc 0x1F800000 thread " +
                              std::to_string(id) + ")\n");
    EXPECT_EQ(left, 9) << "the word 0 runs as a no-op and the step stops at the request";
    EXPECT_EQ(kernel::find_thread(id)->status, kernel::kDormant);
    // RAM repeats every 2 MiB, so 0x200010 is a legal fetch address that reads the same word as
    // 0x10.
    EXPECT_EQ(ps2::iop::fetch_word(0x00200010), ps2::iop::fetch_word(0x10));
}

TEST_F(IopInterpreter, RunningOffTheEndOfTheRamMirrorsEndsTheThread) {
    // 0x7FFFF8 is the last mirror of the top of RAM; the word after it is outside.
    put_code(0x1FFFF8, {addiu(8, 0, 1), addiu(9, 0, 2)});
    // 0x7FFFF8 is 0x1FFFF8 plus three times 2 MiB, so the code written above is what the thread
    // finds there.
    const s32 id = running_thread(0x7FFFF8);
    test::StderrCapture err;
    const ps2::s64 left = run_at(0x7FFFF8, 10);
    EXPECT_EQ(err.text(), "[iop] fetch from 0x00800000\n[iop] fault: fetch outside RAM (pc 0x00800000 thread " +
                              std::to_string(id) + ")\n");
    // Two instructions run and the failed fetch costs a third unit, leaving 10 - 3 = 7.
    EXPECT_EQ(left, 7);
    EXPECT_EQ(cpu.gpr[9], 2u);
    EXPECT_EQ(kernel::find_thread(id)->status, kernel::kDormant);
}

TEST(IopProbe, ParsesHexadecimalAddressesSeparatedByAnyCharacter) {
    // One bit for each 32-bit word of the 2 MiB of RAM: 524288 words make 65536 bytes. Being
    // static, the array starts out zeroed.
    static ps2::u8 bits[65536];
    ps2::iop::parse_probe_list("0x1000,2004 ;0x201008", bits);
    // The byte index is the address divided by 32 and the bit its word number modulo 8, so 0x2004
    // is bit 1 of byte 0x100. The mask folds 0x201008 onto 0x1008, which is byte 0x80, bit 2.
    auto marked = [](u32 address) { return (bits[(address >> 5) & 0xFFFF] >> ((address >> 2) & 7) & 1) != 0; };
    EXPECT_TRUE(marked(0x1000));
    EXPECT_TRUE(marked(0x2004));
    EXPECT_TRUE(marked(0x1008)) << "addresses are taken modulo 2 MiB";
    EXPECT_FALSE(marked(0x1004));
    EXPECT_FALSE(marked(0x2000));
}

// Loads the loadable segments of an IOP ELF program into IOP RAM; the entry address.
u32 load_iop_program(const std::string& path) {
    std::vector<ps2::u8> image;
    // An ELF32 header is 52 bytes, so anything shorter cannot be read as one. The result 0 stands
    // for failure, and the caller checks for it.
    if (!ps2::read_file(path, image) || image.size() < 52) return 0;
    const u32 phoff = ps2::load_le<u32>(image.data() + 28);
    const u32 phnum = ps2::load_le<ps2::u16>(image.data() + 44);
    for (u32 k = 0; k < phnum; ++k) {
        const ps2::u8* ph = image.data() + phoff + 32 * k;
        // Type 1 is PT_LOAD; other program headers have nothing to place in memory.
        if (ps2::load_le<u32>(ph) != 1) continue;
        const u32 offset = ps2::load_le<u32>(ph + 4);
        const u32 vaddr = ps2::load_le<u32>(ph + 8);
        const u32 filesz = ps2::load_le<u32>(ph + 16);
        const u32 memsz = ps2::load_le<u32>(ph + 20);
        // The whole memory size is zeroed before the file bytes are copied over its start, so the
        // part beyond filesz, where zero-initialised data lives, begins as 0. The other order
        // would wipe the copied code.
        std::memset(ps2::iop::ram + vaddr, 0, memsz);
        std::memcpy(ps2::iop::ram + vaddr, image.data() + offset, filesz);
    }
    return ps2::load_le<u32>(image.data() + 24);
}

TEST_F(IopInterpreter, CompiledProgramGivesTheHostResult) {
    const u32 entry = load_iop_program(test::guest("iop/sort.elf"));
    ASSERT_NE(entry, 0u) << "sort.elf is missing";
    const struct {
        u32 seed, divisor;
    } inputs[] = {{1, 7}, {0xDEADBEEF, 3}, {12345, 0x10001}, {0, 1}};
    for (auto [seed, divisor] : inputs) {
        SCOPED_TRACE(seed);
        // The same C source is included above in namespace host, so the expected value comes from
        // running it natively with the same inputs.
        const u32 expected = host::iop_main(seed, divisor);
        EXPECT_EQ(kernel::guest_call(entry, seed, divisor, 0, 0), expected) << "as a nested call";
        // And as a thread that the run loop runs to its end.
        const s32 id = kernel::create_thread(entry, 0x800, 20, 0, 0, 0);
        kernel::start_thread(id, seed, divisor);
        // Allows two million IOP cycles, at 8 EE cycles each; a thread that is not finished by
        // then fails the status check.
        ps2::iop::run(8 * 2'000'000);
        ASSERT_EQ(kernel::find_thread(id)->status, kernel::kDormant);
        // The thread has ended and is no longer live, so its v0 is read from its saved registers
        // and not from cpu.
        EXPECT_EQ(kernel::find_thread(id)->saved.gpr[ps2::iop::kV0], expected);
        EXPECT_TRUE(kernel::delete_thread(id));
    }
}

}  // namespace
