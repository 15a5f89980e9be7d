// The GIF's tag walk into the GS, the PATH1 extents, PATH3 holding, its registers, the emulation-side
// trackers, XGKICK collection and the snapshot section.
#include "gif/gif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "dma/ring.h"
#include "ee/memory.h"
#include "gs/gs.h"
#include "gs/state.h"
#include "state/stream.h"
#include "support/state_support.h"
#include "support/test_support.h"
#include "vu/gif_packet.h"

namespace {

using namespace ps2;

// One 128-bit unit of GIF data as it lies in memory, low half first.
struct Qword {
    u64 low;
    u64 high;
};
// The vectors are handed over as raw memory with a count of qwords, so padding would shift the
// data after the first element.
static_assert(sizeof(Qword) == 16);
using Data = std::vector<Qword>;

// One call the walks made: 'r' register, 'p' PACKED, 'i' one IMAGE qword, 'e' event, 't' transfer register.
struct Call {
    // A register write carries 64 bits, so high is 0 for it, as it is for events and transfer
    // registers. number is the register address, or the descriptor for PACKED, and 0 for IMAGE.
    char kind;
    u32 number;
    u64 low;
    u64 high;
    bool operator==(const Call&) const = default;
};
// GoogleTest finds this by argument-dependent lookup when it prints a mismatch, so it has to stay
// in the same namespace as Call.
std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << c.kind << " " << std::hex << c.number << " " << c.low << " " << c.high;
}

// Global because the recorder's lambdas capture nothing and can reach only variables of static
// storage. SetUp empties it, and tests with several rounds clear it themselves.
std::vector<Call> calls;

// The members are filled by position: register, PACKED, IMAGE, event, transfer register. Swapping
// two lambdas with the same signature would compile and record the wrong kind.
const gif::GsSink kRecorder = {
    [](u32 n, u64 v) { calls.push_back({'r', n, v, 0}); },
    [](u32 d, const u8* item) { calls.push_back({'p', d, load_le<u64>(item), load_le<u64>(item + 8)}); },
    [](const u8* data, u32 n) {
        // One entry per qword, however many arrive in a call. That keeps the record the same when
        // a transfer is cut in another place.
        for (const u8* q = data; q < data + 16 * n; q += 16) {
            calls.push_back({'i', 0, load_le<u64>(q), load_le<u64>(q + 8)});
        }
    },
    [](u32 n, u64 v) { calls.push_back({'e', n, v, 0}); },
    [](u32 n, u64 v) { calls.push_back({'t', n, v, 0}); },
};

constexpr u32 kPacked = 0;
constexpr u32 kReglist = 1;
constexpr u32 kImage = 2;

// Builds a GIFtag: NLOOP from bit 0, EOP 15, PRE 46, PRIM from 47, FLG from 58, NREG from 60, and
// the descriptors in the high half, four bits each from the lowest. tag(1, kPacked, 1, 0xE, true)
// has the low half 0x1000000000008001. Nothing is masked, so an nloop above 0x7FFF would run into
// EOP.
Qword tag(u32 nloop, u32 flg, u32 nreg, u64 regs, bool eop = false, bool pre = false, u32 prim = 0) {
    const u64 low = nloop | (eop ? 1ull << 15 : 0) | (pre ? 1ull << 46 : 0) | u64{prim} << 47 | u64{flg} << 58 |
                    u64{nreg} << 60;
    return {low, regs};
}

// An A+D item: register address and 64-bit value.
Qword ad(u32 address, u64 value) { return {value, address}; }

void send(int path, const Data& d) { gif::transfer(path, d.data(), static_cast<u32>(d.size())); }

Data join(std::initializer_list<Data> parts) {
    Data all;
    for (const Data& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Hands the data to a walk in pieces of chunk qwords.
template <typename Walk>
void in_chunks(const Data& d, std::size_t chunk, Walk walk) {
    // The last piece is shorter when the size is not a multiple of chunk: 13 qwords in pieces of 5
    // go as 5, 5 and 3.
    for (std::size_t at = 0; at < d.size(); at += chunk) {
        walk(d.data() + at, static_cast<u32>(std::min(chunk, d.size() - at)));
    }
}

// The GIF's state outlives a test, so it is put back both before and after. The mask is cleared by
// its own call because a reset keeps it. Clearing it can release a held packet, so calls is
// emptied last.
class Gif : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_machine();
        gif::set_path3_mask(0);
        gif::reset();
        gif::set_gs_sink(&kRecorder);
        calls.clear();
    }
    void TearDown() override {
        gif::set_gs_sink(nullptr);
        gif::set_path3_mask(0);
        gif::reset();
    }
};

