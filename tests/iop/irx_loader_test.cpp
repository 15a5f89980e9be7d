// The IRX loader and module start: relocation, import binding, naming, the argument block, the start
// thread's report, hostile images, and the built fixtures run inside the booted IOP and the harness.
#include <cstdlib>
#include <functional>

#include "iop/modules.h"
#include "iop/native.h"
#include "iop_support.h"
#include "irx_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
using namespace iop_test::enc;
namespace kernel = ps2::iop::kernel;
using ps2::u8;
using ps2::iop::ram_read32;

// Builds small IRX images with make_irx, spoils some of them, and checks what the loader leaves in
// IOP RAM, in the kernel's tables and on stderr. Loading relocates the code, binds its import
// stubs and records the module; starting adds a thread whose end reaches the caller as a result,
// and only running the IOP makes that happen. Tests that loop over cases call SetUp again for each
// one, because the expected addresses hold only for the first module of a fresh boot. The later
// tests run built modules, in this process and through the harness program.
constexpr u32 kBase = kernel::kUserBase;  // the first module of a fresh boot lands here

// The trap word carries the library function's id in its low bits, so a patched stub tells the IOP
// which native function to run.
u32 trap_word(s32 id) { return kernel::kHleTrap | static_cast<u32>(id); }

// Loading and starting only queue work. A test that expects console output, a result or a freed
// block has to call run_iop first, and the module must finish within that one budget.
class IopIrx : public Iop {
protected:
    static void run_iop() { ps2::iop::run(8 * 400000); }
};

// --- relocation --------------------------------------------------------------

struct RelocCase {
    // The label goes into SCOPED_TRACE, so a failing case can be told apart from the others in the
    // same loop.
    const char* what;
    // Picks the HI16 convention: with 0xFF80 a HI16 waits for a later LO16, with 0xFF81 it takes
    // the low half from the entry that follows it.
    ps2::u16 elf_type;
    std::vector<u32> words;
    // Offsets are in bytes from the start of the load segment, so {4, 6} patches the second word
    // with a LO16.
    std::vector<Reloc> relocs;
    std::vector<u32> expected;
};

// With the base at 0x20000, a HI16/LO16 pair is patched as one address. The low half is signed, so
// the high half must make up for it: 0 and 0x8000 mean -0x8000, plus the base gives 0x18000, and
// the high half becomes 2 because 0x20000 - 0x8000 is that address. In the last case the segment
// is 8 bytes long, so offset 8 is just past it, a word at 5 would cross its end, and 0xFFFFFFFC
// wraps to 0 when 4 is added.
TEST_F(IopIrx, RelocationsFollowTheirConvention) {
    const u32 lw_lo = lw(8, 9, 0x0010);
    const std::vector<RelocCase> cases = {
        {"word", 0xFF80, {0x100}, {{0, 2}}, {kBase + 0x100}},
        {"jump keeps its opcode", 0xFF80, {j(3, 0x40)}, {{0, 4}}, {j(3, kBase + 0x40)}},
        {"one HI16 completed by the first of two LO16",
         0xFF80,
         {lui(9, 0x0001), lw_lo, lw(10, 9, 0xFFF0)},
         {{0, 5}, {4, 6}, {8, 6}},
         // 0x10010 + base; the second LO16 only adds the base to its own low half
         {lui(9, 0x0003), lw(8, 9, 0x0010), lw(10, 9, 0xFFF0)}},
        {"the LO16's sign carries into the HI16",
         0xFF80,
         {lui(9, 0), lw(8, 9, 0x8000)},
         {{0, 5}, {4, 6}},
         {lui(9, 0x0002), lw(8, 9, 0x8000)}},
        {"two HI16 before one LO16: the first stays",
         0xFF80,
         {lui(9, 0), lui(10, 0), lw(8, 10, 4)},
         {{0, 5}, {4, 5}, {8, 6}},
         {lui(9, 0), lui(10, 0x0002), lw(8, 10, 4)}},
        {"second convention: HI16 reads the next entry's low half",
         0xFF81,
         {lui(9, 0x0001), lw(8, 9, 0xFFFC)},
         {{0, 5}, {4, 6}},
         {lui(9, 0x0003), lw(8, 9, 0xFFFC)}},
        {"second convention: a last HI16 is left", 0xFF81, {lui(9, 1)}, {{0, 5}}, {lui(9, 1)}},
        {"unknown types and outside offsets change nothing",
         0xFF80,
         {7, 8},
         {{0, 3}, {0, 0}, {0xFFFFFFFC, 2}, {8, 2}, {5, 2}, {0x7FFFFFFF, 2}},
         {7, 8}},
    };
    for (const RelocCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh boot for each case puts every module at kBase again; without it the second
        // module would land higher and the expected words would not match.
        SetUp();
        IrxSpec spec;
        spec.elf_type = c.elf_type;
        spec.words = c.words;
        spec.sections = {c.relocs};
        const s32 id = ps2::iop::load_irx(make_irx(spec), "x");
        ASSERT_GE(id, 0);
        // The expected words have kBase built in, so a different load address has to stop the test
        // here instead of showing up as wrong relocations.
        ASSERT_EQ(kernel::modules[id].base, kBase);
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(ram_read32(kBase + 4 * i), c.expected[i]) << i;
    }
}

