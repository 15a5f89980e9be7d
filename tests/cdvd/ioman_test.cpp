/*
 * Tests the IOP's file calls by opening, reading, seeking, closing, writing and asking for file
 * status through numbered ioman exports, with a few calls straight into the kernel's io functions.
 * Paths go into guest RAM, and results come back as a return value and as bytes in a guest buffer.
 * Open files sit in one kernel table of descriptors with a position each, so the calls in a test
 * build on each other and their order matters. The last tests save that table, load it again and
 * feed it damaged sections.
 */
#include "cdvd/ioman.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdvd/disc_fixture.h"
#include "iop/iop_support.h"
#include "state/stream.h"
#include "support/state_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
using ps2::u8;
namespace k = ps2::iop::kernel;

// Guest addresses for the path argument and for data; the path area is reused by each call that
// takes a path.
constexpr u32 kPath = 0x30000;
constexpr u32 kBuffer = 0x40000;
// 5000 bytes are two full sectors and 904 bytes, so reads can cross a sector boundary and also end
// in a partly filled sector.
const std::string kBig = disc_test::pattern(5000, 3);

// Mounts the suite's image on a fresh kernel, which leaves no file open, and wraps the exports so
// that negative error codes can be compared directly.
class Ioman : public Iop {
protected:
    static void SetUpTestSuite() {
        iso_ = disc_test::make_iso("ioman", {{"SYSTEM.CNF", "BOOT2 = cdrom0:\\MAIN.ELF;1\r\n"},
                                             {"DATA/FILE.BIN", kBig},
                                             {"DATA/EMPTY.BIN", ""}});
    }
    void SetUp() override {
        Iop::SetUp();
        disc_test::mount_iso(iso_);
    }

    static u32 path(const std::string& text) {
        std::memcpy(ps2::iop::ram + kPath, text.c_str(), text.size() + 1);
        return kPath;
    }
    // The last argument is the open flags, 1 here, which is the "flags 0x1" in the message for
    // unsupported devices.
    static s32 open(const std::string& text) { return static_cast<s32>(call_export("ioman", 4, path(text), 1)); }
    static s32 read(s32 fd, u32 at, u32 n) { return static_cast<s32>(call_export("ioman", 6, static_cast<u32>(fd), at, n)); }
    // Base 0 counts from the start, 1 from the current position and 2 from the end; the new
    // position is the result.
    static s32 seek(s32 fd, s32 offset, u32 base) {
        return static_cast<s32>(call_export("ioman", 8, static_cast<u32>(fd), static_cast<u32>(offset), base));
    }
    static std::string ram(u32 at, std::size_t n) { return std::string(reinterpret_cast<char*>(ps2::iop::ram) + at, n); }

    static std::string iso_;
};
std::string Ioman::iso_;

// Files get descriptors 3 to 63, which makes 61. A closed number is handed out again before higher
// ones, so after 3 is closed the next open gets 3 and not 5.
TEST_F(Ioman, DescriptorsAreTakenLowestFirstUpToSixtyOneFiles) {
    EXPECT_EQ(open("cdrom0:\\SYSTEM.CNF;1"), 3);
    EXPECT_EQ(open("cdrom0:\\SYSTEM.CNF;1"), 4);
    EXPECT_EQ(call_export("ioman", 5, 3), 0u);
    EXPECT_EQ(static_cast<s32>(call_export("ioman", 5, 3)), k::kBadDescriptor);
    EXPECT_EQ(open("cdrom0:\\SYSTEM.CNF;1"), 3);
    // Fills the 59 places that are left. The assertion stops at the first wrong number, as the
    // ones after it would only repeat the failure.
    for (s32 fd = 5; fd <= 63; ++fd) ASSERT_EQ(open("rom0:ROMVER"), fd);
    EXPECT_EQ(open("cdrom0:\\SYSTEM.CNF;1"), k::kTooManyFiles);
    // With the table full, freeing one in the middle makes exactly that number available.
    EXPECT_EQ(call_export("ioman", 5, 40), 0u);
    EXPECT_EQ(open("cdrom0:\\SYSTEM.CNF;1"), 40);
}

