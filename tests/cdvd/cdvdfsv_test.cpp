// The CD/DVD file server driven as the EE drives it: calls in SIF packets, answers in EE RAM and end packets.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdvd/cdvd.h"
#include "cdvd/disc_fixture.h"
#include "common/guest_word.h"
#include "disc/disc.h"
#include "ee/hw/hw.h"
#include "ee/memory.h"
#include "iop/iop_support.h"
#include "iop/kernel.h"
#include "iop/memory.h"
#include "sif/sif.h"
#include "sif/sif_support.h"
#include "state/stream.h"
#include "support/state_support.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// Places in EE RAM: the DMA list, the outgoing packet, the buffer where end packets arrive, the
// request words, the answer and the read data. One packet buffer is enough for several calls in a
// row because its contents have been taken by the time send returns.
constexpr u32 kList = 0x1000;
constexpr u32 kPacket = 0x2000;
constexpr u32 kReceive = 0x3000;
constexpr u32 kRequest = 0x4000;
constexpr u32 kAnswer = 0x5000;
constexpr u32 kData = 0x100000;
constexpr u32 kInit = 0x80000592;
constexpr u32 kScmd = 0x80000593;
constexpr u32 kNcmd = 0x80000595;
constexpr u32 kStub = 0x80000596;
constexpr u32 kSearch = 0x80000597;
constexpr u32 kEndCommand = 0x80000008;
// 40 sectors, so the stream test can read 32 from the fifth sector on and stay inside the file.
constexpr u32 kFileSectors = 40;
const std::string kFile = disc_test::pattern(kFileSectors * disc::kSectorSize, 5);

using sif_test::put;
using sif_test::words_at;
// Writes source, destination and size of each transfer as a 16-byte list entry and starts the DMA
// from the EE. With two transfers the entries lie at 0x1000 and 0x1010.
void send(const std::vector<std::array<u32, 3>>& transfers) {
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        put(kList + 16 * static_cast<u32>(i), {transfers[i][0], transfers[i][1], transfers[i][2], 0});
    }
    sif::dma_from_ee(kList, static_cast<u32>(transfers.size()));
}

// Plays the EE's part: call sends a request packet, and ends collects the end packets that come
// back. Tests tell immediate answers from delayed ones by looking at kAnswer before they run the
// clock.
class Cdvdfsv : public iop_test::Iop {
protected:
    static void SetUpTestSuite() { iso_ = disc_test::make_iso("cdvdfsv", {{"DATA/FILE.BIN", kFile}, {"A.TXT", "abc"}}); }
    void SetUp() override {
        test::reset_machine();
        Iop::SetUp();
        disc_test::mount_iso(iso_);
        // The five words, 20 bytes, tell the IOP side that packets for the EE go to kReceive.
        // Without them ends would find nothing there.
        put(kPacket, {0x14, 0, 0x80000002, 0, kReceive});
        send({{kPacket, 0x1E000, 20}});
    }
    void TearDown() override { cdvd::set_time_source(nullptr); }

    // A call of function to server with the request words at kRequest; the answer goes to kAnswer.
    u32 call(u32 server, u32 function, u32 send_size = 16, u32 receive_size = 16) {
        // Counts from 1 in each test. The id comes back in the end packet, which is how a test
        // knows which call has ended.
        const u32 id = ++rpc_id_;
        // 14 words, 56 bytes. The last names the server as its number XORed with 0xACACACAC, so
        // kNcmd, 0x80000595, is sent as 0x2CACA939.
        put(kPacket, {0x38, 0, 0x8000000A, 0, 0, kPacket, id, 0x9000, function, send_size, kAnswer, receive_size, 0,
                      server ^ 0xACACACAC});
        send({{kRequest, 0xDEADBEF0, send_size}, {kPacket, 0x1E000, 56}});
        return id;
    }
    u32 ncmd(u32 function, std::vector<u32> request) {
        // Only the given words are written; what an earlier request left behind them stays in
        // place.
        put(kRequest, request);
        return call(kNcmd, function);
    }
    // The rpc id of every end packet delivered so far, once the answers of the native servers have left.
    std::vector<u32> ends() {
        // This moves the clock by 2000 cycles, so a due time taken before a call to ends is out of
        // date after it.
        iop_test::run_iop_cycles(2000);
        std::vector<u32> ids;
        // kReceive holds one packet at a time: the command is in its third word and the rpc id in
        // its seventh. The loop takes a packet, makes room for the next and stops when no end
        // command is there.
        while (test::word_at(kReceive + 8) == kEndCommand) {
            ids.push_back(test::word_at(kReceive + 24));
            // Cleared before the channel is opened again. The loop doesn't run the clock, so the
            // next waiting packet arrives inside the calls below, and clearing after them would
            // wipe it out.
            std::memset(ee::ram + kReceive, 0, 48);
            hw::ack_dmac(5);
            sif::set_dchain();
        }
        return ids;
    }
    // Cycles until the earliest queued event; one must be queued and not overdue, since the
    // difference is unsigned.
    static u64 due_in() { return iop_test::next_event_due() - iop::cycles(); }
    static u32 file_sector() { return disc::find_file("DATA/FILE.BIN")->first_sector; }
    static std::string ee_text(u32 at, std::size_t n) { return std::string(reinterpret_cast<char*>(ee::ram) + at, n); }

