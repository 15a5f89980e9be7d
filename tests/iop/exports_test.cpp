// The native export registry: ids, native stubs, missing exports and bad ids.
#include <gtest/gtest.h>

#include "iop_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
using namespace iop_test::enc;
namespace kernel = ps2::iop::kernel;
using ps2::iop::cpu;

// Exercises the table that links a library name and export number to a native body. An id is an
// index into hle_exports, and a guest reaches the body through a trap word carrying that id, or a
// test calls call_hle directly. Native stubs put such a trap into the kernel area, so their
// addresses and ids follow the order of creation. Tests that compare either depend on what the
// boot has already created.
class IopExports : public Iop {};

TEST_F(IopExports, TheBootsTwoStubsComeFirst) {
    ASSERT_GE(kernel::hle_exports.size(), 2u);
    EXPECT_EQ(kernel::hle_exports[0].library, "kernel");
    // Stubs are numbered 4096 plus their id, here ids 0 and 1.
    EXPECT_EQ(kernel::hle_exports[0].number, 4096u);
    EXPECT_EQ(kernel::hle_exports[1].number, 4097u);
    EXPECT_EQ(kernel::guest_return_stub, 0x1000u);
    EXPECT_EQ(kernel::thread_return_stub, 0x1010u);
    // The trap word is 0xFC000000 with the id in its low bits, followed by a nop. Stubs are 16
    // bytes apart, so four of them move the next free address from 0x1000 to 0x1040.
    EXPECT_EQ(ps2::iop::read32(0x1000), 0xFC000000u);
    EXPECT_EQ(ps2::iop::read32(0x1004), 0u);
    EXPECT_EQ(ps2::iop::read32(0x1010), 0xFC000001u);
    // The SIF's two stubs follow the boot's own.
    ASSERT_EQ(kernel::native_stubs.size(), 4u);
    EXPECT_EQ(kernel::native_stubs[2].address, 0x1020u);
    EXPECT_EQ(kernel::native_stubs[3].address, 0x1030u);
    EXPECT_EQ(kernel::kernel_area_next, 0x1040u);
    EXPECT_EQ(kernel::native_libraries.count("kernel"), 0u) << "\"kernel\" is no native library";
}

TEST_F(IopExports, RedefiningAnExportKeepsItsIdAndTakesTheNewBody) {
    int which = 0;
    const s32 first = kernel::define_export("sysmem", 4, [&which](ps2::iop::Cpu&) { which = 1; });
    // One letter less in the name must give a separate id, so the whole name counts.
    const s32 other = kernel::define_export("sysme", 4, [](ps2::iop::Cpu&) {});
    const s32 again = kernel::define_export("sysmem", 4, [&which](ps2::iop::Cpu&) { which = 2; });
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_EQ(kernel::hle_id_for("sysmem", 4), first);
    kernel::call_hle(cpu, static_cast<u32>(first));
    EXPECT_EQ(which, 2);
}

TEST_F(IopExports, AMissingExportIsReportedOnceAndAnswersZero) {
    const s32 id = kernel::hle_id_for("nolib", 12);
    EXPECT_EQ(kernel::hle_id_for("nolib", 12), id) << "a second import shares the id";
    test::StderrCapture err;
    for (int k = 0; k < 2; ++k) {
        // A nonzero start value proves that the zero comes from the call.
        cpu.gpr[2] = 0x1234;
        // The second round calls from 0x40108, and the expected text still names just the first
        // caller.
        cpu.gpr[31] = 0x40100 + 8 * static_cast<u32>(k);
        kernel::call_hle(cpu, static_cast<u32>(id));
        EXPECT_EQ(cpu.gpr[2], 0u);
    }
    // No other test in this process may call nolib #12 earlier, or its report would be used up
    // before this capture.
    EXPECT_EQ(err.text(), "[iop] missing nolib #12 called from 0x00040100\n");
    // The report is once per process: a new boot gives a new id but prints nothing more.
    kernel::reset();
    const s32 after_boot = kernel::hle_id_for("nolib", 12);
    kernel::call_hle(cpu, static_cast<u32>(after_boot));
    EXPECT_EQ(err.text(), "[iop] missing nolib #12 called from 0x00040100\n");
}

