// The snapshot file as a whole: its layout, round trips, what a damaged file gives, how saving treats
// the file already at the path, and the host's requests.
#include "state/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/guest_word.h"
#include "ee/boot.h"
#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/hw/hw.h"
#include "ee/kernel/kernel.h"
#include "ee/memory.h"
#include "ee/registry.h"
#include "ee/run_loop.h"
#include "frontend/run_options.h"
#include "iop/bus.h"
#include "iop/kernel.h"
#include "iop/memory.h"
#include "state/stream.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// Offsets of the fixed part of the "ee" section.
constexpr std::size_t kEeTag = 12;
constexpr std::size_t kEeClock = kEeTag + 8 + sizeof(ee::Cpu) + ee::kRamSize + ee::kScratchpadSize;
constexpr std::size_t kEventCount = kEeClock + 4 * 8 + 1;

void boot_machine() {
    // The boot executable's tables, empty: a snapshot names the executable whose tables it ran on.
    static const bool registered = (ee::register_boot_executable(nullptr, 0), true);
    (void)registered;
    test::reset_machine();
    set_frame_count(0);
    state_loaded = false;
    ps2::boot(ee::kIdlePc, {"snap"});
}

std::vector<u8> save_bytes() {
    state::Writer w;
    state::serialize(w);
    return w.bytes();
}

std::vector<u8> typical_snapshot() {
    boot_machine();
    store_le<u32>(ee::ram + 0x100000, 0x12345678);
    store_le<u32>(iop::ram + 0x30000, 0xCAFEF00D);
    hw::io_values[0x1000F400] = 7;
    iop::io_registers[0x1F801450] = 9;
    return save_bytes();
}

// Where a section's tag starts; tags are searched after the memories of the "ee" section.
std::size_t tag_at(const std::vector<u8>& bytes, const char* name, std::size_t from = kEventCount) {
    char tag[8] = {};
    std::memcpy(tag, name, std::min<std::size_t>(std::strlen(name), sizeof tag));
    for (std::size_t i = from; i + 8 <= bytes.size(); ++i) {
        if (std::memcmp(bytes.data() + i, tag, 8) == 0) return i;
    }
    return std::string::npos;
}

std::string load_error(const std::vector<u8>& bytes) {
    test::StderrCapture capture;
    EXPECT_FALSE(state::load_buffer(bytes.data(), bytes.size()));
    std::vector<std::string> lines = test::lines_starting(capture.text(), "[state] cannot load: ");
    return lines.empty() ? capture.text() : lines.back().substr(21);
}

TEST(SnapshotFile, SectionsFollowTheMagicAndVersionInTheirFixedOrder) {
    const std::vector<u8> bytes = typical_snapshot();
    ASSERT_GT(bytes.size(), kEventCount);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 8), "PS2STATE");
    EXPECT_EQ(load_le<u32>(bytes.data() + 8), 19u);
    EXPECT_EQ(std::memcmp(bytes.data() + kEeTag, "ee\0\0\0\0\0\0", 8), 0);
    std::size_t at = kEventCount;
    for (const char* name : {"eekern", "eehw", "dmac", "vif", "vu", "ipu", "gs", "gif", "iop", "iopkern", "ioplibs",
                             "cdvd", "cdvdfsv", "iophw", "sio2", "spu2", "iopio", "sif", "end"}) {
        const std::size_t found = tag_at(bytes, name, at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found + 8;
    }
    // The boot executable's empty name, then the end tag closes the file.
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(load_le<u32>(bytes.data() + bytes.size() - 12), 0u);
}

TEST(SnapshotFile, SaveLoadSaveGivesTheSameBytes) {
    const std::vector<u8> first = typical_snapshot();
    boot_machine();  // a different machine to load over
    store_le<u32>(ee::ram + 0x200, 0xFFFFFFFF);
    hw::schedule_event(44, 123, [] {});
    ASSERT_TRUE(state::load_buffer(first.data(), first.size()));
    EXPECT_TRUE(state_loaded);
    EXPECT_EQ(load_le<u32>(ee::ram + 0x100000), 0x12345678u);
    EXPECT_EQ(load_le<u32>(iop::ram + 0x30000), 0xCAFEF00Du);
    EXPECT_EQ(save_bytes(), first);
}