// The HI16 is in one relocation section and its LO16 in the next. If the wait carried over, the
// lui would become 2; it stays 0, while the LO16 is still applied on its own. Adding 0x20000
// leaves its low half at 4.
TEST_F(IopIrx, PendingHighHalfIsForgottenBetweenSections) {
    IrxSpec spec;
    spec.words = {lui(9, 0), lw(8, 9, 4)};
    spec.sections = {{{0, 5}}, {{4, 6}}};
    ASSERT_GE(ps2::iop::load_irx(make_irx(spec), "x"), 0);
    EXPECT_EQ(ram_read32(kBase), lui(9, 0));
    EXPECT_EQ(ram_read32(kBase + 4), lw(8, 9, 4 + kBase));
}

TEST_F(IopIrx, IgnoredRelocationIsTracedWithTheSwitch) {
    // The first switch turns on the loader's lines; the second stays off, so the exact comparison
    // below sees nothing else.
    kernel::set_trace(true, false);
    IrxSpec spec;
    spec.words = {0};
    spec.sections = {{{0, 3}}};
    test::StderrCapture err;
    const s32 id = ps2::iop::load_irx(make_irx(spec), "cdrom0:\\MODULES\\Pad.Irx;1");
    EXPECT_EQ(err.text(),
              "[iop] relocation type 3 ignored\n[iop] module 1 PAD at 0x00020000 size 0x4 entry 0x00020000\n");
    // The path is kept exactly as given, with device, case and version suffix; only the module's
    // name is normalised to PAD.
    EXPECT_EQ(kernel::module_paths[id], "cdrom0:\\MODULES\\Pad.Irx;1");
}

// --- names ---------------------------------------------------------------------

