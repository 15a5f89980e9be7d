/*
 * Builds small ISO 9660 images in memory, mounts them through the disc module and checks the file
 * table, name lookup, sector reads and second-layer detection that result. Record descriptions are
 * encoded into an Iso buffer, mount hands a copy of it to the module through a reader callback,
 * and the tests then query the module's free functions. The mounted image is one state for the
 * whole process, each mount replacing the last, so the first test has to run before any other.
 * Later tests mount what they need themselves. The last test mounts a real image file, made by an
 * external tool, through open instead.
 */
#include "disc/disc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "support/test_support.h"

namespace ps2::disc {

// Lives in the namespace of FileEntry so that argument-dependent lookup finds it when std::map and
// std::pair compare their values inside gtest or the standard library.
inline bool operator==(const FileEntry& a, const FileEntry& b) {
    return a.first_sector == b.first_sector && a.size == b.size && a.directory == b.directory;
}

// gtest finds this by argument-dependent lookup and uses it in failure messages, so it must stay
// in the namespace of FileEntry. Without it a failed comparison would print raw bytes.
inline void PrintTo(const FileEntry& e, std::ostream* os) {
    *os << "{sector " << e.first_sector << ", size " << e.size << (e.directory ? ", directory}" : "}");
}

}  // namespace ps2::disc

namespace {

using ps2::u32;
using ps2::u64;
using ps2::u8;
using ps2::disc::FileEntry;
using ps2::disc::kSectorSize;

// Bit 1 of the flags byte marks a directory. It is a mask and not the whole value: flags of 0x03
// still mean a directory, 0x01 do not.
constexpr u8 kDirectoryFlag = 0x02;

// The fields of one directory record before encoding. The id is stored as given, version suffix
// included, and the extent counts sectors from the start of the layer that holds the record, not
// from the start of the image.
struct Record {
    std::string id;
    u32 extent = 0;
    u32 size = 0;
    u8 flags = 0;
};

// The size defaults to one sector, enough for the short directories in most images here. A
// directory whose records spill into further sectors needs its real size, because the reader goes
// by this length.
Record dir(const std::string& id, u32 extent, u32 size = kSectorSize) { return {id, extent, size, kDirectoryFlag}; }
Record file(const std::string& id, u32 extent, u32 size) { return {id, extent, size, 0}; }

// Lays a record out as on disc: 33 bytes of fixed fields, then the identifier, padded to an even
// length. "A.TXT;1" gives 33 + 7 = 40 bytes, "PAD" 36, and the one-byte names of "." and ".." give
// 34. The length must fit in one byte, so an id can have at most 221 characters.
std::vector<u8> encode(const Record& r) {
    std::size_t length = 33 + r.id.size();
    length += length & 1;
    std::vector<u8> bytes(length, 0);
    bytes[0] = static_cast<u8>(length);
    // ISO 9660 stores extent and size twice, little-endian and then big-endian. Only the
    // little-endian halves are filled; the big-endian ones at 6 and 14 stay zero.
    ps2::store_le<u32>(&bytes[2], r.extent);
    ps2::store_le<u32>(&bytes[10], r.size);
    bytes[25] = r.flags;
    bytes[32] = static_cast<u8>(r.id.size());
    std::memcpy(&bytes[33], r.id.data(), r.id.size());
    return bytes;
}

// A hand-made ISO 9660 image: just the bytes the reader looks at.
struct Iso {
    std::vector<u8> bytes;

    // Everything starts as zeros, so sectors a test does not write hold no descriptor and no
    // records.
    explicit Iso(u32 sectors) : bytes(static_cast<std::size_t>(sectors) * kSectorSize, 0) {}
    // Throws if the sector lies outside the image. Only its first byte is checked, which is enough
    // because the image is a whole number of sectors.
    u8* sector(u32 n) { return &bytes.at(static_cast<std::size_t>(n) * kSectorSize); }

    // Writes a primary volume descriptor at the given sector. The volume size decides where the
    // search for a second layer begins, and it may differ from the real size of the image. The
    // root extent is relative to the layer, whose start is 16 sectors before the descriptor.
    void descriptor(u32 at, u32 volume_sectors, u32 root_extent, u32 root_size = kSectorSize) {
        u8* d = sector(at);
        d[0] = 0x01;
        std::memcpy(d + 1, "CD001", 5);
        d[6] = 1;
        ps2::store_le<u32>(d + 80, volume_sectors);
        // The root's name is a single zero byte. It is built with a count because a plain "\0"
        // literal would convert to an empty string.
        std::vector<u8> root = encode({std::string(1, '\0'), root_extent, root_size, kDirectoryFlag});
        std::memcpy(d + 156, root.data(), root.size());
    }

