// The memory card in slot 1: its byte protocol on the image, and the write-back that must never lose
// a save or damage the file it replaces.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/file.h"
#include "frontend/run_options.h"
#include "sio2/card.h"
#include "state/stream.h"
#include "support/test_support.h"

namespace {

namespace sio2 = ps2::sio2;
using ps2::u32;
using ps2::u8;
using Bytes = std::vector<u8>;

// The trace switch is read once per process, so it is set before any test runs.
[[maybe_unused]] const bool card_traced = setenv("PS2_TRACE_MC", "1", 1) == 0;

// The result of read_file is dropped here, so a test that needs to know whether the file exists
// calls read_file itself.
Bytes file_bytes(const std::string& path) {
    Bytes b;
    ps2::read_file(path, b);
    return b;
}

// The card under test is state of the sio2 module, not a member, so every test shares it and the
// fixture unloads it before and after each one. The members hold what a test compares: the path,
// the text printed by load() and the number of write-backs reported.
class Card : public ::testing::Test {
protected:
    void SetUp() override {
        sio2::unload_card();
        path_ = test::temp_path("card.ps2");
        std::remove(path_.c_str());
        // A test puts a folder at this path. On POSIX, remove also deletes an empty folder, so one
        // left by an aborted run does not block later writes.
        std::remove((path_ + ".tmp").c_str());
        ps2::options.card_written = [this] { ++written_; };
    }
    // The callback holds this fixture's address, so it is cleared before the fixture is destroyed.
    void TearDown() override {
        ps2::options.card_written = nullptr;
        sio2::unload_card();
    }
    void load() {
        test::StderrCapture err;
        sio2::load_card(path_);
        log_ = err.text();
    }
    // The reply has exactly the size asked for, which lets a test ask for less than the full
    // answer. It starts as 0xFF, so a byte the card leaves alone reads as 0xFF.
    Bytes send(const Bytes& cmd, std::size_t out) {
        Bytes reply(out, 0xFF);
        EXPECT_TRUE(sio2::card_transfer(cmd, reply));
        return reply;
    }
    // The page goes out low byte first: 0x3FFF is sent as FF 3F 00 00. The tests use 0x23 ahead of
    // reads and pass 0x22 ahead of writes and erases.
    void set_page(u32 page, u8 command = 0x23) {
        send({0x81, command, static_cast<u8>(page), static_cast<u8>(page >> 8), static_cast<u8>(page >> 16),
              static_cast<u8>(page >> 24), 0, 0, 0},
             9);
    }
    // The length travels in one byte, so data must stay within 255 bytes. A write moves the
    // position on by its length, so reading the data back needs a new set_page.
    void write_bytes(const Bytes& data) {
        Bytes cmd = {0x81, 0x42, static_cast<u8>(data.size())};
        cmd.insert(cmd.end(), data.begin(), data.end());
        cmd.resize(cmd.size() + 2, 0);
        send(cmd, cmd.size());
    }
    // Frames until the write-back; each frame's flush.
    void frames(int n) {
        for (int i = 0; i < n; ++i) sio2::flush_card();
    }
    std::string path_;
    std::string log_;
    int written_ = 0;
};

TEST_F(Card, ProtocolReplies) {
    load();
    EXPECT_EQ(log_, "[mc] card in slot 1: " + path_ + " (new, unformatted)\n");
    struct Case {
        const char* name;
        Bytes cmd;
        Bytes reply;
    };
    // The cases run in order on one card, so the position and terminator left by one carry into
    // the next. In the specification reply 0x52 is the XOR of the eight bytes before it: 02 ^ 10 ^
    // 40.
    const Case cases[] = {
        {"specification", {0x81, 0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0xFF, 0xFF, 0x2B, 0x00, 0x02, 0x10, 0x00, 0x00, 0x40, 0x00, 0x00, 0x52, 0x55}},
        {"set page", {0x81, 0x23, 0x10, 0, 0, 0, 0, 0, 0}, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0x2B, 0x55}},
        {"short set page", {0x81, 0x21, 0x10}, {0xFF, 0xFF, 0x2B, 0x55}},
        {"get terminator", {0x81, 0x28, 0, 0, 0}, {0xFF, 0xFF, 0x2B, 0x55, 0x55}},
        {"unknown command", {0x81, 0x11, 0, 0}, {0xFF, 0xFF, 0x2B, 0x55}},
        {"read of two from page 0", {0x81, 0x43, 0x02, 0, 0, 0, 0, 0}, {0xFF, 0xFF, 0x00, 0x2B, 0xFF, 0xFF, 0x00, 0x55}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(c.cmd, c.reply.size()), c.reply);
    }
    test::StderrCapture err;
    set_page(0x3FFF);
    send({0x81, 0x11, 0, 0}, 4);
    // The trace shows the page as it was before the command acted: setting 0x3FFF still prints
    // page 0, and 16383 appears with the next command.
    EXPECT_EQ(err.text(), "[mc] cmd 23 in 9 out 9 page 0\n[mc] cmd 11 in 4 out 4 page 16383\n");
    Bytes reply(4, 0xFF);
    EXPECT_FALSE(sio2::card_transfer(Bytes{0x01, 0x42, 0, 0}, reply)) << "a pad command";
    EXPECT_FALSE(sio2::card_transfer(Bytes{0x81}, reply)) << "one byte";
}

