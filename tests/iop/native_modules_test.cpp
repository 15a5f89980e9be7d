// The native kernel libraries: installation order and call trace, loadcore, intrman, stdio, modload.
#include <cstdlib>
#include <fstream>

#include "disc/disc.h"
#include "iop/modules.h"
#include "iop/native.h"
#include "iop_support.h"
#include "irx_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
using namespace iop_test::enc;
namespace kernel = ps2::iop::kernel;
using ps2::iop::Cpu;
using ps2::iop::kA0;
using ps2::iop::kA1;
using ps2::iop::kA2;
using ps2::iop::kA3;
using ps2::iop::kV0;

// Checks the IOP's native kernel libraries by calling their exports by library name and export
// number and comparing return values, guest RAM, kernel tables and captured stderr. Arguments and
// results pass through guest memory at fixed offsets from kData. Tests of blocking exports first
// make a current thread, make the call, then let the interpreter run and read the outcome from
// that thread's saved registers. Negative results are cast to s32 before comparison.
constexpr u32 kData = 0x100000;
constexpr u32 kLoop = 0x30000;

class IopNative : public Iop {
protected:
    static u32 call(const char* library, u32 number, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0) {
        return call_export(library, number, a0, a1, a2, a3);
    }
    // The address indexes RAM directly, so it must be a physical offset, not a segment address
    // such as 0x80100000. The terminator is written here, so the text takes size + 1 bytes.
    static void put_text(u32 at, const std::string& s) {
        std::memcpy(ps2::iop::ram + at, s.data(), s.size());
        ps2::iop::ram[at + s.size()] = 0;
    }
    // A running thread that spins at kLoop, as a caller of the blocking exports.
    static s32 become_thread() {
        // A branch offset counts from the delay slot, so -1 lands on the branch itself; the nop
        // fills the slot.
        put_code(kLoop, {beq(0, 0, -1), kNop});
        const s32 id = kernel::create_thread(kLoop, 0x1000, 20, 0, 0, 0);
        kernel::start_thread(id, 0, 0);
        // Makes the new thread current without running any of its code, so exports called next act
        // on its behalf.
        kernel::reschedule();
        // Set after the switch, so it lands in the new thread's registers. The address lies above
        // the tests' small buffers and below the module image at kData + 0x10000.
        ps2::iop::cpu.gpr[ps2::iop::kSp] = kData + 0x8000;
        return id;
    }
    static s32 load_fixture_buffer(const std::string& name) {
        const std::vector<u8> image = fixture(name);
        std::memcpy(ps2::iop::ram + kData + 0x10000, image.data(), image.size());
        return static_cast<s32>(call("modload", 10, kData + 0x10000));
    }
    static s32 add_module(const std::string& name) {
        IrxSpec spec;
        spec.words = {jr(31), kNop};
        return ps2::iop::load_irx(make_irx(spec), name);
    }
    using u8 = ps2::u8;
};

// --- installation --------------------------------------------------------------

