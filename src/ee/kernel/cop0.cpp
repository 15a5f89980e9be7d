// COP0 for translated and interpreted code: MFC0, MTC0, ERET, EI and DI.
#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/kernel/kernel.h"

namespace ps2::kernel {

namespace {
constexpr u32 kPRId = 0x2E20;
constexpr u32 kStatusErl = 1u << 2;
constexpr u32 kStatusExl = 1u << 1;
constexpr u32 kStatusEie = 1u << 16;
}  // namespace

u32 read_cop0(ee::Cpu& ctx, u32 index) {
    index &= 31;
    // Count comes from the running cycle clock, cut to its low 32 bits, so it wraps to 0 after
    // 0xFFFFFFFF.
    if (index == ee::kCop0Count) return static_cast<u32>(hw::cycle_now());
    if (index == ee::kCop0PRId) return kPRId;
    return ctx.cop0[index];
}

void write_cop0(ee::Cpu& ctx, u32 index, u32 value) { ctx.cop0[index & 31] = value; }

// Returns the resume address and leaves pc to the caller. ERL wins over EXL: with both set, the
// first call clears only ERL, and EXL keeps blocking interrupt delivery until a second.
u32 eret(ee::Cpu& ctx) {
    u32& status = ctx.cop0[ee::kCop0Status];
    if (status & kStatusErl) {
        status &= ~kStatusErl;
        return ctx.cop0[ee::kCop0ErrorEpc];
    }
    status &= ~kStatusExl;
    return ctx.cop0[ee::kCop0Epc];
}

// Changes bit 16 alone; deliverable() also needs bit 0 set and bits 1 and 2 clear.
void set_eie(ee::Cpu& ctx, bool on) {
    u32& status = ctx.cop0[ee::kCop0Status];
    status = (status & ~kStatusEie) | (on ? kStatusEie : 0);
}

}  // namespace ps2::kernel
