// sysclib: string, memory, character and conversion routines on IOP memory, setjmp and longjmp,
// sprintf and vsprintf, and the edges of IOP RAM.
#include "iop/native.h"
#include "iop/objects.h"
#include "iop_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
namespace kernel = ps2::iop::kernel;
using ps2::iop::cpu;
using ps2::iop::kA0;
using ps2::iop::kA1;
using ps2::iop::kA2;
using ps2::iop::kA3;
using ps2::iop::kRamSize;
using ps2::iop::kV0;
using ps2::iop::ram;
using ps2::iop::read32;
using ps2::iop::read8;
using ps2::iop::write32;

constexpr u32 kA = 0x100000;
constexpr u32 kB = 0x110000;
constexpr u32 kC = 0x120000;
// Unlike the other blocks this address lies outside the 2 MB image, so the bytes here can't be
// reached as ram[offset]. Tests use it to force a routine onto its bus path.
constexpr u32 kScratch = 0x1F800000;
constexpr u32 kRamEnd = kRamSize;

class IopSysclib : public Iop {
protected:
    // Runs one sysclib export the way a guest call would: arguments in a0 to a3, result from v0.
    // Arguments left out are set to 0, so nothing leaks in from the call before. v0 is preloaded
    // with 0x5EED, which lets a test tell a routine that returns nothing from one that returns 0.
    // The export is looked up by number with at(), so a number that isn't registered throws
    // instead of running something else.
    static u32 call(u32 number, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0) {
        cpu.gpr[kA0] = a0;
        cpu.gpr[kA1] = a1;
        cpu.gpr[kA2] = a2;
        cpu.gpr[kA3] = a3;
        cpu.gpr[kV0] = 0x5EED;
        kernel::call_hle(cpu, static_cast<u32>(kernel::hle_ids.at({"sysclib", number})));
        return cpu.gpr[kV0];
    }
    // Writes byte by byte through write8, so it works for the scratchpad and for ranges that cross
    // the end of RAM. With terminate false the byte after the text keeps its old value, which the
    // block-move tests need because they check what lies next to the moved range.
    static void put(u32 at, const std::string& s, bool terminate = true) {
        for (std::size_t i = 0; i < s.size(); ++i) ps2::iop::write8(at + static_cast<u32>(i), static_cast<u8>(s[i]));
        if (terminate) ps2::iop::write8(at + static_cast<u32>(s.size()), 0);
    }
    // Reads exactly n bytes and doesn't stop at a zero, so terminators, padding and untouched
    // neighbours can be compared along with the text.
    static std::string bytes(u32 at, u32 n) {
        std::string out;
        for (u32 i = 0; i < n; ++i) out.push_back(static_cast<char>(read8(at + i)));
        return out;
    }
    using u8 = ps2::u8;
};

// --- strings ---------------------------------------------------------------------------