TEST(IopModuleName, Normalising) {
    // The name starts after the last colon, slash or backslash, ends at the first dot or
    // semicolon, and is put in upper case. So a.b.c gives A and x;1.irx gives X, and a path that
    // ends in a separator gives an empty name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cdrom0:\\DIR\\sub/Sio2man.irx;1", "SIO2MAN"},
        {"rom0:LIBSD", "LIBSD"},
        {"a.b.c", "A"},
        {"x;1.irx", "X"},
        {"", ""},
        {"dir/", ""},
        {"host:pad", "PAD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ps2::iop::normalise_module_name(in), out) << in;
}

// Only the exact path "buffer" selects the name stored in the module information, and that name
// keeps its case. "Buffer" is treated as an ordinary path and normalised, and an empty stored name
// falls back to the path as well.
TEST_F(IopIrx, BufferLoadsTakeTheStoredNameAsItIs) {
    IrxSpec spec;
    spec.words = {0};
    spec.name = "myModule";
    EXPECT_EQ(kernel::modules[ps2::iop::load_irx(make_irx(spec), "buffer")].name, "myModule");
    EXPECT_EQ(kernel::modules[ps2::iop::load_irx(make_irx(spec), "Buffer")].name, "BUFFER");
    spec.name = "";
    EXPECT_EQ(kernel::modules[ps2::iop::load_irx(make_irx(spec), "buffer")].name, "BUFFER");
}

// --- imports -------------------------------------------------------------------

std::vector<u32> import_table(const char* name, std::initializer_list<u32> numbers, u32 third = kernel::kStubReturn) {
    // A table is a magic word, a zero, a version and eight bytes of name, which puts the first
    // stub at byte 20. Each stub takes two words, and two zero words close the table.
    std::vector<u32> w = {kernel::kImportMagic, 0, 0x101, 0, 0};
    // A name of eight characters fills its field with no terminator, and a longer one is cut so
    // that it cannot run into the stubs.
    std::memcpy(&w[3], name, std::min<std::size_t>(std::strlen(name), 8));
    u32 k = 0;
    for (u32 n : numbers) {
        // Only the third stub takes the caller's word, which lets a test place one malformed stub
        // after two good ones.
        w.push_back(k++ == 2 ? third : kernel::kStubReturn);
        w.push_back(kernel::kStubNumber | n);
    }
    w.push_back(0);
    w.push_back(0);
    return w;
}

// The loader must rewrite the first two sysmem stubs, stop at the third because its first word is
// not the expected return instruction, and still find the table that follows. A library nobody
// provides gets a trap as well, so a call to it can be reported when it happens.
TEST_F(IopIrx, ImportsBindToTrapsAndATableEndsAtTheFirstOddStub) {
    kernel::set_trace(true, false);
    IrxSpec spec;
    // 0x03E00009 differs from the usual return instruction, jr ra, by one bit, which is enough to
    // end the table.
    spec.words = import_table("sysmem", {14, 4, 5}, 0x03E00009);
    const std::vector<u32> unknown = import_table("nolib", {3});
    spec.words.insert(spec.words.end(), unknown.begin(), unknown.end());
    test::StderrCapture err;
    ASSERT_GE(ps2::iop::load_irx(make_irx(spec), "x"), 0);
    EXPECT_NE(err.text().find("[iop] import from unknown library nolib #3\n"), std::string::npos);
    EXPECT_EQ(err.text().find("sysmem"), std::string::npos) << "native libraries are no unknown ones";
    EXPECT_EQ(ram_read32(kBase + 20), trap_word(kernel::hle_id_for("sysmem", 14)));
    EXPECT_EQ(ram_read32(kBase + 24), kernel::kStubNumber | 14) << "the trap returns before its second word";
    EXPECT_EQ(ram_read32(kBase + 28), trap_word(kernel::hle_id_for("sysmem", 4)));
    EXPECT_EQ(ram_read32(kBase + 36), 0x03E00009u) << "the third stub ends the table";
    // The sysmem table takes 13 words, 5 of header, 6 of stubs and 2 of end, so the second table
    // starts at byte 52 and its first stub is at byte 72.
    const u32 unknown_stub = kBase + 4 * static_cast<u32>(spec.words.size() - unknown.size()) + 20;
    EXPECT_EQ(ram_read32(unknown_stub), trap_word(kernel::hle_id_for("nolib", 3)));
}

// A library registered from guest memory is bound without a trap: the stub becomes a plain jump to
// the exported address.
TEST_F(IopIrx, GuestLibrariesGetDirectJumps) {
    const u32 table = 0x100000;
    // Exports start 20 bytes into the table, one word each, so export 2 is at byte 28.
    ps2::iop::ram_write32(table + 20 + 4 * 2, 0x00123454);
    kernel::register_library("mylib", table);
    IrxSpec spec;
    spec.words = import_table("mylib", {2});
    ASSERT_GE(ps2::iop::load_irx(make_irx(spec), "x"), 0);
    // A MIPS jump holds the target divided by four: 0x00123454 becomes 0x48D15 under the opcode
    // 0x08000000.
    EXPECT_EQ(ram_read32(kBase + 20), 0x08000000u | (0x00123454u >> 2));
    // The second word is the jump's delay slot and runs before the target does, so the stub number
    // there has to be replaced by a nop.
    EXPECT_EQ(ram_read32(kBase + 24), 0u);
}

// --- starting ------------------------------------------------------------------

TEST_F(IopIrx, ArgumentBlockHoldsThePathAndEachPiece) {
    // The lengths are given explicitly because the text holds NUL bytes. A NUL ends a piece: five
    // bytes "a, NUL, bc, NUL" give two pieces with no empty one after them, two NULs in a row give
    // an empty piece, and a last piece without a NUL still counts. The path always comes first.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {std::string("a\0bc\0", 5), {"p", "a", "bc"}},
        {std::string("a\0\0b", 4), {"p", "a", "", "b"}},
        {"", {"p"}},
        {std::string("\0", 1), {"p", ""}},
    };
    for (const auto& [text, expected] : cases) {
        SetUp();
        IrxSpec spec;
        spec.words = {jr(31), addiu(2, 0, 0)};
        spec.entry = 0;
        const s32 id = ps2::iop::load_irx(make_irx(spec), "p");
        kernel::modules[id].entry = kBase + 0x10000;  // a spot where nothing runs yet
        ASSERT_TRUE(ps2::iop::start_module(id, text, nullptr));
        // Threads are keyed by ascending id, so the last entry is the start thread just created.
        // It has not run yet, and its saved registers still hold the arguments: the count in a0
        // and the address of the pointer array in a1.
        const kernel::Thread& t = kernel::threads.rbegin()->second;
        ASSERT_EQ(t.saved.gpr[ps2::iop::kA0], expected.size());
        const u32 block = t.saved.gpr[ps2::iop::kA1];
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(kernel::read_text(ram_read32(block + 4 * static_cast<u32>(i)), 64), expected[i]);
        }
        // A null pointer follows the last argument, as C programs expect of argv.
        EXPECT_EQ(ram_read32(block + 4 * static_cast<u32>(expected.size())), 0u);
    }
}

