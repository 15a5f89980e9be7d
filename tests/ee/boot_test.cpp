/*
 * Checks how a guest program is started, by boot for the first one and by load_exec_ps2 for one
 * taken from the disc, through the state left in the global CPU, RAM, event list and executable
 * tables. IsoBuilder lays out a disc image in memory, mount serves it through a read callback, and
 * the LoadExec fixture pairs its files with registered translation tables. Each test resets the
 * machine before it sets options, patches or start values, then makes the call and reads the state
 * back.
 */
#include "ee/boot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "disc/disc.h"
#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/elf.h"
#include "ee/memory.h"
#include "ee/registry.h"
#include "frontend/run_options.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// Follows the argv table as the guest would: each entry is a guest address, used here as an offset
// into RAM, of a string that must end in a zero byte.
std::vector<std::string> guest_strings(u32 argc) {
    std::vector<std::string> out;
    for (u32 i = 0; i < argc; ++i) {
        const u32 p = load_le<u32>(ee::ram + kGuestArgv + 4 * i);
        out.emplace_back(reinterpret_cast<const char*>(ee::ram + p));
    }
    return out;
}

// Patches of each kind, so a test sees which ones a call applied.
void set_patches() {
    // The first field is the kind. Boot applies kinds 0 and 2 and leaves kind 1 alone; applied()
    // tells them apart by address and value and names them boot, both and frame.
    options.patches = {{0, 4, 0x100, 0x11111111}, {1, 4, 0x104, 0x22222222}, {2, 4, 0x108, 0x33333333}};
}

struct Applied {
    bool boot;
    bool frame;
    bool both;
};

Applied applied() {
    return {load_le<u32>(ee::ram + 0x100) == 0x11111111, load_le<u32>(ee::ram + 0x104) == 0x22222222,
            load_le<u32>(ee::ram + 0x108) == 0x33333333};
}

TEST(Boot, SeedsTheMainThreadAndSchedulesTheFirstFrame) {
    for (u8 pal : {1, 0}) {
        SCOPED_TRACE(static_cast<int>(pal));
        test::reset_machine();
        options.pal = pal;
        set_patches();
        ee::cpu.gpr[7].ud[0] = 0x1234;
        ee::cpu.budget = 77;
        boot(0x00100008, {"game/abcd_123.45", "--one", "two"});

        const ee::Cpu& c = ee::cpu;
        EXPECT_EQ(c.pc, 0x00100008u);
        EXPECT_EQ(c.gpr[ee::kA0].ud[0], 3u);
        EXPECT_EQ(c.gpr[ee::kA1].ud[0], 0x800u);
        EXPECT_EQ(c.gpr[7].ud[0], 0u);  // the context starts cleared
        EXPECT_EQ(c.cop0[ee::kCop0Status], 0x70010C01u);
        EXPECT_EQ(c.cop0[ee::kCop0PRId], 0x2E20u);
        EXPECT_EQ(c.vu0.vf[0][3], 0x3F800000u);
        EXPECT_EQ(load_le<u32>(ee::ram + 0x80C), 0u);
        // Three arguments need four table words, 0x800 to 0x80C with the zero at the end, so the
        // strings start at 0x810.
        EXPECT_EQ(load_le<u32>(ee::ram + 0x800), 0x810u);
        // The host path loses its folder, goes to upper case and gains the device and the ";1"
        // version; the other arguments stay as given.
        EXPECT_EQ(guest_strings(3), (std::vector<std::string>{"cdrom0:\\ABCD_123.45;1", "--one", "two"}));

        // The first event lies one frame ahead: 0x5A0000 = 5898240 cycles at 50 Hz or 0x4B0000 =
        // 4915200 at 60 Hz, both 294912000 cycles a second.
        EXPECT_EQ(hw::event_time(0), pal ? 0x5A0000u : 0x4B0000u);
        ASSERT_EQ(hw::events.size(), 1u);
        Applied a = applied();
        EXPECT_TRUE(a.boot);
        EXPECT_FALSE(a.frame);
        EXPECT_TRUE(a.both);
    }
}

