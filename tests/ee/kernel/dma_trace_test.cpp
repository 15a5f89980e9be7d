// PS2_TRACE_DMA is read once, so this program holds the one test that sets it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ee/hw/hw.h"
#include "ee/kernel/kernel.h"
#include "ee/kernel/kernel_fixture.h"

namespace {

using namespace kernel_test;

TEST(DmaTrace, EachDeliveredChannelIsNamedWithTheCurrentThread) {
    setenv("PS2_TRACE_DMA", "1", 1);
    boot();
    sys(18, 5, code(0), 0xFFFFFFFF, 0);
    sys(18, 1, code(0), 0xFFFFFFFF, 0);
    hw::enable_dmac(5, true);
    hw::enable_dmac(1, true);
    hw::raise_dmac(5);
    hw::raise_dmac(1);
    hw::raise_dmac(2);  // not enabled: stays pending, no line
    test::StderrCapture capture;
    kernel::deliver_interrupts(ee::cpu);
    EXPECT_EQ(capture.text(), "[dmac] interrupt ch1 thread 1\n[dmac] interrupt ch5 thread 1\n");
    EXPECT_EQ(hw::d_stat & 0x3FF, 0x4u);
}

}  // namespace
