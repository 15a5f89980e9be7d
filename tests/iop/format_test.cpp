// The IOP formatter and console, and the sysmem exports built on them.
#include <cstdio>

#include "iop/native.h"
#include "iop_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
namespace kernel = ps2::iop::kernel;
using ps2::iop::Cpu;

// Runs guest format strings through the native formatter and compares the text, then checks the
// console that prints it and the sysmem exports. Format, string and stack each get a fixed place
// in IOP RAM, far enough apart for the longest text used here. Arguments are laid out as a MIPS
// caller would, in registers a1 to a3 and then on the stack. The formatter returns a host string,
// while tty_put holds text back until a line is complete, so console output is checked through
// captured stderr.
constexpr u32 kFormat = 0x100000;
constexpr u32 kText = 0x110000;
constexpr u32 kStack = 0x120000;

class IopFormat : public Iop {
protected:
    Cpu c{};
    void put_text(u32 at, const std::string& s) {
        std::memcpy(ps2::iop::ram + at, s.data(), s.size());
        ps2::iop::ram[at + s.size()] = 0;
    }
    // Arguments after the format: a1-a3, then sp + 16 and up.
    std::string fmt(const std::string& f, std::initializer_list<u32> args) {
        put_text(kFormat, f);
        c = Cpu{};
        c.gpr[ps2::iop::kA0] = kFormat;
        c.gpr[ps2::iop::kSp] = kStack;
        u32 n = 1;
        // The counter n is the argument's position with the format as 0. The fourth value
        // therefore goes to kStack + 16, past the 16 bytes the calling convention reserves for the
        // four argument registers.
        for (u32 a : args) {
            if (n <= 3) {
                c.gpr[ps2::iop::kA0 + n] = a;
            } else {
                ps2::iop::write32(kStack + 4 * n, a);
            }
            ++n;
        }
        // The last parameter is the position of the first value to convert: 1 starts at a1.
        return kernel::format(kFormat, c, 1);
    }
    static void call(const char* library, u32 number, Cpu& regs) {
        // The at lookup throws for an export that was never defined, whereas hle_id_for would hand
        // out an id for a missing one.
        kernel::call_hle(regs, static_cast<u32>(kernel::hle_ids.at({library, number})));
    }
};

struct FormatCase {
    std::string format;
    std::vector<u32> args;
    std::string expected;
};

TEST_F(IopFormat, Conversions) {
    put_text(kText, "abc");
    const u32 s = kText;
    // Some rows fix less obvious rules. A precision switches off zero padding, so %08.3d of 7 is
    // padded with spaces. %c takes the low byte, 0x141 giving A, and a zero byte adds nothing. The
    // ll length still takes a single 32-bit word. %f is copied as text and uses up no argument, so
    // the %d after it gets the 9. A conversion cut off by the end of the format is dropped.
    const std::vector<FormatCase> cases = {
        {"plain", {}, "plain"},
        {"%d %i", {static_cast<u32>(-5), 7}, "-5 7"},
        {"%d", {0x80000000}, "-2147483648"},
        {"%u", {0xFFFFFFFF}, "4294967295"},
        {"%x %X %o", {0xBEEF, 0xBEEF, 8}, "beef BEEF 10"},
        {"%08X", {0xBEEF}, "0000BEEF"},
        {"%p", {0xBEEF}, "0000beef"},
        {"%-08p|", {0xBEEF}, "0000beef|"},
        {"%-4d|", {7}, "7   |"},
        {"%+d % d %+d", {3, 3, static_cast<u32>(-3)}, "+3  3 -3"},
        {"%05d", {static_cast<u32>(-42)}, "-0042"},
        {"%.3d %.0d|", {7, 0}, "007 |"},
        {"%08.3d", {7}, "     007"},
        {"%#x %#X %#o %#x", {255, 255, 8, 0}, "0xff 0XFF 010 0"},
        {"%c%c", {0x141, 'b'}, "Ab"},
        {"[%c]", {0}, "[]"},
        {"%s|%5s|%-5s|%.2s", {s, s, s, s}, "abc|  abc|abc  |ab"},
        {"%lu %lld %hx %hhd", {1, 2, 0x1F, 4}, "1 2 1f 4"},
        {"%f %5.2f %d", {9}, "%f %5.2f 9"},
        {"%% %5% %d", {4}, "% % 4"},
        {"end %", {}, "end "},
        {"end %-08l", {}, "end "},
        {"%d %d %d %d %d", {1, 2, 3, 4, 5}, "1 2 3 4 5"},
    };
    for (const FormatCase& fc : cases) {
        SCOPED_TRACE(fc.format);
        put_text(kFormat, fc.format);
        // Clearing the registers keeps one case's arguments from leaking into the next.
        c = Cpu{};
        c.gpr[ps2::iop::kSp] = kStack;
        for (std::size_t n = 0; n < fc.args.size(); ++n) {
            if (n + 1 <= 3) {
                c.gpr[ps2::iop::kA0 + 1 + n] = fc.args[n];
            } else {
                ps2::iop::write32(kStack + 4 * static_cast<u32>(n + 1), fc.args[n]);
            }
        }
        EXPECT_EQ(kernel::format(kFormat, c, 1), fc.expected);
    }
}