TEST(Boot, ADiscThatCannotBeOpenedIsReportedAndTheBootGoesOn) {
    test::reset_machine();
    options.disc_path = test::temp_path("missing.iso");
    test::StderrCapture capture;
    boot(0x00100000, {"x.elf"});
    EXPECT_EQ(capture.text(), "[ee] cannot open disc image " + options.disc_path + "\n");
    EXPECT_EQ(ee::cpu.pc, 0x00100000u);
    EXPECT_EQ(hw::event_time(0), 0x5A0000u);
}

// A small ISO 9660 image: primary volume descriptor at sector 16, root directory at sector 18.
class IsoBuilder {
public:
    struct Record {
        std::string id;
        u32 sector;
        u32 size;
        bool directory = false;
    };

    // Places data at the next free sector and files it in the root directory.
    void add_file(const std::string& id, const std::vector<u8>& data) {
        const u32 sector = next_;
        next_ += static_cast<u32>((data.size() + disc::kSectorSize - 1) / disc::kSectorSize);
        // The division rounds up, so one byte over a sector takes two sectors. An empty file would
        // take none and share its sector with the next file, so it is given one.
        if (next_ == sector) ++next_;
        put(sector, data);
        root_.push_back({id, sector, static_cast<u32>(data.size())});
    }
    // A record whose extent and size are whatever the test says.
    void add_record(const Record& r) { root_.push_back(r); }
    // An empty directory (just "." and "..").
    void add_directory(const std::string& id) {
        const u32 sector = next_++;
        // The directory claims a whole sector but holds two records; the rest is zero, and a
        // record length of zero ends the list.
        put(sector, directory({{std::string(1, '\0'), sector, disc::kSectorSize, true},
                               {std::string(1, '\1'), kRootSector, disc::kSectorSize, true}}));
        root_.push_back({id, sector, disc::kSectorSize, true});
    }

    // Call it after the last add, because the root directory and the volume size are taken from
    // root_ and next_ as they stand. The root must fit in one sector, the size its own record
    // claims.
    std::vector<u8> build() {
        std::vector<Record> records = {{std::string(1, '\0'), kRootSector, disc::kSectorSize, true},
                                       {std::string(1, '\1'), kRootSector, disc::kSectorSize, true}};
        records.insert(records.end(), root_.begin(), root_.end());
        put(kRootSector, directory(records));
        std::vector<u8> pvd(disc::kSectorSize);
        pvd[0] = 1;
        std::memcpy(pvd.data() + 1, "CD001", 5);
        pvd[6] = 1;
        store_le<u32>(pvd.data() + 80, next_);  // volume space: the whole image, so no second layer
        const std::vector<u8> root = record(records[0]);
        // The root's one-byte name makes its record 33 + 1 = 34 bytes, exactly the room the
        // descriptor has for it at 156.
        std::memcpy(pvd.data() + 156, root.data(), root.size());
        put(16, pvd);
        image_.resize(static_cast<std::size_t>(next_) * disc::kSectorSize);
        return image_;
    }

private:
    static constexpr u32 kRootSector = 18;

    static std::vector<u8> record(const Record& r) {
        // Records have even length: "JUNK.BIN;1" has 10 characters, so 33 + 10 gets a pad byte and
        // makes 44, while "DIR" makes 36 without one. The length is stored in one byte, so a name
        // may have at most 221 characters.
        std::vector<u8> out(33 + r.id.size() + (r.id.size() % 2 == 0 ? 1 : 0));
        out[0] = static_cast<u8>(out.size());
        store_le<u32>(out.data() + 2, r.sector);
        store_le<u32>(out.data() + 10, r.size);
        out[25] = r.directory ? 2 : 0;
        out[32] = static_cast<u8>(r.id.size());
        std::memcpy(out.data() + 33, r.id.data(), r.id.size());
        return out;
    }
    static std::vector<u8> directory(const std::vector<Record>& records) {
        std::vector<u8> out;
        for (const Record& r : records) {
            std::vector<u8> one = record(r);
            out.insert(out.end(), one.begin(), one.end());
        }
        return out;
    }
    void put(u32 sector, const std::vector<u8>& data) {
        const std::size_t at = static_cast<std::size_t>(sector) * disc::kSectorSize;
        // Growing fills with zeros, so sectors that nothing writes, such as 17, read as zero.
        if (image_.size() < at + data.size()) image_.resize(at + data.size());
        std::memcpy(image_.data() + at, data.data(), data.size());
    }

