// Shared by the kernel tests: a booted kernel, syscalls from C++, and "translated" guest code whose
// bodies are C++ functions chosen by each test.
#pragma once
#include <functional>
#include <map>

#include "common/types.h"
#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/dispatch.h"
#include "ee/kernel/kernel.h"
#include "ee/registry.h"
#include "support/test_support.h"

namespace kernel_test {

using namespace ps2;

// Guest code at 0x00200000: every word is an entry; a body returns to ra unless it moved the pc.
constexpr u32 kCode = 0x00200000;
constexpr u32 kCodeWords = 0x400;
constexpr u32 code(u32 index) { return kCode + 4 * index; }

inline std::map<u32, std::function<void(ee::Cpu&)>>& bodies() {
    static std::map<u32, std::function<void(ee::Cpu&)>> table;
    return table;
}

inline void guest_unit(ee::Cpu* c, u32 entry, u32) {
    const u32 pc = kCode + 4 * (entry - 1);
    c->pc = pc;
    c->budget -= 4;
    auto it = bodies().find(pc);
    if (it != bodies().end()) it->second(*c);
    if (c->pc == pc) c->pc = c->gpr[ee::kRa].uw[0];
}

struct Entries {
    u16 slots[kCodeWords];
    constexpr Entries() : slots() {
        for (u32 i = 0; i < kCodeWords; ++i) slots[i] = static_cast<u16>(i + 1);
    }
};
inline constexpr Entries kEntries{};
inline const ee::UnitInfo kUnits[] = {{kCode, 4 * kCodeWords, guest_unit, kEntries.slots}};

// A fresh machine with thread 1 running at 0x00100000 (no code there) and the guest code registered.
inline void boot() {
    test::reset_machine();
    bodies().clear();
    ee::register_boot_executable(kUnits, 1);
    kernel::boot_main_thread(0x00100000, 0, 0, 0);
    hw::set_slice(ee::cpu, hw::kMaxSlice);
}

// A SYSCALL at 0x00100000 from the live context; returns v0.
inline s64 sys(s32 number, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0) {
    ee::Cpu& c = ee::cpu;
    c.gpr[3].sd[0] = number;
    c.gpr[4].sd[0] = static_cast<s32>(a0);
    c.gpr[5].sd[0] = static_cast<s32>(a1);
    c.gpr[6].sd[0] = static_cast<s32>(a2);
    c.gpr[7].sd[0] = static_cast<s32>(a3);
    c.pc = 0x00100004;
    kernel::syscall(c, 0x00100000);
    return c.gpr[2].sd[0];
}

// A thread record made directly, for scheduler tests.
inline kernel::Thread& put_thread(s32 id, s32 status, s32 priority, u64 stamp, u32 pc = 0) {
    kernel::Thread& t = kernel::threads[id];
    t = kernel::Thread{};
    t.id = id;
    t.status = status;
    t.priority = priority;
    t.initial_priority = priority;
    t.ready_stamp = stamp;
    t.context.pc = pc;
    return t;
}

// CreateThread's parameter block at 0x8000.
inline s32 create(u32 entry, s32 priority, u32 stack = 0x00400000, u32 size = 0x1000) {
    test::put_words(0x8000, {0, entry, stack, size, 0, static_cast<u32>(priority), 0, 0, 0});
    return static_cast<s32>(sys(32, 0x8000));
}

}  // namespace kernel_test
