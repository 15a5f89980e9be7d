/*
 * Drives the DMA controller through its register interface and checks what was moved, where the
 * registers stand afterwards and which status bits rose. Fixture tests place tags and marker
 * qwords straight into guest memory, then store CHCR last, because a store with STR set starts the
 * channel within that same call. Hooks take the place of the GIF and the VIFs: they append each
 * block to shared vectors, while a stall flag and a pending count decide how the VIF channels
 * pause. Channels 3 and 4 move data when the test pushes or pulls a qword as the IPU would. Loops
 * over cases call SetUp again, so that one case leaves nothing behind for the next.
 */
#include "dma/dmac.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "ee/hw/hw.h"
#include "ee/memory.h"
#include "gif/gif.h"
#include "ipu/ipu.h"
#include "support/state_support.h"
#include "support/test_support.h"
#include "vif/vif.h"
#include "vu/registers.h"

namespace {

using namespace ps2;

// The blocks are not evenly spaced (channels 1 and 2 are 0x1000 apart, 3 and 4 only 0x400), so a
// channel's base is looked up here instead of being computed from its number.
constexpr u32 kBlocks[10] = {0x10008000, 0x10009000, 0x1000A000, 0x1000B000, 0x1000B400,
                             0x1000C000, 0x1000C400, 0x1000C800, 0x1000D000, 0x1000D400};
// Offsets from a channel's block, for use with reg and set. The shared registers below are full
// addresses and go to dmac::write_register directly.
constexpr u32 kChcr = 0x00, kMadr = 0x10, kQwc = 0x20, kTadr = 0x30, kAsr0 = 0x40, kAsr1 = 0x50, kSadr = 0x80;
constexpr u32 kDCtrl = 0x1000E000, kDSqwc = 0x1000E030, kDRbsr = 0x1000E040, kDRbor = 0x1000E050;

// CHCR bits. kChain and kInterleave are the values 1 and 2 of one two-bit field at bit 2, so they
// are alternatives and must not be combined.
constexpr u32 kDir = 1, kChain = 1u << 2, kInterleave = 2u << 2, kTte = 1u << 6, kTie = 1u << 7, kStr = 1u << 8;
// The order matters: each enumerator's position is the value that tag_word puts into the tag, from
// refe = 0 to end = 7.
enum Id : u32 { refe, cnt, next, ref, refs, call, ret, end };

u32 reg(u32 ch, u32 offset) { return dmac::read_register(kBlocks[ch] + offset); }
void set(u32 ch, u32 offset, u32 value) { dmac::write_register(kBlocks[ch] + offset, value); }
// The depth of the call stack, kept in bits 4 and 5 of CHCR. A chain can be started at a chosen
// depth by passing the same field as run_chain's extra bits.
u32 asp(u32 ch) { return (reg(ch, kChcr) >> 4) & 3; }

// Builds the lower half of a tag: ADDR in the upper 32 bits, then the interrupt bit, the id at bit
// 28 and QWC at the bottom. For example cnt, 1, 0x5000 gives 0x0000500010000001. Nothing is
// masked, so qwc must fit 16 bits.
u64 tag_word(u32 id, u32 qwc, u32 addr, bool irq = false) {
    return (u64{addr} << 32) | (irq ? 0x80000000u : 0) | (id << 28) | qwc;
}
void put_qword(u8* at, u64 low, u64 high = 0) {
    store_le<u64>(at, low);
    store_le<u64>(at + 8, high);
}
// The address is a plain offset into RAM, not decoded as a guest address would be. The upper half
// is what a channel with TTE set passes on along with the data.
void put_tag(u32 address, u32 id, u32 qwc, u32 addr = 0, bool irq = false, u64 upper = 0) {
    put_qword(ee::ram + address, tag_word(id, qwc, addr, irq), upper);
}
// A data qword whose first word names it.
void put_marker(u32 address, u32 marker) { put_qword(ee::ram + address, marker); }

// One call of a hook, with its bytes copied so that tests can look at them after the transfer.
// first_word reads without a check and needs at least one qword.
struct Block {
    u32 target;  // GIF path or VIF unit
    std::vector<u8> bytes;
    u32 first_word() const { return load_le<u32>(bytes.data()); }
    u32 qwords() const { return static_cast<u32>(bytes.size() / 16); }
};
// Shared between the hooks, which are plain functions without a fixture pointer, and the tests
// that read them.
std::vector<Block> gif_blocks;
std::vector<Block> vif_blocks;
// Stays set once raised: record_vif sets it, and it takes SetUp or the test itself to clear it.
bool vif_stalled = false;
// The number of waiting words reported for either VIF unit. It decides whether a finished transfer
// on a stalled VIF ends at once or waits for a resume.
u32 vif_pending = 0;

void record_gif(u32 path, const void* data, u32 qwords) {
    const u8* p = static_cast<const u8*>(data);
    gif_blocks.push_back({path, std::vector<u8>(p, p + u64{qwords} * 16)});
}
// A stand-in VIF: a data word with bit 31 set stalls it, as an interrupt bit does.
void record_vif(u32 unit, const void* data, u32 qwords) {
    const u8* p = static_cast<const u8*>(data);
    vif_blocks.push_back({unit, std::vector<u8>(p, p + u64{qwords} * 16)});
    // The block is recorded before its words are scanned, so data that causes a stall still counts
    // as delivered.
    for (u32 w = 0; w < qwords * 4; ++w) {
        if (load_le<u32>(p + w * 4) & 0x80000000u) vif_stalled = true;
    }
}

// Gives one value per qword, in order of arrival, whatever the block boundaries: a block of two
// qwords and a block of one give three values. Tests can then compare data without depending on
// how a transfer was split.
std::vector<u32> markers(const std::vector<Block>& blocks) {
    std::vector<u32> out;
    for (const Block& b : blocks) {
        for (u32 q = 0; q < b.qwords(); ++q) out.push_back(load_le<u32>(b.bytes.data() + q * 16));
    }
    return out;
}

class Dmac : public ::testing::Test {
protected:
    // Must be repeatable within one test, since the case loops call it directly. The stall flag
    // and the pending count are cleared as well, or a case that paused a VIF would affect the next
    // one.
    void SetUp() override {
        test::reset_machine();
        // A full input FIFO: the IPU takes nothing from channel 4 by itself, so the tests pull.
        const u8 quadword[16] = {};
        for (int i = 0; i < 8; ++i) ipu::write_fifo(quadword);
        gif_blocks.clear();
        vif_blocks.clear();
        vif_stalled = false;
        vif_pending = 0;
        gif::set_transfer_hook(record_gif);
        vif::set_test_hooks({record_vif, [](u32) { return vif_stalled; }, [](u32) { return vif_pending; }});
    }
    // The hooks are global and would otherwise stay installed for tests that run after this
    // fixture.
    void TearDown() override {
        gif::set_transfer_hook(nullptr);
        vif::set_test_hooks({});
    }
    // Starts a source chain at tadr on the channel.
    static void run_chain(u32 ch, u32 tadr, u32 extra = 0) {
        set(ch, kTadr, tadr);
        set(ch, kChcr, kDir | kChain | kStr | extra);
    }
};

TEST(DmacAddress, DecodesEachMemoryWithItsMaskAndMirrors) {
    // Offsets drop the low four bits and are masked to the size of the memory they land in.
    // 0x01FFFFFF becomes 0x1FFFFF0 in RAM, and 0x11001FF0 becomes 0xFF0 because VU0's memory is 4
    // KiB. 0x11010000 lies just past the VU window and falls back to RAM at 0x1010000.
    const struct {
        u32 address;
        dmac::Memory memory;
        u32 offset;
    } cases[] = {
        {0x00123450, dmac::Memory::ram, 0x123450},
        {0x01FFFFFF, dmac::Memory::ram, 0x1FFFFF0},
        {0x02000010, dmac::Memory::ram, 0x10},  // past 32 MiB: RAM wraps
        {0x80001234, dmac::Memory::scratchpad, 0x1230},
        {0xFFFFFFFF, dmac::Memory::scratchpad, 0x3FF0},
        {0x11000010, dmac::Memory::vu0_micro, 0x10},
        {0x11001FF0, dmac::Memory::vu0_micro, 0xFF0},  // VU0's 4 KiB mirror inside their 16 KiB window
        {0x11004020, dmac::Memory::vu0_data, 0x20},
        {0x11008000, dmac::Memory::vu1_micro, 0},
        {0x1100FFF0, dmac::Memory::vu1_data, 0x3FF0},
        {0x31000000, dmac::Memory::vu0_micro, 0},
        {0x11010000, dmac::Memory::ram, 0x1010000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const dmac::Location at = dmac::decode_address(c.address);
        EXPECT_EQ(at.memory, c.memory);
        EXPECT_EQ(at.offset, c.offset);
    }
}

TEST_F(Dmac, RegistersReadBackWhatTheyKeepAndResetClearsThem) {
    // Most rows read back unchanged; the others show what is kept. QWC holds 16 bits, so
    // 0x12345678 reads as 0x5678. SADR holds a qword-aligned scratchpad offset, so 0xFFFFFFFF
    // reads as 0x3FF0. Gaps inside the range accept a store and read as zero.
    const struct {
        u32 address;
        u32 written;
        u32 read;
    } cases[] = {
        {kBlocks[2] + kChcr, 0xFFFF00F5, 0xFFFF00F5},  // STR clear: nothing starts
        {kBlocks[2] + kMadr, 0xFFFFFFFF, 0xFFFFFFFF},
        {kBlocks[2] + kQwc, 0x12345678, 0x5678},
        {kBlocks[2] + kTadr, 0x87654321, 0x87654321},
        {kBlocks[2] + kAsr0, 0x11111111, 0x11111111},
        {kBlocks[2] + kAsr1, 0x22222222, 0x22222222},
        {kBlocks[9] + kSadr, 0xFFFFFFFF, 0x3FF0},
        {kBlocks[4] + kMadr, 0x44, 0x44},
        {kBlocks[2] + 0x60, 0x5, 0},  // no register there
        {kBlocks[2] + 0x14, 0x5, 0},
        {0x1000E000, 0xC, 0xC},
        {0x1000E020, 0x3FF, 0x3FF},
        {0x1000E030, 0x00020001, 0x00020001},
        {0x1000E040, 0xFFF0, 0xFFF0},
        {0x1000E050, 0x100000, 0x100000},
        {0x1000E060, 0x1234, 0x1234},
        {0x1000E06C, 0x1234, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_TRUE(dmac::in_range(c.address));
        dmac::write_register(c.address, c.written);
        EXPECT_EQ(dmac::read_register(c.address), c.read);
    }
    // The count is taken first and compared as a difference, because a reset does not clear it and
    // earlier tests may have started channel 5.
    const u64 starts = dmac::start_count(5);
    set(5, kChcr, kStr);
    dmac::reset();
    for (const auto& c : cases) EXPECT_EQ(dmac::read_register(c.address), 0u) << c.address;
    EXPECT_EQ(dmac::start_count(5), starts + 1) << "reset keeps the start counters";
    // Both ends of the register window: the byte before channel 0's block is outside, 0x1000E06F
    // is the last byte inside and 0x1000E070 is outside again.
    EXPECT_FALSE(dmac::in_range(0x10007FFF));
    EXPECT_FALSE(dmac::in_range(0x1000E070));
    EXPECT_TRUE(dmac::in_range(0x1000E06F));
}

// One tag at 0x1000 (data address marked 0xD0); a chain that goes on finds an end tag where it went.
TEST_F(Dmac, EachTagIdMovesTadrMadrAndTheStack) {
    // data is where the tag's single qword must be read, tadr where TADR must end up, and ends
    // tells whether the tag closes the chain itself. With cnt the data follows the tag at 0x1010
    // and the next tag follows the data at 0x1020. With ref the data is at 0x5000 and the next tag
    // directly behind the first, at 0x1010.
    const struct {
        Id id;
        u32 data;
        u32 tadr;
        bool ends;
        u32 asp;
    } cases[] = {
        {refe, 0x5000, 0x1010, true, 0},  {cnt, 0x1010, 0x1020, false, 0}, {next, 0x1010, 0x5000, false, 0},
        {ref, 0x5000, 0x1010, false, 0},  {refs, 0x5000, 0x1010, false, 0}, {call, 0x1010, 0x5000, false, 1},
        {ret, 0x1010, 0x1000, true, 0},  // an empty stack ends the chain where the tag stands
        {end, 0x1010, 0x1000, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        SetUp();
        put_tag(0x1000, c.id, 1, 0x5000 | 0xF);  // ADDR's low four bits are not an address
        put_marker(c.data, 0xD0);
        // The closing tag has no data, so it adds no marker to the recording, yet it still moves
        // MADR.
        if (!c.ends) put_tag(c.tadr, end, 0);
        run_chain(2, 0x1000);
        EXPECT_EQ(markers(gif_blocks), std::vector<u32>{0xD0});
        EXPECT_EQ(reg(2, kTadr), c.tadr);
        // A tag that ends the chain leaves MADR just behind its data, 0x5010 for refe. Otherwise
        // the empty end tag was read last and leaves MADR just behind itself, which is 0x1030 for
        // cnt.
        EXPECT_EQ(reg(2, kMadr), c.ends ? c.data + 16 : c.tadr + 16);
        EXPECT_EQ(reg(2, kQwc), 0u);
        EXPECT_EQ(asp(2), c.asp);
        if (c.id == call) {
            EXPECT_EQ(reg(2, kAsr0), 0x1020u) << "the return address is after the data";
        }
        EXPECT_EQ(reg(2, kChcr) & kStr, 0u);
        // The low ten bits hold one completion bit per channel, so this also shows that no other
        // channel was marked as finished.
        EXPECT_EQ(hw::d_stat & 0x3FF, 1u << 2);
    }
}

// The calls at 0x1000 and 0x2000 push 0x1020 and 0x2020. The call at 0x3000 finds two entries,
// jumps to 0x4000 all the same and pushes nothing. The ret there therefore goes to 0x2020, the
// next to 0x1020, and the last finds an empty stack and ends the chain after moving its data.
TEST_F(Dmac, CallsNestTwoDeepAndAThirdCallPushesNothing) {
    put_tag(0x1000, call, 1, 0x2000);
    put_marker(0x1010, 'A');
    put_tag(0x2000, call, 1, 0x3000);
    put_marker(0x2010, 'B');
    put_tag(0x3000, call, 1, 0x4000);  // the stack is full: no return to 0x3020
    put_marker(0x3010, 'C');
    put_tag(0x4000, ret, 1);
    put_marker(0x4010, 'D');
    put_tag(0x2020, ret, 1);
    put_marker(0x2030, 'E');
    put_tag(0x1020, ret, 1);  // empty stack: the chain ends here
    put_marker(0x1030, 'F');
    run_chain(2, 0x1000);
    EXPECT_EQ(markers(gif_blocks), (std::vector<u32>{'A', 'B', 'C', 'D', 'E', 'F'}));
    EXPECT_EQ(reg(2, kTadr), 0x1020u);
    EXPECT_EQ(asp(2), 0u);
    // A pop lowers the depth but leaves the address registers alone, so both still hold the
    // addresses that were pushed.
    EXPECT_EQ(reg(2, kAsr0), 0x1020u);
    EXPECT_EQ(reg(2, kAsr1), 0x2020u);
}

TEST_F(Dmac, ARetAtTheStackPointerNoDepthHasPopsTheDeepestEntry) {
    set(2, kAsr1, 0x6000);
    put_tag(0x1000, ret, 0);
    put_tag(0x6000, end, 0);
    // Starts with a depth of 3, which two entries cannot reach. The ret takes ASR1 and leaves a
    // depth of 1, just as a pop from depth 2 would.
    run_chain(2, 0x1000, 3u << 4);
    EXPECT_EQ(reg(2, kTadr), 0x6000u);
    EXPECT_EQ(asp(2), 1u);
}

TEST_F(Dmac, TteHandsTheTagsUpperHalfToTheVifAsCodes) {
    put_tag(0x1000, end, 1, 0, false, 0x2222222211111111ull);
    put_marker(0x1010, 0xDA7A);
    run_chain(1, 0x1000, kTte);
    // The tag arrives as a block of its own, ahead of the block with its data.
    ASSERT_EQ(vif_blocks.size(), 2u);
    const u8* tag = vif_blocks[0].bytes.data();
    const u32 tag_words[4] = {load_le<u32>(tag), load_le<u32>(tag + 4), load_le<u32>(tag + 8), load_le<u32>(tag + 12)};
    EXPECT_EQ(tag_words[0], 0u) << "the lower words arrive as NOPs";
    EXPECT_EQ(tag_words[1], 0u);
    EXPECT_EQ(tag_words[2], 0x11111111u);
    EXPECT_EQ(tag_words[3], 0x22222222u);
    EXPECT_EQ(vif_blocks[0].target, 1u);
    EXPECT_EQ(vif_blocks[1].first_word(), 0xDA7Au);
}

TEST_F(Dmac, TteOnToSprCopiesTheWholeTagAheadOfItsData) {
    put_tag(0x1000, end, 1, 0, false, 0x2222222211111111ull);
    put_marker(0x1010, 0xDA7A);
    set(9, kSadr, 0x100);
    run_chain(9, 0x1000, kTte);
    // Here the lower half of the tag is kept too, unlike on the way to the VIF. SADR therefore
    // moves by one qword for the tag and one for the data, from 0x100 to 0x120.
    EXPECT_EQ(load_le<u64>(ee::scratchpad + 0x100), tag_word(end, 1, 0));
    EXPECT_EQ(load_le<u64>(ee::scratchpad + 0x108), 0x2222222211111111ull);
    EXPECT_EQ(load_le<u32>(ee::scratchpad + 0x110), 0xDA7Au);
    EXPECT_EQ(reg(9, kSadr), 0x120u);
}

TEST_F(Dmac, AnIrqTagEndsTheChainOnlyWithTie) {
    for (const bool tie : {false, true}) {
        SCOPED_TRACE(tie);
        SetUp();
        put_tag(0x1000, cnt, 1, 0, true);
        put_marker(0x1010, 1);
        put_tag(0x1020, end, 1);
        put_marker(0x1030, 2);
        run_chain(2, 0x1000, tie ? kTie : 0);
        EXPECT_EQ(markers(gif_blocks), tie ? std::vector<u32>{1} : (std::vector<u32>{1, 2}));
        // TADR is the same for two different reasons. With TIE the chain stops after cnt has moved
        // it to 0x1020; without TIE the end tag at 0x1020 is read and leaves TADR on itself.
        EXPECT_EQ(reg(2, kTadr), 0x1020u);
        EXPECT_EQ(reg(2, kChcr) & kStr, 0u);
        // Bit 31 comes from the tag's interrupt bit. If the chain goes on, the end tag, which has
        // that bit clear, replaces it.
        EXPECT_EQ(reg(2, kChcr) >> 31, tie ? 1u : 0u) << "CHCR keeps the last tag's upper half";
    }
}

TEST_F(Dmac, AChainThatNeverEndsStopsAtTheTagCapWithOneLine) {
    // An empty tag that names itself as the next one. The chain runs inside the store to CHCR, so
    // without a cap that store would not return.
    put_tag(0x1000, next, 0, 0x1000);
    test::StderrCapture capture;
    run_chain(2, 0x1000);
    const std::string err = capture.text();
    EXPECT_EQ(test::lines_starting(err, "[dma] ch2 chain"),
              std::vector<std::string>{"[dma] ch2 chain passed 1000000 tags without an end; the channel stops"});
    EXPECT_EQ(reg(2, kChcr) & kStr, 0u);
    // Hitting the cap counts as completion: the channel's status bit rises just as it does after
    // an end tag.
    EXPECT_EQ(hw::d_stat & 4, 4u);
}

TEST_F(Dmac, ATagAddressOutsideMemoryEndsTheChainWithALine) {
    // In the first row TADR itself is bad, so the tag at 0x1000 goes unread. The other two rows
    // read that tag and follow it to the bad address. Either way the channel stops and raises its
    // status bit.
    const struct {
        u32 ch;
        u32 tadr;
        u32 bad;
    } cases[] = {
        {2, 0x10000000, 0x10000000},  // the register window
        {1, 0x1000, 0x1FC00000},  // a next tag into the boot ROM
        {9, 0x1000, 0x12000000},  // into the GS registers
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ch);
        SetUp();
        put_tag(0x1000, next, 0, c.bad);
        test::StderrCapture capture;
        run_chain(c.ch, c.tadr);
        char line[96];
        std::snprintf(line, sizeof line, "[dma] ch%u tag address 0x%08X is outside memory; the chain ends", c.ch,
                      c.bad);
        EXPECT_EQ(test::lines_starting(capture.text(), "[dma]"), std::vector<std::string>{line});
        EXPECT_EQ(reg(c.ch, kChcr) & kStr, 0u);
        EXPECT_EQ(hw::d_stat & (1u << c.ch), 1u << c.ch);
    }
}

// 0xFFFF qwords from the last qword of a memory: the block goes on from the memory's start, or in the
// memory the next address reaches.
TEST_F(Dmac, AFullCountBlockIsReadAsEachOfItsAddressesDecodes) {
    // last and first are the host locations of the block's first two qwords. In the last row they
    // belong to different memories, because 0x10FFFFF0 is ordinary RAM and the next address,
    // 0x11000000, is VU0 micro memory.
    const struct {
        const char* what;
        u32 madr;
        u8* last;
        u8* first;
    } cases[] = {
        {"RAM", 0x01FFFFF0, ee::ram + 0x1FFFFF0, ee::ram},
        {"scratchpad", 0x80003FF0, ee::scratchpad + 0x3FF0, ee::scratchpad},
        {"VU0 data", 0x11004FF0, vu::data_memory[0] + 0xFF0, vu::data_memory[0]},
        {"RAM below the VU window", 0x10FFFFF0, ee::ram + 0xFFFFF0, vu::micro_memory[0]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        put_qword(c.last, 0x1A57);
        put_qword(c.first, 0xF125);
        set(2, kMadr, c.madr);
        set(2, kQwc, 0xFFFF);
        set(2, kChcr, kDir | kStr);
        // The GIF gets one contiguous block even though its source is split across a memory's end.
        ASSERT_EQ(gif_blocks.size(), 1u);
        EXPECT_EQ(gif_blocks[0].qwords(), 0xFFFFu);
        EXPECT_EQ(gif_blocks[0].first_word(), 0x1A57u);
        EXPECT_EQ(load_le<u32>(gif_blocks[0].bytes.data() + 16), 0xF125u);
        // MADR counts on without wrapping although the reads wrapped: in the RAM case it ends at
        // 0x020FFFE0.
        EXPECT_EQ(reg(2, kMadr), c.madr + 0xFFFF0);
        EXPECT_EQ(reg(2, kQwc), 0u);
    }
}

TEST_F(Dmac, FullCountWritesAtTheEndOfRamWrapAndStayInside) {
    // fromSPR and a GS read both write 0xFFFF qwords starting at RAM's last qword.
    for (const u32 ch : {8u, 1u}) {
        SCOPED_TRACE(ch);
        SetUp();
        // The GS read delivers zeros in this test, so a non-zero fill is needed to tell written
        // bytes from untouched ones.
        std::memset(ee::ram, 0xEE, ee::kRamSize);
        put_qword(ee::scratchpad + 0x3FF0, 0x5A5A);
        // The last qword has index 0xFFFE: 0x3FF0 + 0xFFFE0 is 0x103FD0, which wraps to 0x3FD0 in
        // the 16 KiB scratchpad. By the same sum its destination wraps to 0xFFFD0 in RAM, and
        // 0xFFFE0 is the first byte that must stay untouched.
        put_qword(ee::scratchpad + 0x3FD0, 0x6B6B);  // the source of the last qword
        set(ch, kMadr, 0x01FFFFF0);
        set(ch, kQwc, 0xFFFF);
        set(ch, kSadr, 0x3FF0);
        set(ch, kChcr, kStr);
        EXPECT_EQ(load_le<u32>(ee::ram + 0x1FFFFF0), ch == 8 ? 0x5A5Au : 0u);
        EXPECT_EQ(load_le<u32>(ee::ram + 0xFFFD0), ch == 8 ? 0x6B6Bu : 0u);
        EXPECT_EQ(ee::ram[0xFFFE0], 0xEE) << "nothing past the block";
        EXPECT_EQ(reg(ch, kChcr) & kStr, 0u);
    }
}

// Channel 1 with DIR clear fills EE memory from the GS, in runs that never cross a memory's end.
TEST_F(Dmac, AGsReadIntoVuMemorySplitsAtTheMemoryAndMarksMicroMemory) {
    std::memset(vu::micro_memory[1], 0xEE, vu::kVu1MemorySize);
    std::memset(vu::data_memory[1], 0xEE, vu::kVu1MemorySize);
    // Compared as a difference below: the number rises when micro memory is written, so that code
    // taken from it earlier can be recognised as stale.
    const u32 generation = vu::micro_generation(1);
    set(1, kMadr, 0x1100BFF0);  // VU1 micro memory's last qword, then VU1 data memory
    set(1, kQwc, 2);
    set(1, kChcr, kStr);
    // The first qword goes to the end of micro memory and the second to the start of data memory.
    // The bytes on either side of the pair must keep their 0xEE.
    EXPECT_EQ(load_le<u64>(vu::micro_memory[1] + 0x3FF0), 0u);
    EXPECT_EQ(load_le<u64>(vu::data_memory[1]), 0u);
    EXPECT_EQ(vu::data_memory[1][16], 0xEE);
    EXPECT_EQ(vu::micro_memory[1][0x3FEF], 0xEE);
    EXPECT_EQ(vu::micro_generation(1), generation + 1) << "one transfer, one change";
    EXPECT_EQ(reg(1, kMadr), 0x1100C010u);
}

// A block that runs from RAM's last qword below the VU window into VU0 micro memory.
TEST_F(Dmac, WritesIntoMicroMemoryMarkItChangedOncePerTransfer) {
    // expected holds the first words of the two qwords, one in RAM and one in micro memory. The
    // scratchpad supplies 0xA and 0xB, the GS read zeros.
    const struct {
        const char* what;
        u32 ch;
        u32 chcr;
        u32 expected[2];
    } cases[] = {
        {"fromSPR", 8, 0, {0xA, 0xB}},
        {"fromSPR interleaved", 8, kInterleave, {0xA, 0xB}},
        {"GS read", 1, 0, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::memset(vu::micro_memory[0], 0xEE, vu::kVu0MemorySize);
        put_qword(ee::ram + 0xFFFFF0, 0xEE);
        put_qword(ee::scratchpad, 0xA);
        put_qword(ee::scratchpad + 16, 0xB);
        // Moves one qword and skips none, so the interleaved row writes to the same places as the
        // plain one but in two separate steps. Those steps must still count as a single change of
        // micro memory.
        dmac::write_register(kDSqwc, 1u << 16);
        const u32 generation = vu::micro_generation(0);
        set(c.ch, kMadr, 0x10FFFFF0);
        set(c.ch, kQwc, 2);
        set(c.ch, kChcr, c.chcr | kStr);
        EXPECT_EQ(test::word_at(0xFFFFF0), c.expected[0]);
        EXPECT_EQ(load_le<u32>(vu::micro_memory[0]), c.expected[1]);
        EXPECT_EQ(vu::micro_memory[0][16], 0xEE);
        EXPECT_EQ(vu::micro_generation(0), generation + 1);
    }
}

TEST_F(Dmac, FinishingRaisesTheChannelsStatusBit) {
    // Every row uses normal mode. With a count of zero channel 3 has nothing to wait for and
    // finishes at once, whereas a count of one keeps it started.
    const struct {
        u32 ch;
        u32 qwc;
        bool finishes;
    } cases[] = {
        {0, 1, true}, {1, 1, true}, {2, 1, true}, {3, 0, true},
        {3, 1, false},  // the IPU pushes its output later
        {4, 1, false},  // and pulls its input
        {5, 1, true}, {6, 1, true}, {7, 1, true}, {8, 1, true}, {9, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ch);
        SetUp();
        set(c.ch, kQwc, c.qwc);
        set(c.ch, kChcr, kDir | kStr);
        EXPECT_EQ(reg(c.ch, kChcr) & kStr, c.finishes ? 0u : kStr);
        EXPECT_EQ(hw::d_stat & 0x3FF, c.finishes ? 1u << c.ch : 0u);
    }
}

TEST_F(Dmac, StoringStrAgainWhileStartedDoesNotRestart) {
    // Channel 4 is used because it stays started with a count of 1 while the IPU takes nothing.
    // The second store therefore meets a running channel: it changes DIR but is not counted as a
    // start.
    const u64 starts = dmac::start_count(4);
    set(4, kQwc, 1);
    set(4, kChcr, kStr);
    set(4, kChcr, kStr | kDir);
    EXPECT_EQ(dmac::start_count(4), starts + 1);
    EXPECT_EQ(reg(4, kChcr), kStr | kDir);
}

// D_CTRL MFD 2: VIF1 drains the ring channel 8 fills and waits when it catches up with the write pointer.
TEST_F(Dmac, AnMfifoDrainStarvesAtTheWritePointerAndGoesOnWhenChannel8Completes) {
    for (const u32 mfd : {2u, 3u}) {
        SCOPED_TRACE(mfd);
        SetUp();
        // MFD chooses the channel that drains the ring: 2 selects channel 1 and 3 selects channel
        // 2. The reference below picks the matching recording and sees blocks added later.
        const u32 drain = mfd == 2 ? 1 : 2;
        const std::vector<Block>& seen = drain == 1 ? vif_blocks : gif_blocks;
        dmac::write_register(kDCtrl, mfd << 2);
        dmac::write_register(kDRbor, 0x100000);
        dmac::write_register(kDRbsr, 0xFFF0);
        set(8, kMadr, 0x100000);
        run_chain(drain, 0x100000);
        // TADR equals channel 8's MADR, so the ring is empty. The drain must stay started without
        // reading a tag, since the memory there has not been written yet.
        EXPECT_EQ(reg(drain, kChcr) & kStr, kStr) << "starved";
        EXPECT_TRUE(seen.empty());
        // Channel 8 writes a cnt tag and its data into the ring.
        put_qword(ee::scratchpad, tag_word(cnt, 1, 0));
        put_qword(ee::scratchpad + 16, 0xC0DE);
        set(8, kQwc, 2);
        set(8, kChcr, kStr);
        // Channel 8's completion runs the drain before the store returns. The cnt tag at 0x100000
        // sends the qword at 0x100010 and moves TADR to 0x100020, where it meets the write pointer
        // again and starves.
        EXPECT_EQ(reg(8, kMadr), 0x100020u);
        EXPECT_EQ(markers(seen), std::vector<u32>{0xC0DE});
        EXPECT_EQ(reg(drain, kTadr), 0x100020u);
        EXPECT_EQ(reg(drain, kChcr) & kStr, kStr) << "starved again";
        // Then an end tag.
        put_qword(ee::scratchpad + 32, tag_word(end, 0, 0));
        set(8, kSadr, 32);
        set(8, kQwc, 1);
        set(8, kChcr, kStr);
        EXPECT_EQ(reg(drain, kChcr) & kStr, 0u);
        EXPECT_EQ(hw::d_stat & (1u << drain), 1u << drain);
    }
}

TEST_F(Dmac, MfifoDataThatPassesTheRingsEndGoesOnAtItsStart) {
    dmac::write_register(kDCtrl, 2u << 2);
    dmac::write_register(kDRbor, 0x100000);
    // A mask of 0x3F0 makes a 1 KiB ring. The tag at 0x1003D0 has three qwords: two at 0x1003E0
    // and 0x1003F0, the third back at 0x100000. The next tag is due at 0x100010, which is channel
    // 8's MADR, so the drain starves there.
    dmac::write_register(kDRbsr, 0x3F0);
    put_tag(0x1003D0, cnt, 3);
    put_marker(0x1003E0, 1);
    put_marker(0x1003F0, 2);
    put_marker(0x100000, 3);
    set(8, kMadr, 0x100010);
    run_chain(1, 0x1003D0);
    ASSERT_EQ(vif_blocks.size(), 2u);
    // The block is cut where the ring ends: two qwords in the first part, one in the second.
    EXPECT_EQ(vif_blocks[0].qwords(), 2u);
    EXPECT_EQ(markers(vif_blocks), (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(reg(1, kTadr), 0x100010u);
    EXPECT_EQ(reg(1, kChcr) & kStr, kStr);
    // Clearing STR abandons the starved chain: channel 8 finishing no longer runs it.
    set(1, kChcr, 0);
    // This tag is complete and ready to read, so a chain that was still waiting would finish on it
    // and raise channel 1's status bit.
    put_tag(0x100010, end, 0);
    set(8, kQwc, 0);
    set(8, kChcr, kStr);
    EXPECT_EQ(hw::d_stat & 2, 0u);
}

TEST_F(Dmac, InterleaveMovesTqwcQwordsThenSkipsSqwc) {
    for (u32 q = 0; q < 4; ++q) put_qword(ee::scratchpad + q * 16, 0x10 + q);
    // The upper half is the number of qwords to move, the lower half the number to skip. Four
    // qwords from 0x2000 therefore go to 0x2000, 0x2010, 0x2030 and 0x2040.
    dmac::write_register(kDSqwc, (2u << 16) | 1);
    set(8, kMadr, 0x2000);
    set(8, kQwc, 4);
    set(8, kChcr, kInterleave | kStr);
    const u32 at[4] = {0x2000, 0x2010, 0x2030, 0x2040};
    for (u32 q = 0; q < 4; ++q) EXPECT_EQ(test::word_at(at[q]), 0x10 + q) << q;
    EXPECT_EQ(test::word_at(0x2020), 0u) << "skipped";
    // The skip is applied after the last group too: four qwords moved and two skipped make 0x60.
    // The scratchpad side has no gaps and moves by 0x40.
    EXPECT_EQ(reg(8, kMadr), 0x2060u);
    EXPECT_EQ(reg(8, kSadr), 0x40u);

    // The other direction gathers the same spread-out qwords. Clearing the scratchpad first makes
    // sure the values are not left over from the first half.
    std::memset(ee::scratchpad, 0, ee::kScratchpadSize);
    set(9, kMadr, 0x2000);
    set(9, kQwc, 4);
    set(9, kChcr, kInterleave | kStr);
    for (u32 q = 0; q < 4; ++q) EXPECT_EQ(load_le<u32>(ee::scratchpad + q * 16), 0x10 + q) << q;
    EXPECT_EQ(reg(9, kChcr) & kStr, 0u);
}

TEST_F(Dmac, InterleaveWithoutTqwcIsANormalTransfer) {
    put_qword(ee::scratchpad, 1);
    put_qword(ee::scratchpad + 16, 2);
    // With zero qwords to move per group the count could not go down, so the mode falls back to a
    // plain copy and the skip of 1 has no effect.
    dmac::write_register(kDSqwc, 1);
    set(8, kMadr, 0x2000);
    set(8, kQwc, 2);
    set(8, kChcr, kInterleave | kStr);
    EXPECT_EQ(test::word_at(0x2010), 2u);
    EXPECT_EQ(reg(8, kMadr), 0x2020u);
}

// The second qword goes to the start of the scratchpad and SADR ends at 0x10. The second half
// reads those two qwords back through the same wrap, so it depends on what the first half stored.
TEST_F(Dmac, ScratchpadTransfersWrapAtItsEndBothWays) {
    put_marker(0x3000, 1);
    put_marker(0x3010, 2);
    set(9, kMadr, 0x3000);
    set(9, kQwc, 2);
    set(9, kSadr, 0x3FF0);
    set(9, kChcr, kDir | kStr);
    EXPECT_EQ(load_le<u32>(ee::scratchpad + 0x3FF0), 1u);
    EXPECT_EQ(load_le<u32>(ee::scratchpad), 2u);
    EXPECT_EQ(reg(9, kSadr), 0x10u);
    EXPECT_EQ(reg(9, kMadr), 0x3020u);

    set(8, kMadr, 0x4000);
    set(8, kQwc, 2);
    set(8, kSadr, 0x3FF0);
    set(8, kChcr, kStr);
    EXPECT_EQ(test::word_at(0x4000), 1u);
    EXPECT_EQ(test::word_at(0x4010), 2u);
    EXPECT_EQ(reg(8, kSadr), 0x10u);
    EXPECT_EQ(reg(8, kMadr), 0x4020u);
}

TEST_F(Dmac, FromSprInChainModeReadsItsTagsFromTheScratchpad) {
    put_qword(ee::scratchpad, tag_word(cnt, 1, 0x5000));
    put_qword(ee::scratchpad + 0x10, 0xAAAA);
    put_qword(ee::scratchpad + 0x20, tag_word(end, 2, 0x6000));
    put_qword(ee::scratchpad + 0x30, 0xBBBB);
    put_qword(ee::scratchpad + 0x40, 0xCCCC);
    put_qword(ee::scratchpad + 0x50, tag_word(end, 1, 0x7000));  // after the end: never read
    set(8, kChcr, kChain | kStr);
    EXPECT_EQ(test::word_at(0x5000), 0xAAAAu);
    EXPECT_EQ(test::word_at(0x6000), 0xBBBBu);
    EXPECT_EQ(test::word_at(0x6010), 0xCCCCu);
    EXPECT_EQ(test::word_at(0x7000), 0u);
    // Tags and data lie one after the other in the scratchpad, and each tag's ADDR is the
    // destination in RAM. SADR passes a tag and one qword, then a tag and two, and stops at 0x50.
    EXPECT_EQ(reg(8, kSadr), 0x50u);
    EXPECT_EQ(reg(8, kMadr), 0x6020u);
    EXPECT_EQ(reg(8, kChcr) & kStr, 0u);
}

// A VIF stalled by its data keeps the channel paused with STR set; resume goes on from the next tag, or
// finishes when the paused tag had ended the chain.
TEST_F(Dmac, AStalledVifPausesTheChainUntilItIsResumed) {
    const struct {
        Id first;
        u32 pending;
        std::vector<u32> after_resume;
    } cases[] = {
        {cnt, 0, {0x80000001, 2}},
        {end, 0, {0x80000001}},  // a finished chain on a stalled VIF with few words waiting ends at once
        {end, 65, {0x80000001}},  // too many words waiting: paused, then finished by the resume
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        SetUp();
        vif_pending = c.pending;
        put_tag(0x1000, c.first, 1);
        put_marker(0x1010, 0x80000001);
        put_tag(0x1020, end, 1);
        put_marker(0x1030, 2);
        run_chain(1, 0x1000);
        // A chain with tags still to read waits for a stalled VIF whatever is pending. One that
        // has ended waits when more than 64 words are pending.
        const bool paused = c.first == cnt || c.pending > 64;
        EXPECT_EQ(reg(1, kChcr) & kStr, paused ? kStr : 0u);
        EXPECT_EQ(markers(vif_blocks), std::vector<u32>{0x80000001});
        // The stub does not clear its own stall, so the test does it before resuming the channel.
        vif_stalled = false;
        dmac::resume(1);
        EXPECT_EQ(markers(vif_blocks), c.after_resume);
        EXPECT_EQ(reg(1, kChcr) & kStr, 0u);
        EXPECT_EQ(hw::d_stat & 2, 2u);
    }
}

TEST_F(Dmac, ANormalTransferToAStalledVifWithManyWordsWaitsForResume) {
    vif_stalled = true;
    vif_pending = 33;
    set(0, kQwc, 1);
    set(0, kChcr, kDir | kStr);
    EXPECT_EQ(reg(0, kChcr) & kStr, kStr);
    dmac::resume(1);  // another VIF's resume leaves it
    EXPECT_EQ(reg(0, kChcr) & kStr, kStr);
    // The stall flag is still set here. The transfer has nothing left to move, so the resume
    // completes it all the same.
    dmac::resume(0);
    EXPECT_EQ(reg(0, kChcr) & kStr, 0u);
    EXPECT_EQ(hw::d_stat & 1, 1u);
}

TEST_F(Dmac, OnlyTheFirstTwoGifChainStartsPrintTheirTags) {
    put_tag(0x1000, end, 0);
    test::StderrCapture capture;
    for (int i = 0; i < 4; ++i) run_chain(2, 0x1000);
    const u64 starts = dmac::start_count(2);
    // Start counts last for the whole process, so the number of printed lines depends on earlier
    // tests. With no earlier start of channel 2, starts is 4 after the loop and 2 lines are
    // printed; with one earlier start it is 5 and 1 line is printed; from 6 on there are none.
    const std::size_t printed = starts >= 6 ? 0 : 6 - starts;  // starts 1 and 2 print
    EXPECT_EQ(test::lines_starting(capture.text(), "[dma] gif tag").size(), printed);
    if (printed > 0) {
        EXPECT_EQ(test::lines_starting(capture.text(), "[dma] gif tag")[0],
                  "[dma] gif tag id 7 qwc 0 addr 0x00000000 data 0x00001010");
    }
}

TEST_F(Dmac, TheEndOfRunLineCountsEachChannelsStarts) {
    set(6, kChcr, kStr);
    // Built from the live counters rather than fixed numbers, because the starts of earlier tests
    // are included.
    std::string expected = "[dma] starts:";
    for (u32 ch = 0; ch < 10; ++ch) {
        expected += " ch" + std::to_string(ch) + "=" + std::to_string(dmac::start_count(ch));
    }
    test::StderrCapture capture;
    dmac::dump_stats();
    EXPECT_EQ(capture.text(), expected + "\n");
    EXPECT_GE(dmac::start_count(6), 1u);
}

TEST_F(Dmac, TheIpuPullsChannel4sChainAndPushesIntoChannel3) {
    put_tag(0x1000, cnt, 1);
    put_marker(0x1010, 1);
    put_tag(0x1020, refe, 1, 0x3000);
    put_marker(0x3000, 2);
    run_chain(4, 0x1000);
    u8 q[16];
    // Starting the channel moves nothing by itself; each pull takes one qword and reads tags as
    // needed. cnt supplies the qword at 0x1010 and refe the one at 0x3000, after which the chain
    // is finished and the next pull fails.
    std::vector<u32> pulled;
    while (dmac::ipu_pull(q)) pulled.push_back(load_le<u32>(q));
    EXPECT_EQ(pulled, (std::vector<u32>{1, 2}));
    EXPECT_EQ(reg(4, kChcr) & kStr, 0u);
    EXPECT_EQ(hw::d_stat & 0x10, 0x10u);

    set(3, kMadr, 0x4000);
    set(3, kQwc, 1);
    set(3, kChcr, kStr);
    put_qword(q, 0xFEED);
    // With a count of one the first push also completes the channel, so a second one finds nothing
    // to fill.
    EXPECT_TRUE(dmac::ipu_push(q));
    EXPECT_FALSE(dmac::ipu_push(q)) << "its count is used up";
    EXPECT_EQ(test::word_at(0x4000), 0xFEEDu);
    EXPECT_EQ(reg(3, kChcr) & kStr, 0u);
}

TEST_F(Dmac, AnIpuChainOfEmptyTagsThatNeverEndsStopsAtTheCap) {
    put_tag(0x1000, next, 0, 0x1000);
    run_chain(4, 0x1000);
    // Opened after the start on purpose: the tags of channel 4 are read by the pull, so that is
    // where the line appears.
    test::StderrCapture capture;
    u8 q[16];
    EXPECT_FALSE(dmac::ipu_pull(q));
    EXPECT_EQ(test::lines_starting(capture.text(), "[dma]"),
              std::vector<std::string>{"[dma] ch4 chain passed 1000000 tags without an end; the channel stops"});
    EXPECT_EQ(reg(4, kChcr) & kStr, 0u);
}

TEST_F(Dmac, TheSnapshotSectionKeepsEveryRecordAndThePausedChannel) {
    vif_pending = 100;
    vif_stalled = true;
    put_tag(0x1000, end, 1);
    put_marker(0x1010, 7);
    run_chain(1, 0x1000);  // paused, ending on resume
    set(9, kSadr, 0x120);
    set(2, kAsr1, 0xABC0);
    dmac::write_register(kDSqwc, 0x00030004);
    dmac::write_register(0x1000E060, 0x77);
    const std::vector<u8> saved = test::save_section(dmac::save_state);
    // Eight leading bytes, ten channel records of 32 bytes each, then 28 bytes for the shared
    // registers. The offsets used below follow from this, and a change to the layout has to be
    // made in both places.
    ASSERT_EQ(saved.size(), 8u + 320 + 28);
    EXPECT_EQ(load_le<u32>(saved.data() + 8 + 32), reg(1, kChcr)) << "channel 1's record is the second";
    EXPECT_EQ(saved[8 + 32 + 28], 1) << "waiting";
    EXPECT_EQ(saved[8 + 32 + 29], 1) << "ends";
    EXPECT_EQ(load_le<u32>(saved.data() + 8 + 320 + 8), 0x00030004u);
    dmac::reset();
    EXPECT_EQ(test::load_section(saved, dmac::save_state), 0u);
    // Saving again must give identical bytes, which covers the fields not checked one by one.
    EXPECT_EQ(test::save_section(dmac::save_state), saved);
    EXPECT_EQ(reg(9, kSadr), 0x120u);
    EXPECT_EQ(dmac::read_register(0x1000E060), 0x77u);
    vif_stalled = false;
    dmac::resume(1);
    EXPECT_EQ(reg(1, kChcr) & kStr, 0u) << "the paused channel finishes after the load";
}

TEST_F(Dmac, ALoadedStarvedDrainGoesOnWhenChannel8Completes) {
    dmac::write_register(kDCtrl, 2u << 2);
    dmac::write_register(kDRbor, 0x100000);
    dmac::write_register(kDRbsr, 0xFFF0);
    set(8, kMadr, 0x100000);
    run_chain(1, 0x100000);
    const std::vector<u8> saved = test::save_section(dmac::save_state);
    dmac::reset();
    ASSERT_EQ(test::load_section(saved, dmac::save_state), 0u);
    // Both the write pointer and the drain's waiting state have to come from the snapshot. Channel
    // 8 then writes this end tag to 0x100000, where the drain still expects one.
    put_qword(ee::scratchpad, tag_word(end, 0, 0));
    set(8, kQwc, 1);
    set(8, kChcr, kStr);
    EXPECT_EQ(reg(1, kChcr) & kStr, 0u);
}

TEST_F(Dmac, LoadingKeepsScratchpadAddressesAlignedAndFlagsZeroOrOne) {
    std::vector<u8> bytes = test::save_section(dmac::save_state);
    // Loaded values get the same limits as register stores: SADR becomes 0x3FF0 and QWC keeps its
    // low 16 bits. The flag byte 0x80 must be saved again as 1.
    store_le<u32>(bytes.data() + 8 + 9 * 32 + 24, 0xFFFFFFFF);  // toSPR's SADR
    bytes[8 + 9 * 32 + 28] = 0x80;
    store_le<u32>(bytes.data() + 8 + 2 * 32 + 8, 0xFFFFFFFF);  // the GIF channel's QWC
    ASSERT_EQ(test::load_section(bytes, dmac::save_state), 0u);
    EXPECT_EQ(reg(9, kSadr), 0x3FF0u);
    EXPECT_EQ(reg(2, kQwc), 0xFFFFu);
    EXPECT_EQ(test::save_section(dmac::save_state)[8 + 9 * 32 + 28], 1);
}

}  // namespace