    // Writes the "." and ".." records, then the others; a record that does not fit moves to the next sector.
    void directory(u32 at, const std::vector<Record>& records) {
        // Both records point at the directory itself, even "..", which on a real disc names the
        // parent. Together they take 68 bytes, the offset at which the damaged images place their
        // bad records.
        std::vector<Record> all = {dir(std::string(1, '\0'), at), dir(std::string(1, '\1'), at)};
        all.insert(all.end(), records.begin(), records.end());
        std::size_t pos = static_cast<std::size_t>(at) * kSectorSize;
        for (const Record& r : all) {
            std::vector<u8> encoded = encode(r);
            // A record may not cross a sector boundary. At offset 2030 a 36-byte record would end
            // at 2066, past 2048, so it goes to the next sector and the 18 bytes left behind stay
            // zero.
            if (pos % kSectorSize + encoded.size() > kSectorSize) pos = (pos / kSectorSize + 1) * kSectorSize;
            raw(pos, encoded);
            pos += encoded.size();
        }
    }

    // Overwrites bytes without regard to what is there, so a test can plant malformed records
    // after a valid directory has been written. The data must not be empty, because the check is
    // made on the last byte written.
    void raw(std::size_t offset, const std::vector<u8>& data) {
        bytes.at(offset + data.size() - 1);  // bounds check
        std::memcpy(&bytes[offset], data.data(), data.size());
    }

    // Valid records from one offset up to another, so that a record placed after them is reached.
    void filler(std::size_t from, std::size_t to) {
        while (from < to) {
            std::size_t length = std::min<std::size_t>(to - from, 254);
            // Keeps the last piece long enough for a record. With 270 bytes to fill, a record of
            // 254 would leave 16, so 200 is used and 70 remain. From 68 to 2000 the lengths are
            // seven times 254 and then 154.
            if (to - from - length < 34 && to - from > 254) length = 200;
            std::vector<u8> r = encode(file("PAD", 30, 1));
            // Stretching the record past its name and updating its length byte keeps it valid; the
            // added bytes are zeros.
            r.resize(length, 0);
            r[0] = static_cast<u8>(length);
            raw(from, r);
            from += length;
        }
    }
};

// Held by shared_ptr in both the test and the reader callback, so the test can inspect the calls
// after mounting and the callback stays valid for as long as it is mounted.
struct ReadLog {
    std::vector<std::pair<u64, u64>> reads;  // (offset, count) of every reader call
};

// Mounts bytes held by the reader itself, so the mount outlives the test's locals.
void mount_uncaptured(const std::vector<u8>& bytes, const std::string& name = "test.iso",
                      std::shared_ptr<ReadLog> log = nullptr) {
    // The bytes are copied, so changing or destroying the caller's image later does not affect
    // what is mounted. This also allows passing a temporary.
    auto data = std::make_shared<const std::vector<u8>>(bytes);
    ps2::disc::mount(
        name, data->size(),
        [data, log](u64 offset, void* destination, u64 count) -> u64 {
            // Logged before the bounds test, so calls that start past the end of the image are
            // recorded too.
            if (log) log->reads.emplace_back(offset, count);
            if (offset >= data->size()) return 0;
            // A read across the end returns fewer bytes than asked and leaves the rest of the
            // destination alone; filling it is left to the module.
            u64 n = std::min<u64>(count, data->size() - offset);
            std::memcpy(destination, data->data() + offset, n);
            return n;
        },
        nullptr);
}

// The same, returning the log line.
std::string mount(const std::vector<u8>& bytes, const std::string& name = "test.iso",
                  std::shared_ptr<ReadLog> log = nullptr) {
    // Has to exist before the mount, since the line is written to stderr during it.
    test::StderrCapture capture;
    mount_uncaptured(bytes, name, std::move(log));
    return capture.text();
}

std::map<std::string, FileEntry> table() { return ps2::disc::files(); }

std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& [key, entry] : ps2::disc::files()) out.push_back(key);
    return out;
}

// Needs genisoimage on the PATH. A failure is reported with EXPECT, which does not stop the test,
// so the path is returned even when no image was made. The quotes keep paths with spaces in one
// piece.
std::string make_iso(const std::string& folder) {
    std::string iso = test::temp_path("image.iso");
    std::string command = "genisoimage -quiet -o '" + iso + "' '" + folder + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return iso;
}

// The bytes repeat every 251 positions, which does not divide the sector size, so sectors differ
// from one another. Sector 1 starts at 2048 % 251 = 40 in the cycle, with seed + 29 instead of
// seed, and a read from the wrong sector shows.
std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