// The same two qwords go through all three formats. PACKED writes PRIM (register 0) first and
// passes the whole item on. REGLIST reads the item's low half as one register value and drops the
// high half as padding. IMAGE passes the qword as pixels.
TEST_F(Gif, PreWritesPrimBeforePackedDataOnly) {
    const struct {
        const char* what;
        u32 flg;
        std::vector<Call> expected;
    } cases[] = {
        {"PACKED", kPacked, {{'r', 0x00, 0x5A3, 0}, {'p', 0xE, 7, 0x01}}},
        {"REGLIST", kReglist, {{'r', 0x01, 7, 0}}},
        {"IMAGE", kImage, {{'i', 0, 7, 0x01}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        const u64 regs = c.flg == kPacked ? 0xE : 0x1;
        send(2, {tag(1, c.flg, 1, regs, true, true, 0x5A3), ad(0x01, 7)});
        EXPECT_EQ(calls, c.expected);
    }
}

TEST_F(Gif, ReglistPacksRegistersAcrossLoopsAndPadsTheLastHalf) {
    // NREG 3 (RGBAQ, ST, UV), NLOOP 3: nine registers in five qwords; the sixth qword is a new tag.
    send(2, {tag(3, kReglist, 3, 0x321), {10, 11}, {12, 13}, {14, 15}, {16, 17}, {18, 0xDEAD}, tag(1, kPacked, 1, 0xE),
             ad(0x3F, 1)});
    // Nine is odd, so the high half of the fifth qword, 0xDEAD, is padding and must not appear.
    // The last entry shows that the next tag was then read at the right qword.
    const std::vector<Call> expected = {
        {'r', 1, 10, 0}, {'r', 2, 11, 0}, {'r', 3, 12, 0}, {'r', 1, 13, 0}, {'r', 2, 14, 0},
        {'r', 3, 15, 0}, {'r', 1, 16, 0}, {'r', 2, 17, 0}, {'r', 3, 18, 0}, {'p', 0xE, 1, 0x3F},
    };
    EXPECT_EQ(calls, expected);
}

// Nibble i of the descriptor word holds i, so each call shows which one was used. The REGLIST tag
// behind the sixteen items is understood only if exactly sixteen qwords were consumed.
TEST_F(Gif, NregZeroMeansSixteenDescriptors) {
    const Data sixteen(16, Qword{1, 2});
    send(2, join({{tag(1, kPacked, 0, 0xFEDCBA9876543210)}, sixteen, {tag(1, kReglist, 1, 0x5), {3, 4}}}));
    ASSERT_EQ(calls.size(), 17u);
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(calls[i], (Call{'p', i, 1, 2})) << i;
    EXPECT_EQ(calls[16], (Call{'r', 5, 3, 0}));
}

// The first transfer holds one of the four qwords. The path must remember that three are left, or
// the pixels in the second transfer would be read as tags.
TEST_F(Gif, ImageSplitAcrossTransfersKeepsItsLoopCounter) {
    send(2, {tag(4, kImage, 0, 0), {1, 1}});
    send(2, {{2, 2}, {3, 3}, {4, 4}, tag(1, kReglist, 1, 0x3), {5, 5}});
    const std::vector<Call> expected = {{'i', 0, 1, 1}, {'i', 0, 2, 2}, {'i', 0, 3, 3}, {'i', 0, 4, 4}, {'r', 3, 5, 0}};
    EXPECT_EQ(calls, expected);
}

TEST_F(Gif, APacketSplitOverAnyNumberOfTransfersWritesTheSame) {
    // PACKED with PRE and NLOOP 2 x NREG 2, a REGLIST of three registers, an IMAGE and a tag with no data.
    const Data packet = {tag(2, kPacked, 2, 0x41, false, true, 6), {1, 0}, {2, 0}, {3, 0}, {4, 0},
                         tag(3, kReglist, 1, 0x6), {5, 6}, {7, 0},
                         tag(3, 3, 0, 0), {8, 8}, {9, 9}, {10, 10},
                         tag(0, kPacked, 1, 0, true)};
    send(3, packet);
    const std::vector<Call> whole = calls;
    // One PRIM write, four PACKED items, three registers and three IMAGE qwords. FLG 3 is walked
    // like IMAGE, and the empty tag adds nothing.
    ASSERT_EQ(whole.size(), 1u + 4 + 3 + 3);
    // Pieces of one qword cut at every possible place, also between a tag and its data and inside
    // the REGLIST. PRIM must still be written once, not again when the packet resumes.
    for (std::size_t chunk : {1, 2, 3, 5, 7}) {
        SCOPED_TRACE(chunk);
        calls.clear();
        in_chunks(packet, chunk, [](const Qword* q, u32 n) { gif::transfer(3, q, n); });
        EXPECT_EQ(calls, whole);
    }
}

// The end-of-run counts of paths 1-3: packed, reglist, image each.
std::vector<unsigned long long> tag_counts() {
    // The counts are read from the text dump_stats prints to stderr, three per path in path order,
    // so path p's kind k is at 3 * (p - 1) + k.
    test::StderrCapture capture;
    gif::dump_stats();
    std::vector<unsigned long long> counts;
    for (const std::string& line : test::lines_of(capture.text())) {
        int path = 0;
        unsigned long long packed = 0, reglist = 0, image = 0;
        EXPECT_EQ(std::sscanf(line.c_str(), "[gif] path %d tags: packed %llu reglist %llu image %llu", &path, &packed,
                              &reglist, &image),
                  4)
            << line;
        EXPECT_EQ(path, static_cast<int>(counts.size() / 3 + 1));
        counts.insert(counts.end(), {packed, reglist, image});
    }
    return counts;
}

TEST_F(Gif, TagsAreCountedPerPathAndKind) {
    // The counters run on from earlier tests, so the test compares differences, not totals.
    const std::vector<unsigned long long> before = tag_counts();
    ASSERT_EQ(before.size(), 9u);
    send(1, {tag(0, kPacked, 1, 0), tag(0, kReglist, 1, 0, true)});
    send(2, {tag(1, kImage, 0, 0), {0, 0}, tag(0, 3, 0, 0), tag(0, kPacked, 1, 0, true)});
    send(3, {tag(0, kReglist, 1, 0), tag(0, kReglist, 1, 0, true)});
    const std::vector<unsigned long long> after = tag_counts();
    ASSERT_EQ(after.size(), 9u);
    // Tags with NLOOP 0 count as well. Path 2 has two in the image column because FLG 3 is counted
    // with IMAGE.
    const unsigned long long added[9] = {1, 1, 0, 1, 0, 2, 0, 2, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(after[i] - before[i], added[i]) << i;
}

TEST_F(Gif, EveryTagStartsWithQOfOne) {
    gs::registers().internal_q = 5.0f;
    // The tag is sent without its data, so the tag alone must have set Q back. The value is read
    // from the GS registers because the recorder sees no call for it.
    send(2, {tag(1, kPacked, 1, 0x2, true)});
    EXPECT_EQ(gs::registers().internal_q, 1.0f);
}

// PATH1 packets give the hook the X range of their vertices and the runs of equal TEX0 values.
TEST_F(Gif, Path1PacketExtents) {
    // X is the low 16 bits in sixteenths of a pixel: 0x0050 is 5.0 and 0x0200 is 32.0. In the A+D
    // row the TEX0 values are 1, 1, 2, 1; the first two count as one run although they go to
    // registers 0x06 and 0x07, which makes three. Without a vertex, path 1 leaves the start values
    // 0xFFFF / 16 and 0, while paths 2 and 3 report 1 and 0. In both cases min is above max, an
    // empty range.
    const struct {
        const char* what;
        int path;
        Data data;
        float min_x;
        float max_x;
        u32 runs;
    } cases[] = {
        {"PACKED vertex descriptors", 1,
         {tag(1, kPacked, 4, 0xDC54, true), {0x0100, 0}, {0x0050, 0}, {0x0200, 0}, {0x0180, 0}}, 5.0f, 32.0f, 0},
        {"A+D vertices and TEX0 runs", 1,
         {tag(6, kPacked, 1, 0xE, true), ad(0x04, 0xFFF1), ad(0x06, 1), ad(0x07, 1), ad(0x06, 2), ad(0x0D, 0x10),
          ad(0x06, 1)},
         1.0f, 0xFFF1 / 16.0f, 3},
        {"REGLIST vertices and TEX0", 1, {tag(1, kReglist, 2, 0x75, true), {0x123, 9}}, 0x123 / 16.0f, 0x123 / 16.0f,
         1},
        {"no vertex", 1, {tag(1, kPacked, 1, 0x1, true), {0x40, 0}}, 4095.9375f, 0.0f, 0},
        {"empty call", 1, {}, 4095.9375f, 0.0f, 0},
        {"path 2", 2, {tag(1, kPacked, 1, 0x5, true), {0x40, 0}}, 1.0f, 0.0f, 0},
        {"path 3", 3, {tag(1, kPacked, 1, 0x5, true), {0x40, 0}}, 1.0f, 0.0f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gif::execute(c.path, c.data.data(), static_cast<u32>(c.data.size()));
        const gs::PacketInfo& info = gs::packet_info();
        EXPECT_EQ(info.path, static_cast<u32>(c.path));
        EXPECT_EQ(info.min_x, c.min_x);
        EXPECT_EQ(info.max_x, c.max_x);
        EXPECT_EQ(info.count, c.runs);
    }
}

// The second call has no tag, so its vertices can be read only with the tag kept from the first.
// The range is 48 to 64: the first call's vertex at 0x800 / 16 = 128 is not carried over.
TEST_F(Gif, Path1ExtentsOfAContinuedPacketComeFromItsOwnData) {
    const Data first = {tag(3, kPacked, 1, 0x5, true), {0x800, 0}};
    const Data rest = {{0x300, 0}, {0x400, 0}};
    gif::execute(1, first.data(), 2);
    gif::execute(1, rest.data(), 2);
    EXPECT_EQ(gs::packet_info().min_x, 0x30 * 1.0f);
    EXPECT_EQ(gs::packet_info().max_x, 0x40 * 1.0f);
    // The extents walk left the path's state alone: all three vertices reached the GS.
    EXPECT_EQ(calls.size(), 3u);
}

// A PATH3 packet of one A+D item with that value; EOP set.
Data path3_packet(u64 value) { return {tag(1, kPacked, 1, 0xE, true), ad(0x3F, value)}; }

TEST_F(Gif, MaskingMidPacketLetsThatPacketFinishAndHoldsTheNext) {
    send(3, {tag(3, kPacked, 1, 0xE, true), ad(0x3F, 1)});
    gif::set_path3_mask(1);
    // The packet ends inside this transfer. The walk has to stop right after item 3 and hold the
    // rest, not decide for the transfer as a whole.
    send(3, join({{ad(0x3F, 2), ad(0x3F, 3)}, path3_packet(4)}));
    const std::vector<Call> finished = {{'p', 0xE, 1, 0x3F}, {'p', 0xE, 2, 0x3F}, {'p', 0xE, 3, 0x3F}};
    EXPECT_EQ(calls, finished);
    send(3, path3_packet(5));
    EXPECT_EQ(calls, finished);
    // Both steps are needed: clearing the mask sends packet 4, and packet 5 waits until PATH2 goes
    // idle.
    gif::set_path3_mask(0);
    gif::path2_idle();
    const std::vector<Call> all = {{'p', 0xE, 1, 0x3F}, {'p', 0xE, 2, 0x3F}, {'p', 0xE, 3, 0x3F},
                                   {'p', 0xE, 4, 0x3F}, {'p', 0xE, 5, 0x3F}};
    EXPECT_EQ(calls, all);
}

TEST_F(Gif, UnmaskingSendsOneHeldPacketAndTheRestWhenPath2GoesIdle) {
    gif::set_path3_mask(1);
    send(3, join({path3_packet(1), path3_packet(2), path3_packet(3)}));
    EXPECT_TRUE(calls.empty());
    gif::set_path3_mask(0);
    EXPECT_EQ(calls, (std::vector<Call>{{'p', 0xE, 1, 0x3F}}));
    gif::path2_idle();
    EXPECT_EQ(calls, (std::vector<Call>{{'p', 0xE, 1, 0x3F}, {'p', 0xE, 2, 0x3F}, {'p', 0xE, 3, 0x3F}}));
    // The queue is empty by now; a second idle must not send the packets again.
    gif::path2_idle();
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(Gif, HeldPath3DataGoesBeforeTheNextTransferOnAnyPath) {
    gif::set_path3_mask(1);
    send(3, join({path3_packet(1), path3_packet(2)}));
    gif::set_path3_mask(0);
    // There is no path2_idle here. The transfer itself first sends held packet 2, so PATH3 data
    // keeps its place before newer data.
    send(2, {tag(1, kReglist, 1, 0x1, true), {9, 0}});
    EXPECT_EQ(calls, (std::vector<Call>{{'p', 0xE, 1, 0x3F}, {'p', 0xE, 2, 0x3F}, {'r', 1, 9, 0}}));
}

TEST_F(Gif, ResetDiscardsHeldDataAndKeepsTheMask) {
    gif::set_path3_mask(1);
    send(3, path3_packet(1));
    // Writing 1 to GIF_CTRL resets the GIF. Packet 1 is dropped, but packet 2 is still held, which
    // shows that the mask survived.
    gif::write_register(0x10003000, 1);
    send(3, path3_packet(2));
    EXPECT_TRUE(calls.empty());
    gif::set_path3_mask(0);
    EXPECT_EQ(calls, (std::vector<Call>{{'p', 0xE, 2, 0x3F}}));
}

// Path 2 stops right after a tag that expects data, and path 3 after one item of four. If the
// reset kept either one, the next tag would be taken for register data.
TEST_F(Gif, ResetForgetsAPacketInProgress) {
    send(2, {tag(2, kReglist, 1, 0x1)});
    send(3, {tag(4, kPacked, 1, 0xE, true), ad(0x3F, 1)});
    gif::set_path3_mask(1);
    gif::write_register(0x10003000, 1);
    gif::set_path3_mask(0);
    // Both paths read a tag next.
    send(2, {tag(1, kReglist, 1, 0x2, true), {7, 0}});
    send(3, path3_packet(8));
    EXPECT_EQ(calls, (std::vector<Call>{{'p', 0xE, 1, 0x3F}, {'r', 2, 7, 0}, {'p', 0xE, 8, 0x3F}}));
}

// GIF_STAT is put together from two sources: bit 0 follows bit 0 of GIF_MODE, and the mask gives
// 0x10000002. Writing all ones to GIF_MODE still sets just bit 0. The mirror address gives the
// same value as the register, and the other addresses in the table read as 0.
TEST_F(Gif, Registers) {
    const struct {
        const char* what;
        bool masked;
        u32 mode;
        u32 address;
        u32 expected;
    } cases[] = {
        {"GIF_STAT masked", true, 0, 0x10003020, 0x10000002},
        {"GIF_STAT free", false, 0, 0x10003020, 0},
        {"GIF_STAT with GIF_MODE bit 0", false, 0xFFFFFFFF, 0x10003020, 1},
        {"GIF_STAT masked with GIF_MODE bit 0", true, 1, 0x10003020, 0x10000003},
        {"GIF_STAT through a mirror", true, 0, 0x10003120, 0x10000002},
        {"GIF_CTRL", true, 1, 0x10003000, 0},
        {"GIF_MODE", true, 1, 0x10003010, 0},
        {"another register", true, 1, 0x10003030, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gif::reset();
        gif::set_path3_mask(c.masked);
        gif::write_register(0x10003010, c.mode);
        EXPECT_EQ(gif::read_register(c.address), c.expected);
    }
}

TEST_F(Gif, TrackersSendEventsAndTransferRegistersOnly) {
    const Data data = {
        // REGLIST (not inspected, even where a value looks like an address), IMAGE, PACKED without A+D.
        tag(3, kReglist, 1, 0x1), {0x60, 0x61}, {0x62, 0},
        tag(2, kImage, 0, 0), ad(0x60, 1), ad(0x61, 2),
        tag(2, kPacked, 1, 0x1), ad(0x60, 3), ad(0x61, 4),
        // PACKED with A+D at the second descriptor; the first is not A+D whatever its address byte.
        tag(4, kPacked, 2, 0xE1), ad(0x60, 5), ad(0x60, 6), ad(0x61, 7), ad(0x62, 8), ad(0x61, 9), ad(0x50, 10),
        ad(0x60, 11), ad(0x53, 12),
        tag(4, kPacked, 1, 0xE, true), ad(0x51, 13), ad(0x52, 14), ad(0x54, 15), ad(0x00, 16),
    };
    // In the two-descriptor tag only every second item is A+D, so values 5, 7, 9 and 11 are
    // skipped despite their address bytes. In the last tag 0x54 and 0x00 are A+D but neither
    // events nor transfer registers.
    const std::vector<Call> expected = {{'e', 0x60, 6, 0}, {'e', 0x62, 8, 0},  {'t', 0x50, 10, 0},
                                        {'t', 0x53, 12, 0}, {'t', 0x51, 13, 0}, {'t', 0x52, 14, 0}};
    for (std::size_t chunk : {data.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        SCOPED_TRACE(chunk);
        calls.clear();
        // The tracker also has to remember its place between calls: with pieces of one qword it
        // sees a tag and its items separately.
        in_chunks(data, chunk, [](const Qword* q, u32 n) { gif::track_tags(2, q, n); });
        EXPECT_EQ(calls, expected);
    }
}

// Makes a ring active as its allocation does, over a buffer of the test's own.
class ActiveRing {
public:
    // A ring with a buffer counts as active. No thread reads this one, so what the GIF puts in
    // stays there.
    explicit ActiveRing(hw::GsRing& ring) : ring_(ring), bytes_(1 << 20) {
        ring_.buffer = bytes_.data();
        ring_.capacity = bytes_.size();
    }
    // The pointer is cleared before the vector frees its memory, and the positions go back to 0
    // because the bytes written were never read.
    ~ActiveRing() {
        ring_.buffer = nullptr;
        ring_.capacity = 0;
        ring_.write_position = 0;
        ring_.read_position = 0;
    }

private:
    hw::GsRing& ring_;
    std::vector<u8> bytes_;
};

// With threaded rendering the packets travel to the render thread; the emulation thread walks them
// for the EE's events first, the worker does not (the emulation thread walked its data already).
TEST_F(Gif, ThreadedRenderingTracksOnTheEmulationSideOnly) {
    const Data signal = {tag(1, kPacked, 1, 0xE, true), ad(0x60, 0x77)};
    // The expected lists hold no PACKED call: the packet goes into the ring and nothing here takes
    // it out. An item walked on the spot would show up as a 'p' entry.
    const struct {
        const char* what;
        bool worker_runs;
        s32 kind;
        int path;
        std::vector<Call> expected;
    } cases[] = {
        {"PATH1 from the emulation thread", false, hw::kEmulationThread, 1, {{'e', 0x60, 0x77, 0}}},
        {"PATH2 from the emulation thread", false, hw::kEmulationThread, 2, {{'e', 0x60, 0x77, 0}}},
        {"PATH3 from the emulation thread", false, hw::kEmulationThread, 3, {{'e', 0x60, 0x77, 0}}},
        {"PATH3 to the worker", true, hw::kEmulationThread, 3, {{'e', 0x60, 0x77, 0}}},
        {"PATH2 from the worker", true, hw::kWorkerThread, 2, {}},
        {"PATH3 from the worker", true, hw::kWorkerThread, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ActiveRing render(hw::render_ring());
        std::optional<ActiveRing> worker;
        if (c.worker_runs) worker.emplace(hw::worker_ring());
        // The test's single thread plays either role; the GIF looks at this value to tell them
        // apart. It goes back right after the send so that later calls act as the emulation thread
        // again.
        hw::thread_kind() = c.kind;
        calls.clear();
        send(c.path, signal);
        hw::thread_kind() = hw::kEmulationThread;
        EXPECT_EQ(calls, c.expected);
    }
}

TEST_F(Gif, WhileTheWorkerRunsOnlyItsOwnMaskHoldsPath3) {
    {
        ActiveRing render(hw::render_ring());
        ActiveRing worker(hw::worker_ring());
        // The emulation thread's MSKPATH3 shows in GIF_STAT; the holding is the worker's.
        gif::set_path3_mask(1);
        EXPECT_EQ(gif::read_register(0x10003020), 0x10000002u);
    }
    // The rings are gone, so the packet is walked directly. It goes through at once, which shows
    // that the emulation thread's mask was never taken over for holding.
    send(3, path3_packet(1));
    EXPECT_EQ(calls, (std::vector<Call>{{'p', 0xE, 1, 0x3F}}));
    {
        ActiveRing render(hw::render_ring());
        ActiveRing worker(hw::worker_ring());
        gif::set_path3_mask(0);
        // The worker's own MSKPATH3 holds its PATH3 data and leaves the EE's view alone.
        hw::thread_kind() = hw::kWorkerThread;
        gif::set_path3_mask(1);
        send(3, path3_packet(2));
        hw::thread_kind() = hw::kEmulationThread;
        EXPECT_EQ(gif::read_register(0x10003020), 0u);
    }
    EXPECT_EQ(calls.size(), 1u);
    // Releasing packet 2 here proves that the worker's mask had held it; otherwise it would have
    // gone into the render ring and been lost with it.
    gif::set_path3_mask(0);
    EXPECT_EQ(calls, (std::vector<Call>{{'p', 0xE, 1, 0x3F}, {'p', 0xE, 2, 0x3F}}));
}

// Through the real GS: a SIGNAL in a PATH2 packet reaches the EE's CSR and SIGLBLID either way, walked
// into the GS without threaded rendering, by the tracker with it.
TEST_F(Gif, SignalReachesThePrivilegedRegistersWithAndWithoutTheRing) {
    // Without a recorder the calls go to the real GS.
    gif::set_gs_sink(nullptr);
    const Data signal = {tag(1, kPacked, 1, 0xE, true), ad(0x60, 0xFFFFFFFF00001234ull)};
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded);
        // Otherwise the SIGNAL bit set in the first round would make the second pass by itself.
        test::reset_machine();
        std::optional<ActiveRing> render;
        if (threaded) render.emplace(hw::render_ring());
        send(2, signal);
        EXPECT_EQ(gs::read_privileged(gs::kCsr) & 1, 1u);
        EXPECT_EQ(gs::read_privileged(0x12001080) & 0xFFFFFFFF, 0x1234u);
    }
}

// The packet covers qwords 1022, 1023, 0 and 1, so it has to be gathered in order before it can be
// sent as one piece. 1022 + 1024 = 2046 wraps to the same start. While packets are suppressed a
// kick sends nothing; the switch is turned back because it would stay set for later tests.
TEST_F(Gif, XgkickWrapsAtTheEndOfVu1DataMemory) {
    u8* memory = vu::data_memory[1];
    auto put = [&](u32 at, Qword q) { std::memcpy(memory + 16 * at, &q, 16); };
    put(1022, tag(3, kPacked, 1, 0xE, true));
    put(1023, ad(0x3F, 1));
    put(0, ad(0x3F, 2));
    put(1, ad(0x3F, 3));
    put(2, ad(0x3F, 4));  // past EOP: not part of the packet
    const std::vector<Call> expected = {{'p', 0xE, 1, 0x3F}, {'p', 0xE, 2, 0x3F}, {'p', 0xE, 3, 0x3F}};
    vu::collect_gif_packet(memory, 1024, 1022);
    EXPECT_EQ(calls, expected);
    calls.clear();
    // The address wraps too.
    vu::collect_gif_packet(memory, 1024, 1022 + 1024);
    EXPECT_EQ(calls, expected);
    calls.clear();
    vu::set_gif_packets_suppressed(true);
    vu::collect_gif_packet(memory, 1024, 1022);
    vu::set_gif_packets_suppressed(false);
    EXPECT_TRUE(calls.empty());
}

TEST_F(Gif, XgkickWithoutEopStopsWhenTheMemoryIsCollected) {
    u8* memory = vu::data_memory[1];
    // A PACKED tag claiming 32767 x 16 qwords, then nothing but its data: the collection stops at 1024.
    const Qword t = tag(0x7FFF, kPacked, 0, 0);
    std::memcpy(memory, &t, 16);
    vu::collect_gif_packet(memory, 1024, 0);
    // 1024 qwords less the tag. The path is left in the middle of a packet, which TearDown's reset
    // clears.
    EXPECT_EQ(calls.size(), 1023u);
}

TEST_F(Gif, SnapshotSectionRoundTripsMidPacket) {
    const Data packet = {tag(3, kReglist, 3, 0x321, true), {1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 0}};
    const Data tracked = {tag(2, kPacked, 1, 0xE, true), ad(0x60, 1), ad(0x61, 2)};
    gif::write_register(0x10003010, 1);
    gif::set_path3_mask(1);
    // The layout after the 8-byte header: four path states of 40 bytes, the mode word at 160, 4 x
    // 4 tag counters of 8 bytes at 164 and four tracker states of 40 bytes at 292, 452 in all.
    // Entry 2 * 4 + 1 is path 2's REGLIST counter. It is read beforehand because the counters run
    // on from earlier tests.
    const u64 reglist_tags = load_le<u64>(test::save_section(gif::save_state).data() + 8 + 164 + 8 * (2 * 4 + 1));
    // The tag and one qword: registers 1 and 2 are written, so the walk stops inside loop 0 with
    // register index 2.
    send(2, Data(packet.begin(), packet.begin() + 2));
    gif::track_tags(2, tracked.data(), 2);
    const std::vector<u8> saved = test::save_section(gif::save_state);
    ASSERT_EQ(saved.size(), 8u + 452);
    // Path 2's render state: active, NLOOP 3, loop 0, NREG 3, register index 2, FLG 1, REGS, EOP.
    const u8* p2 = saved.data() + 8 + 2 * 40;
    EXPECT_EQ(p2[0], 1);
    EXPECT_EQ(load_le<u32>(p2 + 4), 3u);
    EXPECT_EQ(load_le<u32>(p2 + 8), 0u);
    EXPECT_EQ(load_le<u32>(p2 + 12), 3u);
    EXPECT_EQ(load_le<u32>(p2 + 16), 2u);
    EXPECT_EQ(load_le<u32>(p2 + 20), 1u);
    EXPECT_EQ(load_le<u64>(p2 + 24), 0x321u);
    EXPECT_EQ(p2[32], 1);
    // Bit 0 comes from GIF_MODE and bit 1 from the PATH3 mask, both set above.
    EXPECT_EQ(load_le<u32>(saved.data() + 8 + 160), 3u);  // mode word
    EXPECT_EQ(load_le<u64>(saved.data() + 8 + 164 + 8 * (2 * 4 + 1)), reglist_tags + 1);  // path 2 REGLIST tags
    const u8* t2 = saved.data() + 8 + 292 + 2 * 40;
    EXPECT_EQ(t2[0], 1);
    EXPECT_EQ(load_le<u32>(t2 + 4), 2u);
    EXPECT_EQ(load_le<u32>(t2 + 8), 1u);
    EXPECT_EQ(t2[33], 1);

    gif::set_path3_mask(0);
    gif::reset();
    calls.clear();
    // The mask and the packets in progress were cleared first, so what follows can come only from
    // the section.
    EXPECT_EQ(test::load_section(saved, gif::save_state), 0u);
    EXPECT_EQ(gif::read_register(0x10003020), 0x10000003u);
    send(2, Data(packet.begin() + 2, packet.end()));
    gif::track_tags(2, tracked.data() + 2, 1);
    // Seven of the nine registers are left, starting with the third descriptor; the final 0 is
    // padding. The tracker goes on with its second item on its own.
    const std::vector<Call> rest = {{'r', 3, 3, 0}, {'r', 1, 4, 0}, {'r', 2, 5, 0}, {'r', 3, 6, 0},
                                    {'r', 1, 7, 0}, {'r', 2, 8, 0}, {'r', 3, 9, 0}, {'e', 0x61, 2, 0}};
    EXPECT_EQ(calls, rest);
    EXPECT_EQ(test::save_section(gif::save_state).size(), saved.size());
}

TEST_F(Gif, ALoadedStateOutOfRangeIsMadeSafe) {
    std::vector<u8> saved = test::save_section(gif::save_state);
    const struct {
        u8 active;
        // Entry 0 is a filler so that the index is the path number. NLOOP keeps its low 15 bits:
        // 0x12345678 becomes 0x5678, which loop 0x9000 has passed, and 0x80005 becomes 5. A FLG of
        // all ones ends up as 3 and is walked like IMAGE.
        u32 nloop, loop, nreg, reg, flg;
    } loaded[4] = {
        {},
        {7, 0xFFFFFFFF, 0, 99, 500, 0xFFFFFFFF},  // register index past NREG: the tag is over
        {1, 0x12345678, 0x9000, 3, 0, 1},  // loop past NLOOP (15 bits)
        {1, 0x80005, 2, 0, 3, 0xFFFFFFFF},  // still inside an IMAGE of 5 qwords, 3 left
    };
    for (int path = 1; path <= 3; ++path) {
        u8* p = saved.data() + 8 + path * 40;
        p[0] = loaded[path].active;
        store_le<u32>(p + 4, loaded[path].nloop);
        store_le<u32>(p + 8, loaded[path].loop);
        store_le<u32>(p + 12, loaded[path].nreg);
        store_le<u32>(p + 16, loaded[path].reg);
        store_le<u32>(p + 20, loaded[path].flg);
    }
    EXPECT_EQ(test::load_section(saved, gif::save_state), 0u);
    const Data rest = {{1, 1}, {2, 2}, {3, 3}};
    const Data next = {tag(1, kReglist, 1, 0x1, true), {5, 0}};
    for (int path = 1; path <= 3; ++path) {
        SCOPED_TRACE(path);
        calls.clear();
        // Path 3 still owes 5 - 2 = 3 qwords of IMAGE, so these are pixels. Paths 1 and 2 must
        // treat their tag as over and read the next qword as a new one.
        if (path == 3) gif::execute(path, rest.data(), 3);
        gif::execute(path, next.data(), 2);
        std::vector<Call> expected;
        if (path == 3) expected = {{'i', 0, 1, 1}, {'i', 0, 2, 2}, {'i', 0, 3, 3}};
        expected.push_back({'r', 1, 5, 0});
        EXPECT_EQ(calls, expected);
    }
}

}  // namespace