TEST_F(IopSysclib, SearchesAndComparisons) {
    put(kA, "abcabc");
    put(kB, "bc");
    put(kC, "");
    struct Case {
        const char* what;
        u32 number, a0, a1, a2;
        u32 expected;
    };
    // Two result styles meet here. strcmp and strncmp answer exactly -1, 0 or 1, and bcmp 0 or 1,
    // while memcmp returns the difference of the first unequal bytes. Characters arrive as whole
    // words and only the low byte counts: 0x162 searches for 0x62, 'b', found at kA + 1. In the
    // last strncmp row "bca" meets "bc" and its terminator, so 'a' against 0 gives 1.
    const std::vector<Case> cases = {
        {"strchr finds the first", 21, kA, 'c', 0, kA + 2},
        {"strchr of 0 finds the terminator", 21, kA, 0, 0, kA + 6},
        {"strchr takes the low byte", 21, kA, 0x162, 0, kA + 1},
        {"strchr misses", 21, kA, 'z', 0, 0},
        {"index finds the first", 25, kA, 'c', 0, kA + 2},
        {"index of 0 finds nothing", 25, kA, 0, 0, 0},
        {"strrchr finds the last", 32, kA, 'a', 0, kA + 3},
        {"strrchr of 0 finds nothing", 32, kA, 0, 0, 0},
        {"strstr", 34, kA, kB, 0, kA + 1},
        {"strstr of an empty string", 34, kA, kC, 0, kA},
        {"strstr misses", 34, kB, kA, 0, 0},
        {"strcmp equal", 22, kA, kA, 0, 0},
        {"strcmp below", 22, kA, kB, 0, 0xFFFFFFFF},
        {"strcmp above", 22, kB, kA, 0, 1},
        {"strcmp against empty", 22, kA, kC, 0, 1},
        {"strncmp within the count", 29, kA, kA + 3, 3, 0},
        {"strncmp past the count", 29, kA, kB, 0, 0},
        {"strncmp differs", 29, kA + 1, kB, 3, 1},
        {"strlen", 27, kA, 0, 0, 6},
        {"memchr", 10, kA, 0x163, 6, kA + 2},
        {"memchr stops at the length", 10, kA, 'c', 2, 0},
        {"memcmp", 11, kA, kB, 3, static_cast<u32>('a' - 'b')},
        {"memcmp equal", 11, kA, kA + 3, 3, 0},
        {"bcmp differs", 15, kA, kA + 1, 2, 1},
        {"bcmp equal", 15, kA, kA + 3, 3, 0},
    };
    for (const Case& k : cases) EXPECT_EQ(call(k.number, k.a0, k.a1, k.a2), k.expected) << k.what;
    // 0xE9 is negative as a signed char. Compared that way, memcmp would give -23 - 65 = -88 and
    // strcmp would answer below; as unsigned bytes the difference is 233 - 65 = 168 and strcmp
    // answers 1.
    ram[kA + 10] = 0xE9;
    ram[kB + 10] = 0x41;
    EXPECT_EQ(call(11, kA + 10, kB + 10, 1), 0xE9u - 0x41u) << "bytes compare as 0 to 255";
    EXPECT_EQ(call(22, kA + 10, kB + 10), 1u);
}

TEST_F(IopSysclib, CopiesAndTheirLimits) {
    put(kA, std::string(5000, 'x'));
    // The 'o' filler reaches past the 4096 bytes that get copied, so read_text can stop at 4096
    // only if the copy wrote a terminator of its own there.
    std::memset(ram + kB, 'o', 5000);
    EXPECT_EQ(call(23, kB, kA), kB);
    EXPECT_EQ(kernel::read_text(kB, 6000), std::string(4096, 'x')) << "4096 characters and a terminator";

    put(kA, "abc");
    std::memset(ram + kC, 'o', 16);
    // With a count of 8 the three characters are followed by five zeros, and the ninth byte must
    // still be the filler. The two calls after it cover a count shorter than the source, which
    // writes "ab" and leaves the 'o', and a count of 0, which writes nothing.
    EXPECT_EQ(call(30, kC, kA, 8), kC);
    EXPECT_EQ(bytes(kC, 9), std::string("abc\0\0\0\0\0o", 9));
    std::memset(ram + kC, 'o', 16);
    call(30, kC, kA, 2);
    EXPECT_EQ(bytes(kC, 3), "abo") << "no terminator within the count";
    call(30, kC, kA, 0);
    EXPECT_EQ(bytes(kC, 1), "a");

    put(kC, "12");
    EXPECT_EQ(call(20, kC, kA), kC);
    EXPECT_EQ(kernel::read_text(kC, 100), "12abc");
    // The append must write its own terminator: "ab" ends at offset 6, and offset 7 still holds an
    // 'o' from the fill above, which would otherwise show up in the text.
    EXPECT_EQ(call(28, kC, kA, 2), kC);
    EXPECT_EQ(kernel::read_text(kC, 100), "12abcab");
    call(28, kC, kA, 0);
    EXPECT_EQ(kernel::read_text(kC, 100), "12abcab");

    // 70000 bytes without a terminator give 65536, so strlen has a limit of its own, different
    // from the 4096 of strcpy.
    std::memset(ram + kA, 'y', 70000);
    EXPECT_EQ(call(27, kA), 65536u);
}