// Runs first: the process has never mounted anything yet.
TEST(Disc, WithoutAnImageNothingIsReadOrFound) {
    ASSERT_FALSE(ps2::disc::is_open()) << "this test must run before any mount in the process";
    std::vector<u8> destination(kSectorSize, 0xAA);
    EXPECT_FALSE(ps2::disc::read_sectors(0, 1, destination.data()));
    // With no image the buffer is left untouched, unlike a read past the end of a mounted image,
    // which fills it with zeros.
    EXPECT_EQ(destination, std::vector<u8>(kSectorSize, 0xAA));
    // A count of zero fails here as well, though it succeeds once an image is mounted.
    EXPECT_FALSE(ps2::disc::read_sectors(0, 0, destination.data()));
    EXPECT_FALSE(ps2::disc::find_file("cdrom0:\\SYSTEM.CNF;1"));
    EXPECT_TRUE(ps2::disc::range_ready(0, 1));
    EXPECT_EQ(ps2::disc::layer1_start(), 0u);
    EXPECT_EQ(ps2::disc::sector_count(), 0u);
}

// The layout shared by the table and lookup tests.
Iso sample_image() {
    // The root is at sector 20, DATA at 21 and DATA/MOVIE at 22. The files point at sectors 30 to
    // 37, which stay zero because only their table entries matter.
    Iso iso(40);
    iso.descriptor(16, 40, 20);
    iso.directory(20, {
                          file("ABC.TXT;1", 30, 11),
                          {"DATA", 21, kSectorSize, 0x03},  // a hidden directory is a directory
                          file("lower.bin;1", 31, 5000),
                          file("NOVERSION", 32, 1),
                          file("Dup.Txt;1", 33, 1),
                          file("DUP.TXT;2", 34, 2),  // the later record of a key wins
                          {"HIDDEN.BIN;1", 35, 3, 0x01},  // only bit 1 of the flags makes a directory
                      });
    iso.directory(21, {file("FILE.BIN;1", 36, 4096), dir("MOVIE", 22)});
    iso.directory(22, {file("OPEN.PSS;1", 37, 123)});
    return iso;
}

TEST(Disc, FileTableHoldsUpperCasedPathsOfFilesAndDirectories) {
    Iso iso = sample_image();
    std::string line = mount(iso.bytes, "sample.iso");
    const std::map<std::string, FileEntry> expected = {
        {"ABC.TXT", {30, 11, false}},       {"DATA", {21, kSectorSize, true}},
        {"DATA/FILE.BIN", {36, 4096, false}}, {"DATA/MOVIE", {22, kSectorSize, true}},
        {"DATA/MOVIE/OPEN.PSS", {37, 123, false}}, {"DUP.TXT", {34, 2, false}},
        {"HIDDEN.BIN", {35, 3, false}},     {"LOWER.BIN", {31, 5000, false}},
        {"NOVERSION", {32, 1, false}},
    };
    EXPECT_EQ(table(), expected);
    // The count covers every table entry, directories included: seven files and two directories
    // make nine.
    EXPECT_EQ(line, "[disc] sample.iso: 9 files, 40 sectors, layer 1 at 0\n");

    // A second mount replaces the table.
    Iso other(40);
    other.descriptor(16, 40, 20);
    other.directory(20, {file("ONLY.BIN;1", 25, 1)});
    mount(other.bytes);
    EXPECT_EQ(keys(), std::vector<std::string>{"ONLY.BIN"});
}

TEST(Disc, RecordsAtOrPastTheDirectoryLengthAreNotRead) {
    // The length covers ".", ".." and A.TXT;1 exactly; B.TXT;1 follows in the same sector.
    Iso iso(40);
    // 2 * 34 + 40 = 108 bytes, so B.TXT;1 starts at offset 108, the first byte that no longer
    // belongs to the directory.
    iso.descriptor(16, 40, 20, static_cast<u32>(2 * 34 + encode(file("A.TXT;1", 30, 1)).size()));
    iso.directory(20, {file("A.TXT;1", 30, 1), file("B.TXT;1", 31, 1)});
    mount(iso.bytes);
    EXPECT_EQ(keys(), std::vector<std::string>{"A.TXT"});
}

