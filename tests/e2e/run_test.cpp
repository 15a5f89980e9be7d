/*
 * Runs the velomar program on small guest ELFs and checks what a user sees from outside: exit
 * code, stderr lines, guest memory and the files it writes. A test picks options and environment
 * settings, starts one or more runs, then compares the captured stderr, where peeked memory
 * appears as lines that can be turned into an address-to-word map. Frame and cycle totals are
 * matched exactly against the closing line, so a change in timing or wording shows up here. The
 * disc tests also need genisoimage and isoinfo on the host, since they build their images on the
 * spot.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using ps2::u32;
using test::lines_of;
using test::lines_starting;
using test::peeked_words;

// The size test has to come first: with a tail longer than the text, the subtraction would wrap
// around and compare would throw instead of the function returning false.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The NUL-terminated guest text at an address, taken from peeked words.
std::string peeked_text(const std::map<u32, u32>& words, u32 address) {
    // Peeked words are keyed by their aligned address with the lowest byte first. For 0x823 the
    // lookup uses word 0x820 and shifts right by 24, which gives its top byte.
    std::string text;
    for (;; ++address) {
        auto it = words.find(address & ~3u);
        // Running out of peeked words adds a marker, so a peek window that is too short fails the
        // comparison instead of passing as a shorter text.
        if (it == words.end()) return text + "<end of peek>";
        char c = static_cast<char>(it->second >> (8 * (address & 3)));
        if (c == '\0') return text;
        text += c;
    }
}

// Builds the closing line of a run, newline included. Passed to ends_with, it also proves that
// nothing is printed after it, peek lines among them.
std::string final_line(u32 frames, unsigned long long cycles, const std::string& reason) {
    return "[ee] stopped after " + std::to_string(frames) + " frames, " + std::to_string(cycles) +
           " cycles: " + reason + "\n";
}

const std::string kFrameLimit = "frame limit reached";

// The basic run: one guest result in RAM and the exact cost of three frames, 3 * 0x5A0000 =
// 17694720 cycles.
TEST(Run, DemoSumsIntoRamAndStopsAtTheFrameLimit) {
    // PS2_PEEK takes a hexadecimal address and a hexadecimal length in bytes, here one word at
    // 0x180000.
    test::RunResult r = test::run_velomar({test::guest("demo.elf"), "--frames", "3"}, {"PS2_PEEK=180000,4"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(lines_starting(r.err, "[peek]"), std::vector<std::string>{"[peek] 00180000: 000013BA"});
    EXPECT_NE(r.err.find("[ee] halted: frame limit reached\n"), std::string::npos);
    EXPECT_TRUE(ends_with(r.err, final_line(3, 17694720, kFrameLimit))) << r.err;
    // Reports go to stderr, so stdout has to stay empty.
    EXPECT_EQ(r.out, "");
}

// A frame takes 0x5A0000 cycles by default and with --pal, and 0x4B0000 with --ntsc. When both
// options are given the later one decides, so "--ntsc --pal" costs two PAL frames. Three NTSC
// frames are 3 * 4915200 = 14745600 cycles.
TEST(Run, FrameLengthFollowsTheVideoMode) {
    struct Case {
        std::vector<std::string> options;
        u32 frames;
        unsigned long long cycles;
    };
    const Case cases[] = {
        {{"--frames", "1"}, 1, 0x5A0000},
        {{"--frames", "3", "--ntsc"}, 3, 14745600},
        {{"--ntsc", "--pal", "--frames", "2"}, 2, 2 * 0x5A0000},
        {{"--pal", "--ntsc", "--frames", "2"}, 2, 2 * 0x4B0000},
        {{"--frames", "5", "--run", "2"}, 2, 2 * 0x5A0000},  // --run wins over --frames
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {test::guest("demo.elf")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // Reads the first two option words, so a case needs at least two of them.
        SCOPED_TRACE(args[1] + " " + args[2]);
        test::RunResult r = test::run_velomar(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(ends_with(r.err, final_line(c.frames, c.cycles, kFrameLimit))) << r.err;
    }
}

TEST(Run, RunCountWithoutASnapshotEqualsFrames) {
    test::RunResult run = test::run_velomar({test::guest("demo.elf"), "--run", "2"}, {"PS2_PEEK=180000,4"});
    test::RunResult frames = test::run_velomar({test::guest("demo.elf"), "--frames", "2"}, {"PS2_PEEK=180000,4"});
    EXPECT_EQ(run.exit_code, 0);
    // The whole stderr is compared, so the two options must agree in peeked memory, cycle total
    // and stop reason alike.
    EXPECT_EQ(run.err, frames.err);
    EXPECT_TRUE(ends_with(run.err, final_line(2, 2 * 0x5A0000, kFrameLimit))) << run.err;
}

// The length is in bytes and is rounded up to whole words: 0x14 bytes are five words, printed as
// four and then one on a second line with its own address, while a length of 1 still prints a full
// word. A zero length or a malformed setting prints no peek line, and the run still reaches its
// frame limit.
TEST(Run, PeekPrintsFourWordsALineUpToTheLength) {
    struct Case {
        const char* peek;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"PS2_PEEK=17fff8,14",
         {"[peek] 0017FFF8: 00000000 00000000 000013BA 00000000", "[peek] 00180008: 00000000"}},
        {"PS2_PEEK=180000,1", {"[peek] 00180000: 000013BA"}},
        {"PS2_PEEK=80180000,4", {"[peek] 80180000: 000013BA"}},  // mapped addresses go through the EE's reads
        {"PS2_PEEK=A0180000,4", {"[peek] A0180000: 000013BA"}},
        {"PS2_PEEK=180000,0", {}},
        {"PS2_PEEK=zz", {}},
        {"PS2_PEEK=180000", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peek);
        test::RunResult r = test::run_velomar({test::guest("demo.elf"), "--frames", "1"}, {c.peek});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(lines_starting(r.err, "[peek]"), c.lines);
        EXPECT_TRUE(ends_with(r.err, final_line(1, 0x5A0000, kFrameLimit)));
    }
}

// idle.elf has no translated code at its entry point, so the run ends before any frame or cycle is
// counted. That still gives exit code 0, and the missing address goes into the file named by
// --misses.
TEST(Run, MissingCodeStopsWithARegisterDumpAndIsRecorded) {
    std::string misses = test::temp_path("m.txt");
    // No Metal adapter exists on Linux, so the run says it draws in software.
    test::RunResult r =
        test::run_velomar({test::guest("idle.elf"), "--misses", misses}, {"PS2_GPU_BACKEND=metal"});
    EXPECT_EQ(r.exit_code, 0);
    const std::vector<std::string> expected = {
        "[gpu] no adapter",
        "[gs] WebGPU unavailable, using the software renderer",
        "[ee] no translated code at 0x00100000 (ra 0x00000000)",
        // a0 = argc 1 and a1 = the argument block; the boot clears everything else.
        "[ee]   r1  00000000 00000000 00000000 00000001",
        "[ee]   r5  00000800 00000000 00000000 00000000",
        "[ee]   r9  00000000 00000000 00000000 00000000",
        "[ee]   r13 00000000 00000000 00000000 00000000",
        "[ee]   r17 00000000 00000000 00000000 00000000",
        "[ee]   r21 00000000 00000000 00000000 00000000",
        "[ee]   r25 00000000 00000000 00000000 00000000",
        "[ee]   r29 00000000 00000000 00000000 00000000",
        "[ee] halted: missing code at 0x00100000 (ra 0x00000000)",
    };
    std::vector<std::string> lines = lines_of(r.err);
    // This must stop the test when it fails, because the next line builds a range of
    // expected.size() lines from the start of the output.
    ASSERT_GE(lines.size(), expected.size()) << r.err;
    // Only the first lines are fixed, in this order; what stands between them and the closing line
    // is left open.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected) << r.err;
    EXPECT_TRUE(ends_with(r.err, final_line(0, 0, "missing code at 0x00100000 (ra 0x00000000)"))) << r.err;
    EXPECT_EQ(test::read_text(misses), "100000\n");

    // The file is appended to, one line per run.
    r = test::run_velomar({test::guest("idle.elf"), "--misses", misses, "--arg", "x", "--arg", "y"});
    EXPECT_EQ(test::read_text(misses), "100000\n100000\n");
    // The fourth value on the r1 line is r4, which is a0: the boot path and two --arg values make
    // an argument count of 3.
    EXPECT_NE(r.err.find("[ee]   r1  00000000 00000000 00000000 00000003\n"), std::string::npos) << r.err;
    std::remove(misses.c_str());
}

// Checks the layout of the argument block. The peek covers 0x30 bytes from 0x800, just enough to
// hold the last text and its closing NUL at 0x82C.
TEST(Run, GuestArgumentsFollowTheBootPathAt0x800) {
    test::RunResult r = test::run_velomar(
        {test::guest("demo.elf"), "--frames", "1", "--arg", "hello", "--arg", "a b"}, {"PS2_PEEK=800,30"});
    EXPECT_EQ(r.exit_code, 0);
    std::map<u32, u32> words = peeked_words(r.err);
    // Three pointers and the closing 0; the texts start right after, one after the other.
    EXPECT_EQ(words[0x800], 0x810u);
    // The boot path has 18 characters and a NUL, so the next text starts 19 bytes on, at 0x823.
    // "hello" and its NUL take 6 more, which puts the third text at 0x829.
    EXPECT_EQ(words[0x804], 0x810u + 19);
    EXPECT_EQ(words[0x808], 0x810u + 19 + 6);
    EXPECT_EQ(words[0x80C], 0u);
    EXPECT_EQ(peeked_text(words, 0x810), "cdrom0:\\DEMO.ELF;1");
    EXPECT_EQ(peeked_text(words, 0x823), "hello");
    EXPECT_EQ(peeked_text(words, 0x829), "a b");
}

// A plain host path is reduced to its file name, put in upper case and given the cdrom0: prefix
// and the ;1 suffix. A path that already contains a colon reaches the guest unchanged, here
// because of the folder named host0:.
TEST(Run, BootPathBecomesADiscPathUnlessItHasADevice) {
    std::string folder = test::temp_path("boot");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string colon_folder = folder + "/host0:";
    ASSERT_EQ(mkdir(colon_folder.c_str(), 0755), 0);
    // The same program is copied under each name, so only the path differs between the cases.
    const std::string elf = test::read_text(test::guest("demo.elf"));
    struct Case {
        std::string path;
        std::string argument0;
    };
    const Case cases[] = {
        {folder + "/abcd_123.45", "cdrom0:\\ABCD_123.45;1"},
        {folder + "/Mixed.Elf", "cdrom0:\\MIXED.ELF;1"},
        {folder + "/game\\slus_200.00", "cdrom0:\\SLUS_200.00;1"},  // a backslash also ends the folder part
        {colon_folder + "/demo.elf", colon_folder + "/demo.elf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        test::write_text(c.path, elf);
        // The peek is 0x100 bytes long because the last case passes the full host path, which has
        // to fit behind the 8 bytes of pointers.
        test::RunResult r = test::run_velomar({c.path, "--frames", "1"}, {"PS2_PEEK=800,100"});
        EXPECT_EQ(r.exit_code, 0);
        std::map<u32, u32> words = peeked_words(r.err);
        // With a single argument the block is one pointer and the closing 0, so the text starts at
        // 0x808.
        EXPECT_EQ(words[0x800], 0x808u);
        EXPECT_EQ(words[0x804], 0u);
        EXPECT_EQ(peeked_text(words, 0x808), c.argument0);
        std::remove(c.path.c_str());
    }
}

TEST(Run, PatchesWriteMemoryAtBootAndEveryFrame) {
    std::string patches = test::temp_path("patches.txt");
    test::write_text(patches,
                     "0 180000 4 11111111\n"          // at boot: the demo's own store replaces it
                     "1 180004 4 CAFEF00D\n"          // every frame
                     "0 180008 4 FFFFFFFF\n"
                     "0 180008 2 BEEF\n"              // a 16-bit store keeps the upper half
                     "2 18000C 3 0123456789ABCDEF\n"  // at boot and every frame; width 3 stores 8 bytes
                     "0 80180014 1 5A\n"              // through the mapped store: KSEG0
                     "1 180018 4 22222222\n"
                     "not a patch\n"
                     "0 18001C 4 33333333\n");  // after the first bad group nothing is read
    const std::string peek = "PS2_PEEK=180000,20";

    // idle.elf stops before the first frame: only the boot patches have been written.
    test::RunResult boot = test::run_velomar({test::guest("idle.elf"), "--patches", patches}, {peek});
    EXPECT_EQ(boot.exit_code, 0);
    // The 8-byte value is stored low half first: 89ABCDEF at 0x18000C and 01234567 at 0x180010, on
    // the next peek line. The word at 0x18001C stays 0 because reading stopped at the bad line.
    EXPECT_EQ(lines_starting(boot.err, "[peek]"),
              (std::vector<std::string>{"[peek] 00180000: 11111111 00000000 FFFFBEEF 89ABCDEF",
                                        "[peek] 00180010: 01234567 0000005A 00000000 00000000"}));

    test::RunResult frames =
        test::run_velomar({test::guest("demo.elf"), "--frames", "2", "--patches", patches}, {peek});
    EXPECT_EQ(frames.exit_code, 0);
    // Compared with the boot-only run, three words change: the demo's result replaces the boot
    // patch at 0x180000, and the frame patches now appear at 0x180004 and 0x180018.
    EXPECT_EQ(lines_starting(frames.err, "[peek]"),
              (std::vector<std::string>{"[peek] 00180000: 000013BA CAFEF00D FFFFBEEF 89ABCDEF",
                                        "[peek] 00180010: 01234567 0000005A 22222222 00000000"}));
    EXPECT_TRUE(ends_with(frames.err, final_line(2, 2 * 0x5A0000, kFrameLimit)));

    // A frame patch onto the demo's result is written after the demo stored it.
    test::write_text(patches, "1 180000 4 44444444\n");
    frames = test::run_velomar({test::guest("demo.elf"), "--frames", "1", "--patches", patches}, {"PS2_PEEK=180000,4"});
    EXPECT_EQ(lines_starting(frames.err, "[peek]"), std::vector<std::string>{"[peek] 00180000: 44444444"});

    // The scratchpad, written by a boot patch and read back by the peek.
    test::write_text(patches, "0 70000010 4 12345678\n");
    boot = test::run_velomar({test::guest("idle.elf"), "--patches", patches}, {"PS2_PEEK=70000010,4"});
    EXPECT_EQ(lines_starting(boot.err, "[peek]"), std::vector<std::string>{"[peek] 70000010: 12345678"});
    std::remove(patches.c_str());
}

TEST(Run, DumpWritesEveryGuestMemory) {
    std::string dump = test::temp_path("dump.bin");
    test::RunResult r = test::run_velomar({test::guest("demo.elf"), "--frames", "1"}, {"PS2_DUMP=" + dump});
    EXPECT_EQ(r.exit_code, 0);
    const std::string bytes = test::read_text(dump);
    // 32 MB, 2 MB and 2 MB. EE RAM comes first, so an offset into the file below 32 MB equals the
    // guest's physical address.
    ASSERT_EQ(bytes.size(), 37748736u);  // EE RAM, IOP RAM, sound RAM
    // The explicit lengths here and below keep the NUL bytes; a string built from the literal
    // alone would end at the first one.
    EXPECT_EQ(bytes.substr(0x180000, 4), std::string("\xBA\x13\x00\x00", 4));
    // The argument block: the pointer 0x808, the closing 0, then the text.
    EXPECT_EQ(bytes.substr(0x800, 27), std::string("\x08\x08\0\0\0\0\0\0cdrom0:\\DEMO.ELF;1\0", 27));
    std::remove(dump.c_str());

    // A dump that cannot be written changes nothing else.
    test::RunResult plain = test::run_velomar({test::guest("demo.elf"), "--frames", "1"});
    test::RunResult failed =
        test::run_velomar({test::guest("demo.elf"), "--frames", "1"}, {"PS2_DUMP=/nonexistent/folder/dump.bin"});
    EXPECT_EQ(failed.exit_code, 0);
    // Equal stderr also means that the failed write is not reported.
    EXPECT_EQ(failed.err, plain.err);
}

// Tries a path that does not exist and a folder, which exists but is no image. Both give the error
// line and no [disc] line, and the guest still computes its result.
TEST(Run, DiscImageThatCannotBeOpenedIsReportedAndTheRunGoesOn) {
    std::string folder = test::temp_path("not_an_image");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (const std::string& image : {std::string("/nonexistent/game.iso"), folder}) {
        SCOPED_TRACE(image);
        test::RunResult r = test::run_velomar({test::guest("demo.elf"), "--frames", "1", "--disc", image},
                                              {"PS2_PEEK=180000,4"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.err.find("[ee] cannot open disc image " + image + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("[disc]"), std::string::npos);
        EXPECT_EQ(lines_starting(r.err, "[peek]"), std::vector<std::string>{"[peek] 00180000: 000013BA"});
        EXPECT_TRUE(ends_with(r.err, final_line(1, 0x5A0000, kFrameLimit))) << r.err;
    }
}

// The output of a shell command.
std::string command_output(const std::string& command) {
    // The output goes through a file because std::system returns only a status. The path is put in
    // single quotes for the shell.
    const std::string out = test::temp_path("command_output.txt");
    // A non-fatal check, since an ASSERT can only be used in a function that returns void.
    EXPECT_EQ(std::system((command + " > '" + out + "'").c_str()), 0) << command;
    return test::read_text(out);
}

// isoinfo's view of an image: the paths it lists (version suffix cut, upper case) and the volume size.
struct IsoListing {
    // Holds folders as well as files, and a set so that a path found in two volumes counts once.
    std::set<std::string> paths;
    unsigned long sectors = 0;
};

IsoListing isoinfo(const std::string& iso) {
    IsoListing listing;
    std::istringstream lines(command_output("isoinfo -f -i '" + iso + "'"));
    for (std::string line; std::getline(lines, line);) {
        // Drops the leading slash and everything from the semicolon on: "/DATA/A.TXT;1" becomes
        // "DATA/A.TXT". A folder has no semicolon; the count is then far larger than the line, and
        // substr simply takes the rest.
        line = line.substr(1, line.find(';') - 1);
        // The cast to unsigned char is needed because toupper is undefined for negative values.
        for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        listing.paths.insert(line);
    }
    const std::string info = command_output("isoinfo -d -i '" + iso + "'");
    const std::size_t at = info.find("Volume size is: ");
    EXPECT_NE(at, std::string::npos) << info;
    // The label is 16 characters long, and stoul stops at the first character after the digits.
    listing.sectors = std::stoul(info.substr(at + 16));
    return listing;
}

// Builds two separate volumes, joins them byte for byte and expects one mount with the files of
// both. The expected numbers come from isoinfo and the file size rather than from constants, so
// they follow whatever genisoimage lays out.
TEST(Run, TwoConcatenatedVolumesMountAsTwoLayers) {
    std::string images[2];
    // Both volumes have a data folder. Its path is the same in each, so the merged set holds five
    // paths, not six.
    const char* names[2][2] = {{"system.cnf", "data/a.txt"}, {"l1.bin", "data/b.txt"}};
    for (int layer = 0; layer < 2; ++layer) {
        const std::string folder = test::temp_path("layer" + std::to_string(layer) + "_root");
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((folder + "/data").c_str(), 0755), 0);
        for (const char* name : names[layer]) test::write_text(folder + "/" + name, std::string(100 + layer, 'x'));
        images[layer] = test::temp_path("layer" + std::to_string(layer) + ".iso");
        const std::string command = "genisoimage -quiet -o '" + images[layer] + "' '" + folder + "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    const std::string iso = test::temp_path("two_layers.iso");
    ASSERT_EQ(std::system(("cat '" + images[0] + "' '" + images[1] + "' > '" + iso + "'").c_str()), 0);
    const IsoListing first = isoinfo(images[0]);
    std::set<std::string> paths = first.paths;
    for (const std::string& path : isoinfo(images[1]).paths) paths.insert(path);
    struct stat info {};
    // The sector total comes from the size of the joined file, whereas the start of layer 1 comes
    // from the size recorded in the first volume's descriptor.
    ASSERT_EQ(stat(iso.c_str(), &info), 0);

    test::RunResult r = test::run_velomar({test::guest("demo.elf"), "--frames", "1", "--disc", iso});
    EXPECT_EQ(r.exit_code, 0);
    // The second volume's descriptor is its sector 16, so its layer starts where the first volume ends.
    const std::string line = "[disc] " + iso + ": " + std::to_string(paths.size()) + " files, " +
                             std::to_string(info.st_size / 2048) + " sectors, layer 1 at " +
                             std::to_string(first.sectors);
    EXPECT_EQ(lines_starting(r.err, "[disc]"), std::vector<std::string>{line}) << r.err;
}

// The single-volume case: the line still names layer 1, at sector 0, when there is no second
// volume.
TEST(Run, DiscImageIsMountedAtBoot) {
    std::string folder = test::temp_path("disc_root");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/data").c_str(), 0755), 0);
    test::write_text(folder + "/system.cnf", "BOOT2 = cdrom0:\\DEMO_000.01;1\r\n");
    test::write_text(folder + "/data/file.bin", std::string(3000, 'x'));
    std::string iso = test::temp_path("disc.iso");
    std::string command = "genisoimage -quiet -o '" + iso + "' '" + folder + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    struct stat info {};
    ASSERT_EQ(stat(iso.c_str(), &info), 0);

    test::RunResult r = test::run_velomar({test::guest("demo.elf"), "--frames", "1", "--disc", iso});
    EXPECT_EQ(r.exit_code, 0);
    // The count of 3 includes the data folder beside system.cnf and data/file.bin.
    const std::string line = "[disc] " + iso + ": 3 files, " + std::to_string(info.st_size / 2048) +
                             " sectors, layer 1 at 0";
    EXPECT_EQ(lines_starting(r.err, "[disc]"), std::vector<std::string>{line}) << r.err;
    EXPECT_EQ(r.err.find("cannot open disc image"), std::string::npos);
    EXPECT_TRUE(ends_with(r.err, final_line(1, 0x5A0000, kFrameLimit))) << r.err;
    std::remove(iso.c_str());
}

}  // namespace
