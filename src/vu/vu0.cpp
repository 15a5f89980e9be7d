#include "vu/vu0.h"

#include <set>

#include "common/log.h"
#include "ee/cpu.h"

namespace ps2::vu {

namespace {
std::set<u64> reported;
}

// There is no VU0 micro interpreter in this build yet: a call is reported once per start address and
// returns with the registers untouched, so the run goes on and the log shows what was skipped.
void run_vu0(ee::Cpu&, u32 start) {
    start &= 0xFFF;
    if (first_sighting(reported, start)) log("[vu0] micro program at 0x%04X not run (no VU0 interpreter)\n", start);
}

}  // namespace ps2::vu