TEST(Disc, LongDirectoriesAreReadToTheirEndOrTheImageEnd) {
    // Records at the start of chosen sectors of a 40-sector root; the image ends 20 sectors into it.
    for (u32 image_sectors : {100u, 80u}) {
        SCOPED_TRACE(image_sectors);
        Iso iso(image_sectors);
        // The length stops 100 bytes short of 40 full sectors, so the last sector is only partly
        // covered. F39 starts at 39 * 2048 = 79872, below the length of 81820, and must still be
        // found.
        iso.descriptor(16, 40, 60, 40 * kSectorSize - 100);
        iso.directory(60, {});
        std::vector<std::string> expected;
        // The sectors between the chosen ones are all zeros. A zero length byte therefore ends
        // only its own sector, and the walk has to go on to the next.
        for (u32 k : {1u, 15u, 16u, 17u, 19u, 31u, 32u, 39u}) {
            // With 80 sectors the image ends before F31, F32 and F39, leaving five names; with 100
            // all eight fit. Writing one of the missing records would fail the bounds check.
            if (60 + k >= image_sectors) continue;
            std::string name = "F" + std::to_string(k);
            iso.raw((60 + k) * kSectorSize, encode(file(name, 30, k)));
            expected.push_back(name);
        }
        std::sort(expected.begin(), expected.end());
        mount(iso.bytes);
        EXPECT_EQ(keys(), expected);
    }
}

TEST(Disc, FindFileAcceptsTheNameFormsGamesUse) {
    mount(sample_image().bytes);
    struct Case {
        const char* name;
        const char* key;  // nullptr: not found
    };
    const Case cases[] = {
        {"cdrom0:\\DATA\\FILE.BIN;1", "DATA/FILE.BIN"},
        {"cdrom:/data/file.bin", "DATA/FILE.BIN"},
        {"DATA/FILE.BIN", "DATA/FILE.BIN"},
        {"/DATA/FILE.BIN", "DATA/FILE.BIN"},
        {"cdrom0:\\\\\\data\\file.bin;1", "DATA/FILE.BIN"},
        {"///data/file.bin;1;2", "DATA/FILE.BIN"},
        {"cdrom0:\\abc.txt;1", "ABC.TXT"},
        {"cdrom0:abc.txt", "ABC.TXT"},
        {"abc.txt", "ABC.TXT"},
        {"host0:Data/Movie/Open.Pss", "DATA/MOVIE/OPEN.PSS"},
        {"cdrom0:\\DATA", "DATA"},
        {"x:y:DATA/FILE.BIN", nullptr},  // only the text after the first colon is the path
        {"DATA/", nullptr},
        {"MOVIE/OPEN.PSS", nullptr},
        {"abc.txt ", nullptr},
        {".", nullptr},
        {"..", nullptr},
        {"DATA/.", nullptr},
        {"", nullptr},
        {"cdrom0:", nullptr},
        {"////", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FileEntry> found = ps2::disc::find_file(c.name);
        if (c.key == nullptr) {
            EXPECT_FALSE(found);
        } else {
            ASSERT_TRUE(found);
            // Comparing with the table entry shows that the lookup gave the right file and not
            // just some file.
            EXPECT_EQ(*found, ps2::disc::files().at(c.key));
        }
    }
}

TEST(Disc, ReadSectorsFillsWhatTheImageLacksWithZeros) {
    // Ten full sectors and 1000 bytes of an eleventh. The sector count rounds down to 10, yet the
    // partial sector 10 can be read.
    std::vector<u8> bytes(10 * kSectorSize + 1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 13 + 1);
    mount(bytes);
    EXPECT_EQ(ps2::disc::sector_count(), 10u);

    std::vector<u8> out(4 * kSectorSize, 0xAA);
    // The read counts as a success because its first 1000 bytes exist; the other 7192 are zeros.
    EXPECT_TRUE(ps2::disc::read_sectors(10, 4, out.data()));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1000, bytes.begin() + 10 * kSectorSize));
    EXPECT_EQ(std::vector<u8>(out.begin() + 1000, out.end()), std::vector<u8>(4 * kSectorSize - 1000, 0));

    // All of these start past the last byte, so nothing can be read and the whole buffer is
    // cleared. The largest value also checks the range arithmetic: 0xFFFFFFFF + 4 wraps to 3 in 32
    // bits, which would look like a valid end.
    for (u32 first : {11u, 12u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(first);
        std::fill(out.begin(), out.end(), 0xAA);
        EXPECT_FALSE(ps2::disc::read_sectors(first, 4, out.data()));
        EXPECT_EQ(out, std::vector<u8>(4 * kSectorSize, 0));
    }

    std::fill(out.begin(), out.end(), 0xAA);
    // Sector 11 is past the end, but a request for no sectors succeeds and writes nothing.
    EXPECT_TRUE(ps2::disc::read_sectors(11, 0, out.data()));
    EXPECT_EQ(out, std::vector<u8>(4 * kSectorSize, 0xAA));

    EXPECT_TRUE(ps2::disc::read_sectors(2, 1, out.data()));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + kSectorSize, bytes.begin() + 2 * kSectorSize));
}

