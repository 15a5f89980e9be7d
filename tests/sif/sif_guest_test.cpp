// SIF RPC between guest programs: an interpreted EE program binds to a native server and to the guest
// server of an IOP module loaded at boot, calls both in both wait modes, and binds to a server nobody
// provides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "ee/boot.h"
#include "ee/elf.h"
#include "ee/memory.h"
#include "ee/registry.h"
#include "ee/run_loop.h"
#include "frontend/run_options.h"
#include "iop/irx_support.h"
#include "iop/modules.h"
#include "sif/sif.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

u32 result(u32 n) { return test::word_at(0x00190000 + 4 * n); }

TEST(SifGuest, AnEeProgramCallsANativeAndAGuestServerInBothWaitModes) {
    setenv("PS2_INTERP", "1", 1);
    ee::register_boot_executable(nullptr, 0);
    test::reset_machine();
    set_frame_count(0);
    u32 entry = 0;
    ASSERT_TRUE(load_elf_file(test::guest("sif_rpc.elf"), entry));
    boot(entry, {"sif_rpc.elf"});
    // Each answer word is twice the word sent plus the function number.
    sif::register_server(0xBEEF, [](u32 function, u32 send, u32, u32 receive, u32 receive_size) {
        for (u32 i = 0; i < receive_size / 4; ++i) {
            store_le<u32>(ee::ram + receive + 4 * i, 2 * test::word_at(send + 4 * i) + function);
        }
        return true;
    });
    ASSERT_GE(iop::load_module(iop_test::fixture("rpc_server.irx"), "rpc_server", "", nullptr), 0);
    options.frame_limit = 300;
    test::StderrCapture capture;
    ee::run_loop();
    const std::string err = capture.text();

    ASSERT_EQ(result(31), 0xD0Eu) << err;
    EXPECT_EQ(result(0), 1u) << "software register 0 from the initialise answer";
    EXPECT_EQ(result(1), 0xBEEFu ^ 0xACACACACu);
    EXPECT_EQ(result(2), 0xDEADBEF0u);
    EXPECT_EQ(result(3), 0xDEADCAFEu);
    const std::vector<u32> native_wait = {result(4), result(5), result(6), result(7)};
    EXPECT_EQ(native_wait, (std::vector<u32>{5, 7, 9, 11}));
    EXPECT_EQ(result(8), 1u) << "a call without waiting returns before its answer";
    const std::vector<u32> native_no_wait = {result(9), result(10), result(11), result(12)};
    EXPECT_EQ(native_no_wait, (std::vector<u32>{7, 9, 11, 13}));
    EXPECT_EQ(result(13), 0x5EEDu ^ 0xACACACACu);
    const std::vector<u32> guest_wait = {result(14), result(15), result(16)};
    EXPECT_EQ(guest_wait, (std::vector<u32>{36, 32, 0x5EED0001}));
    const std::vector<u32> guest_no_wait = {result(18), result(19), result(20)};
    EXPECT_EQ(guest_no_wait, (std::vector<u32>{3, 8, 0x5EED0001}));
    // The absent server: handle 0 after four seconds of EE time, found at the next pump.
    EXPECT_EQ(result(21), 0u);
    EXPECT_EQ(result(22), 0u);
    EXPECT_GE(result(25) - result(24), 0x46500000u);
    EXPECT_LT(result(25) - result(24), 0x46500000u + 0x100000u);
    EXPECT_EQ(test::lines_starting(err, "[sif] bind to 0x00000BAD"),
              (std::vector<std::string>{"[sif] bind to 0x00000BAD waits for the server",
                                        "[sif] bind to 0x00000BAD timed out"}));
    EXPECT_EQ(result(23), 8u) << "one channel-5 interrupt per packet";
    EXPECT_EQ(test::lines_starting(err, "[sif] 0 packets wait for the EE (processed 1)").size(), 1u) << err;
}

}  // namespace