TEST(SnapshotFile, LoadingRebuildsEachEventFromItsIdAndRestoresThePalFlag) {
    boot_machine();
    options.pal = 0;
    kernel::alarms[3] = kernel::Alarm{};
    hw::events.clear();
    for (s32 id : {101, 0, 5, 20}) hw::schedule_event(id, 0, [] {});
    const std::vector<u8> bytes = save_bytes();
    boot_machine();
    options.pal = 1;
    kernel::alarms[3] = kernel::Alarm{};
    ASSERT_TRUE(state::load_buffer(bytes.data(), bytes.size()));
    EXPECT_EQ(options.pal, 0);
    ASSERT_EQ(hw::events.size(), 4u);
    const u64 frames = frame_count();
    iop::i_stat = 0;
    hw::i_stat = 0;
    // The actions schedule events of their own, so they run from a copy of the list.
    const std::vector<hw::Event> loaded = hw::events;
    for (const hw::Event& e : loaded) e.action();
    EXPECT_EQ(iop::i_stat & (1u << 11), 1u << 11);                    // 101: the IOP's vertical-blank end
    EXPECT_EQ(frame_count(), frames + 1);                               // 0: the frame event
    EXPECT_NE(hw::timers[3].mode & hw::kTimerEquf, 0u);                // 5: timer 3 at its compare point
    EXPECT_EQ(kernel::fired_alarms, (std::deque<s32>{3}));             // 20: kernel alarm 3
}

// A file whose bytes are changed at one place.
struct Damage {
    const char* name;
    std::vector<u8> (*make)(std::vector<u8>);
    const char* text;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

void put_u32(std::vector<u8>& b, std::size_t at, u32 v) { store_le<u32>(b.data() + at, v); }

const Damage kDamages[] = {
    {"Empty", [](std::vector<u8>) { return std::vector<u8>{}; }, "state file is truncated"},
    {"OtherMagic", [](std::vector<u8> b) { b[0] = 'Q'; return b; }, "not a state file"},
    {"NextVersion", [](std::vector<u8> b) { put_u32(b, 8, state::kFormatVersion + 1); return b; },
     "state file from another version"},
    {"Version1", [](std::vector<u8> b) { put_u32(b, 8, 1); return b; }, "state file from another version"},
    {"CutInsideASection", [](std::vector<u8> b) { b.resize(tag_at(b, "iophw") + 20); return b; },
     "state file is truncated"},
    {"OtherTag", [](std::vector<u8> b) { b[tag_at(b, "eehw") + 3] = 'x'; return b; }, "state section mismatch at eehw"},
    {"InflatedEventCount", [](std::vector<u8> b) { put_u32(b, kEventCount, 0xFFFFFFFF); return b; },
     "state file is truncated"},
    {"InflatedThreadCount", [](std::vector<u8> b) { put_u32(b, tag_at(b, "eekern") + 8, 0x7FFFFFFF); return b; },
     "state file is truncated"},
    {"InflatedRegisterCount", [](std::vector<u8> b) { put_u32(b, tag_at(b, "eehw") + 24, 0xFFFFFFF0); return b; },
     "state file is truncated"},
    {"InflatedIopThreadCount", [](std::vector<u8> b) { put_u32(b, tag_at(b, "iopkern") + 8, 0x40000000); return b; },
     "state file is truncated"},
    {"InflatedNameLength", [](std::vector<u8> b) { put_u32(b, b.size() - 12, 0xFFFFFFFF); return b; },
     "state file is truncated"},
    {"UntranslatedExecutable",
     [](std::vector<u8> b) {
         const std::size_t at = b.size() - 12;
         put_u32(b, at, 7);
         const char name[] = "GAME.ELF";
         b.insert(b.begin() + static_cast<std::ptrdiff_t>(at + 4), name, name + 7);
         return b;
     },
     "state saved in GAME.EL, which this build did not translate"},
};

// The "ee" section's event list: the count, then id (4 bytes) and due time (8 bytes) per event.
std::size_t event_at(const std::vector<u8>& b, s32 id) {
    const u32 n = load_le<u32>(b.data() + kEventCount);
    for (u32 i = 0; i < n; ++i) {
        const std::size_t at = kEventCount + 4 + 12 * i;
        if (static_cast<s32>(load_le<u32>(b.data() + at)) == id) return at;
    }
    return std::string::npos;
}

// A machine that would spin after loading: every clock is checked against the others.
const Damage kSpinning[] = {
    {"FrameEventRenamed", [](std::vector<u8> b) { put_u32(b, event_at(b, hw::kFrameEvent), 7); return b; },
     "an EE event has the unknown id 7"},
    {"FrameEventTwice",
     [](std::vector<u8>) {
         boot_machine();
         hw::events.push_back({hw::kFrameEvent, 0x5A0000, vblank});
         return save_bytes();
     },
     "the EE frame event (id 0) is pending twice"},
    {"FrameDueNearTwoToTheSixtyThird",
     [](std::vector<u8> b) {
         store_le<u64>(b.data() + event_at(b, hw::kFrameEvent) + 4, u64{1} << 63);
         return b;
     },
     "the EE frame event (id 0) is due at cycle 9223372036854775808, far from the clock at 0"},
    {"IopCaughtUpFarAhead",
     [](std::vector<u8>) {
         boot_machine();
         hw::iop_clock = u64{1} << 40;
         return save_bytes();
     },
     "the IOP was caught up to cycle 1099511627776, far from the clock at 0"},
    {"IopTargetFarAhead",
     [](std::vector<u8>) {
         boot_machine();
         iop::target_cycles = iop::cycle_count + (u64{1} << 40);
         std::vector<u8> b = save_bytes();
         iop::target_cycles = iop::cycle_count;
         return b;
     },
     "the IOP's target cycle 1099511627776 lies far ahead of its clock at 0"},
};

class DamagedFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFile, IsRefusedWithItsText) {
    const std::vector<u8> bytes = GetParam().make(typical_snapshot());
    EXPECT_EQ(load_error(bytes), GetParam().text);
    EXPECT_FALSE(state_loaded);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFile, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });
INSTANTIATE_TEST_SUITE_P(Spinning, DamagedFile, ::testing::ValuesIn(kSpinning),
                         [](const ::testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });

TEST(SnapshotFile, AVersion7FileHasNoExecutableNameAndLoads) {
    std::vector<u8> bytes = typical_snapshot();
    put_u32(bytes, 8, 7);
    bytes.erase(bytes.end() - 12, bytes.end() - 8);
    // Before version 9 the drive and the open-file table held their tags alone: an idle drive (13 bytes
    // without waiters) and an empty table (4 bytes) go.
    const std::size_t iopio = tag_at(bytes, "iopio", tag_at(bytes, "iopkern"));
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(iopio + 8), bytes.begin() + static_cast<std::ptrdiff_t>(iopio + 12));
    const std::size_t cdvd = tag_at(bytes, "cdvd", tag_at(bytes, "iopkern"));
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(cdvd + 8), bytes.begin() + static_cast<std::ptrdiff_t>(cdvd + 21));
    // Before version 10 the file server's section was its tag alone: the stream flag and position go.
    const std::size_t fsv = tag_at(bytes, "cdvdfsv", cdvd);
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(fsv + 8), bytes.begin() + static_cast<std::ptrdiff_t>(fsv + 13));
    // Before version 18 the VIFs kept maps of the registers written to them: two empty ones (their counts).
    const std::size_t vif = tag_at(bytes, "vif") + 8;
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(vif),
                bytes.begin() + static_cast<std::ptrdiff_t>(tag_at(bytes, "vu", vif)));
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(vif), 8, 0);
    // Before version 17 the IPU kept a map of written registers: an empty one (its count).
    const std::size_t ipu = tag_at(bytes, "ipu") + 8;
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(ipu),
                bytes.begin() + static_cast<std::ptrdiff_t>(tag_at(bytes, "gs", ipu)));
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(ipu), 4, 0);
    // Before version 11 the GS kept CSR, IMR and an empty table of other registers, no drawing state.
    const std::size_t gs = tag_at(bytes, "gs", tag_at(bytes, "ipu")) + 8;
    const std::size_t gif = tag_at(bytes, "gif", gs);
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(gs), bytes.begin() + static_cast<std::ptrdiff_t>(gif));
    const std::vector<u8> old_gs(20, 0);
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(gs), old_gs.begin(), old_gs.end());
    // Before version 12 the GIF kept a map of written registers: an empty one (its count) instead of
    // the path states, mode word and tag counters.
    const std::size_t gif_data = tag_at(bytes, "gif", gs) + 8;
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(gif_data),
                bytes.begin() + static_cast<std::ptrdiff_t>(gif_data + 452));
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(gif_data), 4, 0);
    // Before version 15 the link held only its registers, receive flag and last transfer id (17 bytes),
    // and the SIO2 its 32 register words and two DMA flags (130 bytes).
    // (Searched from the GIF's data: the edits above moved everything behind them.)
    auto replace_body = [&bytes](const char* name, const char* next, std::size_t from, std::size_t size) {
        const std::size_t body = tag_at(bytes, name, from) + 8;
        const std::size_t end = tag_at(bytes, next, body);
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(body), bytes.begin() + static_cast<std::ptrdiff_t>(end));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(body), size, 0);
    };
    replace_body("sif", "end", gif_data, 17);
    replace_body("sio2", "spu2", gif_data, 130);
    // Before version 11 the DMA controller's section was a map of register values: an empty map (a zero
    // count) takes the place of the ten channel records and the seven global words.
    const std::size_t dmac = tag_at(bytes, "dmac") + 8;
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(dmac + 4), bytes.begin() + static_cast<std::ptrdiff_t>(dmac + 348));
    put_u32(bytes, dmac, 0);
    // Before version 14 the sound processor kept an echo of its 2 KiB of registers and its sound RAM.
    const std::size_t spu2 = tag_at(bytes, "spu2", tag_at(bytes, "iopkern")) + 8;
    const std::size_t spu2_end = tag_at(bytes, "iopio", spu2 + 4 + 0x200000);
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(spu2 + 4 + 0x200000), bytes.begin() + static_cast<std::ptrdiff_t>(spu2_end));
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(spu2), bytes.begin() + static_cast<std::ptrdiff_t>(spu2 + 4));
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(spu2), 0x800, 0);
    boot_machine();
    EXPECT_TRUE(state::load_buffer(bytes.data(), bytes.size()));
    EXPECT_EQ(load_le<u32>(ee::ram + 0x100000), 0x12345678u);
}

