#pragma once
// Small helpers shared by the IOP tests: a booted IOP, MIPS I encoders and code placement.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "iop/bus.h"
#include "iop/cpu.h"
#include "iop/kernel.h"
#include "iop/memory.h"

namespace iop_test {

using ps2::s32;
using ps2::u32;

namespace enc {
inline u32 r(u32 fn, u32 rs, u32 rt, u32 rd, u32 sa = 0) { return rs << 21 | rt << 16 | rd << 11 | sa << 6 | fn; }
inline u32 i(u32 op, u32 rs, u32 rt, u32 imm) { return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF); }
inline u32 j(u32 op, u32 target) { return op << 26 | ((target >> 2) & 0x3FFFFFF); }
inline u32 addiu(u32 rt, u32 rs, u32 imm) { return i(9, rs, rt, imm); }
inline u32 ori(u32 rt, u32 rs, u32 imm) { return i(13, rs, rt, imm); }
inline u32 lui(u32 rt, u32 imm) { return i(15, 0, rt, imm); }
inline u32 lw(u32 rt, u32 base, u32 off) { return i(35, base, rt, off); }
inline u32 sw(u32 rt, u32 base, u32 off) { return i(43, base, rt, off); }
inline u32 beq(u32 rs, u32 rt, s32 words) { return i(4, rs, rt, static_cast<u32>(words)); }
inline u32 jr(u32 rs) { return r(8, rs, 0, 0); }
inline u32 jalr(u32 rd, u32 rs) { return r(9, rs, 0, rd); }
inline u32 addu(u32 rd, u32 rs, u32 rt) { return r(0x21, rs, rt, rd); }
inline u32 mfc0(u32 rt, u32 rd) { return 0x10u << 26 | rt << 16 | rd << 11; }
inline u32 mtc0(u32 rt, u32 rd) { return 0x10u << 26 | 4u << 21 | rt << 16 | rd << 11; }
constexpr u32 kRfe = 0x42000010;
constexpr u32 kNop = 0;
inline u32 trap(u32 id) { return ps2::iop::kernel::kHleTrap | id; }
}  // namespace enc

inline void put_code(u32 address, std::initializer_list<u32> words) {
    for (u32 w : words) {
        ps2::iop::ram_write32(address, w);
        address += 4;
    }
}

inline void put_code(u32 address, const std::vector<u32>& words) {
    for (u32 w : words) {
        ps2::iop::ram_write32(address, w);
        address += 4;
    }
}

// Calls a natively provided export the way an import stub does, with a0-a3 set; its v0.
inline u32 call_export(const char* library, u32 number, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0) {
    ps2::iop::Cpu& c = ps2::iop::cpu;
    c.gpr[ps2::iop::kA0] = a0;
    c.gpr[ps2::iop::kA1] = a1;
    c.gpr[ps2::iop::kA2] = a2;
    c.gpr[ps2::iop::kA3] = a3;
    ps2::iop::kernel::call_hle(c, static_cast<u32>(ps2::iop::kernel::hle_ids.at({library, number})));
    return c.gpr[ps2::iop::kV0];
}

// Guest code that counts its calls in the word at vars, keeps its a0 at vars + 4 and answers the word
// at vars + 8: a handler for the nested calls of alarms, timers and interrupts.
inline void put_counting_handler(u32 address, u32 vars) {
    using namespace enc;
    put_code(address, {lui(9, vars >> 16), ori(9, 9, vars & 0xFFFF), lw(8, 9, 0), addiu(8, 8, 1), sw(8, 9, 0),
                       sw(4, 9, 4), lw(2, 9, 8), jr(31), kNop});
}

// The scheduler's pick, made at once as the run loop would make it; the id now running.
inline s32 switch_now() {
    ps2::iop::kernel::reschedule_requested = false;
    ps2::iop::kernel::reschedule();
    return ps2::iop::kernel::current_id;
}

// A new thread at entry that runs now, as the caller of the exports under test.
inline s32 running_thread(u32 entry, s32 priority) {
    const s32 id = ps2::iop::kernel::create_thread(entry, 0x400, static_cast<u32>(priority), 0, 0, 0);
    ps2::iop::kernel::start_thread(id, 0, 0);
    EXPECT_EQ(switch_now(), id);
    return id;
}

inline void run_iop_cycles(ps2::u64 iop_cycles) { ps2::iop::run(iop_cycles * 8); }
inline ps2::u64 next_event_due() {
    return ps2::iop::kernel::event_heap.empty() ? 0 : ps2::iop::kernel::event_heap.front().due;
}

// A freshly booted IOP over cleared RAM.
class Iop : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(ps2::iop::ram, 0, ps2::iop::kRamSize);
        ps2::iop::ee_remainder = 0;
        ps2::iop::kernel::set_trace(false, false);
        ps2::iop::kernel::reset();
    }

    // Runs the live registers from pc until the budget runs out or the kernel asks to yield.
    static ps2::s64 run_at(u32 pc, ps2::s64 budget) {
        ps2::iop::cpu.pc = pc;
        ps2::iop::cpu.next_pc = pc + 4;
        ps2::iop::interpret(ps2::iop::cpu, budget);
        return budget;
    }
};

}  // namespace iop_test
