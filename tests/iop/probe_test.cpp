// The execution probe reads its settings once per process, so it has a test program of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "iop_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
using namespace iop_test::enc;

// Runs four instructions with two of them marked for the probe and compares its stderr report,
// which shows the registers as they are before each marked instruction executes.
class IopProbeRun : public Iop {};

TEST_F(IopProbeRun, PrintsTheRegistersAtEachMarkedAddressAndTheMemoryOfOne) {
    // The settings must be in place before the first instruction runs. Addresses are hexadecimal,
    // with or without 0x.
    setenv("PS2_IOP_PROBE", "30004,0x30008", 1);
    setenv("PS2_IOP_PROBE_MEM", "8", 1);
    put_code(0x30000, {addiu(4, 0, 1), addiu(2, 0, 2), addiu(31, 0, 3), kNop});
    for (u32 k = 0; k < 16; ++k) ps2::iop::ram_write32(0x40000 + 4 * k, 0x100 + k);
    // The probe follows r8 through its segment address to the words stored at 0x40000.
    ps2::iop::cpu.gpr[8] = 0x80040000;
    ps2::iop::cycle_count = 12;
    test::StderrCapture err;
    run_at(0x30000, 4);
    const std::string memory =
        "[iop-probe]   r8: 00000100 00000101 00000102 00000103 00000104 00000105 00000106 00000107 00000108 "
        "00000109 0000010A 0000010B 0000010C 0000010D 0000010E 0000010F\n";
    // At 0x30004 v0 is still 0; at 0x30008 it is 2.
    EXPECT_EQ(err.text(),
              "[iop-probe] 0x00030004 a0 00000001 a1 00000000 a2 00000000 a3 00000000 v0 00000000 v1 00000000 s0 "
              "00000000 s1 00000000 ra 00000000 thread 0 time 12\n" +
                  memory +
                  "[iop-probe] 0x00030008 a0 00000001 a1 00000000 a2 00000000 a3 00000000 v0 00000002 v1 00000000 "
                  "s0 00000000 s1 00000000 ra 00000000 thread 0 time 12\n" +
                  memory);
}

}  // namespace
