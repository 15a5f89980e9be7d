#include <algorithm>

#include "common/log.h"
#include "ee/clock.h"
#include "iop/kernel.h"

namespace ps2::iop::kernel {

s32 guest_call_depth = 0;
bool guest_call_returned = false;
u32 guest_return_stub = 0;
u64 guest_call_cycles = 0;

namespace {
constexpr s64 kSlice = 512;
constexpr u32 kStackTop = 0x1F000;
constexpr u32 kStackSize = 0x1000;
}  // namespace

u32 guest_call(u32 function, u32 a0, u32 a1, u32 a2, u32 a3) {
    const s32 depth = guest_call_depth;
    // Deeper levels would put their stack in the kernel area over the native stubs, and each level is
    // a host recursion through the interpreter.
    if (depth >= kGuestCallLevels) {
        log("[iop] guest call to 0x%08X nested too deep\n", function);
        return 0;
    }
    const Cpu saved = cpu;
    const bool outer_returned = guest_call_returned;
    guest_call_depth = depth + 1;
    guest_call_returned = false;
    cpu.gpr[kA0] = a0;
    cpu.gpr[kA1] = a1;
    cpu.gpr[kA2] = a2;
    cpu.gpr[kA3] = a3;
    cpu.gpr[kSp] = kStackTop - kStackSize * static_cast<u32>(depth);
    cpu.gpr[kRa] = guest_return_stub;
    cpu.pc = function;
    cpu.next_pc = function + 4;
    bool requested = reschedule_requested;
    reschedule_requested = false;
    s64 left = kGuestCallLimit;
    s64 ran = 0;
    bool stopped = false;
    while (true) {
        s64 budget = kSlice;
        interpret(cpu, budget);
        ran += kSlice - std::max<s64>(budget, 0);
        // Requests stop the interpreter early but do not end the call; they take effect after it.
        requested = requested || reschedule_requested;
        reschedule_requested = false;
        left += budget - kSlice;
        if (guest_call_returned || left <= 0) break;
        // A window closed or a frame limit reached must not wait for a handler that loops.
        if (ps2::halted()) {
            stopped = true;
            break;
        }
    }
    if (ran > kSlice) guest_call_cycles += static_cast<u64>(ran - kSlice);
    reschedule_requested = requested;
    if (stopped) {
        log("[iop] guest call to 0x%08X cut short after %lld cycles: the machine halted\n", function,
            static_cast<long long>(ran));
    } else if (!guest_call_returned) {
        log("[iop] guest call to 0x%08X did not return\n", function);
    }
    const u32 result = cpu.gpr[kV0];
    cpu = saved;
    guest_call_returned = outer_returned;
    guest_call_depth = depth;
    return result;
}

}  // namespace ps2::iop::kernel