TEST_F(IopSysclib, StrtokWalksTokensAndForgetsAtTheEnd) {
    put(kA, "a,,b");
    put(kB, ",");
    // The first call ends the token by writing 0 over the comma at kA + 1 and remembers kA + 2,
    // which is the second comma. The next call, with a null string, resumes there and skips that
    // comma to return kA + 3. Once no token is left the remembered position becomes 0, so further
    // null calls keep returning 0 rather than reading from a stale address.
    EXPECT_EQ(call(35, kA, kB), kA);
    EXPECT_EQ(read8(kA + 1), 0);
    EXPECT_EQ(kernel::strtok_next, kA + 2);
    EXPECT_EQ(call(35, 0, kB), kA + 3);
    EXPECT_EQ(call(35, 0, kB), 0u);
    EXPECT_EQ(kernel::strtok_next, 0u);
    EXPECT_EQ(call(35, 0, kB), 0u);
    put(kA, ",,,");
    EXPECT_EQ(call(35, kA, kB), 0u) << "only delimiters";
    put(kA, " one two");
    put(kB, " ");
    EXPECT_EQ(call(35, kA, kB), kA + 1);
    EXPECT_EQ(call(35, 0, kB), kA + 5);
    EXPECT_EQ(kernel::read_text(kA + 5, 10), "two");
}

TEST_F(IopSysclib, StringToNumber) {
    // value is the raw v0 word, so negative results appear as their unsigned pattern. consumed is
    // the distance from the start of the text to the end pointer, with leading blanks and the sign
    // included; it is 0 when no digit converts, even if blanks or a sign came first.
    struct Case {
        const char* text;
        s32 base;
        bool is_signed;
        u32 value;
        u32 consumed;
    };
    // Signed results stop at 0x7FFFFFFF and 0x80000000. Unsigned ones negate modulo 2^32, so "-2"
    // gives 0xFFFFFFFE, but an overflow gives 0xFFFFFFFF whatever the sign. Digits beyond the
    // overflow are still consumed: "99999999999" moves the end pointer by 11. "zz" in base 36 is
    // 35 * 36 + 35 = 1295.
    const std::vector<Case> cases = {
        {"0x1F", 0, true, 31, 4},
        {"0x1F", 16, true, 31, 4},
        {"017", 0, true, 15, 3},
        {"  -42z", 10, true, static_cast<u32>(-42), 5},
        {"+7", 10, true, 7, 2},
        {"99999999999", 10, true, 0x7FFFFFFF, 11},
        {"-99999999999", 10, true, 0x80000000, 12},
        {"-2147483648", 10, true, 0x80000000, 11},
        {"2147483647", 10, true, 0x7FFFFFFF, 10},
        {"-1", 10, false, 0xFFFFFFFF, 2},
        {"-2", 10, false, 0xFFFFFFFE, 2},
        {"4294967295", 10, false, 0xFFFFFFFF, 10},
        {"4294967296", 10, false, 0xFFFFFFFF, 10},
        {"-4294967296", 10, false, 0xFFFFFFFF, 11},
        {"zz", 36, false, 1295, 2},
        {"101", 2, false, 5, 3},
        {"0x", 0, true, 0, 1},    // the 0 alone converts
        {"0xg", 16, true, 0, 1},
        {"", 10, true, 0, 0},
        {"  +", 10, true, 0, 0},
        {"12", 1, true, 0, 0},    // no such base
        {"12", 37, true, 0, 0},
        {"12", -5, false, 0, 0},
        {"9", 8, true, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.text) + " base " + std::to_string(k.base));
        put(kA, k.text);
        // The marker makes sure the end pointer is written in the rows that convert nothing too:
        // those must store kA itself, not leave the word as it was.
        write32(kB, 0xDEAD);
        EXPECT_EQ(call(k.is_signed ? 36 : 38, kA, kB, static_cast<u32>(k.base)), k.value);
        EXPECT_EQ(read32(kB), kA + k.consumed);
    }
    put(kA, "12");
    // A null end pointer is guest address 0, which is ordinary RAM here, so a missing null check
    // would overwrite this word without any other sign.
    write32(0, 0x77);
    call(36, kA, 0, 10);
    EXPECT_EQ(read32(0), 0x77u) << "no end pointer: nothing written";
    put(kA, std::string(300, '1'));
    EXPECT_EQ(call(38, kA, kB, 10), 0xFFFFFFFFu);
    EXPECT_EQ(read32(kB), kA + 256) << "the text is read to 256 characters";
}