    std::vector<u8> image_;
    std::vector<Record> root_;
    // Sector 16 has the descriptor and 18 the root, so files start at 20.
    u32 next_ = 20;
};

void mount(std::vector<u8> bytes) {
    // The callback shares ownership of the bytes, so they live as long as any copy of the callback
    // does.
    auto image = std::make_shared<std::vector<u8>>(std::move(bytes));
    disc::mount(
        "test.iso", image->size(),
        [image](u64 offset, void* destination, u64 count) -> u64 {
            // This has to come before the subtraction, which would wrap for an offset past the
            // end. A read across the end is cut short: 100 bytes asked for at 10 before the end
            // give 10.
            if (offset >= image->size()) return 0;
            const u64 n = std::min<u64>(count, image->size() - offset);
            std::memcpy(destination, image->data() + offset, n);
            return n;
        },
        nullptr);
}

void no_unit(ee::Cpu*, u32, u32) {}
// One entry for each 4-byte instruction of a 0x4000-byte unit: 0x4000 / 4 = 0x1000.
const u16 kNoEntries[0x1000] = {};
const ee::UnitInfo kBootUnits[] = {{0x00100000, 0x4000, no_unit, kNoEntries}};
const ee::UnitInfo kOtherUnits[] = {{0x00200000, 0x4000, no_unit, kNoEntries}};

constexpr u32 kBootEntry = 0x00100010;
constexpr u32 kOtherEntry = 0x00200020;

class LoadExec : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_machine();
        // A static local is initialised once in the process, while SetUp runs before each test, so
        // the names are registered only once.
        static const bool registered = [] {
            ee::register_boot_executable(kBootUnits, 1);
            ee::register_executable("BOOT_000.01", kBootUnits, 1);
            // JUNK.BIN, FAR.ELF, HUGE.ELF and DIR have tables, so their refusals must come from
            // the disc or the contents. NOTRANS.ELF has none and meets the missing-translation
            // refusal.
            for (const char* name : {"OTHER.ELF", "JUNK.BIN", "FAR.ELF", "HUGE.ELF", "DIR"}) {
                ee::register_executable(name, kOtherUnits, 1);
            }
            return true;
        }();
        (void)registered;
        ASSERT_TRUE(ee::switch_executable(""));

        IsoBuilder iso;
        // Has to be added first: it lands in sector 20, which the HUGE.ELF record names.
        iso.add_file("BOOT_000.01;1", test::make_elf(kBootEntry, {{1, 0x00100000, {1, 2, 3, 4}, 0}}));
        // Four bytes in the file but 0x10 in memory: the loader has to zero the other twelve.
        iso.add_file("OTHER.ELF;1", test::make_elf(kOtherEntry, {{1, 0x00200000, {5, 6, 7, 8}, 0x10}}));
        iso.add_file("NOTRANS.ELF;1", test::make_elf(kOtherEntry, {{1, 0x00200000, {9, 9, 9, 9}, 0}}));
        iso.add_file("JUNK.BIN;1", std::vector<u8>(100, 0x5A));
        iso.add_record({"FAR.ELF;1", 4000, 100});
        iso.add_record({"HUGE.ELF;1", 20, 0xFFFFF000});  // the boot executable's sectors, claimed 4 GiB long
        iso.add_directory("DIR");
        {
            test::StderrCapture quiet;
            mount(iso.build());
        }
        set_patches();
        ee::cpu.pc = 0x00300000;
        ee::cpu.budget = 1234;
    }

    // Runs LoadExecPS2 and gives back what it printed.
    std::string load(const std::string& path, const std::vector<std::string>& extra, bool expected) {
        test::StderrCapture capture;
        EXPECT_EQ(load_exec_ps2(ee::cpu, path, extra), expected) << path;
        return capture.text();
    }
};