    static std::string iso_;
    u32 rpc_id_ = 0;
};
std::string Cdvdfsv::iso_;

// An N read answers in two steps: the event is queued by the call, while data and end packet come
// only when it runs.
TEST_F(Cdvdfsv, AnN1ReadOfEightSectorsEndsAfter73721IopCyclesWithTheSectorsInEeRam) {
    const u32 id = ncmd(1, {file_sector() + 2, 8, kData});
    EXPECT_EQ(test::word_at(kAnswer), 0u);
    // 400 us and 8 x 200 us, each rounded down to IOP cycles: 14745 + 8 x 7372.
    EXPECT_EQ(due_in(), 73721u);
    EXPECT_EQ(cdvd::fsv_read_delay(8), 73721u);
    // The 2000 cycles spent here are far fewer than 73721, so the read must still be pending and
    // its target untouched.
    EXPECT_EQ(ends(), std::vector<u32>{}) << "no answer before the sectors are in";
    EXPECT_EQ(ee::ram[kData], 0);
    // Asks for the due time again because ends has moved the clock; the extra cycle is there
    // because an event due exactly at the target runs in the next step.
    iop_test::run_iop_cycles(due_in() + 1);
    EXPECT_EQ(ends(), std::vector<u32>{id});
    EXPECT_EQ(ee_text(kData, 8 * disc::kSectorSize), kFile.substr(2 * disc::kSectorSize, 8 * disc::kSectorSize));
}

// An image still arriving holds the read back a millisecond at a time; the traces show every try.
TEST_F(Cdvdfsv, AReadOfARangeNotYetThereTriesAgainEachMillisecondAndTracesEachTry) {
    const std::string image = test::read_text(iso_);
    // Static, so the mount's callback can read it without a capture and it outlives the test body.
    // The assignment below sets it back when the test is repeated in one process.
    static bool ready = false;
    ready = false;
    {
        // The inner block ends this capture before the one that collects the traces begins.
        test::StderrCapture quiet;
        disc::mount(
            "arriving.iso", image.size(),
            [image](u64 offset, void* destination, u64 count) {
                // An offset past the end gives 0 instead of a wrapped difference.
                const u64 n = offset < image.size() ? std::min<u64>(count, image.size() - offset) : 0;
                std::memcpy(destination, image.data() + offset, n);
                return n;
            },
            [](u64, u64) { return ready; });
    }
    iop::kernel::set_trace(false, true);
    test::StderrCapture capture;
    const u32 f = file_sector();
    const u32 id = ncmd(1, {f, 2, kData});
    // Kept as an absolute cycle, so the distance to the next try doesn't depend on how far the
    // clock was run in between.
    const u64 first_try = iop_test::next_event_due();
    iop_test::run_iop_cycles(due_in() + 1);
    EXPECT_EQ(iop_test::next_event_due() - first_try, iop::kernel::us_to_cycles(1000));
    EXPECT_EQ(ends(), std::vector<u32>{});
    ready = true;
    iop_test::run_iop_cycles(due_in() + 1);
    EXPECT_EQ(ends(), std::vector<u32>{id});
    EXPECT_EQ(ee_text(kData, 2 * disc::kSectorSize), kFile.substr(0, 2 * disc::kSectorSize));
    // Expected twice, once for the try that found the range missing and once for the try that
    // succeeded, while the command's own line appears only once.
    const std::string write = "[cdvdfsv] stream write lsn " + std::to_string(f) + " count 2 to 0x00100000";
    EXPECT_EQ(test::lines_starting(capture.text(), "[cdvdfsv]"),
              (std::vector<std::string>{"[cdvdfsv] N 0x1 sector " + std::to_string(f) + " count 2 to 0x00100000", write,
                                        write}));
}

