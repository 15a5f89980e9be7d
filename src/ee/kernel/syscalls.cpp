#include <set>

#include "common/log.h"
#include "ee/cpu.h"
#include "ee/kernel/kernel.h"

namespace ps2::kernel {

void syscall(ee::Cpu& ctx, u32 pc) {
    // The kernel's calls come with the thread and interrupt services; until then each number is reported once.
    static std::set<u64> reported;
    const s32 number = static_cast<s32>(ctx.gpr[3].uw[0]);
    if (first_sighting(reported, static_cast<u32>(number))) {
        log("[sys] syscall %d at 0x%08X is not handled by this build\n", number, pc);
    }
}

}  // namespace ps2::kernel