TEST_F(LoadExec, RunsAnotherExecutableWithThePathAsArgumentZero) {
    const std::string path = "cdrom0:\\other.elf;1";
    EXPECT_EQ(load(path, {"-a", "bc"}, true), "[ee] LoadExecPS2: running OTHER.ELF from 0x00200020\n");
    EXPECT_EQ(ee::current_executable(), "OTHER.ELF");
    EXPECT_EQ(ee::cpu.pc, kOtherEntry | 1);  // translated code returns to the run loop
    EXPECT_EQ(ee::cpu.budget, 1234);
    EXPECT_EQ(ee::cpu.gpr[ee::kA0].ud[0], 3u);
    EXPECT_EQ(ee::cpu.gpr[ee::kA1].ud[0], 0x800u);
    EXPECT_EQ(ee::cpu.cop0[ee::kCop0Status], 0x70010C01u);
    EXPECT_EQ(guest_strings(3), (std::vector<std::string>{path, "-a", "bc"}));
    EXPECT_EQ(load_le<u32>(ee::ram + 0x80C), 0u);
    EXPECT_EQ(load_le<u32>(ee::ram + 0x00200000), 0x08070605u);
    EXPECT_EQ(load_le<u32>(ee::ram + 0x0020000C), 0u);
    Applied a = applied();
    EXPECT_FALSE(a.boot || a.frame || a.both);  // another executable's tables: no boot patches
}

TEST_F(LoadExec, TheBootExecutableAgainAppliesTheBootPatches) {
    // Starting from the other executable makes the switch back visible, and the negative budget
    // below shows that the call keeps whatever is left.
    ASSERT_TRUE(ee::switch_executable("OTHER.ELF"));
    ee::cpu.budget = -5;
    EXPECT_EQ(load("cdrom0:\\BOOT_000.01;1", {}, true), "[ee] LoadExecPS2: running BOOT_000.01 from 0x00100010\n");
    EXPECT_EQ(ee::current_executable(), "");
    EXPECT_EQ(ee::cpu.pc, kBootEntry | 1);
    EXPECT_EQ(ee::cpu.budget, -5);
    EXPECT_EQ(ee::cpu.gpr[ee::kA0].ud[0], 1u);
    EXPECT_EQ(guest_strings(1), (std::vector<std::string>{"cdrom0:\\BOOT_000.01;1"}));
    Applied a = applied();
    EXPECT_TRUE(a.boot);
    EXPECT_FALSE(a.frame);
    EXPECT_TRUE(a.both);
}

TEST_F(LoadExec, RefusalsSayWhyAndLeaveThePcAlone) {
    const struct {
        const char* path;
        const char* message;
        const char* executable_after;  // the tables are switched before the read
    } cases[] = {
        {"cdrom0:\\MISSING.ELF;1", "[ee] LoadExecPS2: cdrom0:\\MISSING.ELF;1 is not on the disc\n", ""},
        {"cdrom0:\\DIR", "[ee] LoadExecPS2: cdrom0:\\DIR is not on the disc\n", ""},
        {"cdrom0:\\NOTRANS.ELF;1",
         "[ee] LoadExecPS2: this build has no translation of NOTRANS.ELF; port.sh translates every executable on "
         "the disc\n",
         ""},
        {"cdrom0:\\FAR.ELF;1", "[ee] LoadExecPS2: cannot read cdrom0:\\FAR.ELF;1\n", "FAR.ELF"},
        {"cdrom0:\\HUGE.ELF;1", "[ee] LoadExecPS2: cannot read cdrom0:\\HUGE.ELF;1\n", "HUGE.ELF"},
        {"cdrom0:\\JUNK.BIN;1", "[ee] LoadExecPS2: cdrom0:\\JUNK.BIN;1 is not an executable\n", "JUNK.BIN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // An earlier case may have left its own tables current, as FAR.ELF does, so each one
        // starts again from the boot executable.
        ASSERT_TRUE(ee::switch_executable(""));
        ee::cpu.pc = 0x00300000;
        // A pattern that no argument table would hold, so the check below notices a block written
        // by a refused call.
        std::memset(ee::ram + 0x800, 0xEE, 16);
        EXPECT_EQ(load(c.path, {"-x"}, false), c.message);
        EXPECT_EQ(ee::current_executable(), c.executable_after);
        EXPECT_EQ(ee::cpu.pc, 0x00300000u);
        EXPECT_EQ(ee::cpu.budget, 1234);
        EXPECT_EQ(load_le<u32>(ee::ram + 0x800), 0xEEEEEEEEu);  // no new argument block
        EXPECT_FALSE(applied().boot);
    }
}

}  // namespace