TEST_F(IopSysclib, CharacterClasses) {
    struct Case {
        u32 ch, classes, upper, lower;
    };
    // The classes are bit masks that combine. Bit 0x40 is set for 'a', 'F' and '5' but not for 'z'
    // or 'G', and tab has 0x28 where a space has just 0x08. Characters with no counterpart in the
    // other case come back unchanged, and 0x161 is cut to 0x61 before the lookup, so its upper
    // case is 'A', not 0x141.
    const std::vector<Case> cases = {
        {'a', 0x42, 'A', 'a'}, {'z', 0x02, 'Z', 'z'},  {'G', 0x01, 'G', 'g'},  {'F', 0x41, 'F', 'f'},
        {'5', 0x44, '5', '5'}, {' ', 0x08, ' ', ' '},  {'\t', 0x28, '\t', '\t'}, {'\r', 0x28, '\r', '\r'},
        {'!', 0x10, '!', '!'}, {'~', 0x10, '~', '~'},  {0x7F, 0x20, 0x7F, 0x7F}, {0, 0x20, 0, 0},
        {0xE9, 0, 0xE9, 0xE9}, {0x161, 0x42, 'A', 'a'},  // the low byte only
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ch);
        EXPECT_EQ(call(8, k.ch), k.classes);
        EXPECT_EQ(call(6, k.ch), k.upper);
        EXPECT_EQ(call(7, k.ch), k.lower);
    }
    for (u32 ch = 0x80; ch < 0x100; ++ch) EXPECT_EQ(call(8, ch), 0u) << ch;
}

// --- memory blocks -----------------------------------------------------------------------

TEST_F(IopSysclib, MovesAreOverlapSafeOnBothPaths) {
    struct Case {
        const char* what;
        u32 base;
    };
    for (const Case& k : {Case{"low RAM", kA}, Case{"scratchpad, through the bus", kScratch}}) {
        SCOPED_TRACE(k.what);
        // memcpy, memmove and _wmemcopy are held to the same rule. Moving six bytes up by two must
        // give 01 012345 89; a plain ascending copy would reread bytes it had just written and
        // repeat "01". Moving down by three needs the opposite direction, so both are tried.
        for (u32 number : {12u, 13u, 40u}) {
            put(k.base, "0123456789", false);
            EXPECT_EQ(call(number, k.base + 2, k.base, 6), k.base + 2);
            EXPECT_EQ(bytes(k.base, 10), "0101234589");
            put(k.base, "0123456789", false);
            call(number, k.base, k.base + 3, 6);
            EXPECT_EQ(bytes(k.base, 10), "3456786789");
        }
        put(k.base, "0123456789", false);
        cpu.gpr[kV0] = 0x5EED;
        EXPECT_EQ(call(16, k.base, k.base + 4, 4), 0x5EEDu) << "bcopy: source first, no result";
        EXPECT_EQ(bytes(k.base, 10), "0123012389");
        // The fill value is cut to its low byte: 0x17A stores 'z'. It covers offsets 1 to 3 and
        // leaves the '0' on either side.
        EXPECT_EQ(call(14, k.base + 1, 0x17A, 3), k.base + 1);
        EXPECT_EQ(bytes(k.base, 6), "0zzz01");
    }
}

TEST_F(IopSysclib, WordFillsAndZeroes) {
    for (u32 i = 0; i < 4; ++i) write32(kA + 4 * i, 0x11111111);
    // The length is in bytes and rounds up to whole words: 5 becomes 8, so the third word must
    // keep its old value.
    EXPECT_EQ(call(41, kA, 0xCAFEF00D, 5), kA);
    EXPECT_EQ(read32(kA), 0xCAFEF00Du);
    EXPECT_EQ(read32(kA + 4), 0xCAFEF00Du) << "a length of 5 writes two words";
    EXPECT_EQ(read32(kA + 8), 0x11111111u);
    // bzero works on single bytes, even from an odd address. Offsets 1 to 6 are cleared; in
    // little-endian order that leaves the lowest byte of the first word, 0x0D, and the highest
    // byte of the second, 0xCA.
    call(17, kA + 1, 6);
    EXPECT_EQ(read32(kA), 0x0000000Du);
    EXPECT_EQ(read32(kA + 4), 0xCA000000u);
}