// The count would size a 4 TiB buffer; only what fits below 32 MiB is read and copied.
TEST_F(Cdvdfsv, AHugeReadNearTheEndOfEeRamIsCutThereAndStillAnswers) {
    // Leaves 4196 bytes below the end of EE RAM: two sectors and 100 bytes of a third.
    const u32 at = ee::kRamSize - 2 * disc::kSectorSize - 100;
    // The 0x20000000 bit selects another view of the same RAM, so the sectors must land at the
    // plain address.
    const u32 id = ncmd(1, {file_sector(), 0x7FFFFFFF, 0x20000000 | at});
    EXPECT_EQ(due_in(), cdvd::fsv_read_delay(0x7FFFFFFF));
    // The event as it would run, without waiting for its far cycle.
    iop::kernel::EventArgs e{8, {file_sector(), 0x7FFFFFFF, 0x20000000 | at, 0}};
    // Calls the handler for event kind 8 directly, with the same sector, count and address that
    // the request carried.
    iop::kernel::event_handlers[8](&e);
    EXPECT_EQ(ends(), std::vector<u32>{id});
    EXPECT_EQ(ee_text(at, ee::kRamSize - at), kFile.substr(0, ee::kRamSize - at));
    EXPECT_EQ(ee::ram[ee::kRamSize], 0) << "nothing past the end of EE RAM";
    // No sectors at all: only the answer.
    const u32 empty = ncmd(1, {file_sector(), 0, kData});
    // Anything still queued for the huge read is due far later, so the earliest event is the one
    // for this empty read.
    EXPECT_EQ(due_in(), cdvd::fsv_read_delay(0));
    iop_test::run_iop_cycles(due_in() + 1);
    EXPECT_EQ(ends(), std::vector<u32>{empty});
    EXPECT_EQ(ee::ram[kData], 0);
}

// Function 9 takes sector, count, address and a sub-command: 1 starts the stream at a sector, 2
// reads on from the current position, 3 stops it. While a stream is open S command 12 answers 18
// instead of 10.
TEST_F(Cdvdfsv, StreamReadsFollowOnFromTheStartAndStatusIs18WhileStreaming) {
    const u32 f = file_sector();
    const auto status = [this] {
        call(kScmd, 12);
        return test::word_at(kAnswer);
    };
    EXPECT_EQ(status(), 10u);
    ncmd(9, {f + 4, 0, 0, 1});
    EXPECT_EQ(test::word_at(kAnswer), 1u);
    EXPECT_EQ(status(), 18u);
    // Takes away the end packets of the calls so far, so the later list holds only the two reads.
    ends();
    iop::kernel::set_trace(false, true);
    test::StderrCapture capture;
    const u32 first = ncmd(9, {0, 16, kData, 2});
    // Sent while the first read is still pending. The position moves on when a read is requested,
    // not when it ends, so the traces show f + 4 and then f + 20.
    const u32 second = ncmd(9, {0, 16, kData + 16 * disc::kSectorSize, 2});
    EXPECT_EQ(test::word_at(kAnswer), 16u);
    EXPECT_EQ(test::lines_starting(capture.text(), "[cdvdfsv] stream cmd"),
              (std::vector<std::string>{"[cdvdfsv] stream cmd 2 (pos " + std::to_string(f + 4) + ")",
                                        "[cdvdfsv] stream cmd 2 (pos " + std::to_string(f + 20) + ")"}));
    iop::kernel::set_trace(false, false);
    // Long enough for both reads even if the second is counted from the end of the first.
    iop_test::run_iop_cycles(2 * cdvd::fsv_read_delay(16));
    EXPECT_EQ(ends(), (std::vector<u32>{first, second}));
    // The two reads join without gap or overlap: sectors 4 to 35 of the file.
    EXPECT_EQ(ee_text(kData, 32 * disc::kSectorSize), kFile.substr(4 * disc::kSectorSize, 32 * disc::kSectorSize));
    ncmd(9, {0, 0, 0, 6});
    EXPECT_EQ(test::word_at(kAnswer), 0u) << "sub-command 6 answers the request's sector";
    ncmd(9, {0, 0, 0, 3});
    EXPECT_EQ(status(), 10u);
}