TEST_F(IopExports, ABadIdEndsTheThread) {
    const s32 thread = kernel::create_thread(0x30000, 0x400, 10, 0, 0, 0);
    kernel::start_thread(thread, 0, 0);
    kernel::reschedule_requested = false;
    kernel::reschedule();
    // The table's size is the first id past its end.
    const u32 bad = static_cast<u32>(kernel::hle_exports.size());
    put_code(0x30000, {trap(bad)});
    // The trap returns to ra before the fault is raised, so the message shows 0x30040 and not the
    // trap's own address.
    cpu.gpr[31] = 0x30040;
    test::StderrCapture err;
    ps2::s64 budget = 10;
    ps2::iop::interpret(cpu, budget);
    EXPECT_EQ(err.text(), "[iop] fault: bad HLE id (pc 0x00030040 thread " + std::to_string(thread) + ")\n");
    EXPECT_EQ(kernel::find_thread(thread)->status, kernel::kDormant);
    // The trap cost one cycle, and the interpreter stopped there with the rest of the budget
    // unused because the thread had ended.
    EXPECT_EQ(budget, 9);
}

TEST_F(IopExports, NativeStubsTrapIntoTheirBody) {
    u32 seen = 0;
    const u32 next_number = 4096u + static_cast<u32>(kernel::hle_exports.size());
    const u32 expected_at = kernel::kernel_area_next;
    const u32 stub = kernel::make_native_stub([&seen](ps2::iop::Cpu& c) {
        seen = c.gpr[4];
        c.gpr[2] = 5;
    });
    EXPECT_EQ(stub, expected_at);
    EXPECT_EQ(kernel::native_stubs.back().address, stub);
    EXPECT_EQ(kernel::hle_exports.back().number, next_number);
    // The first argument arrives in register 4, and the result is taken from register 2.
    EXPECT_EQ(kernel::guest_call(stub, 0xAB, 0, 0, 0), 5u);
    EXPECT_EQ(seen, 0xABu);
}

TEST_F(IopExports, StubsPastTheKernelAreaStillWork) {
    // This leaves room for one 16-byte stub, ending at 0x1B000. The first stub fits without a
    // message; the second starts at that limit, is reported and must still be callable.
    kernel::kernel_area_next = 0x1AFF0;
    test::StderrCapture err;
    const u32 last = kernel::make_native_stub([](ps2::iop::Cpu& c) { c.gpr[2] = 1; });
    EXPECT_EQ(err.text(), "");
    const u32 beyond = kernel::make_native_stub([](ps2::iop::Cpu& c) { c.gpr[2] = 2; });
    EXPECT_EQ(err.text(), "[iop] kernel area exhausted\n");
    EXPECT_EQ(kernel::guest_call(last, 0, 0, 0, 0), 1u);
    EXPECT_EQ(kernel::guest_call(beyond, 0, 0, 0, 0), 2u);
}

TEST_F(IopExports, ABodyMayRedefineItself) {
    s32 id = 0;
    // Redefining replaces the stored body in the middle of its own call, so call_hle has to keep
    // the old one alive until it returns. The first call therefore answers 77 and the second,
    // through the same id, 2.
    id = kernel::define_export("test", 1, [&id](ps2::iop::Cpu& c) {
        const u32 captured = c.gpr[4];
        kernel::define_export("test", 1, [](ps2::iop::Cpu& inner) { inner.gpr[2] = 2; });
        c.gpr[2] = captured;  // still running the old body, whose state must be intact
    });
    cpu.gpr[4] = 77;
    kernel::call_hle(cpu, static_cast<u32>(id));
    EXPECT_EQ(cpu.gpr[2], 77u);
    kernel::call_hle(cpu, static_cast<u32>(id));
    EXPECT_EQ(cpu.gpr[2], 2u);
}

TEST_F(IopExports, CallTraceAndLibraries) {
    test::StderrCapture err;
    cpu.gpr[4] = 1;
    cpu.gpr[5] = 2;
    cpu.gpr[6] = 3;
    cpu.gpr[7] = 4;
    cpu.gpr[31] = 0x40010;
    // With tracing off the call must print nothing, so the expected text below holds one call line
    // though log_hle_call runs twice.
    kernel::log_hle_call("sysmem", "AllocSysMemory", cpu);
    EXPECT_EQ(err.text(), "");
    kernel::set_trace(true, true);
    kernel::log_hle_call("sysmem", "AllocSysMemory", cpu);
    kernel::register_library("mylib", 0x40200);
    kernel::set_trace(false, false);
    EXPECT_EQ(err.text(),
              "[iop-hle] sysmem:AllocSysMemory(00000001, 00000002, 00000003, 00000004) ra 0x00040010 thread 0\n"
              "[iop] library mylib at 0x00040200\n");
    kernel::register_native_library("sifman", 0x101);
    EXPECT_TRUE(kernel::library_known("mylib"));
    EXPECT_TRUE(kernel::library_known("sifman"));
    // The boot's stubs are filed under this name, but that does not make it a library a module can
    // find.
    EXPECT_FALSE(kernel::library_known("kernel"));
}

}  // namespace