TEST_F(IopFormat, StackArgumentsStartAtSp16) {
    EXPECT_EQ(fmt("%d %d %d %d %d", {1, 2, 3, 4, 5}), "1 2 3 4 5");
    EXPECT_EQ(ps2::iop::read32(kStack + 16), 4u);
    EXPECT_EQ(ps2::iop::read32(kStack + 20), 5u);
    // With the format in a1 the arguments begin at a2.
    c.gpr[ps2::iop::kA1] = kFormat;
    put_text(kFormat, "%d");
    // Register a1 now holds the format, so conversion must start from a2, which the 2 in the next
    // call says.
    c.gpr[ps2::iop::kA2] = 77;
    EXPECT_EQ(kernel::format(kFormat, c, 2), "77");
}

TEST_F(IopFormat, HostileFormatsStayBounded) {
    // Widths and precisions beyond any piece: the piece is cut at 511 characters, the same on every host.
    EXPECT_EQ(fmt("%999999999999999999999d|", {1}), std::string(511, ' ') + "|") << "the digit falls past the cut";
    // Width 510 still fits below the cut, so the digit survives as the last character.
    EXPECT_EQ(fmt("%510d|", {1}), std::string(509, ' ') + "1|");
    // The width is 2^32 + 1, which would wrap to 1 in 32 bits. It must saturate instead and fill
    // the piece to 511 characters.
    EXPECT_EQ(fmt("%-4294967297d|", {1}), "1" + std::string(510, ' ') + "|");
    EXPECT_EQ(fmt("%.99999999999d", {1}), std::string(511, '0'));
    EXPECT_EQ(fmt("%n%d", {5}), "%n5") << "%n is text, never a store";
    // The star is not supported: %*d stays as text and takes no argument, leaving the 5 for the
    // next %d.
    EXPECT_EQ(fmt("%*d%d", {5}), "%*d5");
    EXPECT_EQ(fmt("%1.2.3d", {5}), "005") << "a second point starts the precision over";
    // Strings: at most 256 characters; a format at most 1024; addresses wrap into the 2 MB.
    put_text(kText, std::string(300, 's'));
    EXPECT_EQ(fmt("%s", {kText}), std::string(256, 's'));
    // Masked to 2 MB, 0xBFD10000 is 0x110000, the same string.
    EXPECT_EQ(fmt("%s", {0xBFC00000 | kText}), std::string(256, 's'));
    std::memset(ps2::iop::ram + kFormat, 'f', 2000);
    c = Cpu{};
    EXPECT_EQ(kernel::format(kFormat, c, 1), std::string(1024, 'f'));
    // The two letters fill the last bytes of RAM and the terminator lies at address 0, so reading
    // has to wrap to find it.
    ps2::iop::ram[ps2::iop::kRamSize - 2] = 'h';
    ps2::iop::ram[ps2::iop::kRamSize - 1] = 'i';
    ps2::iop::ram[0] = 0;
    EXPECT_EQ(kernel::format(ps2::iop::kRamSize - 2, c, 1), "hi");
}