TEST(Disc, OffsetsBeyondFourGigabytesAreComputedInSixtyFourBits) {
    auto log = std::make_shared<ReadLog>();
    auto range_tests = std::make_shared<std::vector<std::pair<u64, u64>>>();
    test::StderrCapture capture;
    ps2::disc::mount(
        "big.iso", u64{9} << 30,
        [log](u64 offset, void* destination, u64 count) -> u64 {
            log->reads.emplace_back(offset, count);
            std::memset(destination, 0x5C, count);
            return count;
        },
        [range_tests](u64 offset, u64 length) {
            range_tests->emplace_back(offset, length);
            return false;
        });
    EXPECT_EQ(ps2::disc::sector_count(), (u64{9} << 30) / kSectorSize);
    // Mounting reads from the image too, and those calls must not count below.
    log->reads.clear();
    std::vector<u8> out(2 * kSectorSize);
    // 0x300000 * 2048 is 0x180000000; cut to 32 bits it would be 0x80000000. Both sectors must
    // arrive in a single reader call.
    EXPECT_TRUE(ps2::disc::read_sectors(0x300000, 2, out.data()));
    ASSERT_EQ(log->reads.size(), 1u);
    EXPECT_EQ(log->reads[0], std::make_pair(u64{0x300000} * kSectorSize, u64{2} * kSectorSize));
    // The offset is exactly 4 GB, which would become 0 in 32 bits. The callback's answer of false
    // has to come back unchanged.
    EXPECT_FALSE(ps2::disc::range_ready(0x200000, 3));
    ASSERT_EQ(range_tests->size(), 1u);
    EXPECT_EQ((*range_tests)[0], std::make_pair(u64{0x100000000}, u64{3} * kSectorSize));
}

TEST(Disc, SecondLayerIsFoundAfterTheFirstVolume) {
    constexpr u32 kVolume = 40;
    // A layer starts 16 sectors before its descriptor. Here 34 + 16 = 50, which is 10 sectors into
    // the search that begins at the end of the first volume.
    constexpr u32 kLayer1 = kVolume - 6;  // its descriptor at kVolume + 10
    Iso iso(kLayer1 + 40);
    iso.descriptor(16, kVolume, 20);
    iso.directory(20, {file("L0.BIN;1", 30, 100), file("SHARED.BIN;1", 31, 200), dir("COMMON", 21)});
    iso.directory(21, {file("A.BIN;1", 32, 1)});
    // Before the descriptor: a supplementary descriptor, which is not a volume's.
    iso.sector(kVolume + 3)[0] = 0x02;
    std::memcpy(iso.sector(kVolume + 3) + 1, "CD001", 5);
    iso.descriptor(kLayer1 + 16, 30, 20);  // same relative root sector as layer 0
    // Extents in the second layer are relative to its start: root sector 20 is image sector 54,
    // and L1.BIN at 25 is listed at 59. SHARED.BIN exists in both layers and the second one wins,
    // while the contents of COMMON are merged.
    iso.directory(kLayer1 + 20, {file("L1.BIN;1", 25, 300), file("SHARED.BIN;1", 26, 400), dir("COMMON", 21)});
    iso.directory(kLayer1 + 21, {file("B.BIN;1", 27, 2)});

    std::string line = mount(iso.bytes, "dual.iso");
    EXPECT_EQ(ps2::disc::layer1_start(), kLayer1);
    const std::map<std::string, FileEntry> expected = {
        {"COMMON", {21 + kLayer1, kSectorSize, true}},
        {"COMMON/A.BIN", {32, 1, false}},
        {"COMMON/B.BIN", {27 + kLayer1, 2, false}},
        {"L0.BIN", {30, 100, false}},
        {"L1.BIN", {25 + kLayer1, 300, false}},
        {"SHARED.BIN", {26 + kLayer1, 400, false}},
    };
    EXPECT_EQ(table(), expected);
    EXPECT_EQ(line, "[disc] dual.iso: 6 files, 74 sectors, layer 1 at 34\n");
}

TEST(Disc, SecondLayerSearchLooksAtSixtyFourSectorsOnly) {
    constexpr u32 kVolume = 40;
    struct Case {
        u32 descriptor_at;
        u32 layer1;
    };
    // The search covers the 64 sectors from the end of the volume, offsets 0 to 63. A descriptor
    // at offset 63, sector 103, gives layer 1 at 87; one at offset 64 is not seen and the start
    // stays 0.
    const Case cases[] = {{kVolume + 16, kVolume}, {kVolume + 63, kVolume + 47}, {kVolume + 64, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.descriptor_at);
        Iso iso(c.descriptor_at + 10);
        iso.descriptor(16, kVolume, 20);
        iso.directory(20, {});
        iso.descriptor(c.descriptor_at, 10, 20);
        // The root is sector 20 of a layer that begins 16 sectors before the descriptor, hence
        // descriptor + 4.
        iso.directory(c.descriptor_at + 4, {file("L1.BIN", 3, 1)});
        mount(iso.bytes);
        EXPECT_EQ(ps2::disc::layer1_start(), c.layer1);
        EXPECT_EQ(ps2::disc::find_file("L1.BIN").has_value(), c.layer1 != 0);
    }
}