// The device name ignores case and a trailing number, while file names in rom0 are matched
// exactly. A missing file on a known device fails silently; an unknown device, or a path without
// one, also prints a line.
TEST_F(Ioman, OnlyTheDiscAndTheRomVersionOpen) {
    struct Case {
        const char* path;
        s32 result;
        bool unsupported_line;
    };
    const Case cases[] = {
        {"cdrom0:\\DATA\\FILE.BIN;1", 3, false}, {"CdRom:/data/file.bin", 3, false},
        {"cdrom0:\\DATA", -2, false},            {"cdrom0:\\MISSING.BIN;1", -2, false},
        {"rom0:ROMVER", 3, false},               {"rom0:romver", -2, false},
        {"rom1:OSDSYS", -2, false},              {"host0:DATA/FILE.BIN", -2, true},
        {"mc0:/BESLES/save", -2, true},          {"DATA/FILE.BIN", -2, true},
        {"cdromx:\\DATA\\FILE.BIN", -2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        test::StderrCapture capture;
        EXPECT_EQ(open(c.path), c.result);
        EXPECT_EQ(capture.text(), c.unsupported_line
                                      ? "[io] open " + std::string(c.path) + " (flags 0x1) on unsupported device\n"
                                      : "");
        // Closes what the case opened so that the next one gets 3 again. After a failed open
        // nothing is there, and the error result is ignored.
        k::io_close(3);
    }
    // The name is lowered and its digits are dropped; text without a colon has no device.
    EXPECT_EQ(k::io_device("CDROM12:x"), "cdrom");
    EXPECT_EQ(k::io_device("nothing"), "");
}

TEST_F(Ioman, ReadsCrossSectorsAndStopAtTheEnd) {
    const s32 fd = open("cdrom0:\\DATA\\FILE.BIN;1");
    // Ten bytes from 2040 are eight from the first sector and two from the second, the smallest
    // kind of read that needs both.
    EXPECT_EQ(seek(fd, 2040, 0), 2040);
    EXPECT_EQ(read(fd, kBuffer, 10), 10);
    EXPECT_TRUE(ram(kBuffer, 10) == kBig.substr(2040, 10));
    // The position is now 2050, so only 2950 of the 65536 bytes asked for exist, and the result
    // says so.
    EXPECT_EQ(read(fd, kBuffer, 0x10000), 5000 - 2050);
    EXPECT_TRUE(ram(kBuffer, 5000 - 2050) == kBig.substr(2050));
    // At the end a read gives 0, which is not an error; a descriptor that isn't open gives a
    // negative code instead.
    EXPECT_EQ(read(fd, kBuffer, 10), 0);
    EXPECT_EQ(read(fd + 1, kBuffer, 10), k::kBadDescriptor);

    const s32 rom = open("rom0:ROMVER");
    EXPECT_EQ(read(rom, kBuffer, 100), 15);
    EXPECT_EQ(ram(kBuffer, 15), "0220EC20060210\n");
    const s32 empty = open("cdrom0:\\DATA\\EMPTY.BIN;1");
    EXPECT_EQ(read(empty, kBuffer, 100), 0);
}

// The length comes from the guest and can be anything, so the copy must stop at the end of RAM,
// and the position may move only by what was really copied.
TEST_F(Ioman, AReadNeverRunsPastIopRamWhateverItsLength) {
    const s32 fd = open("cdrom0:\\DATA\\FILE.BIN;1");
    const u32 near_end = ps2::iop::kRamSize - 100;
    std::memset(ps2::iop::ram + ps2::iop::kRamSize, 0xEE, 16);
    // Only 100 bytes fit. Address plus length doesn't fit in 32 bits here, so a check made on a
    // 32-bit sum would let the read through.
    EXPECT_EQ(read(fd, near_end, 0xFFFFFFFF), 100);
    EXPECT_TRUE(ram(near_end, 100) == kBig.substr(0, 100));
    EXPECT_EQ(ps2::iop::ram[ps2::iop::kRamSize], 0xEE);
    // A seek by 0 from the current position is the way to ask for it: 100, not the length asked
    // for.
    EXPECT_EQ(seek(fd, 0, 1), 100);
    // A mirror address lands in the same RAM.
    EXPECT_EQ(read(fd, 0x80000000 | kBuffer, 0x7FFFFFFF), 4900);
    EXPECT_TRUE(ram(kBuffer, 4900) == kBig.substr(100));
}

// Targets before the start become 0 and targets past the end become the size. The cases share one
// descriptor, so those with base 1 start from the result of the case before: 4900 + 50 is 4950,
// and 4950 - 6000 ends at 0.
TEST_F(Ioman, SeeksAreClampedToTheFile) {
    const s32 fd = open("cdrom0:\\DATA\\FILE.BIN;1");
    struct Case {
        s32 offset;
        u32 base;
        s32 position;
    };
    // An unknown base such as 7 counts from the start. The smallest 32-bit value is written as a
    // difference because 0x80000000 alone would be unsigned.
    const Case cases[] = {{100, 2, 5000},  {-5, 0, 0},      {-100, 2, 4900}, {50, 1, 4950},
                          {-6000, 1, 0},   {0x7FFFFFFF, 1, 5000}, {3000, 7, 3000}, {-0x7FFFFFFF - 1, 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " from " << c.base);
        EXPECT_EQ(seek(fd, c.offset, c.base), c.position);
    }
    EXPECT_EQ(seek(fd + 1, 0, 0), k::kBadDescriptor);
    // The kernel call takes 64-bit offsets, so the extremes are tried there too: from 0 up to the
    // size, then from 5000 back to 0.
    EXPECT_EQ(k::io_seek(fd, INT64_MAX, 1), 5000);
    EXPECT_EQ(k::io_seek(fd, INT64_MIN, 1), 0);
}

// The record is 40 bytes with the mode at 0, the size at 8 and zeros elsewhere. The mode is 0x17
// for a file and 0x27 for a folder. Bytes 40 to 47 must keep the filler, and a failure must leave
// the whole buffer alone.
TEST_F(Ioman, StatGivesModeAndSizeOfDiscEntriesOnly) {
    struct Case {
        const char* path;
        s32 result;
        u32 mode;
        u32 size;
    };
    const Case cases[] = {{"cdrom0:\\DATA\\FILE.BIN;1", 0, 0x17, 5000},
                          {"cdrom0:\\DATA", 0, 0x27, 2048},
                          {"cdrom0:\\NONE", -2, 0, 0},
                          {"host0:DATA/FILE.BIN", -2, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::memset(ps2::iop::ram + kBuffer, 0x77, 48);
        EXPECT_EQ(static_cast<s32>(call_export("ioman", 16, path(c.path), kBuffer)), c.result);
        if (c.result != 0) {
            EXPECT_EQ(ram(kBuffer, 48), std::string(48, 0x77));
            continue;
        }
        std::string expected(40, '\0');
        std::memcpy(&expected[0], &c.mode, 4);
        std::memcpy(&expected[8], &c.size, 4);
        EXPECT_EQ(ram(kBuffer, 48), expected + std::string(8, 0x77));
    }
}

// Descriptors 1 and 2 print to the console up to the first zero byte, but the result is the full
// length. A write to an open file also reports its full length yet prints and stores nothing, and
// descriptor 0 is refused.
TEST_F(Ioman, WritesPrintTheConsoleAndGoNowhereElse) {
    // The count 5 carries the inner zero and the letters after it, so the output "ab" shows where
    // printing stops.
    std::memcpy(ps2::iop::ram + kBuffer, "ab\0cd", 5);
    test::StderrCapture capture;
    EXPECT_EQ(call_export("ioman", 7, 1, kBuffer, 5), 5u);
    EXPECT_EQ(call_export("ioman", 7, 2, kBuffer, 1), 1u);
    const s32 fd = open("rom0:ROMVER");
    EXPECT_EQ(call_export("ioman", 7, static_cast<u32>(fd), kBuffer, 5), 5u);
    EXPECT_EQ(static_cast<s32>(call_export("ioman", 7, 0, kBuffer, 5)), k::kBadDescriptor);
    EXPECT_EQ(capture.text(), "[iop-tty] ab[iop-tty] a");
    // No zero byte anywhere: the text stops after one pass over RAM.
    std::memset(ps2::iop::ram, 'x', ps2::iop::kRamSize);
    test::StderrCapture quiet;
    // The length is given back unchanged, although the text printed is only as long as RAM.
    EXPECT_EQ(call_export("ioman", 7, 1, 0, 0xFFFFFFFF), 0xFFFFFFFFu);
    EXPECT_EQ(quiet.text().size(), std::string("[iop-tty] ").size() + ps2::iop::kRamSize);
}

// Exports without an implementation give -1 whatever their arguments are, so a caller sees an
// ordinary failure.
TEST_F(Ioman, UnprovidedExportsAnswerMinusOne) {
    for (u32 number : {9u, 10u, 11u, 12u, 13u, 14u, 15u, 17u, 20u, 21u, 25u, 27u, 31u}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(call_export("ioman", number, 3, 4, 5, 6), 0xFFFFFFFFu);
    }
}

// Reads a whole file in one call without a descriptor. A folder and a missing file both give an
// empty result, so the caller can't tell the two apart.
TEST_F(Ioman, WholeDiscFilesForTheModuleLoader) {
    EXPECT_EQ(k::read_disc_file("cdrom0:\\DATA\\FILE.BIN;1"), std::vector<u8>(kBig.begin(), kBig.end()));
    EXPECT_TRUE(k::read_disc_file("cdrom0:\\DATA").empty());
    EXPECT_TRUE(k::read_disc_file("cdrom0:\\NONE").empty());
}

// Saves a table with a gap, a disc file in its middle and a ROM file partly read, then checks that
// numbers, positions and contents return.
TEST_F(Ioman, OpenFilesSurviveASnapshot) {
    open("cdrom0:\\SYSTEM.CNF;1");
    const s32 fd = open("cdrom0:\\DATA\\FILE.BIN;1");
    const s32 rom = open("rom0:ROMVER");
    // Leaves 3 free below the open 4 and 5; the open at the end must get 3 again, which shows that
    // the gap was kept.
    k::io_close(3);
    seek(fd, 3000, 0);
    read(rom, kBuffer, 4);
    const std::vector<u8> saved = test::save_section(k::io_save_state);
    ps2::iop::kernel::reset();
    EXPECT_EQ(test::load_section(saved, k::io_save_state), 0u);
    EXPECT_EQ(test::save_section(k::io_save_state), saved);
    EXPECT_EQ(read(fd, kBuffer, 4), 4);
    EXPECT_TRUE(ram(kBuffer, 4) == kBig.substr(3000, 4));
    // Four of the ROM file's 15 bytes were read before the save, so 11 are left, beginning after
    // "0220".
    EXPECT_EQ(read(rom, kBuffer, 100), 11);
    EXPECT_EQ(ram(kBuffer, 11), "EC20060210\n");
    EXPECT_EQ(open("cdrom0:\\SYSTEM.CNF;1"), 3);

    // Files of earlier versions hold the tag alone: no file is open after them.
    EXPECT_EQ(test::load_section(std::vector<u8>(saved.begin(), saved.begin() + 8), k::io_save_state, 8), 0u);
    EXPECT_EQ(k::io_close(fd), k::kBadDescriptor);
}

// A loaded entry must have a descriptor from 3 to 63 and a position no greater than its size. A
// file held in memory must bring as many bytes as its size, and a disc file none. An entry that
// breaks a rule fails the load and names the descriptor.
TEST_F(Ioman, CraftedOpenFilesFailTheLoad) {
    // Tag, count 1, descriptor, first sector, size 15, position, contents count 15, bytes, in-memory flag.
    auto entry = [](s32 fd, u32 size, ps2::u64 position, u32 contents, u8 in_memory) {
        ps2::state::Writer w;
        w.section("iopio");
        u32 count = 1;
        u32 first = 0;
        w.io_field(count);
        w.io_field(fd);
        w.io_field(first);
        w.io_field(size);
        w.io_field(position);
        w.io_field(contents);
        // For the count 0xFFFFFFFF only four bytes are written, so the section claims far more
        // than it holds without the test needing that much memory.
        std::vector<u8> bytes(contents == 0xFFFFFFFF ? 4 : contents, 'r');
        w.io(bytes.data(), bytes.size());
        w.io_field(in_memory);
        return w.bytes();
    };
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        const char* message;
    };
    const Case cases[] = {
        {"descriptor 64", entry(64, 15, 0, 15, 1), "iopio: open file 64 is not valid"},
        {"descriptor 1", entry(1, 0, 0, 0, 0), "iopio: open file 1 is not valid"},
        {"position past the size", entry(3, 15, 16, 15, 1), "iopio: open file 3 is not valid"},
        {"contents shorter than the size", entry(3, 100, 0, 15, 1), "iopio: open file 3 is not valid"},
        {"contents of a disc file", entry(3, 15, 0, 15, 0), "iopio: open file 3 is not valid"},
        {"contents count past the file", entry(3, 15, 0, 0xFFFFFFFF, 1), "state file is truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            test::load_section(c.bytes, k::io_save_state);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // After a failed load the descriptor must not be open, so a bad entry leaves nothing half
        // loaded behind.
        EXPECT_EQ(k::io_close(3), k::kBadDescriptor);
    }
    // The entry count follows the 8-byte tag, lowest byte first. Changing its first and last byte
    // turns 1 into 0x7F0000FF, while only one entry is present, so the load must throw.
    std::vector<u8> many = entry(3, 0, 0, 0, 0);
    many[8] = 0xFF;
    many[11] = 0x7F;
    EXPECT_THROW(test::load_section(many, k::io_save_state), std::runtime_error);
    // A sound entry of the same shape loads.
    EXPECT_EQ(test::load_section(entry(5, 15, 15, 15, 1), k::io_save_state), 0u);
    EXPECT_EQ(k::io_close(5), 0);
}

}  // namespace