TEST_F(IopFormat, ConsoleWritesWholeLines) {
    test::StderrCapture err;
    kernel::tty_put("par");
    EXPECT_EQ(err.text(), "");
    // The carriage return is dropped, the empty line is printed as a line of its own, and "next"
    // waits for its newline.
    kernel::tty_put("tial\r\n\nnext");
    EXPECT_EQ(err.text(), "[iop-tty] partial\n[iop-tty] \n");
    kernel::tty_put("\n");
    EXPECT_EQ(err.text(), "[iop-tty] partial\n[iop-tty] \n[iop-tty] next\n");
}

TEST_F(IopFormat, AConsoleLineThatNeverEndsGoesOutAtItsLimit) {
    test::StderrCapture err;
    const std::string piece(1024, 'x');
    for (int i = 0; i < 64; ++i) kernel::tty_put(piece);
    // After 64 pieces of 1024 characters the line goes out with a newline added, and the text that
    // follows starts a line with a new prefix.
    EXPECT_EQ(err.text(), "[iop-tty] " + std::string(64 * 1024, 'x') + "\n");
    kernel::tty_put("tail\n");
    EXPECT_EQ(test::lines_starting(err.text(), "[iop-tty] tail"), std::vector<std::string>{"[iop-tty] tail"});
}

TEST_F(IopFormat, KprintfWritesThroughTheConsole) {
    put_text(kText, "abc");
    put_text(kFormat, "%d %s\n");
    c = Cpu{};
    c.gpr[ps2::iop::kA0] = kFormat;
    c.gpr[ps2::iop::kA1] = static_cast<u32>(-5);
    c.gpr[ps2::iop::kA2] = kText;
    test::StderrCapture err;
    call("sysmem", 14, c);
    EXPECT_EQ(err.text(), "[iop-tty] -5 abc\n");
    EXPECT_EQ(c.gpr[ps2::iop::kV0], 0u);
}

TEST_F(IopFormat, SysmemAnswers) {
    // A fresh register set for each call makes sure that the answer in v0 was not left over from
    // the previous one.
    auto v0 = [this](u32 number, u32 a0, u32 a1 = 0, u32 a2 = 0) {
        c = Cpu{};
        c.gpr[ps2::iop::kA0] = a0;
        c.gpr[ps2::iop::kA1] = a1;
        c.gpr[ps2::iop::kA2] = a2;
        call("sysmem", number, c);
        return c.gpr[ps2::iop::kV0];
    };
    const u32 total = kernel::total_free_memory();
    EXPECT_EQ(v0(6, 0), 0x200000u);
    EXPECT_EQ(v0(9, 0x12345), 0x12345u);
    EXPECT_EQ(v0(10, 0x12345), 0u);
    // The first argument picks the placement: 0 from the bottom, 1 from the top, 2 at a given
    // address, which is rounded down from 0x150010 to 0x150000.
    const u32 low = v0(4, 0, 1000);
    const u32 high = v0(4, 1, 0x100);
    const u32 fixed = v0(4, 2, 0x100, 0x150010);
    EXPECT_EQ(low, kernel::kUserBase);
    EXPECT_EQ(high, kernel::kUserTop - 0x100);
    EXPECT_EQ(fixed, 0x150000u);
    // The request for 1000 bytes takes 0x400, so with two blocks of 0x100 the total falls by
    // 0x600.
    EXPECT_EQ(v0(8, 0), total - 0x600);
    // The largest free block is the hole between the end of the low block and the fixed one.
    EXPECT_EQ(v0(7, 0), 0x150000u - (kernel::kUserBase + 0x400));
    {
        test::StderrCapture err;
        EXPECT_EQ(v0(4, 0, 0x200000), 0u);
        EXPECT_EQ(err.text(), "[iop] out of memory allocating 0x200000\n");
    }
    EXPECT_EQ(v0(5, low), 0u);
    EXPECT_EQ(kernel::allocations.count(low), 0u);
}

}  // namespace