TEST(Disc, DirectoriesBelowTheDepthLimitAreListedButNotEntered) {
    // A chain D1/D2/.../D18, each directory also holding a file F. The root is depth 0 and the
    // directories down to depth 16 are entered, so D17 (the eighteenth level counting the root)
    // is listed while its contents are not.
    Iso iso(60);
    iso.descriptor(16, 60, 20);
    iso.directory(20, {dir("D1", 21)});
    for (u32 level = 1; level <= 18; ++level) {
        std::vector<Record> records = {file("F", 50, level)};
        if (level < 18) records.push_back(dir("D" + std::to_string(level + 1), 21 + level));
        // Directory D<n> sits at sector 20 + n, and its record for the next one points to 21 + n.
        iso.directory(20 + level, records);
    }
    mount(iso.bytes);
    std::string path;
    for (u32 level = 1; level <= 18; ++level) {
        path += (level > 1 ? "/D" : "D") + std::to_string(level);
        SCOPED_TRACE(path);
        // D16 is the last directory entered. Its records give the entries for D17 and for its own
        // F, so directories are found one level further down than files.
        EXPECT_EQ(ps2::disc::find_file(path).has_value(), level <= 17);
        EXPECT_EQ(ps2::disc::find_file(path + "/F").has_value(), level <= 16);
    }
    EXPECT_EQ(ps2::disc::files().size(), 17u + 16u);
}

TEST(Disc, DirectoryExtentIsWalkedOnce) {
    // Two directories pointing back at the root and one at itself: without the guard the walk would
    // repeat the root 2^17 times within the depth limit.
    Iso iso(40);
    iso.descriptor(16, 40, 20);
    iso.directory(20, {dir("A", 20), dir("B", 20), file("F.BIN;1", 30, 1), dir("SELF", 21)});
    iso.directory(21, {dir("AGAIN", 21), file("G.BIN;1", 31, 1)});
    auto log = std::make_shared<ReadLog>();
    mount(iso.bytes, "loop.iso", log);
    EXPECT_EQ(keys(), (std::vector<std::string>{"A", "B", "F.BIN", "SELF", "SELF/AGAIN", "SELF/G.BIN"}));
    int root_reads = 0;
    // Adds one for each reader call that starts at the root's first sector.
    for (const auto& [offset, count] : log->reads) root_reads += offset == 20u * kSectorSize;
    EXPECT_EQ(root_reads, 1);
    EXPECT_LT(log->reads.size(), 100u);
}

TEST(Disc, DirectoriesThatFanOutGiveOneEntryPerRecord) {
    // A root of 24 sectors packed with directory records, each starting at one of the root's own
    // sectors and running to its end. Walking every such directory whole would enter each later
    // sector's records again under each name, entries growing with the square of the image.
    constexpr u32 kRoot = 20;
    constexpr u32 kRootSectors = 24;
    constexpr u32 kEnd = kRoot + kRootSectors;
    Iso iso(kEnd);
    iso.descriptor(16, kEnd, kRoot, kRootSectors * kSectorSize);
    std::vector<Record> records;
    for (u32 i = 0; i < 1200; ++i) {
        // Targets cycle through the root's 24 sectors. N0 covers the whole root again, N23 only
        // its last sector, and N24 starts over.
        const u32 target = kRoot + i % kRootSectors;
        records.push_back(dir("N" + std::to_string(i), target, (kEnd - target) * kSectorSize));
    }
    iso.directory(kRoot, records);
    auto log = std::make_shared<ReadLog>();
    mount(iso.bytes, "fan.iso", log);
    // The names are unique, so any record entered a second time under another directory would
    // raise the count above 1200.
    EXPECT_EQ(ps2::disc::files().size(), records.size());
    // Every sector is read once; the descriptor also for the volume size.
    std::map<u64, int> reads;
    // Calls are grouped by the sector they start in.
    for (const auto& [offset, count] : log->reads) ++reads[offset / kSectorSize];
    for (const auto& [sector, n] : reads) EXPECT_EQ(n, sector == 16 ? 2 : 1) << "sector " << sector;
}

// Gives the nested paths of a chain of directories all named D: three levels make D, D/D and
// D/D/D.
std::vector<std::string> chain_keys(int levels) {
    std::vector<std::string> out;
    std::string path;
    for (int level = 0; level < levels; ++level) out.push_back(path += (level ? "/D" : "D"));
    std::sort(out.begin(), out.end());
    return out;
}