// The size of the request alone decides where the server looks for the path. Sector and size are
// written back over the first two words of the request, while the answer word says whether the
// file was found.
TEST_F(Cdvdfsv, ASearchReadsThePath16BytesIntoA292ByteRequestAnd20IntoAnyOther) {
    struct Case {
        u32 send_size;
        u32 path_at;
        const char* path;
        u32 found;
    };
    const Case cases[] = {{292, 16, "\\DATA\\FILE.BIN;1", 1}, {44, 20, "\\DATA\\FILE.BIN;1", 1}, {292, 20, "\\DATA\\FILE.BIN;1", 0},
                          {44, 16, "\\DATA\\FILE.BIN;1", 0}, {44, 20, "\\NONE.BIN;1", 0}};
    for (const Case& c : cases) {
        // Clears the whole request area, so no path from an earlier case is left at the other
        // offset.
        std::memset(ee::ram + kRequest, 0, 512);
        std::strcpy(reinterpret_cast<char*>(ee::ram + kRequest + c.path_at), c.path);
        test::StderrCapture capture;
        call(kSearch, 0, c.send_size, 4);
        const u32 read_at = c.send_size == 292 ? 16 : 20;
        const std::string path = c.path;
        // What the server sees when the path is at the wrong place. Read at 20 but written at 16,
        // it loses its first four characters and becomes "A\FILE.BIN;1"; read at 16 but written at
        // 20, it starts with a zero byte and is empty.
        const std::string seen = read_at >= c.path_at ? path.substr(read_at - c.path_at) : "";
        EXPECT_EQ(capture.text(), "[cdvdfsv] search " + seen + " -> " + (c.found ? "found" : "missing") + "\n");
        EXPECT_EQ(test::word_at(kAnswer), c.found);
        const std::vector<u32> record = c.found ? std::vector<u32>{file_sector(), kFileSectors * disc::kSectorSize}
                                                : std::vector<u32>{0, 0};
        EXPECT_EQ(words_at(kRequest, 2), record) << c.send_size << " " << c.path_at;
    }
}

// Each call here gets its answer without any disc time, and exactly one end packet follows.
// Unknown S and N commands answer 1 and print a line, so a program that sends them carries on.
TEST_F(Cdvdfsv, CommandsAnsweredAtOnceWriteTheirWords) {
    struct Case {
        u32 server;
        u32 function;
        u32 receive_size;
        std::vector<u32> answer;
        const char* line;
    };
    // The receive size limits what may be written: the init server's fourth word is 0xFF when 16
    // bytes are asked for and stays 0 with 12.
    const Case cases[] = {
        {kInit, 0, 16, {0, 0, 0, 0xFF}, ""},
        {kInit, 0, 12, {0, 0, 0, 0}, ""},
        {kScmd, 3, 4, {0x14}, ""},
        {kScmd, 4, 4, {0}, ""},
        {kScmd, 5, 8, {1, 0}, ""},
        {kScmd, 22, 4, {1}, ""},
        {kScmd, 34, 4, {1}, ""},
        {kScmd, 39, 8, {1, 0, 0}, ""},
        {kScmd, 0x77, 4, {1}, "[cdvdfsv] S command 0x77\n"},
        {kNcmd, 4, 4, {1}, ""},
        {kNcmd, 5, 4, {0}, ""},
        {kNcmd, 14, 4, {2}, ""},
        {kNcmd, 0x30, 4, {1}, "[cdvdfsv] N command 0x30\n"},
        {0x8000059A, 0, 4, {2}, ""},
        {0x8000059C, 0, 4, {2}, ""},
        {kStub, 2, 4, {0}, ""},
    };
    for (const Case& c : cases) {
        // Cleared first, so a 0 expected behind the answer shows that nothing was written there.
        std::memset(ee::ram + kAnswer, 0, 64);
        std::memset(ee::ram + kRequest, 0, 64);
        test::StderrCapture capture;
        const u32 id = call(c.server, c.function, 16, c.receive_size);
        EXPECT_EQ(words_at(kAnswer, static_cast<u32>(c.answer.size())), c.answer) << std::hex << c.server << " " << c.function;
        EXPECT_EQ(capture.text(), c.line);
        EXPECT_EQ(ends(), std::vector<u32>{id}) << std::hex << c.server << " " << c.function;
    }
}