// An unknown id and a module without an entry point are both refused at once: the return value is
// the only signal, the callback is not called and no thread is left behind.
TEST_F(IopIrx, StartsThatCannotRun) {
    EXPECT_FALSE(ps2::iop::start_module(42, "", nullptr));
    IrxSpec spec;
    spec.words = {0};
    const s32 id = ps2::iop::load_irx(make_irx(spec), "x");
    // The loader turned the image's entry offset 0 into a real address, so a missing entry has to
    // be set by hand after loading.
    kernel::modules[id].entry = 0;
    bool called = false;
    EXPECT_FALSE(ps2::iop::start_module(id, "", [&](s32, s32) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_TRUE(kernel::threads.empty());
}

// A caller that waits for the module's result must not wait forever when the start code faults.
// The fault is reported once, as -1, and the thread's exit function is cleared so that it cannot
// report again.
TEST_F(IopIrx, StartThatFaultsStillReports) {
    IrxSpec spec;
    spec.words = {0xFFFFFFFF};  // no such instruction
    std::vector<std::pair<s32, s32>> reports;
    test::StderrCapture err;
    const s32 id = ps2::iop::load_module(make_irx(spec), "bad", "", [&](s32 m, s32 r) { reports.push_back({m, r}); });
    run_iop();
    EXPECT_EQ(reports, (std::vector<std::pair<s32, s32>>{{id, -1}}));
    EXPECT_NE(err.text().find("[iop] fault:"), std::string::npos);
    EXPECT_TRUE(kernel::threads.begin()->second.exit_function == nullptr);
}

// Only the low two bits of the result count, and the value 1 there means the module does not stay.
// So 1 and 5 (binary 101) free its memory, while 0, 2 and 0xFFFFFFFF (low bits 3) keep it.
TEST_F(IopIrx, ResultDecidesResidency) {
    for (const u32 result : {0u, 1u, 2u, 5u, 0xFFFFFFFFu}) {
        SetUp();
        IrxSpec spec;
        // The addiu sits in the delay slot of jr, so the result is in v0 by the time the caller
        // resumes. Its 16-bit immediate is sign-extended, which turns 0xFFFF into 0xFFFFFFFF.
        spec.words = {jr(31), addiu(2, 0, result)};
        const s32 id = ps2::iop::load_module(make_irx(spec), "m", "", nullptr);
        ASSERT_GE(id, 0);
        run_iop();
        EXPECT_EQ(kernel::allocations.count(kBase), (result & 3) == 1 ? 0u : 1u) << result;
        // One allocation is the start thread's stack and the other is the module's block at kBase.
        EXPECT_EQ(kernel::allocations.size(), (result & 3) == 1 ? 1u : 2u) << "the stack stays, the block goes";
        EXPECT_EQ(kernel::modules.count(id), 1u) << "the record stays";
    }
}

// --- hostile images --------------------------------------------------------------

TEST_F(IopIrx, MalformedImagesGiveMinusOneAndTheirLine) {
    // Four words make a load segment of 16 bytes, which puts the module information at 0x90. The
    // cases below patch fields at offsets taken from the layout, so they keep hitting the right
    // field if the image changes.
    IrxSpec good;
    good.words = {1, 2, 3, 4};
    good.sections = {{{0, 2}}};
    IrxLayout l;
    const std::vector<u8> base_image = make_irx(good, &l);
    // Each case damages a fresh copy of one good image, and the line must be everything the loader
    // prints, with nothing before or after it.
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> spoil;
        std::string line;
    };
    const std::string no_segment = "[iop] m has no iopmod/load segment (type 0xFF80)\n";
    const std::string outside = "[iop] m has a module header outside the image\n";
    // Values near 0xFFFFFFFF are chosen because adding a size to them wraps in 32 bits, so a check
    // that adds first would accept them. The 51-byte image is one byte short of an ELF header, and
    // the header table placed 8 bytes before the end has a start inside the image but no room for
    // an entry.
    const std::vector<Case> cases = {
        {"empty", [](std::vector<u8>& b) { b.clear(); }, "[iop] m is not an ELF module\n"},
        {"51 bytes", [](std::vector<u8>& b) { b.resize(51); }, "[iop] m is not an ELF module\n"},
        {"bad magic", [](std::vector<u8>& b) { b[3] = 'G'; }, "[iop] m is not an ELF module\n"},
        {"program headers past the end", [](std::vector<u8>& b) { put32(b, 28, 0xFFFFFFF0); }, no_segment},
        {"program header count beyond the image",
         [&](std::vector<u8>& b) { put32(b, 28, static_cast<u32>(b.size()) - 8); }, no_segment},
        {"no module information", [&](std::vector<u8>& b) { put32(b, l.phdrs, 6); }, no_segment},
        {"no load segment", [&](std::vector<u8>& b) { put32(b, l.phdrs + 32, 6); }, no_segment},
        {"empty load segment", [&](std::vector<u8>& b) { put32(b, l.phdrs + 48, 0); }, no_segment},
        {"module information past the end", [&](std::vector<u8>& b) { put32(b, l.phdrs + 4, 0xFFFFFFF0); }, outside},
        {"segment runs past the end", [&](std::vector<u8>& b) { put32(b, l.phdrs + 48, 0x7FFFFFFF); }, outside},
        {"segment offset wraps", [&](std::vector<u8>& b) { put32(b, l.phdrs + 36, 0xFFFFFFFC); }, outside},
        {"memory size past IOP RAM", [&](std::vector<u8>& b) { put32(b, l.phdrs + 52, 0xFFFFFFFF); },
         "[iop] m is too large for IOP memory (0xFFFFFFFF bytes)\n"},
        {"section sizes that wrap in 32 bits",
         [&](std::vector<u8>& b) {
             // The sum is 0x100000100. In 32 bits it would come out as 0x100 and seem to fit, so
             // the printed figure shows that the sizes are added in a wider type.
             put32(b, l.info + 12, 0x80000000);
             put32(b, l.info + 16, 0x80000000);
             put32(b, l.info + 20, 0x100);
         },
         "[iop] m is too large for IOP memory (0x100000100 bytes)\n"},
        {"file size above the memory size",
         [&](std::vector<u8>& b) {
             // The segment still has 16 bytes in the file. Both figures for its size in memory are
             // lowered to 4, so neither of them covers the copy.
             put32(b, l.phdrs + 52, 4);
             put32(b, l.info + 12, 4);
         },
         "[iop] m has a load segment larger than its memory size\n"},
        {"bigger than free memory", [&](std::vector<u8>& b) { put32(b, l.info + 20, 0x1DFF00); },
         "[iop] out of memory allocating 0x1E0000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::vector<u8> image = base_image;
        c.spoil(image);
        // For the last case the request is 16 + 0x1DFF00 bytes, rounded up to 0x1E0000. That is
        // all the memory from 0x20000 to the end of the 2 MB, so it fails only because this block
        // holds 0x100 of it.
        kernel::alloc(0x100, 1, 0);  // a block at the top, so the image does not fit the whole of memory
        test::StderrCapture err;
        EXPECT_EQ(ps2::iop::load_module(image, "m", "", nullptr), -1);
        EXPECT_EQ(err.text(), c.line);
        EXPECT_TRUE(kernel::modules.empty());
        // The one allocation left is the block made above; a refused image must give back whatever
        // it took.
        EXPECT_EQ(kernel::allocations.size(), 1u) << "nothing kept";
    }
}

// Damage to the relocation tables does not refuse the module, unlike damage to the program
// headers: the load still gives an id, and entries outside the image are not read.
TEST_F(IopIrx, RelocationTablesOutsideTheImageAreCutOrSkipped) {
    IrxSpec spec;
    spec.words = {0x10, 0x20};
    spec.sections = {{{0, 2}, {4, 2}}};
    IrxLayout l;
    const std::vector<u8> base_image = make_irx(spec, &l);
    // Section header 0 is the empty one, so the first relocation section is the second 40-byte
    // header. Its file offset is at +16 and its size at +20.
    const u32 section = l.shdrs + 40;
    const std::vector<std::pair<const char*, std::function<void(std::vector<u8>&)>>> cases = {
        {"section headers past the end", [](std::vector<u8>& b) { put32(b, 32, 0xFFFFFF00); }},
        {"section header count past the end", [](std::vector<u8>& b) { put16(b, 48, 0xFFFF); }},
        {"entries past the end", [&](std::vector<u8>& b) { put32(b, section + 16, 0xFFFFFFF8); }},
        {"size past the end", [&](std::vector<u8>& b) { put32(b, section + 20, 0xFFFFFFF8); }},
        {"huge entry size", [](std::vector<u8>& b) { put16(b, 46, 0xFFFF); }},
    };
    for (const auto& [what, spoil] : cases) {
        SCOPED_TRACE(what);
        SetUp();
        std::vector<u8> image = base_image;
        spoil(image);
        EXPECT_GE(ps2::iop::load_irx(image, "m"), 0);
    }
}

// --- the built fixtures ------------------------------------------------------------

TEST_F(IopIrx, HelloPrintsItsArgumentsAndStaysResident) {
    // Starting from 99 shows that the callback really ran, since the expected result is 0.
    s32 result = 99;
    test::StderrCapture err;
    const s32 id = ps2::iop::load_module(fixture("hello.irx"), "cdrom0:\\HELLO.IRX;1", std::string("x\0yz", 4),
                                         [&](s32, s32 r) { result = r; });
    // The first module of a fresh boot gets id 1.
    ASSERT_EQ(id, 1);
    run_iop();
    EXPECT_EQ(err.text(),
              "[iop-tty] hello from cdrom0:\\HELLO.IRX;1, argc 3\n[iop-tty] arg 1: x\n[iop-tty] arg 2: yz\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(kernel::modules[id].name, "HELLO");
    EXPECT_EQ(kernel::allocations.count(kBase), 1u);
}

TEST_F(IopIrx, ImporterLinksToTheLibraryRegisteredBeforeIt) {
    test::StderrCapture err;
    ASSERT_GE(ps2::iop::load_module(fixture("mathlib.irx"), "mathlib.irx", "", nullptr), 0);
    // The library registers its exports from its own start code, so it has to run before the
    // importer is loaded: imports are bound at load time.
    run_iop();
    ASSERT_EQ(kernel::guest_libraries.count("mathlib"), 1u);
    const u32 table = kernel::guest_libraries["mathlib"];
    s32 result = 0;
    const s32 id = ps2::iop::load_module(fixture("importer.irx"), "importer.irx", "", [&](s32, s32 r) { result = r; });
    ASSERT_GE(id, 0);
    // The first stub of the importer's mathlib table jumps to export 4.
    const kernel::Module& m = kernel::modules[id];
    u32 stub = 0;
    // Import tables are aligned to words, so stepping by four finds the magic; the name is at +12
    // and the first stub at +20.
    for (u32 a = m.base; a < m.base + m.size; a += 4) {
        if (ram_read32(a) == kernel::kImportMagic && kernel::read_text(a + 12, 8) == "mathlib") stub = a + 20;
    }
    ASSERT_NE(stub, 0u);
    // Export 4 is at 20 + 4 * 4 = 36 in the library's table, and export 5, used by the second
    // stub, at 40. The mask keeps the 26 bits a jump can hold.
    EXPECT_EQ(ram_read32(stub), 0x08000000u | ((ps2::iop::read32(table + 36) >> 2) & 0x3FFFFFF));
    EXPECT_EQ(ram_read32(stub + 4), 0u);
    EXPECT_EQ(ram_read32(stub + 8), 0x08000000u | ((ps2::iop::read32(table + 40) >> 2) & 0x3FFFFFF));
    run_iop();
    EXPECT_EQ(err.text(), "[iop-tty] scale 3 31 name two counter 42\n");
    EXPECT_EQ(result, 1);
    // The module's record outlives its memory, which is why m can still be read here.
    EXPECT_EQ(kernel::allocations.count(m.base), 0u) << "result 1: not resident";
}

// With no library registered, the stubs become traps. A call prints the missing export and the
// module goes on: the numbers come back as 0 and the name prints as empty, hence the two spaces.
TEST_F(IopIrx, ImporterLoadedBeforeItsLibraryGetsMissingExports) {
    test::StderrCapture err;
    ASSERT_GE(ps2::iop::load_module(fixture("importer.irx"), "importer.irx", "", nullptr), 0);
    run_iop();
    const std::string text = err.text();
    EXPECT_NE(text.find("[iop] missing mathlib #4 called from"), std::string::npos);
    EXPECT_NE(text.find("[iop] missing mathlib #5 called from"), std::string::npos);
    EXPECT_NE(text.find("[iop-tty] scale 0 0 name  counter 42\n"), std::string::npos);
}

// --- the harness ---------------------------------------------------------------

TEST(IopHarness, HelloShowsModuleThreadConsoleAndResult) {
    const std::string hello = std::string(GUEST_DIR) + "/iop/hello.irx";
    const std::string text = run_harness("--trace-iop --frames 1 --arg one " + hello, "hello");
    // Each entry is searched for after the end of the one before, so the order is checked while
    // other output may come between them. Lines joined in one entry must follow each other
    // directly. Addresses and sizes that depend on the build are cut short.
    const std::vector<std::string> in_order = {
        "[iop] module 1 HELLO at 0x00020000 size 0x",
        "[iop] thread 1 entry 0x00020",
        "[harness] module 1 loaded from " + hello,
        "[iop-tty] hello from " + hello + ", argc 2\n[iop-tty] arg 1: one\n",
        "[harness] module 1 result 0\n[iop] module 1 started, result 0\n",
        "[ee] stopped after 1 frames",
    };
    std::size_t at = 0;
    for (const std::string& line : in_order) {
        const std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n--- in ---\n" << text;
        at = found + line.size();
    }
}

TEST(IopHarness, CycleLimitAndTheHleTrace) {
    // run_harness also requires exit status 0, so reaching the cycle limit counts as a normal end.
    const std::string text =
        run_harness("--trace-iop-hle --cycles 100000 " + std::string(GUEST_DIR) + "/iop/hello.irx", "cycles");
    EXPECT_NE(text.find("[iop-hle] sysmem:Kprintf("), std::string::npos) << text;
    // The call is traced before it runs, so its line comes ahead of the text it prints.
    EXPECT_LT(text.find("[iop-hle] sysmem:Kprintf("), text.find("[iop-tty] hello"));
    EXPECT_NE(text.find("[ee] halted: cycle limit reached"), std::string::npos) << text;
}

TEST(IopHarness, MalformedFileExitsWithItsLine) {
    const std::string bad = test::temp_path("bad.irx");
    test::write_text(bad, "not a module");
    const std::string out = test::temp_path("harness_bad.txt");
    // This calls the harness directly because run_harness expects status 0. The stream redirection
    // comes after the file's, so both streams end up in the file.
    const int status = std::system((std::string(IOP_HARNESS) + " " + bad + " > " + out + " 2>&1").c_str());
    EXPECT_NE(status, 0);
    EXPECT_NE(test::read_text(out).find("[iop] " + bad + " is not an ELF module\n"), std::string::npos);
}

}  // namespace