// Each case spoils an image in one way, mounts it and checks what remains. Where a bad record
// could reasonably end the listing or be skipped, the names are left open and only the layer start
// and a sector read are checked.
TEST(Disc, DamagedImagesNeverCrashAndKeepWhatCanBeRead) {
    struct Case {
        const char* what;
        std::function<void(Iso&)> build;
        // An engaged but empty vector is different from no value: it demands an empty table.
        std::optional<std::vector<std::string>> keys;  // empty: only safety is checked
        u32 layer1 = 0;
    };
    const Case cases[] = {
        {"no descriptor", [](Iso&) {}, std::vector<std::string>{}},
        {"descriptor of the wrong type",
         [](Iso& iso) {
             iso.descriptor(16, 40, 20);
             iso.directory(20, {file("A", 30, 1)});
             // The rest of the image is valid, so the type byte alone has to cause the rejection.
             iso.sector(16)[0] = 0xFF;
         },
         std::vector<std::string>{}},
        {"root extent past the end", [](Iso& iso) { iso.descriptor(16, 40, 0xFFFFFFF0u, 0xFFFFFFFFu); },
         std::vector<std::string>{}},
        {"root of length zero",
         [](Iso& iso) {
             iso.descriptor(16, 40, 20, 0);
             iso.directory(20, {file("A", 30, 1)});
         },
         std::vector<std::string>{}},
        {"record too short for its fields",
         [](Iso& iso) {
             iso.descriptor(16, 40, 20, 2 * kSectorSize);
             iso.directory(20, {});
             // A length of 10 cannot hold the 33 bytes of fixed fields. NEXT follows in the second
             // sector of the directory.
             iso.raw(20 * kSectorSize + 68, {10, 0, 0, 0});
             iso.raw(21 * kSectorSize, encode(file("NEXT", 30, 1)));
         },
         std::nullopt},
        {"record crossing the end of its sector",
         [](Iso& iso) {
             iso.descriptor(16, 40, 20, 2 * kSectorSize);
             iso.directory(20, {});
             iso.filler(20 * kSectorSize + 68, 20 * kSectorSize + 2000);
             std::vector<u8> r = encode(file("CROSS", 30, 1));
             r.resize(100, 0);
             r[0] = 100;
             // At offset 2000 a length of 100 ends at 2100, 52 bytes into the next sector, where
             // NEXT overwrites the tail.
             iso.raw(20 * kSectorSize + 2000, r);
             iso.raw(21 * kSectorSize, encode(file("NEXT", 30, 1)));
         },
         std::nullopt},
        {"record running past the end of the directory",
         [](Iso& iso) {
             iso.descriptor(16, 40, 39);
             iso.directory(39, {});
             iso.filler(39 * kSectorSize + 68, 40 * kSectorSize - 8);
             // Only 8 bytes of the image are left, while the length claims 200. Even the fixed
             // fields would have to be read from beyond the end.
             iso.raw(40 * kSectorSize - 8, {200, 0, 30, 0, 0, 0, 0, 0});
         },
         std::nullopt},
        {"identifier length past the end of the image",
         [](Iso& iso) {
             iso.descriptor(16, 40, 39);
             iso.directory(39, {});
             iso.filler(39 * kSectorSize + 68, 40 * kSectorSize - 40);
             std::vector<u8> r = encode(file("END", 30, 1));
             r.resize(40, 0);
             r[0] = 40;
             // The record ends exactly with the image. A name of 255 bytes from offset 33 would
             // run 248 bytes past it.
             r[32] = 255;
             iso.raw(40 * kSectorSize - 40, r);
         },
         std::nullopt},
        {"identifier longer than its record",
         [](Iso& iso) {
             iso.descriptor(16, 40, 20);
             std::vector<u8> r = encode(file("LONGNAME", 30, 1));
             // The record is 42 bytes long, but a name of 200 would reach offset 233, well into
             // the records after it.
             r[32] = 200;
             iso.directory(20, {});
             iso.raw(20 * kSectorSize + 68, r);
             iso.raw(20 * kSectorSize + 68 + r.size(), encode(file("NEXT", 31, 1)));
         },
         std::nullopt},
        {"directory and file extents past the end",
         [](Iso& iso) {
             iso.descriptor(16, 40, 20);
             // Entries are listed with the extents they claim even if these lie outside the image.
             // GONE cannot be entered, and that must not keep the records after it from being
             // listed.
             iso.directory(20, {dir("GONE", 0xFFFFFF00u, 0xFFFFFFFFu), file("FAR", 0xFFFFFFFFu, 0xFFFFFFFFu),
                                file("NEXT", 30, 1)});
         },
         std::vector<std::string>{"FAR", "GONE", "NEXT"}},
        {"directory cut short by the end of the image",
         [](Iso& iso) {
             // The root claims three sectors from 39, but only the first exists.
             iso.descriptor(16, 40, 39, 3 * kSectorSize);
             iso.directory(39, {file("LAST", 30, 1)});
         },
         std::vector<std::string>{"LAST"}},
        {"every level claiming a 4 GB directory",
         [](Iso& iso) {
             iso.descriptor(16, 40, 20, 0xFFFFFFFFu);
             // Eighteen records are written, but the depth limit leaves the last one unread, so 17
             // names are expected.
             for (u32 level = 0; level < 18; ++level) iso.directory(20 + level, {dir("D", 21 + level, 0xFFFFFFFFu)});
         },
         chain_keys(17)},
        {"second descriptor below the first",
         [](Iso& iso) {
             iso.descriptor(16, 2, 20);  // the layer search starts at sector 2
             iso.directory(20, {file("A", 30, 1)});
             // The layer start is the descriptor's sector minus 16 in unsigned 32-bit arithmetic,
             // so 5 - 16 wraps to 0xFFFFFFF5. The value is expected as it is, and the first
             // layer's file must survive.
             iso.descriptor(5, 40, 20);
         },
         std::vector<std::string>{"A"}, 5u - 16u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Iso iso(40);
        c.build(iso);
        // Not captured, so that a sanitizer report during the walk reaches the test's output.
        mount_uncaptured(iso.bytes, "damaged.iso");
        if (c.keys) {
            EXPECT_EQ(keys(), *c.keys);
        }
        EXPECT_EQ(ps2::disc::layer1_start(), c.layer1);
        // Sector reads work whatever the file system holds.
        std::vector<u8> out(kSectorSize);
        EXPECT_TRUE(ps2::disc::read_sectors(16, 1, out.data()));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), iso.bytes.begin() + 16 * kSectorSize));
    }
}

