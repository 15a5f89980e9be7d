#pragma once
#include "common/types.h"

namespace ps2::iop {

// The IOP's one register set (MIPS R3000A). Thread records keep saved copies of the same 39 words.
struct Cpu {
    u32 gpr[32];
    u32 hi;
    u32 lo;
    u32 pc;       // the instruction about to execute
    u32 next_pc;  // differs from pc + 4 while a branch delay slot is pending
    u32 sr;       // COP0 12
    u32 cause;    // COP0 13
    u32 epc;      // COP0 14
};
static_assert(sizeof(Cpu) == 156);

constexpr u32 kV0 = 2;
constexpr u32 kV1 = 3;
constexpr u32 kA0 = 4;
constexpr u32 kA1 = 5;
constexpr u32 kA2 = 6;
constexpr u32 kA3 = 7;
constexpr u32 kS0 = 16;
constexpr u32 kS1 = 17;
constexpr u32 kGp = 28;
constexpr u32 kSp = 29;
constexpr u32 kRa = 31;

// The live registers of the running IOP thread.
extern Cpu cpu;

// Runs one IOP cycle per instruction until the budget is used up (it is then -1), the kernel asks to
// yield, or an unknown instruction ends the step (budget - executed is left).
void interpret(Cpu& c, s64& budget);

u32 fetch_word(u32 address);
void log_syscall(Cpu& c, u32 address);
void unknown_instruction(Cpu& c, u32 address, u32 word);

// PS2_IOP_PROBE: hexadecimal IOP addresses, any single other character between them.
bool probe_init();
// Marks the bits of the listed addresses in a 65536-byte bitmap (one bit per word of 2 MiB).
void parse_probe_list(const char* text, u8* bitmap);

}  // namespace ps2::iop