TEST(SnapshotFile, LoadFileReportsAFileItCannotOpen) {
    test::StderrCapture capture;
    const std::string path = test::temp_path("missing.state");
    EXPECT_FALSE(state::load_file(path));
    EXPECT_EQ(capture.text(), "[state] cannot open " + path + "\n");
}

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

TEST(SnapshotFile, SavingReplacesTheFileWholeAndLeavesNoTemporary) {
    boot_machine();
    const std::string path = test::temp_path("whole.state");
    test::write_text(path, "older");
    test::StderrCapture capture;
    ASSERT_TRUE(state::save_file(path));
    std::vector<u8> written;
    ASSERT_TRUE(read_file(path, written));
    EXPECT_EQ(written, save_bytes());
    EXPECT_FALSE(exists(path + ".tmp"));
    EXPECT_EQ(capture.text(), "[state] saved frame 0 to " + path + " (" + std::to_string(written.size() / 1024) + " KB)\n");
    std::remove(path.c_str());
}

TEST(SnapshotFile, SavingIntoAMissingFolderFails) {
    boot_machine();
    const std::string path = test::temp_path("no-such-folder") + "/x.state";
    test::StderrCapture capture;
    EXPECT_FALSE(state::save_file(path));
    EXPECT_EQ(capture.text(), "[state] cannot save: cannot write " + path + "\n");
}