// Every routine that reaches RAM directly stays inside the 2 MB image, however its range lies.
TEST_F(IopSysclib, TheEndOfRamWrapsAndNothingRunsPastIt) {
    put(kRamEnd - 2, "xy", false);
    ram[0] = 0;
    put(kA, "hello");
    call(23, kRamEnd - 3, kA);
    EXPECT_EQ(bytes(kRamEnd - 3, 3), "hel");
    EXPECT_EQ(bytes(0, 3), std::string("lo\0", 3)) << "the write wraps to the start of RAM";
    EXPECT_EQ(call(27, kRamEnd - 3), 5u);
    put(kB, "%s!");
    // The destination 0xFFFFFFFF is reduced to the last byte of RAM. The 'h' lands there, and the
    // rest of the text with its terminator goes on from offset 0.
    EXPECT_EQ(call(19, 0xFFFFFFFF, kB, kA), 6u);
    EXPECT_EQ(ram[kRamEnd - 1], 'h');
    EXPECT_EQ(bytes(0, 6), std::string("ello!\0", 6));

    std::memset(ram + kA, 1, 64);
    call(17, kRamEnd - 8, 0xFFFFFFFF);
    EXPECT_EQ(ram[kA], 0) << "bzero of a huge length clears RAM once, no further";
    std::memset(ram + kA, 1, 64);
    // The first 32 bytes match, 1 against 1; then kA + 32 still holds 1 while kA + 64 doesn't, so
    // the compare ends at a difference. The next check makes the whole of RAM equal, so there only
    // the cut length can end it.
    EXPECT_EQ(call(15, kA, kA + 32, 0xFFFFFFFF), 1u);
    std::memset(ram, 0, kRamSize);
    EXPECT_EQ(call(15, kRamEnd - 4, 8, 0xFFFFFFFF), 0u);

    // Block moves across the end of the first 2 MB go through the bus and its mirrors.
    put(kRamEnd - 4, "abcdefgh", false);
    // put wrote eight bytes from four below the end. The last four went to addresses past 2 MB,
    // and the bus maps those to offsets 0 to 3.
    EXPECT_EQ(bytes(0, 4), "efgh");
    call(12, kA, kRamEnd - 4, 8);
    EXPECT_EQ(bytes(kA, 8), "abcdefgh");
    call(14, kRamEnd - 2, '-', 4);
    EXPECT_EQ(bytes(kRamEnd - 2, 2), "--");
    EXPECT_EQ(bytes(0, 4), "--gh");

    // A source without a terminator: the counts are bounded by the RAM's size, not by the guest's.
    std::memset(ram, 'q', kRamSize);
    ram[kA] = 0;
    call(28, kA, kA + 1, 0xFFFFFFFF);
    EXPECT_EQ(ram[kA], 'q');
    // The append above overwrote the terminator of the empty destination, so it is put back to
    // give strcat an empty string again.
    ram[kA] = 0;
    call(20, kA, kA + 1);
    EXPECT_EQ(ram[kA + 4095], 'q');
}