TEST_F(IopNative, ExportsTakeTheirIdsInListOrder) {
    // The order is that of registration, not of number: modload has 18 before 17, and ioman has 16
    // before 9. An export added in the middle shifts every later id, so it must be entered here at
    // the same place.
    const std::vector<std::pair<std::string, std::vector<u32>>> list = {
        {"sysmem", {4, 5, 6, 7, 8, 9, 10, 14}},      {"loadcore", {4, 5, 6, 7, 12, 27}},
        {"intrman", {4, 5, 6, 7, 8, 9, 17, 18, 23}},
        {"thbase", {4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                    23, 24, 25, 26, 27, 28, 29, 31, 33, 34, 35, 36, 37, 38, 39, 40, 41, 43}},
        {"thsemap", {4, 5, 6, 7, 8, 9, 11, 12}},
        {"thevent", {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"thmsgbx", {4, 5, 6, 7, 8, 9}},
        {"thfpool", {4, 5, 6, 7, 8, 9}},
        {"thvpool", {4, 5, 6, 7, 8, 9, 11, 12}},
        {"sysclib", {4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22, 23, 25, 27, 28, 29, 30, 32, 34,
                     35, 36, 38, 40, 41, 42}},
        {"stdio", {4, 6, 7}},
        {"modload", {7, 8, 10, 16, 18, 17, 22}},
        {"vblank", {4, 5, 6, 7, 8, 9}},
        {"timrman", {4, 5, 6, 7, 8, 9, 10, 11, 16, 20, 22, 23, 24}},
        {"dmacman", {16, 17, 28, 32, 33, 34, 35}},
        {"heaplib", {4, 5, 6, 7}},
        {"ioman", {4, 5, 6, 7, 8, 16, 9, 10, 11, 12, 13, 14, 15, 17, 20, 21, 25, 27, 31}},
        {"cdvdman", {4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 22, 24, 28, 37, 38, 39, 74, 75, 78, 83, 84}},
    };
    // Ids run on across libraries: sysmem's eight exports take 2 to 9, so loadcore 4 gets 10.
    s32 id = 2;  // after the boot's two stubs
    for (const auto& [library, numbers] : list) {
        EXPECT_EQ(kernel::native_libraries.count(library), 1u) << library;
        for (u32 n : numbers) EXPECT_EQ(kernel::hle_ids.at({library, n}), id++) << library << " #" << n;
    }
    EXPECT_EQ(kernel::native_libraries.at("sysmem"), 0x101u);
    EXPECT_EQ(kernel::native_libraries.at("intrman"), 0x102u);
    EXPECT_EQ(kernel::native_libraries.at("stdio"), 0x102u);
    EXPECT_EQ(kernel::native_libraries.at("modload"), 0x102u);
    for (const char* library : {"thbase", "thsemap", "thevent", "thmsgbx", "thfpool", "thvpool", "vblank", "timrman",
                                "dmacman", "heaplib"}) {
        EXPECT_EQ(kernel::native_libraries.at(library), 0x101u) << library;
    }
    EXPECT_EQ(kernel::native_libraries.at("sysclib"), 0x103u);
    EXPECT_EQ(kernel::native_libraries.at("ioman"), 0x104u);
    EXPECT_EQ(kernel::native_libraries.at("cdvdman"), 0x101u);
    for (const char* library : {"sifman", "sifcmd"}) {
        EXPECT_EQ(kernel::native_libraries.count(library), 1u) << library;
    }
    // After the loop, id is the first one past the list. An extra export at the end of cdvdman
    // would sit at this index and show its own library name instead.
    EXPECT_EQ(kernel::hle_exports[static_cast<std::size_t>(id)].library, "kernel") << "the SIF's stubs come last";
}

TEST_F(IopNative, TraceLineComesBeforeEveryCallOnlyWithTheSwitch) {
    put_text(kData, "x\n");
    test::StderrCapture err;
    ps2::iop::cpu.gpr[ps2::iop::kRa] = 0x1234;
    call("sysmem", 6, 1, 2, 3, 4);
    EXPECT_EQ(err.text(), "");
    // Only the second switch is on, and it alone brings the trace lines.
    kernel::set_trace(false, true);
    become_thread();
    // Each thread has registers of its own, so the return address is set again after the switch to
    // make the printed ra predictable.
    ps2::iop::cpu.gpr[ps2::iop::kRa] = 0x1234;
    call("sysmem", 6, 0xA, 0xB0, 0xC00, 0xD000);
    call("stdio", 4, kData);
    // All four argument registers are printed whatever the export takes, and printf's trace line
    // precedes the text it prints.
    EXPECT_EQ(err.text(),
              "[iop-hle] sysmem:QueryMemSize(0000000A, 000000B0, 00000C00, 0000D000) ra 0x00001234 thread 1\n"
              "[iop-hle] stdio:printf(00100000, 00000000, 00000000, 00000000) ra 0x00001234 thread 1\n"
              "[iop-tty] x\n");
}

// --- loadcore and intrman -----------------------------------------------------------

TEST_F(IopNative, RegisterLibraryEntriesTakesUpToEightCharacters) {
    // The explicit length keeps the two zero bytes of the first field, which a plain literal would
    // lose. The third field has ten bytes to show that the two after the eighth do not enter the
    // name.
    const std::vector<std::pair<std::string, std::string>> names = {
        {std::string("sixsix\0\0", 8), "sixsix"}, {"eightchr", "eightchr"}, {"eightchrXX", "eightchr"}};
    u32 table = kData;
    for (const auto& [field, name] : names) {
        // The name field starts 12 bytes into the table, and the library is recorded under the
        // address of the table's start.
        std::memcpy(ps2::iop::ram + table + 12, field.data(), field.size());
        EXPECT_EQ(call("loadcore", 6, table), 0u);
        EXPECT_EQ(kernel::guest_libraries.at(name), table) << name;
        table += 0x100;
    }
    EXPECT_EQ(call("loadcore", 6, kData + 0x100), 0u);
    EXPECT_EQ(kernel::guest_libraries.at("eightchr"), kData + 0x100) << "a later table replaces the address";
    EXPECT_EQ(call("loadcore", 7, kData + 0x100), 0u);
    EXPECT_EQ(kernel::guest_libraries.count("eightchr"), 1u) << "a released library stays";
}

TEST_F(IopNative, SuspendAndResumeInterrupts) {
    const u32 first = kData, second = kData + 4;
    // The state word receives 1 if interrupts were enabled before the call and 0 if they were
    // already suspended; the nested call also returns -102.
    EXPECT_EQ(call("intrman", 17, first), 0u);
    EXPECT_EQ(ps2::iop::read32(first), 1u);
    EXPECT_EQ(static_cast<s32>(call("intrman", 17, second)), -102);
    EXPECT_EQ(ps2::iop::read32(second), 0u);
    // Resuming with the inner state, 0, leaves interrupts suspended; only the outer state, 1,
    // enables them again. This is what lets suspend and resume pairs nest.
    call("intrman", 18, ps2::iop::read32(second));
    EXPECT_TRUE(kernel::intr_suspended());
    call("intrman", 18, ps2::iop::read32(first));
    EXPECT_FALSE(kernel::intr_suspended());
    ps2::iop::write32(kData + 8, 0x55);
    // A null state pointer is accepted: the call still suspends and returns 0.
    EXPECT_EQ(call("intrman", 17, 0), 0u);
    EXPECT_TRUE(kernel::intr_suspended());
    call("intrman", 9);
    EXPECT_FALSE(kernel::intr_suspended());
    call("intrman", 8);
    EXPECT_TRUE(kernel::intr_suspended());
}

TEST_F(IopNative, InterruptHandlersAndLines) {
    call("intrman", 4, 9, 1, 0x40000, 0x11);
    call("intrman", 4, 9, 0, 0x50000, 0x22);
    ASSERT_EQ(kernel::interrupt_handlers.count(9), 1u);
    EXPECT_EQ(kernel::interrupt_handlers[9].handler, 0x50000u);
    EXPECT_EQ(kernel::interrupt_handlers[9].argument, 0x22u);
    EXPECT_EQ(call("intrman", 7, 9, kData), 0u);
    EXPECT_EQ(ps2::iop::read32(kData), 9u) << "the line, not the earlier state";
    EXPECT_EQ(call("intrman", 5, 9), 0u);
    EXPECT_EQ(kernel::interrupt_handlers.count(9), 0u);
    // Releasing a line that has no handler still returns 0.
    EXPECT_EQ(call("intrman", 5, 9), 0u);
    EXPECT_EQ(call("intrman", 23), 0u);
}

TEST_F(IopNative, QueryIntrContextInsideANestedCall) {
    // The handler calls QueryIntrContext through a stub and returns its answer.
    const u32 stub = 0x31000;
    // The stub is only a trap and a nop, so the return to ra comes from the handling of the trap.
    put_code(stub, {trap(static_cast<u32>(kernel::hle_ids.at({"intrman", 23}))), kNop});
    // The jalr overwrites r31, so the return address is kept in r16 first. Nothing touches v0
    // after the stub returns, so the export's answer becomes the result of guest_call: 1 here,
    // against 0 when called outside a handler.
    put_code(0x32000, {addu(16, 31, 0), jalr(31, 8), kNop, jr(16), kNop});
    ps2::iop::cpu.gpr[8] = stub;
    EXPECT_EQ(kernel::guest_call(0x32000, 0, 0, 0, 0), 1u);
}

// --- stdio -----------------------------------------------------------------------

TEST_F(IopNative, StdioOutput) {
    put_text(kData, "ok\n");
    put_text(kData + 0x100, "");
    test::StderrCapture err;
    EXPECT_EQ(call("stdio", 4, kData), 3u);
    // The argument comes back whole, but only its low byte is printed: 0x141 gives 0x41, the
    // letter A.
    EXPECT_EQ(call("stdio", 6, 0x141), 0x141u);
    call("stdio", 6, '\n');
    // Even an empty string prints a line, because this export adds the newline itself.
    EXPECT_EQ(call("stdio", 7, kData + 0x100), 0u);
    EXPECT_EQ(err.text(), "[iop-tty] ok\n[iop-tty] A\n[iop-tty] \n");
    // The text is longer than the 4096 characters the export reads, so the output stops there and
    // still gets its newline.
    std::memset(ps2::iop::ram + kData, 'p', 5000);
    call("stdio", 7, kData);
    // The prefix "[iop-tty] " is 10 characters long, so this takes what follows it on the last
    // line.
    EXPECT_EQ(err.text().substr(err.text().rfind("[iop-tty] ") + 10), std::string(4096, 'p') + "\n");
}

// --- modload -----------------------------------------------------------------------

TEST_F(IopNative, LoadModuleBufferLinksWithoutStarting) {
    const s32 id = load_fixture_buffer("hello.irx");
    ASSERT_GE(id, 1);
    EXPECT_EQ(kernel::modules.at(id).name, "hello");
    // No thread was made beforehand, so an empty table shows that loading did not create one to
    // start the module.
    EXPECT_TRUE(kernel::threads.empty());
    test::StderrCapture err;
    EXPECT_EQ(static_cast<s32>(call("modload", 10, 0x80200000)), -201);
    put_text(kData, "junk");
    EXPECT_EQ(static_cast<s32>(call("modload", 10, kData)), -201);
    // Both calls fail with -201, yet only one message is expected for the two.
    EXPECT_EQ(err.text(), "[iop] buffer is not an ELF module\n");
}

TEST_F(IopNative, StartModuleWaitsForTheStartAndResumesWithTheId) {
    const s32 id = load_fixture_buffer("hello.irx");
    const s32 caller = become_thread();
    const u32 result_at = kData + 0x200;
    // A value other than 0, so that the 0 read at the end proves that the result was written.
    ps2::iop::write32(result_at, 0xDEAD);
    // The fifth argument goes on the stack: the MIPS calling convention reserves the first 16
    // bytes at sp for the four register arguments.
    ps2::iop::write32(ps2::iop::cpu.gpr[ps2::iop::kSp] + 16, result_at);
    put_text(kData, "go");
    test::StderrCapture err;
    // The length 3 covers "go" and its terminator. The module sees argc 2 because its own name
    // comes first as argument 0.
    call("modload", 8, static_cast<u32>(id), 0, 3, kData);
    EXPECT_EQ(kernel::find_thread(caller)->status, kernel::kWait);
    EXPECT_EQ(kernel::find_thread(caller)->wait_kind, 9);
    ps2::iop::run(8 * 100000);
    EXPECT_EQ(err.text(), "[iop-tty] hello from buffer, argc 2\n[iop-tty] arg 1: go\n");
    EXPECT_NE(kernel::find_thread(caller)->status, kernel::kWait);
    // The call itself returned while the caller was waiting, so the real result is delivered into
    // v0 of the thread's saved registers.
    EXPECT_EQ(kernel::find_thread(caller)->saved.gpr[kV0], static_cast<u32>(id));
    EXPECT_EQ(ps2::iop::read32(result_at), 0u);
}

TEST_F(IopNative, LoadStartModuleReadsTheDiscAndWaitsForTheStart) {
    const std::string folder = test::temp_path("loadstart_disc");
    const std::string iso = test::temp_path("loadstart.iso");
    // Removing the folder first keeps files of an earlier run out of the image.
    ASSERT_EQ(std::system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").c_str()), 0);
    const std::vector<u8> image = fixture("hello.irx");
    std::ofstream(folder + "/HELLO.IRX", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    ASSERT_EQ(std::system(("genisoimage -quiet -o '" + iso + "' '" + folder + "' 2>/dev/null").c_str()), 0);
    {
        // A capture of its own, closed before the next one opens, keeps what mounting prints out
        // of the text compared below.
        test::StderrCapture mount_line;
        ASSERT_TRUE(ps2::disc::open(iso));
    }
    const s32 caller = become_thread();
    put_text(kData, "cdrom0:\\HELLO.IRX;1");
    put_text(kData + 0x100, "one");
    ps2::iop::write32(kData + 0x200, 0xDEAD);
    test::StderrCapture err;
    // Here the result pointer is the fourth argument and fits in a register, unlike in the start
    // call by id, where it is the fifth.
    call("modload", 7, kData, 4, kData + 0x100, kData + 0x200);
    ASSERT_EQ(kernel::find_thread(caller)->status, kernel::kWait);
    ps2::iop::run(8 * 100000);
    EXPECT_EQ(err.text(), "[iop-tty] hello from cdrom0:\\HELLO.IRX;1, argc 2\n[iop-tty] arg 1: one\n");
    // The map is ordered by id, so its last entry is the module loaded most recently.
    const s32 id = kernel::modules.rbegin()->first;
    EXPECT_EQ(kernel::modules.at(id).name, "HELLO");
    EXPECT_EQ(kernel::find_thread(caller)->saved.gpr[kV0], static_cast<u32>(id));
    EXPECT_EQ(ps2::iop::read32(kData + 0x200), 0u);
    // Arguments that would run past IOP RAM are dropped.
    kernel::reschedule();
    ASSERT_EQ(kernel::current_id, caller);
    // Eight bytes starting 4 before the end of RAM would run 4 past it. The module still starts,
    // with only its path as argument, and the null result pointer is accepted.
    call("modload", 7, kData, 8, ps2::iop::kRamSize - 4, 0);
    ps2::iop::run(8 * 100000);
    // The capture still holds the first run's text, but that said argc 2, so this can match only
    // the second start.
    EXPECT_NE(err.text().find("argc 1\n"), std::string::npos) << err.text();
}

TEST_F(IopNative, BlockingExportsWithoutAThreadOrModule) {
    EXPECT_EQ(static_cast<s32>(call("modload", 8, 1)), -202) << "no thread";
    // A failed load gives -201, so -202 shows that the thread is checked before the file is read.
    EXPECT_EQ(static_cast<s32>(call("modload", 7, kData)), -202) << "no thread";
    become_thread();
    EXPECT_EQ(static_cast<s32>(call("modload", 8, 77)), -202) << "no module";
    put_text(kData, "cdrom0:\\NOPE.IRX;1");
    test::StderrCapture err;
    EXPECT_EQ(static_cast<s32>(call("modload", 7, kData)), -201);
    // An unreadable file is still passed on to the ELF check, so one missing module prints two
    // messages.
    EXPECT_EQ(err.text(),
              "[iop] cannot read module cdrom0:\\NOPE.IRX;1\n[iop] cdrom0:\\NOPE.IRX;1 is not an ELF module\n");
    EXPECT_EQ(kernel::current_thread()->status, kernel::kRun) << "a failed load does not wait";
}

TEST_F(IopNative, ModuleQueries) {
    const std::string long_name(70, 'q');
    const std::string sixty(60, 'n');
    std::vector<s32> ids;
    for (const std::string& name :
         {std::string("Alpha"), std::string("beta"), std::string("ALPHA"), long_name, sixty}) {
        IrxSpec spec;
        spec.words = {0};
        spec.name = name;
        // Every module gets the same path, so the queries below can tell them apart only by the
        // name inside the image.
        ids.push_back(ps2::iop::load_irx(make_irx(spec), "buffer"));
    }
    // The limit of 2 bounds the ids written, while the count reports all 5 modules.
    call("modload", 16, kData, 2, kData + 0x40);
    EXPECT_EQ(ps2::iop::read32(kData), static_cast<u32>(ids[0]));
    EXPECT_EQ(ps2::iop::read32(kData + 4), static_cast<u32>(ids[1]));
    EXPECT_EQ(ps2::iop::read32(kData + 8), 0u);
    EXPECT_EQ(ps2::iop::read32(kData + 0x40), 5u);

    put_text(kData + 0x100, "aLpHa");
    // Matching ignores case, so "aLpHa" finds Alpha and ALPHA: the count is 2 although the limit
    // lets only the first id be written.
    call("modload", 18, kData + 0x100, kData + 0x200, 1, kData + 0x240);
    EXPECT_EQ(ps2::iop::read32(kData + 0x200), static_cast<u32>(ids[0]));
    EXPECT_EQ(ps2::iop::read32(kData + 0x204), 0u);
    EXPECT_EQ(ps2::iop::read32(kData + 0x240), 2u);
    // With several matches, the module loaded first wins.
    EXPECT_EQ(static_cast<s32>(call("modload", 22, kData + 0x100)), ids[0]);
    put_text(kData + 0x100, "gamma");
    EXPECT_EQ(static_cast<s32>(call("modload", 22, kData + 0x100)), -202);
    // Names are read to 64 characters: a 70-character name never matches itself.
    put_text(kData + 0x100, long_name);
    EXPECT_EQ(static_cast<s32>(call("modload", 22, kData + 0x100)), -202);

    const u32 status = kData + 0x400;
    // Filling the 80-byte block with 0xEE makes a skipped field or a missing terminator show up.
    // The name has 56 bytes, so the 60-character name is cut to 55 plus a zero, and six words
    // follow from offset 56.
    std::memset(ps2::iop::ram + status, 0xEE, 80);
    EXPECT_EQ(call("modload", 17, static_cast<u32>(ids[4]), status), 0u);
    EXPECT_EQ(kernel::read_text(status, 100), std::string(55, 'n'));
    EXPECT_EQ(ps2::iop::ram[status + 55], 0);
    const kernel::Module& m = kernel::modules.at(ids[4]);
    EXPECT_EQ(ps2::iop::read32(status + 56), static_cast<u32>(ids[4]));
    EXPECT_EQ(ps2::iop::read32(status + 60), 0u);
    EXPECT_EQ(ps2::iop::read32(status + 64), m.entry);
    EXPECT_EQ(ps2::iop::read32(status + 68), m.gp);
    EXPECT_EQ(ps2::iop::read32(status + 72), m.base);
    EXPECT_EQ(ps2::iop::read32(status + 76), m.size);
    EXPECT_EQ(static_cast<s32>(call("modload", 17, 99, status)), -202);
}

}  // namespace