TEST_F(Card, NoCardPathMeansAnEmptySlot) {
    // An empty path is passed directly, since load() uses path_ and would insert a card.
    sio2::load_card("");
    Bytes reply(4, 0xFF);
    EXPECT_FALSE(sio2::card_transfer(Bytes{0x81, 0x26, 0, 0}, reply));
}

TEST_F(Card, PagesClampAndReadsPastTheEndChecksumEveryByte) {
    load();
    set_page(0x4000, 0x22);
    write_bytes({1, 2, 3});
    EXPECT_EQ(sio2::card_image()[0x3FFF * 528 + 2], 3) << "page 0x4000 is page 0x3FFF";
    // 128 bytes from 64 before the end: 64 of the image, then 64 of 0xFF; the checksum covers all.
    set_page(0x3FFF);
    Bytes fill = {0x81, 0x43, 208};
    fill.resize(3 + 208 + 2, 0);
    send(fill, fill.size());
    Bytes advance = {0x81, 0x43, 48};
    advance.resize(3 + 48 + 2, 0);
    send(advance, advance.size());  // 208 + 208 + 48 = 528 - 64
    Bytes cmd = {0x81, 0x43, 128};
    // The reply needs four bytes ahead of the data, then the 128 data bytes, the checksum and the
    // terminator: 134 in all.
    cmd.resize(3 + 128 + 3, 0);
    const Bytes reply = send(cmd, cmd.size());
    u8 checksum = 0;
    for (u32 j = 0; j < 128; ++j) {
        const u8 want = j < 64 ? sio2::card_image()[0x840000 - 64 + j] : 0xFF;
        EXPECT_EQ(reply[4 + j], want) << j;
        checksum ^= want;
    }
    EXPECT_EQ(reply[4 + 128], checksum);
    EXPECT_EQ(reply[5 + 128], 0x55);
    // A write at the end is dropped.
    write_bytes({9, 9});
    EXPECT_EQ(sio2::card_image().size(), sio2::kCardBytes);
}

TEST_F(Card, ChecksumCountsBytesBeyondTheReply) {
    load();
    set_page(0, 0x22);
    write_bytes({0x0F, 0xF0, 0x33});
    set_page(0);
    // Six bytes leave room for two of the three data bytes, so the reply stops before the third,
    // the checksum and the terminator.
    const Bytes reply = send({0x81, 0x43, 3, 0, 0, 0}, 6);
    EXPECT_EQ(reply, (Bytes{0xFF, 0xFF, 0x00, 0x2B, 0x0F, 0xF0}));
    set_page(0);
    const Bytes whole = send({0x81, 0x43, 3, 0, 0, 0, 0, 0, 0}, 9);
    // Nine bytes hold everything. The checksum is 0x0F ^ 0xF0 = 0xFF, then ^ 0x33 = 0xCC.
    EXPECT_EQ(whole, (Bytes{0xFF, 0xFF, 0x00, 0x2B, 0x0F, 0xF0, 0x33, 0x0F ^ 0xF0 ^ 0x33, 0x55}));
}