TEST(SnapshotFile, AFailedSaveLeavesTheEarlierFileAsItWas) {
    boot_machine();
    const std::string path = test::temp_path("kept.state");
    test::write_text(path, "earlier snapshot");
    // Nothing can be written beside it: the temporary's name is taken by a folder.
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);
    test::StderrCapture capture;
    EXPECT_FALSE(state::save_file(path));
    EXPECT_EQ(test::read_text(path), "earlier snapshot");
    // A save that fails inside the machine touches no file either.
    kernel::in_handler = true;
    EXPECT_FALSE(state::save_file(path));
    kernel::in_handler = false;
    EXPECT_EQ(test::read_text(path), "earlier snapshot");
    EXPECT_EQ(capture.text(), "[state] cannot save: cannot write " + path +
                                  "\n[state] cannot save: the EE is inside an interrupt handler\n");
}

// What stands at the path a snapshot is saved to: a file (or a link to one) is replaced whole, anything
// else is left as it was.
struct SaveTarget {
    const char* name;
    // Puts the thing at path in the folder; false when this host cannot make it.
    bool (*make)(const std::string& folder, const std::string& path);
    bool replaced;
    mode_t kind_after;  // of the path itself, without following a link
};

void PrintTo(const SaveTarget& t, std::ostream* os) { *os << t.name; }

