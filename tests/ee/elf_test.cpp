/*
 * Builds small ELF images in memory, hands them to the loader and checks which bytes reach guest
 * RAM and the scratchpad. It then checks the argument table written for the guest, and boot, which
 * loads the entry point and that table's address into CPU registers. Tests of bad input patch
 * header fields at their raw ELF32 offsets before loading. Guest memory and the CPU are globals,
 * so tests that write to them call reset_machine first, and table-driven ones repeat it for each
 * row. Where the tested code itself must write a zero, memory is first filled with 0xEE or 0xFF.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "ee/boot.h"
#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/elf.h"
#include "ee/memory.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

constexpr u32 kEntry = 0x00100008;
constexpr u32 kPh = 52;  // make_elf puts the first program header right after the ELF header

// Values count up from first and wrap at 256: 0x100 bytes from 0x41 run to 0xFF, then from 0x00 to
// 0x40. A shifted copy therefore compares unequal, and both end bytes differ from cleared memory.
std::vector<u8> bytes(std::size_t n, u8 first = 0x41) {
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(first + i);
    return v;
}

// field is a byte offset inside a 32-byte ELF32 program header: 4 is p_offset, 16 p_filesz, 20
// p_memsz. For header 0, field 16 lands at 52 + 16 = 68. The size is not checked, so the image
// must already reach that far.
void set_ph(std::vector<u8>& image, u32 index, u32 field, u32 value) {
    store_le<u32>(image.data() + kPh + 32 * index + field, value);
}

// The host array and offset that a guest address must resolve to; 0xA0100000, for example, is
// expected at ee::ram + 0x00100000.
struct Where {
    const u8* memory;
    u32 at;
};

struct LoadCase {
    const char* what;
    // Each entry gives p_type, guest address, file bytes and memory size. A memory size of 0 makes
    // it equal to the file size, which is why 0 loads while 0x80 for 0x100 file bytes is refused.
    std::vector<test::ElfSegment> segments;
    bool ok;
    std::vector<Where> data;  // where the first data byte of each segment must land
};

TEST(ElfLoad, SegmentTable) {
    const std::vector<u8> d = bytes(0x100);
    // The row with the non-LOAD headers must stay last: the checks after the loop read the memory
    // that the final row leaves behind.
    const LoadCase cases[] = {
        {"ends exactly at 32 MiB", {{1, 0x01FFFF00, d, 0}}, true, {{ee::ram, 0x01FFFF00}}},
        {"KSEG0 end at 32 MiB", {{1, 0x81FFFF00, d, 0}}, true, {{ee::ram, 0x01FFFF00}}},
        {"KSEG1", {{1, 0xA0100000, d, 0}}, true, {{ee::ram, 0x00100000}}},
        {"0x20000000 view", {{1, 0x20100000, d, 0}}, true, {{ee::ram, 0x00100000}}},
        {"one byte past 32 MiB", {{1, 0x01FFFF01, d, 0}}, false, {}},
        {"bss past 32 MiB", {{1, 0x01FFFF00, d, 0x101}}, false, {}},
        {"no file bytes past 32 MiB is skipped",
         {{1, 0x01FFFF01, {}, 0x100}, {1, 0x00001000, d, 0}}, true, {{ee::ram, 0x00001000}}},
        {"above RAM", {{1, 0x9FC00000, d, 0}}, false, {}},
        {"0x20000000 view past 32 MiB", {{1, 0x3F000000, d, 0}}, false, {}},
        {"memsz wrapping past 4 GiB", {{1, 0x00001000, d, 0xFFFFFFF8}}, false, {}},
        {"memsz below filesz", {{1, 0x00001000, d, 0x80}}, false, {}},
        {"scratchpad", {{1, 0x70000100, d, 0}}, true, {{ee::scratchpad, 0x100}}},
        {"scratchpad ends at 16 KiB", {{1, 0x70003F00, d, 0}}, true, {{ee::scratchpad, 0x3F00}}},
        {"scratchpad overflow", {{1, 0x70003F00, d, 0x101}}, false, {}},
        {"scratchpad without file bytes still overflows", {{1, 0x70003F00, {}, 0x101}}, false, {}},
        {"next to the scratchpad page", {{1, 0x70004000, d, 0}}, false, {}},
        {"non-LOAD headers are skipped",
         {{0, 0x00002000, d, 0}, {4, 0x00003000, d, 0x10}, {1, 0x00004000, d, 0}}, true, {{ee::ram, 0x00004000}}},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::reset_machine();
        u32 entry = 0;
        const std::vector<u8> image = test::make_elf(kEntry, c.segments);
        ASSERT_EQ(load_elf_image(image, entry), c.ok);
        EXPECT_EQ(entry, kEntry);  // written as soon as the header passes
        // Compares the whole of d, so a segment listed in data must carry exactly d as its file
        // bytes.
        for (const Where& w : c.data) EXPECT_EQ(std::memcmp(w.memory + w.at, d.data(), d.size()), 0);
        if (!c.ok) {
            // Catches a copy cut off at the limit instead of refused. With 0xFF bytes starting at
            // 0x01FFFF01, the last RAM byte would become 0x3F.
            EXPECT_EQ(ee::ram[0x01FFFFFF], 0);
            EXPECT_EQ(ee::scratchpad[0x3FFF], 0);
        }
    }
    // Skipped headers wrote nothing.
    EXPECT_EQ(ee::ram[0x2000], 0);
    EXPECT_EQ(ee::ram[0x3000], 0);
}

TEST(ElfLoad, BssIsZeroedWhateverWasThere) {
    test::reset_machine();
    // The fill reaches past both segments, so the test sees zeros being written up to p_memsz and
    // also that nothing beyond it changes.
    std::memset(ee::ram + 0x00100000, 0xEE, 0x2000);
    std::memset(ee::scratchpad, 0xEE, 0x100);
    const std::vector<u8> d(0x200, 0x5A);
    const std::vector<u8> image =
        test::make_elf(kEntry, {{1, 0x00100000, d, 0x1000}, {1, 0x70000000, {1, 2, 3, 4}, 0x80}});
    u32 entry = 0;
    ASSERT_TRUE(load_elf_image(image, entry));
    for (u32 a = 0x00100000; a < 0x00100200; ++a) ASSERT_EQ(ee::ram[a], 0x5A) << std::hex << a;
    for (u32 a = 0x00100200; a < 0x00101000; ++a) ASSERT_EQ(ee::ram[a], 0) << std::hex << a;
    EXPECT_EQ(ee::ram[0x00101000], 0xEE);
    EXPECT_EQ(load_le<u32>(ee::scratchpad), 0x04030201u);
    for (u32 a = 4; a < 0x80; ++a) ASSERT_EQ(ee::scratchpad[a], 0) << a;
    EXPECT_EQ(ee::scratchpad[0x80], 0xEE);
}

TEST(ElfLoad, SegmentsBeforeAFailingOneStay) {
    test::reset_machine();
    const std::vector<u8> d = bytes(0x10);
    // Segments are handled in table order. 0x02000000 is the first address past 32 MiB, so loading
    // stops at the second segment: the first stays in RAM and the third is never reached.
    const std::vector<u8> image =
        test::make_elf(0x00200000, {{1, 0x00001000, d, 0}, {1, 0x02000000, d, 0}, {1, 0x00003000, d, 0}});
    u32 entry = 0;
    EXPECT_FALSE(load_elf_image(image, entry));
    EXPECT_EQ(entry, 0x00200000u);
    EXPECT_EQ(std::memcmp(ee::ram + 0x1000, d.data(), d.size()), 0);
    EXPECT_EQ(ee::ram[0x3000], 0);
}

TEST(ElfLoad, MalformedImagesAreRefusedWithoutReadingOutsideThem) {
    // Size edits set p_filesz and p_memsz together, since a p_memsz below p_filesz would be
    // refused for that reason instead. The wrap rows pick sums that look valid in 32 bits:
    // 0xFFFFFFF0 + 0x20 becomes 0x10.
    const struct {
        const char* what;
        void (*edit)(std::vector<u8>& image);
        bool ok;
    } cases[] = {
        {"valid", [](std::vector<u8>&) {}, true},
        {"51 bytes", [](std::vector<u8>& im) { im.resize(51); }, false},
        {"empty", [](std::vector<u8>& im) { im.clear(); }, false},
        {"bad magic", [](std::vector<u8>& im) { im[3] = 'f'; }, false},
        // The file data ends exactly at the image end; one byte more is outside it.
        {"data to the last byte", [](std::vector<u8>&) {}, true},
        {"data one byte past the end", [](std::vector<u8>& im) { set_ph(im, 0, 16, 0x11); set_ph(im, 0, 20, 0x11); },
         false},
        {"offset past the end, no file bytes",
         [](std::vector<u8>& im) { set_ph(im, 0, 4, 0x1000); set_ph(im, 0, 16, 0); }, false},
        {"offset + filesz wraps past 4 GiB",
         [](std::vector<u8>& im) { set_ph(im, 0, 4, 0xFFFFFFF0); set_ph(im, 0, 16, 0x20); set_ph(im, 0, 20, 0x20); },
         false},
        {"table past the end", [](std::vector<u8>& im) { store_le<u16>(im.data() + 44, 3); }, false},
        {"table offset wraps past 4 GiB", [](std::vector<u8>& im) { store_le<u32>(im.data() + 28, 0xFFFFFFF0); },
         false},
        {"huge entry size", [](std::vector<u8>& im) {
             // Offset 42 is e_phentsize and 44 is e_phnum, so the table claims 0xFFFF * 0xFFFF =
             // 0xFFFE0001 bytes.
             store_le<u16>(im.data() + 42, 0xFFFF);
             store_le<u16>(im.data() + 44, 0xFFFF);
         }, false},
        // Only the first 24 bytes of a header are read, so a table may end right after p_memsz.
        {"table ends after p_memsz", [](std::vector<u8>& im) {
             im.resize(kPh + 24);
             // The segment's data was cut off with the rest of the image, so offset and file size
             // are cleared. An offset past the end is refused even when there are no file bytes.
             set_ph(im, 0, 4, 0);
             set_ph(im, 0, 16, 0);
         }, true},
        {"no program headers", [](std::vector<u8>& im) { im.resize(52); store_le<u16>(im.data() + 44, 0); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::reset_machine();
        std::vector<u8> image = test::make_elf(kEntry, {{1, 0x00001000, bytes(0x10), 0}});
        c.edit(image);
        // A tight copy, so that AddressSanitizer sees any read past the image.
        std::vector<u8> exact(image.begin(), image.end());
        // resize and clear keep a vector's old allocation, so a read past a shortened image would
        // still hit memory owned by that vector.
        exact.shrink_to_fit();
        u32 entry = 0;
        EXPECT_EQ(load_elf_image(exact, entry), c.ok);
    }
}

TEST(ElfLoad, OnlyLittleEndianThirtyTwoBitMipsExecutablesAreLoaded) {
    // Each row overwrites one header field: byte 4 is the class, byte 5 the byte order, and the
    // 16-bit fields at 16 and 18 are the file type and the machine.
    const struct {
        const char* what;
        u32 at;
        u32 width;
        u32 value;
        bool ok;
    } cases[] = {
        {"as made", 4, 1, 1, true},
        {"64-bit class", 4, 1, 2, false},
        {"no class", 4, 1, 0, false},
        {"big-endian", 5, 1, 2, false},
        {"relocatable", 16, 2, 1, false},
        {"shared object", 16, 2, 3, false},
        {"x86-64", 18, 2, 62, false},
        {"i386", 18, 2, 3, false},
        {"AArch64", 18, 2, 183, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::reset_machine();
        std::vector<u8> image = test::make_elf(kEntry, {{1, 0x00001000, bytes(0x10), 0}});
        if (c.width == 1) image[c.at] = static_cast<u8>(c.value);
        else store_le<u16>(image.data() + c.at, static_cast<u16>(c.value));
        u32 entry = 0;
        EXPECT_EQ(load_elf_image(image, entry), c.ok);
        // A refused image writes nothing into the machine.
        EXPECT_EQ(ee::ram[0x1000], c.ok ? 0x41 : 0);
    }
}

TEST(ElfLoad, File) {
    test::reset_machine();
    u32 entry = 0;
    EXPECT_FALSE(load_elf_file(test::temp_path("missing.elf"), entry));
    // A folder opens for reading on Linux; it must be refused, not read as a huge file.
    EXPECT_FALSE(load_elf_file(TEST_TMP_DIR, entry));

    const std::vector<u8> image = test::make_elf(0x00100010, {{1, 0x80100000, bytes(0x20), 0x40}});
    const std::string path = test::temp_path("boot.elf");
    // Building the string from iterators keeps the zero bytes of the image; a C string would end
    // at the first one.
    test::write_text(path, std::string(image.begin(), image.end()));
    ASSERT_TRUE(load_elf_file(path, entry));
    EXPECT_EQ(entry, 0x00100010u);
    EXPECT_EQ(ee::ram[0x00100000], 0x41);
    std::remove(path.c_str());
}

TEST(ElfLoad, CopiesAreReportedToTheWatch) {
    test::reset_machine();
    // The watch names the plain RAM address while the segment is linked at 0x80100000, so the
    // report must use the translated address.
    ASSERT_TRUE(ee::parse_watch("100000,4", ee::watch));
    const std::vector<u8> image = test::make_elf(kEntry, {{1, 0x80100000, {1, 2, 3, 4, 5, 6}, 0x10}});
    test::StderrCapture capture;
    u32 entry = 0;
    ASSERT_TRUE(load_elf_image(image, entry));
    EXPECT_EQ(capture.text(), "[watch] span from 00100000: word 00100000 = 04030201 via boot:load_exec, pc 0x00000000\n");
}

// Follows the pointers at kGuestArgv as offsets into RAM and reads each string up to its zero
// byte. argc must not exceed the number of arguments written.
std::vector<std::string> guest_strings(u32 argc) {
    std::vector<std::string> out;
    for (u32 i = 0; i < argc; ++i) {
        const u32 p = load_le<u32>(ee::ram + kGuestArgv + 4 * i);
        out.emplace_back(reinterpret_cast<const char*>(ee::ram + p));
    }
    return out;
}

TEST(GuestArguments, Layout) {
    test::reset_machine();
    // Three pointers and a null take 16 bytes, so the text starts at 0x810. The strings are packed
    // without alignment: 21 characters plus a zero byte put the second at 0x826.
    std::vector<std::string> args = {"cdrom0:\\ABCD_123.45;1", "-fast", ""};
    EXPECT_EQ(write_guest_argv(args), 0x800u);
    EXPECT_EQ(load_le<u32>(ee::ram + 0x800), 0x810u);
    EXPECT_EQ(load_le<u32>(ee::ram + 0x804), 0x810u + 22);
    EXPECT_EQ(load_le<u32>(ee::ram + 0x808), 0x810u + 22 + 6);
    EXPECT_EQ(load_le<u32>(ee::ram + 0x80C), 0u);
    EXPECT_EQ(guest_strings(3), args);
    EXPECT_EQ(ee::ram[0x810 + 22 + 6], 0);

    test::reset_machine();
    // With no arguments only the null pointer is written, so the word after it keeps its fill.
    std::memset(ee::ram + 0x800, 0xFF, 16);
    std::vector<std::string> none;
    EXPECT_EQ(write_guest_argv(none), 0x800u);
    EXPECT_EQ(load_le<u32>(ee::ram + 0x800), 0u);
    EXPECT_EQ(ee::ram[0x804], 0xFF);
}

TEST(GuestArguments, TooLargeForRamIsCut) {
    // One argument whose text ends exactly at the end of EE RAM fits.
    test::reset_machine();
    // One pointer and the null end at 0x808, and one more byte is kept for the string's
    // terminator.
    const std::size_t room = ee::kRamSize - 0x808 - 1;
    std::vector<std::string> args = {std::string(room, 'x')};
    {
        test::StderrCapture capture;
        write_guest_argv(args);
        EXPECT_EQ(capture.text(), "");
    }
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(load_le<u32>(ee::ram + 0x800), 0x808u);
    EXPECT_EQ(ee::ram[ee::kRamSize - 2], 'x');
    EXPECT_EQ(ee::ram[ee::kRamSize - 1], 0);

    // Past the end: the argument is dropped and the list the caller counts shrinks with it.
    test::reset_machine();
    // The list is cut at the first argument that does not fit, so "c" is dropped too although it
    // is short.
    args = {"cdrom0:\\A;1", "b", std::string(ee::kRamSize, 'y'), "c"};
    test::StderrCapture capture;
    write_guest_argv(args);
    EXPECT_EQ(capture.text(), "[ee] guest arguments cut to 2 of 4: the rest would pass the end of EE RAM\n");
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(load_le<u32>(ee::ram + 0x808), 0u);
    EXPECT_EQ(guest_strings(2), (std::vector<std::string>{"cdrom0:\\A;1", "b"}));
    // The table is sized for the two arguments kept, so the text starts at 0x80C. It takes 12 + 2
    // bytes and ends before 0x81A, where a wrongly kept "c" would begin.
    EXPECT_EQ(ee::ram[0x81A], 0);
    EXPECT_EQ(ee::ram[ee::kRamSize - 1], 0);
}

// A path with a device or drive prefix passes through unchanged. Otherwise the part after the last
// slash or backslash is put in upper case and wrapped as a cdrom0 name with ";1".
TEST(GuestArguments, ArgumentZeroOfTheBoot) {
    const struct {
        const char* path;
        const char* guest;
    } cases[] = {
        {"game/abcd_123.45", "cdrom0:\\ABCD_123.45;1"},
        {"abcd_123.45", "cdrom0:\\ABCD_123.45;1"},
        {"/home/me/disc/Mixed.Elf", "cdrom0:\\MIXED.ELF;1"},
        {"dir\\sub\\slus_201.23", "cdrom0:\\SLUS_201.23;1"},
        {"a\\b/c.elf", "cdrom0:\\C.ELF;1"},
        {"caf\xC3\xA9.elf", "cdrom0:\\CAF\xC3\xA9.ELF;1"},  // only ASCII letters change
        {"C:\\games\\abcd_123.45", "C:\\games\\abcd_123.45"},
        {"c:/games/abcd_123.45", "c:/games/abcd_123.45"},
        {"cdrom0:\\ABCD_123.45;1", "cdrom0:\\ABCD_123.45;1"},
        {"host0:abcd_123.45", "host0:abcd_123.45"},
    };
    for (const auto& c : cases) EXPECT_EQ(guest_argument0(c.path), c.guest) << c.path;
}

TEST(Boot, HandsTheArgumentsToTheMainThread) {
    test::reset_machine();
    boot(0x00100008, {"game/abcd_123.45", "--one", "two"});
    EXPECT_EQ(ee::cpu.pc, 0x00100008u);
    EXPECT_EQ(ee::cpu.gpr[ee::kA0].uw[0], 3u);
    EXPECT_EQ(ee::cpu.gpr[ee::kA1].uw[0], 0x800u);
    EXPECT_EQ(load_le<u32>(ee::ram + 0x800), 0x810u);
    EXPECT_EQ(guest_strings(3), (std::vector<std::string>{"cdrom0:\\ABCD_123.45;1", "--one", "two"}));
    EXPECT_EQ(hw::event_time(0), 0x5A0000u);

    test::reset_machine();
    // An empty list gets no made-up argument zero: the count is 0, and the null must replace the
    // 0xFF fill.
    std::memset(ee::ram + 0x800, 0xFF, 8);
    boot(0x00100008, {});
    EXPECT_EQ(ee::cpu.gpr[ee::kA0].uw[0], 0u);
    EXPECT_EQ(load_le<u32>(ee::ram + 0x800), 0u);
}

}  // namespace
