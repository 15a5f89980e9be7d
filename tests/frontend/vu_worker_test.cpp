// The VU worker: VIF1, VU1 and their GIF data on a thread of their own give what one thread gives.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"
#include "dma/dmac.h"
#include "dma/ring.h"
#include "ee/memory.h"
#include "frontend/host.h"
#include "frontend/vu_worker.h"
#include "gif/gif.h"
#include "gs/gs.h"
#include "state/stream.h"
#include "support/state_support.h"
#include "support/test_support.h"
#include "vif/vif.h"
#include "vu/registers.h"
#include "vu/vu_assembler.h"

using namespace ps2;

namespace {

constexpr u32 kFbrst = 0x10, kErr = 0x20, kRow0 = 0x100;
constexpr u32 kIrq = 1u << 31;
constexpr u32 kStream = 0x100000;

constexpr u32 cmd(u32 command, u32 imm = 0, u32 num = 0) { return command << 24 | num << 16 | imm; }

// What reached the render side's GS, in order: register number or packed descriptor, then the bytes.
std::vector<u64> gs_writes;

void record_register(u32 number, u64 value) { gs_writes.insert(gs_writes.end(), {1, number, value}); }
void record_packed(u32 descriptor, const u8* item) {
    u64 q[2];
    std::memcpy(q, item, 16);
    gs_writes.insert(gs_writes.end(), {2, descriptor, q[0], q[1]});
}
void record_image(const u8*, u32 quadwords) { gs_writes.insert(gs_writes.end(), {3, quadwords}); }
// The emulation side's tag walk runs on another thread than the render side's: it is not output.
void ignore(u32, u64) {}
const gif::GsSink recorder{record_register, record_packed, record_image, ignore, ignore};

// The worker and render threads of a threaded run, started on fresh rings and joined at the end.
class Threads {
public:
    Threads() {
        // A run starts its worker before the machine's reset clears the worker's VIF1; here the
        // machine was reset first.
        vif::reset_worker_vif1();
        gs::enable_render_ring();
        enable_vu_queue();
        render_ = std::make_unique<test::RenderThread>();
        worker_ = std::thread([this] { run_vu_worker(stop_); });
    }
    ~Threads() {
        drain_vu_thread();
        stop_ = true;
        hw::gs_ring_notify(hw::worker_ring());
        worker_.join();
        render_->stop();
        hw::gs_ring_allocate(hw::worker_ring(), 0);
        hw::gs_ring_allocate(hw::render_ring(), 0);
    }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::unique_ptr<test::RenderThread> render_;
    std::thread worker_;
};

struct Outcome {
    std::vector<u64> gs;
    std::vector<u8> data;
    std::vector<u8> micro;
    std::vector<u32> vif1;
    std::vector<u8> vu1;
    u32 peeked = 0;
};

std::vector<u32> quads(std::vector<u32> words) {
    while (words.size() % 4 != 0) words.insert(words.begin(), 0);  // NOPs first, commands keep their order
    return words;
}

// The VU1 program: doubles the vector at qword 2 into TOP, then kicks the GIF packet at qword 0.
std::vector<u32> program() {
    using namespace vuasm;
    const Pair pairs[] = {
        {LQ(XYZW, 1, 0, 2), NOP},
        {XTOP(2), ADD(XYZW, 2, 1, 1)},
        {SQ(XYZW, 2, 2, 0), NOP},
        {XGKICK(0), NOP | kEBit},
        {LNOP, NOP},
    };
    std::vector<u32> words = {cmd(0x4A, 0, 5)};
    for (const Pair& p : pairs) words.insert(words.end(), {p.lower, p.upper});
    return words;
}

// One DMA block through VIF1: microcode, data, two program runs, PATH2 data, MODE 2 and a stall.
std::vector<u32> workload() {
    std::vector<u32> w = quads(program());
    auto add = [&](std::vector<u32> more) {
        more = quads(std::move(more));
        w.insert(w.end(), more.begin(), more.end());
    };
    add({cmd(0x01, 0x0404), cmd(0x6C, 0, 3),
         0x00008001, 0x10000000, 0x0000000E, 0,  // GIF tag: NLOOP 1, EOP, PACKED, A+D
         0x00100000, 0, 0x4C, 0,                 // FRAME_1
         0x3F800000, 0x40000000, 0x40400000, 0x40800000});
    add({cmd(0x03, 0x20), cmd(0x02, 0x40), cmd(0x04, 7), cmd(0x14, 0), cmd(0x07, 0x77), cmd(0x14, 0)});
    add({cmd(0x50, 2), 0x00008001, 0x10000000, 0x0000000E, 0, 0x1234, 0, 0x18, 0});
    add({cmd(0x06, 0x8000), cmd(0x06, 0), cmd(0x30), 1, 2, 3, 4, cmd(0x05, 2), cmd(0x6C, 0x100, 1), 10, 20, 30, 40});
    add({cmd(0x05, 0), cmd(0x07, 0x55) | kIrq, cmd(0x07, 0x66), cmd(0x6C, 0x8004, 1), 5, 6, 7, 8});
    return w;
}

Outcome run_workload(bool worker) {
    test::reset_machine();
    gs_writes.clear();
    gif::set_gs_sink(&recorder);
    const std::vector<u32> stream = workload();
    std::memcpy(ee::ram + kStream, stream.data(), stream.size() * 4);
    Outcome out;
    {
        std::unique_ptr<Threads> threads;
        if (worker) threads = std::make_unique<Threads>();
        dmac::write_register(0x1000E000, 1);
        dmac::write_register(0x10009010, kStream);
        dmac::write_register(0x10009020, static_cast<u32>(stream.size() / 4));
        dmac::write_register(0x10009000, 0x101);
        EXPECT_TRUE(vif::is_stalled(1));
        vif::write_register(1, kErr, 0);
        vif::write_register(1, kRow0 + 0x10, 99);
        vif::write_register(1, kFbrst, 8);
        // The EE's own look at VU1 memory waits for the worker.
        out.peeked = ee::read32(0x1100C60C);
        for (u32 offset = 0; offset < 0x400; offset += 0x10) out.vif1.push_back(vif::read_register(1, offset));
    }
    gif::set_gs_sink(nullptr);
    out.gs = gs_writes;
    out.data.assign(vu::data_memory[1], vu::data_memory[1] + vu::kVu1MemorySize);
    out.micro.assign(vu::micro_memory[1], vu::micro_memory[1] + vu::kVu1MemorySize);
    const auto* vu1 = reinterpret_cast<const u8*>(&vu::registers(1));
    out.vu1.assign(vu1, vu1 + sizeof(vu::Registers));
    return out;
}

TEST(VuWorker, DmaToVif1ToVu1ToXgkickGivesWhatOneThreadGives) {
    const Outcome one = run_workload(false);
    const Outcome two = run_workload(true);
    ASSERT_EQ(one.gs.size(), 3u * 4);  // FRAME_1 twice from XGKICK, XYOFFSET_1 once from DIRECT
    EXPECT_EQ(two.gs, one.gs);
    EXPECT_EQ(two.data, one.data);
    EXPECT_EQ(two.micro, one.micro);
    EXPECT_EQ(two.vif1, one.vif1);
    EXPECT_EQ(two.vu1, one.vu1);
    EXPECT_EQ(one.peeked, 0x41000000u);  // w doubled by the second run, stored at BASE + OFST
    EXPECT_EQ(two.peeked, one.peeked);
}

// A stream cut and garbled at every turn leaves both copies of VIF1 on the same word, and the
// unknown-command line comes once, from the emulation side.
TEST(VuWorker, MalformedStreamsStopBothCopiesAtTheSameWord) {
    const struct {
        const char* what;
        std::vector<u32> words;
        u32 held;
    } cases[] = {
        {"unknown commands", {0x12000000, 0x16ABCDEF, cmd(0x07, 5), 0x40000000}, 0},
        {"DIRECT past its block", {0, 0, 0, cmd(0x50, 3), 1, 2, 3, 4}, 5},
        {"MPG of 256 short of data", {0, 0, 0, cmd(0x4A, 0, 0), 1, 2, 3, 4}, 5},
        {"UNPACK past its block", {0, 0, cmd(0x01, 0x0101), cmd(0x6C, 0, 8), 1, 2, 3, 4}, 5},
        {"stall, then more words", {cmd(0x07, 1) | kIrq, cmd(0x50, 0), 1, 2}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::reset_machine();
        Threads threads;
        test::StderrCapture capture;
        vif::write_fifo(1, c.words.data(), static_cast<u32>(c.words.size() / 4));
        drain_vu_thread();
        EXPECT_TRUE(vif::copies_agree());
        EXPECT_EQ(vif::pending_words(1), c.held);
        const std::string err = capture.text();
        EXPECT_EQ(test::lines_starting(err, "[vif1] unknown command").size(), std::string(c.what) == "unknown commands" ? 3u : 0u)
            << err;
        EXPECT_EQ(err.find("[vif1] the worker's copy"), std::string::npos) << err;
    }
}

// The check itself: words only the worker's copy ran make the two copies disagree, with a line that
// says how far each got.
TEST(VuWorker, CopiesThatRanDifferentWordsDisagree) {
    test::reset_machine();
    Threads threads;
    drain_vu_thread();
    const u32 words[4] = {cmd(0x07, 1), 0, 0, 0};
    // Stand in for the worker on this thread while the real one is at rest after the fence.
    hw::thread_kind() = hw::kWorkerThread;
    vif::write_fifo(1, words, 1);
    hw::thread_kind() = hw::kEmulationThread;
    test::StderrCapture capture;
    EXPECT_FALSE(vif::copies_agree());
    EXPECT_EQ(capture.text().rfind("[vif1] the worker's copy stopped apart from the emulation side: words run 0 and 4", 0), 0u)
        << capture.text();
    vif::reset_worker_vif1();
}

// A snapshot made on one thread holds no worker's copy of VIF1: loaded under the worker, the
// worker's copy takes the emulation side's, and data that depends on CYCLE lands alike.
TEST(VuWorker, ASnapshotFromOneThreadGivesTheWorkerItsCopy) {
    for (const u32 version : {state::kFormatVersion, 17u}) {
        SCOPED_TRACE(version);
        test::reset_machine();
        const u32 setup[4] = {0, 0, 0, cmd(0x01, 0x0201)};  // CL 1, WL 2: every other vector is filled
        vif::write_fifo(1, setup, 1);
        vif::write_register(1, kRow0, 7);
        std::vector<u8> bytes;
        if (version >= 18) {
            bytes = test::save_section(vif::save_state);
        } else {
            std::map<u32, u32> old[2] = {{}, {{kRow0, 7}}};
            bytes = test::save_section([&](state::Stream& s) {
                s.section("vif");
                s.io_map(old[0]);
                s.io_map(old[1]);
            });
        }
        Threads threads;
        test::load_section(bytes, vif::save_state, version);
        const u32 unpack[8] = {0, 0, 0, cmd(0x6C, 0, 2), 1, 2, 3, 4};  // two vectors, one read
        vif::write_fifo(1, unpack, 2);
        drain_vu_thread();
        EXPECT_TRUE(vif::copies_agree());
        EXPECT_EQ(vif::read_register(1, kRow0), 7u);
    }
}

// While the worker runs, a VU1 reset from the emulation thread waits its turn in the ring; VU0's TOP
// and ITOP, which the emulation thread owns, clear at once.
TEST(VuWorker, ResetOfVu1WaitsForTheWorker) {
    test::reset_machine();
    vu::registers(1).vi[3] = 5;
    vu::set_top_itop(0, 4, 4);
    Threads threads;
    vu::reset_vu1();
    EXPECT_EQ(vu::read_top(0), 0u);
    drain_vu_thread();
    EXPECT_EQ(vu::registers(1).vi[3], 0u);
    EXPECT_EQ(vu::registers(1).vf[0][3], vu::kOneFloat);
}

}  // namespace