const SaveTarget kSaveTargets[] = {
    {"Missing", [](const std::string&, const std::string&) { return true; }, true, S_IFREG},
    {"RegularFile",
     [](const std::string&, const std::string& path) {
         test::write_text(path, "older");
         return true;
     },
     true, S_IFREG},
    // The link stays; the file it names is the one replaced.
    {"LinkToAFile",
     [](const std::string& folder, const std::string& path) {
         test::write_text(folder + "/target.state", "older");
         return symlink("target.state", path.c_str()) == 0;
     },
     true, S_IFLNK},
    {"Fifo", [](const std::string&, const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }, false,
     S_IFIFO},
    {"DeviceNode",
     [](const std::string&, const std::string& path) { return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
     false, S_IFCHR},
    {"Folder", [](const std::string&, const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }, false,
     S_IFDIR},
};

class SavingOver : public ::testing::TestWithParam<SaveTarget> {};

TEST_P(SavingOver, ReplacesOnlyAFile) {
    const SaveTarget& t = GetParam();
    const std::string folder = test::temp_path("over");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/x.state";
    if (!t.make(folder, path)) GTEST_SKIP() << "this host cannot make it";
    boot_machine();
    test::StderrCapture capture;
    EXPECT_EQ(state::save_file(path), t.replaced);
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IFMT, t.kind_after);
    if (t.replaced) {
        std::vector<u8> written;
        ASSERT_TRUE(read_file(path, written));
        EXPECT_EQ(written, save_bytes());
    } else {
        EXPECT_EQ(capture.text(), "[state] cannot save: cannot write " + path + ": not a regular file\n");
    }
    EXPECT_FALSE(exists(path + ".tmp"));
    EXPECT_FALSE(exists(folder + "/target.state.tmp"));
    unlink(path.c_str());
    unlink((folder + "/target.state").c_str());
    rmdir(path.c_str());
    rmdir(folder.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, SavingOver, ::testing::ValuesIn(kSaveTargets),
                         [](const ::testing::TestParamInfo<SaveTarget>& p) { return std::string(p.param.name); });

TEST(SnapshotFile, ASavedFileLoadsBackTheMachine) {
    const std::vector<u8> first = typical_snapshot();
    const std::string path = test::temp_path("round.state");
    ASSERT_TRUE(state::save_file(path));
    boot_machine();
    store_le<u32>(ee::ram + 0x100000, 0);
    test::StderrCapture capture;
    ASSERT_TRUE(state::load_file(path));
    EXPECT_EQ(save_bytes(), first);
    std::remove(path.c_str());
}

TEST(SnapshotFile, AFileCutInsideTheEeMemoryMovesNothingIntoIt) {
    std::vector<u8> bytes = typical_snapshot();
    bytes.resize(kEeTag + 8 + sizeof(ee::Cpu) + ee::kRamSize / 2);
    const std::string path = test::temp_path("cut.state");
    test::write_text(path, std::string(bytes.begin(), bytes.end()));
    boot_machine();
    store_le<u32>(ee::ram + 0x100000, 0x55AA55AA);
    test::StderrCapture capture;
    EXPECT_FALSE(state::load_file(path));
    EXPECT_EQ(capture.text(), "[state] cannot load: state file is truncated\n");
    EXPECT_EQ(load_le<u32>(ee::ram + 0x100000), 0x55AA55AAu);
    std::remove(path.c_str());
}

bool done_load = true;
bool done_ok = false;
int done_calls = 0;
void note_done(bool was_load, bool ok) {
    done_load = was_load;
    done_ok = ok;
    // The pending kind is clear before the completion runs, so the next request is taken.
    EXPECT_EQ(state::host_request.load(), 0u);
    ++done_calls;
}

TEST(HostRequest, OneAtATimeThenPerformedAndCompleted) {
    boot_machine();
    const std::string path = test::temp_path("request.state");
    ASSERT_TRUE(state::request(false, path.c_str(), note_done));
    EXPECT_TRUE(state::request_waiting());
    EXPECT_FALSE(state::request(true, "other", note_done));
    EXPECT_EQ(state::request_path, path);
    test::StderrCapture capture;
    EXPECT_TRUE(state::perform_request());
    EXPECT_EQ(done_calls, 1);
    EXPECT_FALSE(done_load);
    EXPECT_TRUE(done_ok);
    EXPECT_TRUE(exists(path));
    EXPECT_FALSE(state::request_waiting());
    // A load that fails is the one outcome the run loop must stop for.
    ASSERT_TRUE(state::request(true, (path + ".missing").c_str(), note_done));
    EXPECT_FALSE(state::perform_request());
    EXPECT_TRUE(done_load);
    EXPECT_FALSE(done_ok);
    EXPECT_TRUE(state::perform_request());  // nothing waits
    EXPECT_EQ(done_calls, 2);
    std::remove(path.c_str());
}

TEST(QuickSave, NamesTheFileAfterTheLocalTimeInTheFolder) {
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 19;
    when.tm_hour = 7;
    when.tm_min = 5;
    when.tm_sec = 9;
    when.tm_isdst = -1;
    const std::time_t t = std::mktime(&when);
    EXPECT_EQ(state::quick_save_path(nullptr, t), "./state-20261219-070509.state");
    EXPECT_EQ(state::quick_save_path("", t), "./state-20261219-070509.state");
    EXPECT_EQ(state::quick_save_path("/saves", t), "/saves/state-20261219-070509.state");
}

TEST(QuickSave, ASecondPressWhileTheFirstIsPendingIsRefusedThenTheFirstCompletes) {
    boot_machine();
    const std::string folder = test::temp_path("quick");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    setenv("PS2_STATE_DIR", folder.c_str(), 1);
    test::StderrCapture capture;
    state::quick_save();
    const std::string path = state::request_path;
    state::quick_save();
    EXPECT_TRUE(state::perform_request());
    const std::string text = capture.text();
    EXPECT_EQ(path.rfind(folder + "/state-", 0), 0u) << path;
    EXPECT_EQ(test::lines_starting(text, "[state] F5: "),
              (std::vector<std::string>{"[state] F5: outro estado ainda está sendo gravado", "[state] F5: gravado " + path}));
    EXPECT_TRUE(exists(path));
    std::remove(path.c_str());
}

TEST(QuickSave, AFailedSaveSaysSo) {
    boot_machine();
    const std::string path = test::temp_path("none") + "/q.state";
    ASSERT_TRUE(state::request(false, path.c_str(), state::quick_save_done));
    test::StderrCapture capture;
    EXPECT_TRUE(state::perform_request());
    EXPECT_EQ(test::lines_starting(capture.text(), "[state] F5: "), (std::vector<std::string>{"[state] F5: FALHOU " + path}));
}

// One run loop per process: the halt is for good.
TEST(HostRequest, AFailedLoadBetweenSlicesHaltsTheMachine) {
    boot_machine();
    ASSERT_TRUE(state::request(true, test::temp_path("absent.state").c_str(), nullptr));
    test::StderrCapture capture;
    EXPECT_EQ(ee::run_loop(), 0);
    EXPECT_EQ(halt_reason(), "Quick load failed. Reload the player to continue safely.");
    EXPECT_EQ(frame_count(), 0u);
}

}  // namespace