TEST_F(Card, EraseBlanksTheWholeBlockOfThePosition) {
    load();
    set_page(0, 0x22);
    for (u32 page = 0; page < 40; ++page) {
        set_page(page, 0x22);
        write_bytes({0x00, 0x00});
    }
    // Position 0x2101: page 16 starts at 0x2100, so the block of pages 16-31 goes.
    set_page(16, 0x22);
    // One more byte moves the position off the start of the block, so the erase has to round down
    // to find it.
    write_bytes({0x00});
    send({0x81, 0x82, 0, 0}, 4);
    const Bytes& image = sio2::card_image();
    EXPECT_EQ(image[0x20FF], 0xFF);
    EXPECT_EQ(image[0x0000], 0x00) << "block 0 stays";
    EXPECT_EQ(image[0x2100], 0xFF);
    EXPECT_EQ(image[0x41FF], 0xFF);
    // 16 * 528 * 2 is 0x4200, the byte right after the erased block's last one at 0x41FF.
    EXPECT_EQ(image[16 * 528 * 2], 0x00) << "page 32 stays";
    // The loop above zeroed the first byte of each of these pages, so 0xFF here can come only from
    // the erase.
    for (u32 page = 16; page < 32; ++page) EXPECT_EQ(image[page * 528], 0xFF) << page;
}

TEST_F(Card, TerminatorEndsAcknowledgementsButNotItsOwnQuery) {
    load();
    send({0x81, 0x27, 0xAA, 0}, 4);
    EXPECT_EQ(send({0x81, 0x11, 0, 0}, 4), (Bytes{0xFF, 0xFF, 0x2B, 0xAA}));
    // The query returns the stored 0xAA as data but still closes with 0x55.
    EXPECT_EQ(send({0x81, 0x28, 0, 0, 0}, 5), (Bytes{0xFF, 0xFF, 0x2B, 0xAA, 0x55}));
    send({0x81, 0x27}, 2);
    EXPECT_EQ(send({0x81, 0x11, 0, 0}, 4), (Bytes{0xFF, 0xFF, 0x2B, 0xAA})) << "no new terminator in two bytes";
}

TEST_F(Card, TenWritesGiveOneFileWriteFiftyFramesAfterTheLast) {
    load();
    for (u32 i = 0; i < 10; ++i) {
        set_page(i, 0x22);
        write_bytes({static_cast<u8>(0xA0 + i)});
        // A frame passes between writes to show that each write restarts the wait. Counted from
        // the first write, the fiftieth frame would fall 40 frames into the 48 below, and the file
        // would appear too early.
        frames(1);
    }
    frames(48);
    EXPECT_EQ(written_, 0);
    Bytes none;
    // This also shows that loading a new card creates no file; the first write-back does.
    EXPECT_FALSE(ps2::read_file(path_, none)) << "49 frames after the last write";
    frames(1);
    EXPECT_EQ(written_, 1);
    Bytes expected(sio2::kCardBytes, 0xFF);
    for (u32 i = 0; i < 10; ++i) expected[i * 528] = static_cast<u8>(0xA0 + i);
    EXPECT_TRUE(file_bytes(path_) == expected);
    // With no new change, further frames must not write the file again.
    frames(200);
    EXPECT_EQ(written_, 1);
}

TEST_F(Card, TheEndOfTheRunWritesAChangeStillWaiting) {
    load();
    write_bytes({0x12});
    frames(10);
    // Only 10 of the 50 frames have passed, so this write comes from finish_card itself and not
    // from the frame count.
    sio2::finish_card();
    EXPECT_EQ(written_, 1);
    EXPECT_EQ(file_bytes(path_), sio2::card_image());
    sio2::finish_card();
    EXPECT_EQ(written_, 1) << "nothing new to write";
}