// Lengths near 4 GiB are cut to what IOP RAM holds. The blocks start in the RAM mirror at 4 MB, so they
// go through the bus: uncut, each would walk 4 GiB of it and reach the registers beyond the mirrors.
TEST_F(IopSysclib, LengthsNearFourGibAreCutToTheSizeOfRam) {
    constexpr u32 kMirror = 0x400000;  // RAM offset 0
    constexpr u32 kHuge = 0xFFFFFFFF;
    const struct {
        const char* what;
        u32 number, a0, a1;
        u32 result;
        // RAM is zero except for a 'Q' in its last byte before each call. A move down by one reads
        // its last source byte from the next mirror, which is RAM offset 0, so the last byte ends
        // as 0. bcopy takes its source first, hence the swapped arguments, and leaves v0 at the
        // preset 0x5EED.
        u8 first, last;  // RAM bytes 0 and 0x1FFFFF afterwards; a move shifts RAM down by one, once
    } cases[] = {
        {"memchr finds the last byte of RAM", 10, kMirror, 'Q', kMirror + kRamSize - 1, 0, 'Q'},
        {"memchr without a match", 10, kMirror, 'R', 0, 0, 'Q'},
        {"memcmp of RAM with itself", 11, kMirror, kMirror + kRamSize, 0, 0, 'Q'},
        {"memset fills RAM once", 14, kMirror, 'z', kMirror, 'z', 'z'},
        {"memcpy", 12, kMirror, kMirror + 1, kMirror, 0, 0},
        {"memmove", 13, kMirror, kMirror + 1, kMirror, 0, 0},
        {"_wmemcopy", 40, kMirror, kMirror + 1, kMirror, 0, 0},
        {"bcopy", 16, kMirror + 1, kMirror, 0x5EED, 0, 0},
        {"strncpy pads RAM with zeros", 30, kMirror, kMirror + 1, kMirror, 0, 0},
        {"_wmemset fills RAM with the word", 41, kMirror, 0x7A7A7A7A, kMirror, 'z', 'z'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(ram, 0, kRamSize);
        ram[kRamSize - 1] = 'Q';
        test::StderrCapture err;
        EXPECT_EQ(call(c.number, c.a0, c.a1, kHuge), c.result);
        EXPECT_EQ(ram[0], c.first);
        EXPECT_EQ(ram[kRamSize - 1], c.last);
        // Empty output is the proof that the length was cut: a walk past the mirrors would have
        // reported an unknown register.
        EXPECT_EQ(err.text(), "");
    }
}

// A block over registers that nothing decodes is reported once, by its first such address.
TEST_F(IopSysclib, ABlockOverUnknownRegistersIsReportedOnce) {
    const struct {
        const char* what;
        u32 number, a0, a1;
        const char* line;
    } cases[] = {
        {"memset", 14, 0x1F000000, 0x55, "[iop-io] write 0x1F000000 = 0x55"},
        {"memchr", 10, 0x1F000100, 0x55, "[iop-io] read 0x1F000100 = 0x0"},
        {"memcmp", 11, kA, 0x1F000200, "[iop-io] read 0x1F000200 = 0x0"},
        {"memcpy into registers, from the top down", 12, 0x1F000300, kA, "[iop-io] write 0x1F0003FF = 0x0"},
        {"strncpy", 30, 0x1F000400, kA, "[iop-io] write 0x1F000400 = 0x0"},
        {"_wmemset", 41, 0x1F000500, 0x55, "[iop-io] write 0x1F000500 = 0x55"},
    };
    // The source has to be zero so that the routines cross the whole block: memcmp finds it equal
    // to registers that read as 0, and strncpy sees an empty string and pads all 0x100 bytes.
    std::memset(ram + kA, 0, 0x100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::StderrCapture err;
        call(c.number, c.a0, c.a1, 0x100);
        EXPECT_EQ(err.text(), std::string(c.line) + " (pc 0x00000000), the first of a block of 0x100 bytes\n");
        test::StderrCapture again;
        call(c.number, c.a0, c.a1, 0x100);
        EXPECT_EQ(again.text(), "") << "reported already";
    }
}

// --- setjmp and longjmp --------------------------------------------------------------------

TEST_F(IopSysclib, LongjmpReturnsToTheSetjmpCallWithItsValue) {
    // The save order in the buffer: ra, sp, fp, s0 to s7, gp, one word each. None of them is an
    // argument or result register, so call() can set those without disturbing the values under
    // test.
    const u32 registers[12] = {31, 29, 30, 16, 17, 18, 19, 20, 21, 22, 23, 28};
    // Each register gets its own value, so two swapped slots would show. The first, 0x1004, is the
    // return address and comes back below as the pc, with next_pc four bytes on.
    for (u32 i = 0; i < 12; ++i) cpu.gpr[registers[i]] = 0x1000 * (i + 1) + 4;
    EXPECT_EQ(call(4, kA), 0u);
    for (u32 i = 0; i < 12; ++i) EXPECT_EQ(read32(kA + 4 * i), 0x1000 * (i + 1) + 4) << i;
    EXPECT_EQ(read32(kA + 48), 0u) << "nothing past the twelve words";
    // Clearing the registers makes sure that what longjmp leaves in them came from the buffer.
    for (u32 r : registers) cpu.gpr[r] = 0;
    struct Case {
        u32 value, result;
    };
    // A value of 0 is turned into 1, since setjmp's caller takes 0 to mean the direct return.
    // Other values pass through unchanged, including the one with the top bit set.
    for (const Case& k : {Case{0, 1}, Case{7, 7}, Case{0xFFFFFFFF, 0xFFFFFFFF}}) {
        EXPECT_EQ(call(5, kA, k.value), k.result);
        EXPECT_EQ(cpu.pc, 0x1004u);
        EXPECT_EQ(cpu.next_pc, 0x1008u);
        for (u32 i = 0; i < 12; ++i) EXPECT_EQ(cpu.gpr[registers[i]], 0x1000 * (i + 1) + 4) << i;
    }
}

// --- formatting ------------------------------------------------------------------------------

TEST_F(IopSysclib, SprintfWritesTheKernelFormatterText) {
    put(kB, "[%d|%5s|%f|%x]");
    put(kC, "ab");
    cpu.gpr[ps2::iop::kSp] = 0x130000;
    // Two values fit in a2 and a3, so the third comes from the stack at sp + 16, above the home
    // slots of the four register arguments. That %x prints this word shows that %f, copied out as
    // text, took no argument here; vsprintf below behaves differently.
    write32(0x130000 + 16, 0xFF);
    std::memset(ram + kA, 'o', 32);
    EXPECT_EQ(call(19, kA, kB, static_cast<u32>(-3), kC), 16u);
    EXPECT_EQ(bytes(kA, 18), std::string("[-3|   ab|%f|ff]\0o", 18));
}

TEST_F(IopSysclib, VsprintfTakesAWordForEveryConversion) {
    put(kC, "ab");
    struct Case {
        std::string format;
        std::vector<u32> words;
        std::string expected;
    };
    // "%f %d" with the words 1 and 2 prints 2, so the unsupported %f used up the 1. "%5%" takes no
    // word and ignores its width. A conversion cut off by the end of the format prints nothing,
    // and %c of 0 adds no character. The huge width is cut so that 511 blanks remain and the digit
    // is lost.
    const std::vector<Case> cases = {
        {"%-5d|%5s|%x%%", {42, kC, 255}, "42   |   ab|ff%"},
        {"%i %u %X %o %c", {static_cast<u32>(-1), static_cast<u32>(-1), 0xabc, 8, 'Q'}, "-1 4294967295 ABC 10 Q"},
        {"%5-d|", {7}, "7    |"},   // flags after the width still count
        {"%0-5x|", {7}, "7    |"},
        {"%.1-s|", {kC}, "a|"},
        {"%ld %hhd", {3, 4}, "3 4"},
        {"%f %d", {1, 2}, "%f 2"},    // every conversion character takes its word
        {"%5%|%d", {9}, "%|9"},
        {"tail %", {}, "tail "},
        {"tail %-3l", {}, "tail "},
        {"%c|", {0}, "|"},
        {"%999999999999d", {1}, std::string(511, ' ')},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.format);
        put(kB, k.format);
        for (std::size_t i = 0; i < k.words.size(); ++i) write32(0x130000 + 4 * static_cast<u32>(i), k.words[i]);
        EXPECT_EQ(call(42, kA, kB, 0x130000), k.expected.size());
        EXPECT_EQ(kernel::read_text(kA, 100000), k.expected);
    }
    // The argument words come through the bus: here from the scratchpad.
    put(kB, "%d-%d");
    write32(kScratch, 5);
    write32(kScratch + 4, 6);
    call(42, kA, kB, kScratch);
    EXPECT_EQ(kernel::read_text(kA, 100), "5-6");
}

}  // namespace