// The clock's hour is Japan's; at 20:30 UTC on the last day of the year the date there is already the next.
TEST_F(Cdvdfsv, TheClockKeepsJapansTimeAndItsDate) {
    cdvd::set_time_source([]() -> std::time_t { return 1798749045; });  // 2026-12-31 20:30:45 UTC
    call(kScmd, 1, 16, 12);
    EXPECT_EQ(test::word_at(kAnswer), 1u);
    // The result word comes first and the eight clock bytes after it. The length is given because
    // the text has zero bytes in it and would otherwise end at once.
    EXPECT_EQ(ee_text(kAnswer + 4, 8), std::string("\x00\x45\x30\x05\x00\x01\x01\x27", 8));
}

// Three ways to end: a call that gets no end packet, a completion that costs only the 400 us, and
// a read into IOP memory instead of EE RAM.
TEST_F(Cdvdfsv, AStubWaitAndTheCompletionAndIopReadsAnswerAsTheyShould) {
    const u32 never = call(kStub, 1);
    const u32 done = ncmd(8, {});
    EXPECT_EQ(due_in(), iop::kernel::us_to_cycles(400));
    iop_test::run_iop_cycles(due_in() + 1);
    // Only the second call has ended, so the first one, which stays open, doesn't hold up those
    // after it.
    EXPECT_EQ(ends(), std::vector<u32>{done});
    // N13 copies into IOP memory through its address map, cut at the end of IOP RAM.
    const u32 at = iop::kRamSize - disc::kSectorSize;
    const u32 read = ncmd(13, {file_sector() + 1, 0x7FFFFFFF, 0x80000000 | at});
    // Run by hand as event kind 10, since with this count its due time is too far off to wait for.
    iop::kernel::EventArgs e{10, {file_sector() + 1, 0x7FFFFFFF, 0x80000000 | at, 0}};
    iop::kernel::event_handlers[10](&e);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(iop::ram) + at, disc::kSectorSize),
              kFile.substr(disc::kSectorSize, disc::kSectorSize));
    EXPECT_EQ(ends(), std::vector<u32>{read});
    EXPECT_EQ(ends(), std::vector<u32>{}) << "function 1 of 0x80000596 (call " << never << ") never ends";
}

// The section is the tag, a byte that says whether a stream is open, and its sector. After a stop
// the saved bytes must bring the stream back, which status 18 shows.
TEST_F(Cdvdfsv, TheSectionKeepsTheStreamAndRefusesACraftedFlag) {
    ncmd(9, {1234, 0, 0, 1});
    const std::vector<u8> saved = test::save_section(cdvd::fsv_save_state);
    ASSERT_EQ(saved.size(), 8u + 1 + 4);
    ncmd(9, {0, 0, 0, 3});
    EXPECT_EQ(test::load_section(saved, cdvd::fsv_save_state), 0u);
    EXPECT_EQ(test::save_section(cdvd::fsv_save_state), saved);
    call(kScmd, 12);
    EXPECT_EQ(test::word_at(kAnswer), 18u);

    std::vector<u8> crafted = saved;
    // Byte 8 is the first after the tag, the stream flag, where only 0 and 1 make sense.
    crafted[8] = 7;
    // The inner catch checks the text and throws on, so the outer macro can check the type as
    // well.
    EXPECT_THROW(
        {
            try {
                test::load_section(crafted, cdvd::fsv_save_state);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "the file server's stream flag is 7");
                throw;
            }
        },
        std::runtime_error);

    // Files of version 9 held the tag alone: the stream is stopped at sector 0.
    const std::vector<u8> tag_only(saved.begin(), saved.begin() + 8);
    EXPECT_EQ(test::load_section(tag_only, cdvd::fsv_save_state, 9), 0u);
    call(kScmd, 12);
    EXPECT_EQ(test::word_at(kAnswer), 10u);
}

}  // namespace