TEST(Disc, OpenReadsAnImageMadeByGenisoimage) {
    std::string folder = test::temp_path("iso_root");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/data/movie").c_str(), 0755), 0);
    const std::string big = pattern(5000, 'a');
    test::write_text(folder + "/abc.txt", "hello disc\n");
    test::write_text(folder + "/data/file.bin", big);
    test::write_text(folder + "/data/movie/open.pss", "");
    std::string iso = make_iso(folder);

    test::StderrCapture capture;
    ASSERT_TRUE(ps2::disc::open(iso));
    std::string line = capture.text();
    EXPECT_EQ(keys(), (std::vector<std::string>{"ABC.TXT", "DATA", "DATA/FILE.BIN", "DATA/MOVIE",
                                                "DATA/MOVIE/OPEN.PSS"}));
    struct stat info {};
    ASSERT_EQ(stat(iso.c_str(), &info), 0);
    const u64 sectors = static_cast<u64>(info.st_size) / kSectorSize;
    EXPECT_EQ(ps2::disc::sector_count(), sectors);
    // The five entries are three files and two directories. The tool's names are listed in upper
    // case without a version suffix.
    EXPECT_EQ(line, "[disc] " + iso + ": 5 files, " + std::to_string(sectors) + " sectors, layer 1 at 0\n");
    EXPECT_TRUE(ps2::disc::files().at("DATA/MOVIE").directory);
    EXPECT_EQ(ps2::disc::files().at("DATA/MOVIE/OPEN.PSS").size, 0u);

    std::optional<FileEntry> entry = ps2::disc::find_file("cdrom0:\\DATA\\FILE.BIN;1");
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->directory);
    EXPECT_EQ(entry->size, big.size());
    // 5000 bytes take up three sectors, the last one only in part, so the comparison stops at the
    // file's size.
    std::vector<u8> out(3 * kSectorSize, 0xAA);
    EXPECT_TRUE(ps2::disc::read_sectors(entry->first_sector, 3, out.data()));
    EXPECT_EQ(std::string(out.begin(), out.begin() + 5000), big);
    entry = ps2::disc::find_file("abc.txt");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(ps2::disc::read_sectors(entry->first_sector, 1, out.data()));
    EXPECT_EQ(std::string(out.begin(), out.begin() + entry->size), "hello disc\n");

    // What does not open leaves the mounted image as it was.
    EXPECT_FALSE(ps2::disc::open(folder + "/missing.iso"));
    EXPECT_FALSE(ps2::disc::open(folder));
    EXPECT_TRUE(ps2::disc::find_file("DATA/FILE.BIN"));
    EXPECT_EQ(ps2::disc::sector_count(), sectors);
    // The captured text is still just the line of the first open, so the failed ones logged
    // nothing.
    EXPECT_EQ(capture.text(), line);
}

}  // namespace