TEST_F(Card, AnExistingCardLoadsAndAFailedWriteIsTriedAgain) {
    Bytes image(sio2::kCardBytes, 0x5A);
    ASSERT_EQ(ps2::write_file_replacing(path_, std::span<const u8>(image)), ps2::WriteResult::written);
    load();
    EXPECT_EQ(log_, "[mc] card in slot 1: " + path_ + "\n");
    EXPECT_EQ(sio2::card_image(), image);
    // A folder where the temporary file goes makes the write fail.
    const std::string blocker = path_ + ".tmp";
    ASSERT_EQ(std::system(("mkdir -p '" + blocker + "'").c_str()), 0);
    write_bytes({0x01});
    // Tracing is on and prints a line to stderr for a transfer, so the capture starts after the
    // write to keep that line out of the comparison.
    test::StderrCapture err;
    sio2::finish_card();
    EXPECT_EQ(err.text(), "[mc] cannot write " + path_ + "\n");
    EXPECT_EQ(file_bytes(path_), image) << "the earlier card is intact";
    EXPECT_TRUE(sio2::card_changed()) << "the change still waits";
    ASSERT_EQ(std::system(("rmdir '" + blocker + "'").c_str()), 0);
    // The failed attempt was not counted in written_, so the count of 1 below is this retry, made
    // with no new write from the game.
    frames(50);
    EXPECT_EQ(written_, 1);
    EXPECT_EQ(file_bytes(path_), sio2::card_image());
}

TEST_F(Card, AFileThatIsNoCardImageIsNeverWritten) {
    const Bytes iso(3 * 2048, 0x43);
    ASSERT_EQ(ps2::write_file_replacing(path_, std::span<const u8>(iso)), ps2::WriteResult::written);
    load();
    EXPECT_NE(log_.find("[mc] " + path_ + " holds 6144 bytes, not a card image of 8650752"), std::string::npos) << log_;
    // The slot still answers: send() expects the transfer to be accepted. The change lives in
    // memory and must not reach the file.
    write_bytes({0x01});
    test::StderrCapture err;
    sio2::finish_card();
    // This is twice the normal wait, so neither the end of the run nor the frame count may write
    // over the foreign file.
    frames(100);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(written_, 0);
    EXPECT_EQ(file_bytes(path_), iso);
}

}  // namespace

namespace {

TEST_F(Card, ASnapshotCarriesThePositionAndTerminatorAndKeepsTheLiveImage) {
    load();
    set_page(7, 0x22);
    send({0x81, 0x27, 0xAA, 0}, 4);
    ps2::state::Writer w;
    // save_card works in both directions: given a Writer it stores the state, given a Reader it
    // restores it.
    sio2::save_card(w);
    write_bytes({0x42});  // after the snapshot: the image keeps it, the position goes back
    set_page(9, 0x22);
    send({0x81, 0x27, 0x55, 0}, 4);
    ps2::state::Reader r(w.bytes().data(), w.bytes().size());
    test::StderrCapture err;
    sio2::save_card(r);
    EXPECT_EQ(err.text(), "[mc] the card keeps its live image; the game's card state comes from the snapshot\n");
    EXPECT_EQ(sio2::card_image()[9 * 528], 0xFF);
    EXPECT_EQ(sio2::card_image()[7 * 528], 0x42) << "the live image";
    // The checksum of a single byte is that byte, hence 0x42 twice. Had the position stayed at
    // page 9, both would be 0xFF.
    EXPECT_EQ(send({0x81, 0x43, 1, 0, 0, 0}, 6), (Bytes{0xFF, 0xFF, 0x00, 0x2B, 0x42, 0x42})) << "from page 7 again";
    EXPECT_EQ(send({0x81, 0x11, 0, 0}, 4), (Bytes{0xFF, 0xFF, 0x2B, 0xAA}));
}

}  // namespace
