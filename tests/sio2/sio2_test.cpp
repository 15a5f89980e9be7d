// The SIO2 as the IOP's pad module drives it: descriptors, the byte FIFOs, DMA channels 11 and 12, and
// the pad protocol's replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "iop/bus.h"
#include "iop/memory.h"
#include "sio2/pads.h"
#include "sio2/sio2.h"
#include "state/stream.h"
#include "support/state_support.h"
#include "support/test_support.h"

namespace {

namespace iop = ps2::iop;
namespace sio2 = ps2::sio2;
using ps2::u16;
using ps2::u32;
using ps2::u8;
using Bytes = std::vector<u8>;

// The trace switch is read once per process, so it is set before any test runs.
[[maybe_unused]] const bool pad_traced = setenv("PS2_TRACE_PAD", "1", 1) == 0;

// Each write to the input FIFO carries one command byte and each read of the output FIFO takes one
// reply byte. An empty output FIFO also reads 0xFF, so a missing reply can look like a real one.
constexpr u32 kFifoIn = 0x1F808260;
constexpr u32 kFifoOut = 0x1F808264;
constexpr u32 kControl = 0x1F808268;
constexpr u32 kStatus = 0x1F80826C;

// Port in the lowest bits, command length from bit 8, reply length from bit 18: descriptor(0, 5,
// 5) is 0x500 | 0x140000 = 0x140500. Nothing is masked, so a command length of 0x400 would spill
// into the reply length.
u32 descriptor(u32 port, std::size_t in, std::size_t out) {
    return port | static_cast<u32>(in) << 8 | static_cast<u32>(out) << 18;
}

class Sio2 : public ::testing::Test {
protected:
    void SetUp() override {
        // reset puts buttons and axes at rest but keeps the connection set here, so a test may
        // call it again and still find a pad on port 0 only.
        sio2::set_pad_connected(0, true);
        sio2::set_pad_connected(1, false);
        sio2::reset();
        iop::i_stat = 0;
    }
    // One transfer through the FIFOs with descriptor 0; the reply bytes read back.
    Bytes transfer(u32 port, const Bytes& cmd, std::size_t out) {
        // 0x0C drops unfinished input and returns to descriptor 0; without it a second transfer in
        // the same test would go by descriptor 1. Bit 0 is clear, so no interrupt is raised.
        iop::write32(kControl, 0x0C);
        iop::write32(0x1F808200, descriptor(port, cmd.size(), out));
        for (u8 b : cmd) iop::write32(kFifoIn, b);
        Bytes reply;
        for (std::size_t i = 0; i < out; ++i) reply.push_back(static_cast<u8>(iop::read32(kFifoOut)));
        return reply;
    }
};

// Bits: select 0, start 3, up 4, right 5, down 6, left 7, l2 8, r2 9, l1 10, r1 11, triangle 12,
// circle 13, cross 14, square 15.
constexpr u16 kSelect = 1 << 0;
constexpr u16 kRight = 1 << 5;
constexpr u16 kCross = 1 << 14;

TEST_F(Sio2, PadRepliesByCommand) {
    struct Case {
        const char* name;
        std::vector<Bytes> before;  // transfers made first, replies ignored
        Bytes cmd;
        Bytes reply;
    };
    const Bytes read5 = {0x01, 0x42, 0x00, 0x00, 0x00};
    const Bytes read9 = {0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The fourth byte of 0x43 is 1 to enter config mode and 0 to leave it. A case that expects a
    // normal read has to leave first, because config mode answers with the header byte 0xF3.
    const Bytes enter = {0x01, 0x43, 0x00, 0x01, 0x00};
    const Bytes analog = {0x01, 0x44, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00};
    const Bytes pressure = {0x01, 0x4F, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00};
    // The second reply byte tells the mode: 0x41 digital, 0x73 analog, 0xF3 in config mode. In a
    // read its low digit counts the 16-bit words after 0x5A, so 0x41 promises 2 bytes and 0x73
    // promises 6: two of buttons and four of axes.
    const Case cases[] = {
        {"digital read", {}, read5, {0xFF, 0x41, 0x5A, 0xFE, 0xBF}},
        {"short reply stays short", {}, {0x01, 0x42, 0x00}, {0xFF, 0x41, 0x5A}},
        {"config header", {enter}, {0x01, 0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {0xFF, 0xF3, 0x5A, 0x03, 0x02, 0x00, 0x02, 0x01, 0x00}},
        {"read in config", {enter}, {0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"analog after 0x44", {enter, analog, {0x01, 0x43, 0x00, 0x00}}, read9,
         {0xFF, 0x73, 0x5A, 0xFE, 0xBF, 0x11, 0x22, 0x33, 0x44}},
        {"masks of an analog pad", {enter, analog}, {0x01, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x5A}},
        {"digital masks are zero", {enter}, {0x01, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"0x46 with 0", {}, {0x01, 0x46, 0x00, 0x00, 0, 0, 0, 0, 0}, {0xFF, 0x41, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}},
        {"0x46 with 1", {}, {0x01, 0x46, 0x00, 0x01, 0, 0, 0, 0, 0}, {0xFF, 0x41, 0x5A, 0x00, 0x00, 0x01, 0x01, 0x01, 0x14}},
        {"0x4C with 1", {}, {0x01, 0x4C, 0x00, 0x01, 0, 0, 0, 0, 0}, {0xFF, 0x41, 0x5A, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00}},
        {"0x40", {}, {0x01, 0x40, 0x00, 0, 0, 0, 0, 0, 0}, {0xFF, 0x41, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x00, 0x5A}},
        {"0x47", {}, {0x01, 0x47, 0x00, 0, 0, 0, 0, 0, 0}, {0xFF, 0x41, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
        {"0x4D", {}, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0x41, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"not a pad command", {}, {0x81, 0x42, 0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This drops the mode the case before left behind. Buttons and axes are set after it, as
        // it would put them back at rest.
        sio2::reset();
        // Buttons travel inverted, low byte first: select and cross make 0x4001, its complement is
        // 0xBFFE, and the reply holds FE BF.
        sio2::set_pad_buttons(0, kSelect | kCross);
        const u8 axes[4] = {0x11, 0x22, 0x33, 0x44};
        for (u32 i = 0; i < 4; ++i) sio2::set_pad_axis(0, i, axes[i]);
        for (const Bytes& b : c.before) transfer(0, b, b.size());
        EXPECT_EQ(transfer(0, c.cmd, c.reply.size()), c.reply);
    }
}

TEST_F(Sio2, PressureModeGivesTwelveBytesOfThePressedButtons) {
    sio2::set_pad_buttons(0, kRight | kCross);
    sio2::set_pad_pressure(0, 5, 0x40);
    sio2::set_pad_pressure(0, 4, 0x77);  // up, not pressed: reads 0
    transfer(0, {0x01, 0x43, 0x00, 0x01}, 4);
    // The mask FF FF 03 has 8 + 8 + 2 = 18 bits set, one for each reply byte after the 3-byte
    // header.
    transfer(0, {0x01, 0x4F, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00}, 9);
    transfer(0, {0x01, 0x43, 0x00, 0x00}, 4);
    Bytes read(21, 0x00);
    read[0] = 0x01;
    read[1] = 0x42;
    const Bytes reply = transfer(0, read, 21);
    // Buttons 0x4020 inverted are 0xBFDF, sent as DF BF. Right is the first pressure byte, up the
    // third and cross the seventh; up reads 0 despite the 0x77 set for it, and cross, given no
    // value, is at full pressure.
    const Bytes want = {0xFF, 0x79, 0x5A, 0xDF, 0xBF, 0x80, 0x80, 0x80, 0x80,
                        0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(reply, want);
    sio2::set_pad_pressure(0, 5, 0xFF);
    sio2::set_pad_pressure(0, 4, 0xFF);
}

TEST_F(Sio2, RumbleFollowsTheMotorMap) {
    transfer(0, {0x01, 0x43, 0x00, 0x01}, 4);
    // From the fourth byte on, each byte gives a role to the byte at the same place in later
    // reads: 0x00 names the small motor, 0x01 the large one and 0xFF none.
    transfer(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, 9);
    transfer(0, {0x01, 0x43, 0x00, 0x00}, 4);
    EXPECT_EQ(sio2::pad_rumble(0), 0);
    // The second motor byte lands in the high half of the result: 01 C0 is reported as 0xC001.
    transfer(0, {0x01, 0x42, 0x00, 0x01, 0xC0}, 5);
    EXPECT_EQ(sio2::pad_rumble(0), 0xC001);
    transfer(0, {0x01, 0x42, 0x00, 0x00, 0x00}, 5);
    EXPECT_EQ(sio2::pad_rumble(0), 0x0000);
    sio2::reset();
    transfer(0, {0x01, 0x42, 0x00, 0x01, 0xC0}, 5);
    EXPECT_EQ(sio2::pad_rumble(0), 0) << "the reset motor map names no motor";
}

TEST_F(Sio2, AbsentDevicesAnswerFFAndSetTheirStatusBits) {
    struct Case {
        const char* name;
        u32 port;
        u32 control_b;  // of port 0
        u32 index;      // the transfer's place in its batch
    };
    const Case cases[] = {
        {"port 1 not connected", 1, 0, 1},
        {"port 0 with no-device control 0x5FFFF", 0, 0x5FFFF, 0},
        {"port 0 with no-device control 0x30064", 0, 0x30064, 0},
        {"second card slot", 3, 0, 2},
        {"card slot without a card", 2, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sio2::reset();
        iop::write32(0x1F808244, c.control_b);
        // Pad reads on port 0 first, which answer.
        for (u32 i = 0; i < c.index; ++i) {
            // No control write comes between transfers, so each takes the next descriptor and the
            // one under test runs at place c.index. Reading these replies at once leaves the
            // output FIFO empty for it.
            iop::write32(0x1F808200 + 4 * i, descriptor(0, 3, 3));
            for (u8 b : {0x01, 0x42, 0x00}) iop::write32(kFifoIn, b);
            for (int k = 0; k < 3; ++k) iop::read32(kFifoOut);
        }
        iop::write32(0x1F808200 + 4 * c.index, descriptor(c.port, 5, 5));
        const Bytes cmd = {c.port == 2 ? u8{0x81} : u8{0x01}, 0x42, 0, 0, 0};
        for (u8 b : cmd) iop::write32(kFifoIn, b);
        // A transfer without a device sets bit 16 plus its place. The second card slot at place 2
        // gives 0x40000 and a whole status of 0x4D100, against 0x1100 after a pad that answers.
        EXPECT_EQ(iop::read32(kStatus), 0x1100u | 0xC000u | (0x10000u << c.index));
        for (int i = 0; i < 5; ++i) EXPECT_EQ(iop::read32(kFifoOut), 0xFFu);
        EXPECT_EQ(iop::read32(kFifoOut), 0xFFu) << "and nothing more";
    }
}

TEST_F(Sio2, RegisterEdges) {
    EXPECT_EQ(iop::read32(kFifoOut), 0xFFu) << "an empty output FIFO";
    EXPECT_EQ(iop::read32(0x1F808270), 0xFu);
    iop::write32(0x1F808240, 0x1234);
    iop::write32(0x1F80825C, 0x5678);
    EXPECT_EQ(iop::read32(0x1F808240), 0x1234u);
    EXPECT_EQ(iop::read32(0x1F80825C), 0x5678u);
    // A command waits for its last byte.
    iop::write32(0x1F808200, descriptor(0, 3, 3));
    iop::write32(kFifoIn, 0x01);
    iop::write32(kFifoIn, 0x42);
    // 0xFF is also the first byte of a reply, so this read alone proves nothing; the status of 0
    // after it shows that the two bytes ran no command.
    EXPECT_EQ(iop::read32(kFifoOut), 0xFFu);
    EXPECT_EQ(iop::read32(kStatus), 0u) << "nothing ran yet";
    iop::write32(kFifoIn, 0x00);
    EXPECT_EQ(iop::read32(kStatus), 0x1100u);
    EXPECT_EQ(iop::read32(kFifoOut), 0xFFu);
    EXPECT_EQ(iop::read32(kFifoOut), 0x41u);
}

TEST_F(Sio2, ControlResetsWithoutStartingUnlessBitZero) {
    struct Case {
        u32 value;
        bool interrupt;
    };
    for (const Case& c : {Case{0x0C, false}, Case{0x0D, true}}) {
        SCOPED_TRACE(c.value);
        sio2::reset();
        iop::i_stat = 0;
        iop::write32(0x1F808200, descriptor(0, 5, 5));
        iop::write32(kFifoIn, 0x01);
        iop::write32(kFifoIn, 0x42);  // an unfinished command in the input queue
        iop::write32(kControl, c.value);
        // Bit 17 is the SIO2's interrupt, raised only by the value with bit 0 set.
        EXPECT_EQ((iop::i_stat >> 17) & 1, c.interrupt ? 1u : 0u);
        for (u8 b : {0x01, 0x42, 0x00, 0x00, 0x00}) iop::write32(kFifoIn, b);
        EXPECT_EQ(iop::read32(kFifoOut), 0xFFu);
        EXPECT_EQ(iop::read32(kFifoOut), 0x41u) << "the command started again from its first byte";
    }
}

// The channel registers of IOP DMA channels 11 and 12.
void start_channel(u32 channel, u32 address, u32 words, u32 blocks) {
    // Channels from 7 up have 16 bytes of registers each from 0x1F801500: channel 11 is at
    // 0x1F801540 and 12 at 0x1F801550.
    const u32 base = 0x1F801500 + 16 * (channel - 7);
    iop::write32(base, address);
    iop::write32(base + 4, blocks << 16 | words);
    // Control goes last, since bit 24 starts the channel with the address and size already
    // written. Bit 0 is the direction: 1 takes commands out of memory, 0 brings replies into it.
    iop::write32(base + 8, (channel == 11 ? 1u : 0u) | 1u << 24);
}

TEST_F(Sio2, DmaCarriesABatchAndTheRepliesOfSixteenDescriptorsAtMost) {
    // 20 read-data transfers of 5 bytes each, one per block.
    for (u32 i = 0; i < 16; ++i) iop::write32(0x1F808200 + 4 * i, descriptor(0, 5, 5));
    for (u32 b = 0; b < 16; ++b) {
        const u8 cmd[5] = {0x01, 0x42, 0, 0, 0};
        for (u32 k = 0; k < 5; ++k) iop::write8(0x1000 + 8 * b + k, cmd[k]);
    }
    std::memset(iop::ram + 0x2000, 0xEE, 0x200);
    sio2::set_pad_buttons(0, kCross);
    start_channel(11, 0x1000, 2, 16);  // 8-byte blocks: 5 command bytes, then 3 that start the next
    start_channel(12, 0x2000, 2, 20);
    // Both channels are armed first, because the whole batch is over by the time this write
    // returns; the start bits checked next have already dropped.
    iop::write32(kControl, 1);
    EXPECT_EQ(iop::dma_channels[11].chcr >> 24 & 1, 0u);
    EXPECT_EQ(iop::dma_channels[12].chcr >> 24 & 1, 0u);
    EXPECT_EQ((iop::i_stat >> 17) & 1, 1u);
    // The 8-byte blocks are whole commands, so each transfer sees 8 bytes; the replies are 5 long.
    for (u32 i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        const Bytes got(iop::ram + 0x2000 + 8 * i, iop::ram + 0x2000 + 8 * i + 6);
        EXPECT_EQ(got, (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xBF, 0xEE}));
    }
    EXPECT_EQ(iop::ram[0x2000 + 8 * 16], 0xEE) << "blocks past 16 get nothing";
}

TEST_F(Sio2, ChannelElevenOfAHugeSizeIsCut) {
    test::StderrCapture err;
    iop::write32(0x1F808200, descriptor(0, 0x1FF, 0));
    // 0xFFFF blocks of 0xFFFF words of 4 bytes are 17179344900 bytes, more than 32 bits hold, so
    // the size has to be worked out wider for the message to be right.
    start_channel(11, 0, 0xFFFF, 0xFFFF);
    iop::write32(kControl, 1);
    EXPECT_EQ(iop::dma_channels[11].chcr >> 24 & 1, 0u);
    EXPECT_NE(err.text().find("[sio2] channel 11 start of 17179344900 bytes: only the first 65536 are sent"), std::string::npos);
}

TEST_F(Sio2, UnreadRepliesAreBounded) {
    test::StderrCapture err;
    for (u32 d = 0; d < 16; ++d) iop::write32(0x1F808200 + 4 * d, descriptor(3, 0, 0x1FF));
    // If each of the 200 bytes drew a 511-byte reply, 102200 bytes would wait, well over 0x10000.
    for (int i = 0; i < 200; ++i) iop::write32(kFifoIn, 0);
    EXPECT_NE(err.text().find("reply bytes wait unread"), std::string::npos);
    ps2::state::Writer w;
    w.version = ps2::state::kFormatVersion;
    sio2::save_state(w);
    EXPECT_LT(w.bytes().size(), 0x10000u + 0x1000u);
}

TEST_F(Sio2, HeadlessResetGivesAConnectedPadAtRest) {
    sio2::set_pad_buttons(0, 0xFFFF);
    sio2::set_pad_axis(0, 2, 0);
    sio2::reset();
    const sio2::PadState& p = sio2::pad_state(0);
    EXPECT_EQ(p.present, 1);
    EXPECT_EQ(p.buttons, 0);
    for (u8 axis : p.axes) EXPECT_EQ(axis, 0x80);
    EXPECT_EQ(transfer(0, {0x01, 0x42, 0, 0, 0}, 5), (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
}

TEST_F(Sio2, PadTraceShowsEachTransfer) {
    test::StderrCapture err;
    iop::write32(0x1F808244, 0x000C0000);
    transfer(0, {0x01, 0x42, 0x00}, 3);
    EXPECT_NE(err.text().find("[pad] port 0 ctrl2 000C0000 in 01 42 00 out FF 41 5A\n"), std::string::npos) << err.text();
}

TEST_F(Sio2, SectionSavesLoadsAndSavesTheSameBytes) {
    auto section = [](ps2::state::Stream& s) { sio2::save_state(s); };
    const Bytes empty = test::save_section(section);
    EXPECT_EQ(test::load_section(empty, section), 0u);
    EXPECT_EQ(test::save_section(section), empty);
    transfer(0, {0x01, 0x43, 0x00, 0x01}, 4);
    transfer(0, {0x01, 0x44, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00}, 9);
    // The transfer before leaves the SIO2 at descriptor 1, which now wants 9 bytes, so the single
    // byte written next stays queued and is saved.
    iop::write32(0x1F808204, descriptor(0, 9, 9));
    iop::write32(kFifoIn, 0x01);  // one byte in the input queue
    start_channel(12, 0x3000, 4, 2);
    iop::write32(0x1F808200, descriptor(0, 0, 7));
    const Bytes populated = test::save_section(section);
    EXPECT_NE(populated, empty);
    sio2::reset();
    test::StderrCapture err;
    EXPECT_EQ(test::load_section(populated, section), 0u);
    EXPECT_EQ(test::save_section(section), populated);
    EXPECT_EQ(sio2::pad_state(0).mode, 0x73);
}

TEST_F(Sio2, SectionRefusesQueueCountsPastItsEnd) {
    auto section = [](ps2::state::Stream& s) { sio2::save_state(s); };
    Bytes bytes = test::save_section(section);
    // The input queue's count follows the tag (8 bytes) and the 104 bytes of the controller.
    bytes[8 + 104 + 3] = 0x7F;
    EXPECT_THROW(test::load_section(bytes, section), std::runtime_error);
}

}  // namespace

namespace {

// Replies that channel 12 writes over the DMA controller's and the SIO2's own registers re-arm the
// channel and start the SIO2 again from inside the transfer; the host must neither recurse nor hang.
TEST_F(Sio2, RepliesAimedAtTheSio2sOwnRegistersEnd) {
    test::StderrCapture quiet;  // the registers no device decodes are reported
    // Port 3 has no device, so the replies are all 0xFF, and it is these that land in the
    // registers: a CHCR of all ones has bit 24 set and arms the channel again.
    for (u32 d = 0; d < 16; ++d) iop::write32(0x1F808200 + 4 * d, descriptor(3, 0, 0x1FF));
    for (int i = 0; i < 100; ++i) iop::write32(kFifoIn, 0);
    start_channel(12, 0x1F801550, 4, 16);  // the channel's own MADR, BCR, CHCR, then on into channel 13
    iop::write32(kControl, 1);
    start_channel(12, 0x1F808260, 0, 16);  // into the input FIFO and control register
    iop::write32(kControl, 1);
    EXPECT_EQ(iop::dma_channels[12].chcr >> 24 & 1, 0u);
}

}  // namespace
