// The sound processor: its register map, DMA paths and interrupt, the voice engine and mixer, and its
// snapshot section.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "adpcm_encoder.h"
#include "common/guest_word.h"
#include "iop/iop_support.h"
#include "spu2/spu2.h"
#include "state/snapshot.h"
#include "state/stream.h"
#include "support/test_support.h"
#include "tone.h"

namespace {

namespace spu2 = ps2::spu2;
namespace kernel = ps2::iop::kernel;
using ps2::s16;
using ps2::s32;
using ps2::u16;
using ps2::u32;
using ps2::u64;
using ps2::u8;
using namespace spu2_test;

constexpr u32 kBase = 0x1F900000;
constexpr u32 kAttr = 0x19A, kIrqaHigh = 0x19C, kIrqaLow = 0x19E, kKon0 = 0x1A0, kKoff0 = 0x1A4;
constexpr u32 kTsaHigh = 0x1A8, kTsaLow = 0x1AA, kDataPort = 0x1AC, kAdmas = 0x1B0;
constexpr u32 kEndx0 = 0x340, kStatx = 0x344;
constexpr u32 kVoll = 0, kVolr = 2, kPitch = 4, kAdsr1 = 6, kAdsr2 = 8, kEnvx = 10, kVolxl = 12;

// Core 1 repeats core 0's layout 0x400 bytes higher. A voice has 16 bytes of volume, pitch and
// envelope registers and, from 0x1C0 on, 12 bytes of address registers: voice_reg(1, 5, kVolxl) is
// 0x1F900000 + 0x400 + 0x50 + 12 = 0x1F90045C.
u32 core_reg(int core, u32 offset) { return kBase + static_cast<u32>(core) * 0x400 + offset; }
u32 voice_reg(int core, int n, u32 reg) { return core_reg(core, static_cast<u32>(n) * 16 + reg); }
// Within a voice's 12 bytes the tests use the start address at 0 and 2 and the next address at 8
// and 10, high half first.
u32 address_reg(int core, int n, u32 reg) { return core_reg(core, 0x1C0 + static_cast<u32>(n) * 12 + reg); }
void w16(u32 address, u32 value) { spu2::write(address, value, 2); }
u32 r16(u32 address) { return spu2::read(address, 2); }

// Addresses count 16-bit words, and the mask carries a block that runs over the end of sound RAM
// on to address 0.
void put_words(u32 at, const std::vector<u16>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) spu2::ram()[(at + i) & spu2::kAddressMask] = words[i];
}
// A block whose 28 samples all decode to nibble << 12 (filter 0, shift 0).
std::vector<u16> flat_block(u16 flags, u32 nibble) {
    // Four equal nibbles to a word: 7 becomes 0x7777, and the seven words after the header give 28
    // samples of 0x7000.
    const u16 word = static_cast<u16>(nibble * 0x1111);
    return {flags, word, word, word, word, word, word, word};
}

// A voice at ssa with fixed volumes at the top of their range.
void set_voice(int core, int n, u32 ssa, u32 pitch, u32 adsr1, u32 adsr2, u32 voll = 0x3FFF, u32 volr = 0x3FFF) {
    w16(address_reg(core, n, 0), ssa >> 16);
    w16(address_reg(core, n, 2), ssa & 0xFFFF);
    w16(voice_reg(core, n, kPitch), pitch);
    w16(voice_reg(core, n, kAdsr1), adsr1);
    w16(voice_reg(core, n, kAdsr2), adsr2);
    w16(voice_reg(core, n, kVoll), voll);
    w16(voice_reg(core, n, kVolr), volr);
}
// KON is split: voices 0-15 in the first register, 16-23 in the second. The voices start at the
// next tick, not at the write, so a key off before that tick cancels them.
void key_on(int core, u32 mask) {
    w16(core_reg(core, kKon0), mask & 0xFFFF);
    w16(core_reg(core, kKon0 + 2), mask >> 16);
}

// Attack, decay and sustain that reach 0x7FFF within a tick and hold it; release falls by 0x4000 a frame.
constexpr u32 kFastAdsr1 = 0x000F, kHoldAdsr2 = 0x0000;

class Spu2 : public iop_test::Iop {
protected:
    void SetUp() override {
        Iop::SetUp();
        spu2::reset();
        spu2::set_audio_sink([this](const s16* frames, u64 count) { out.insert(out.end(), frames, frames + 2 * count); });
    }
    // The sink holds this fixture's address; it has to go before the fixture does, or a later tick
    // would write into a dead object.
    void TearDown() override { spu2::set_audio_sink({}); }
    // Each tick mixes 32 frames, or 64 interleaved values, which is why left looks 64 back from
    // the end of out.
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) spu2::mix_tick();
    }
    // The left sample of output frame i of the last tick.
    s16 left(int i) const { return out[out.size() - 64 + 2 * static_cast<std::size_t>(i)]; }
    std::vector<s16> out;
};

// --- registers -------------------------------------------------------------------

TEST_F(Spu2, WideAccessCoversTheRegisterPairInOrder) {
    spu2::write(voice_reg(0, 2, kVoll), 0x12340567, 4);
    EXPECT_EQ(r16(voice_reg(0, 2, kVoll)), 0x0567u);
    EXPECT_EQ(r16(voice_reg(0, 2, kVolr)), 0x1234u);
    EXPECT_EQ(spu2::read(voice_reg(0, 2, kVoll), 4), 0x12340567u);
    EXPECT_EQ(spu2::read(voice_reg(0, 2, kVoll) + 1, 1), 0x0567u) << "bit 0 of the address is ignored";
}

TEST_F(Spu2, FixedVolumeSetsTheCurrentVolumeAndASweepLeavesIt) {
    struct Case {
        u32 voll, volx;
    };
    // The order matters. A fixed volume is doubled into a signed 16-bit value: 0x2000 gives
    // 0x4000, 0x4000 gives 0x8000. The third case selects a sweep with bit 15 and must find the
    // 0x8000 of the case before it.
    for (const Case c : {Case{0x2000, 0x4000}, Case{0x4000, 0x8000}, Case{0x8000, 0x8000}, Case{0x1FFF, 0x3FFE}}) {
        w16(voice_reg(1, 5, kVoll), c.voll);
        EXPECT_EQ(r16(voice_reg(1, 5, kVolxl)), c.volx) << std::hex << c.voll;
    }
    w16(voice_reg(1, 5, kVoll), 0x4000);
    EXPECT_EQ(spu2::voice(1, 5).volx_left, -0x8000) << "0x4000-0x7FFF are negative volumes";
    w16(voice_reg(1, 5, kVolxl), 0x1111);
    EXPECT_EQ(r16(voice_reg(1, 5, kVolxl)), 0x8000u) << "VOLX is not writable";
}

TEST_F(Spu2, AddressRegistersKeepTwentyBits) {
    w16(address_reg(0, 23, 0), 0xFFFF);
    w16(address_reg(0, 23, 2), 0xABCD);
    EXPECT_EQ(r16(address_reg(0, 23, 0)), 0xFu);
    EXPECT_EQ(r16(address_reg(0, 23, 2)), 0xABCDu);
    EXPECT_EQ(spu2::voice(0, 23).ssa, 0xFABCDu);
    w16(core_reg(1, kIrqaHigh), 0x12);
    EXPECT_EQ(r16(core_reg(1, kIrqaHigh)), 0x2u);
    EXPECT_EQ(r16(core_reg(1, kIrqaLow)), 0x800u) << "IRQA's reset value";
}

TEST_F(Spu2, CommonBlockMapsOnlyItsRegisters) {
    struct Case {
        u32 offset;
        u32 after_write;  // what a read gives after writing 0x5A5A
    };
    const Case cases[] = {{0x760, 0x5A5A}, {0x76E, 0x5A5A}, {0x770, 0}, {0x788, 0x5A5A}, {0x796, 0x5A5A},
                          {0x798, 0},      {0x7C0, 0x5A5A}, {0x7C2, 0}, {0x7C4, 0},      {0x7C8, 0x5A5A}};
    // The reset values have to be read before the loop, which overwrites the register at 0x760.
    EXPECT_EQ(r16(kBase + 0x760), 0x3FFFu) << "MVOL's reset value";
    EXPECT_EQ(r16(kBase + 0x76C), 0x7FFFu) << "BVOL's reset value";
    for (const Case c : cases) {
        w16(kBase + c.offset, 0x5A5A);
        EXPECT_EQ(r16(kBase + c.offset), c.after_write) << std::hex << c.offset;
    }
    w16(core_reg(1, 0x198), 0x7777);
    EXPECT_EQ(r16(core_reg(1, 0x198)), 0x7777u) << "an unmodelled register keeps its value";
    EXPECT_EQ(r16(core_reg(0, 0x198)), 0u);
}

TEST_F(Spu2, StatxReadsZeroSixteenTimesAfterTheCoreIsEnabled) {
    w16(core_reg(0, kAttr), 0x8000);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r16(core_reg(0, kStatx)), 0u) << i;
    EXPECT_EQ(r16(core_reg(0, kStatx)), 0x80u);
    w16(core_reg(0, kAttr), 0x8040);
    EXPECT_EQ(r16(core_reg(0, kStatx)), 0x80u) << "only a 0 to 1 change of bit 15 restarts it";
}

TEST_F(Spu2, NaxWithPitchZeroStaysOnTheFirstSample) {
    put_words(0x3000, flat_block(kLoopStart | kLoopEnd | kRepeat, 1));
    set_voice(0, 0, 0x3000, 0, kFastAdsr1, kHoldAdsr2);
    key_on(0, 1);
    for (int ticks : {1, 1, 5}) {
        tick(ticks);
        // The block's header is at 0x3000, so the first sample lies in the word at 0x3001.
        EXPECT_EQ(r16(address_reg(0, 0, 10)), 0x3001u);
        EXPECT_EQ(r16(address_reg(0, 0, 8)), 0u);
    }
}

TEST_F(Spu2, KeyOffBeforeTheTickCancelsTheKeyOn) {
    put_words(0x3000, flat_block(kLoopStart | kLoopEnd | kRepeat, 7));
    set_voice(0, 0, 0x3000, 0x1000, kFastAdsr1, kHoldAdsr2);
    w16(core_reg(0, kKon0), 1);
    w16(core_reg(0, kKoff0), 1);
    tick();
    EXPECT_EQ(spu2::voice(0, 0).phase, spu2::kOff) << "a silent voice stays silent";
    EXPECT_EQ(left(31), 0);
    key_on(0, 1);
    tick(2);
    w16(core_reg(0, kKon0), 1);
    w16(core_reg(0, kKoff0), 1);
    tick();
    EXPECT_EQ(spu2::voice(0, 0).phase, spu2::kSustain) << "a sounding voice plays on without release";
    // 96 frames less three loops of 28 leave 12. A restart at the third tick would have left 32 -
    // 28 = 4.
    EXPECT_EQ(spu2::voice(0, 0).position, 12u << 12) << "96 frames into a 28-frame loop, not restarted";
}

TEST_F(Spu2, EndFlagsRiseEachTimeTheLoopEndFinishesAndAWriteClearsThem) {
    put_words(0x3000, flat_block(kLoopStart, 1));
    put_words(0x3008, flat_block(kLoopEnd | kRepeat, 1));
    set_voice(0, 4, 0x3000, 0x1000, kFastAdsr1, kHoldAdsr2);
    key_on(0, 1 << 4);
    // The loop is 56 frames; its last block finishes at frames 56, 112, 168 ...
    tick();
    // Ticks end at frames 32, 64, 96 and 128. The block end at 56 falls in the second and the one
    // at 112 in the fourth, so the third leaves the cleared flag at 0.
    EXPECT_EQ(r16(core_reg(0, kEndx0)), 0u);
    tick();
    EXPECT_EQ(r16(core_reg(0, kEndx0)), 0x10u);
    w16(core_reg(0, kEndx0), 0x1234);
    EXPECT_EQ(r16(core_reg(0, kEndx0)), 0u) << "any value clears voices 0-15";
    tick();
    EXPECT_EQ(r16(core_reg(0, kEndx0)), 0u);
    tick();
    EXPECT_EQ(r16(core_reg(0, kEndx0)), 0x10u);
    EXPECT_EQ(spu2::voice(0, 4).lsax, 0x3000u);
}

TEST_F(Spu2, TheAddressInterruptFiresOncePerArming) {
    w16(core_reg(0, kAttr), 0x40);
    w16(core_reg(0, kIrqaLow), 0x1234);
    // The transfer address is set before i_stat is cleared, so a raised bit can only come from the
    // data write that follows.
    auto port_write_at_irqa = [] {
        w16(core_reg(0, kTsaHigh), 0);
        w16(core_reg(0, kTsaLow), 0x1234);
        ps2::iop::i_stat = 0;
        w16(core_reg(0, kDataPort), 0xBEEF);
        return (ps2::iop::i_stat >> spu2::kIrqLine) & 1;
    };
    EXPECT_EQ(port_write_at_irqa(), 1u);
    EXPECT_EQ(spu2::ram()[0x1234], 0xBEEFu);
    EXPECT_EQ(r16(kBase + 0x7C2), 4u) << "core 0's flag in the SPDIF interrupt info";
    EXPECT_EQ(port_write_at_irqa(), 0u) << "no second interrupt before it is re-armed";
    // Dropping the enable bit 0x40 and setting it again is what re-arms the interrupt.
    w16(core_reg(0, kAttr), 0);
    w16(core_reg(0, kAttr), 0x40);
    EXPECT_EQ(port_write_at_irqa(), 1u);
}

// --- DMA -------------------------------------------------------------------------

bool completion_pending() {
    return std::any_of(kernel::event_heap.begin(), kernel::event_heap.end(),
                       [](const kernel::Event& e) { return e.args.kind == kernel::kEventDmaComplete; });
}

TEST_F(Spu2, ManualDmaCopiesBothWaysAndWrapsOnBothSides) {
    // 4 DMA words are 16 bytes, or eight samples. The first four come from the last 8 bytes of the
    // 2 MB of IOP RAM and the rest from address 0; in sound RAM they go to 0xFFFFC-0xFFFFF and
    // then 0-3.
    for (u32 i = 0; i < 8; ++i) ps2::iop::ram_write16((0x1FFFF8 + 2 * i) & 0x1FFFFF, static_cast<u16>(0x100 + i));
    w16(core_reg(1, kTsaHigh), 0xF);
    w16(core_reg(1, kTsaLow), 0xFFFC);
    spu2::dma_write(1, 0x1FFFF8, 4, 1, 7);
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(spu2::ram()[(0xFFFFC + i) & 0xFFFFF], 0x100 + i) << i;
    EXPECT_EQ(r16(core_reg(1, kTsaLow)), 4u);
    EXPECT_TRUE(completion_pending());
    // The transfer moved the address on to 4, so it is set back before the same samples are read
    // out the other way.
    w16(core_reg(1, kTsaHigh), 0xF);
    w16(core_reg(1, kTsaLow), 0xFFFC);
    spu2::dma_write(1, 0x4000, 4, 0, -1);
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(ps2::iop::ram_read16(0x4000 + 2 * i), 0x100 + i) << i;
}

TEST_F(Spu2, AHugeManualCountEndsAtOnceWithItsAddressAdvanced) {
    // The count is 0xFFFE0001 words and still fits 32 bits; twice that, in 16-bit units, does not:
    // 0x1FFFC0002, whose low half 2 is what TSA shows.
    const u32 words = 0xFFFFu * 0xFFFFu;
    spu2::dma_write(0, 0x1000, words, 1, 4);
    EXPECT_EQ(r16(core_reg(0, kTsaLow)), static_cast<u32>((u64{words} * 2) & 0xFFFF));
    const auto done = std::find_if(kernel::event_heap.begin(), kernel::event_heap.end(),
                                   [](const kernel::Event& e) { return e.args.kind == kernel::kEventDmaComplete; });
    ASSERT_NE(done, kernel::event_heap.end());
    // The completion is still timed by the full count: 4294836225 / 4 + 64 = 1073709120 cycles
    // from now.
    EXPECT_EQ(done->due, ps2::iop::cycles() + words / 4 + 64);
}

TEST_F(Spu2, AutoDmaFollowsTheRingOneChunkAtATime) {
    w16(core_reg(0, kAdmas), 1);
    for (u32 i = 0; i < 2048; ++i) ps2::iop::ram_write16(0x10000 + 2 * i, static_cast<u16>(i));
    spu2::dma_write(0, 0x10000, 1024, 1, 4);
    EXPECT_EQ(spu2::ring_fill(0), 512u) << "the first 2048 bytes move at once";
    EXPECT_EQ(spu2::ram()[0x2000], 0u);
    // The left ring starts at 0x2000 and the right at 0x2200. Sample 513 is the second left sample
    // of the second chunk, so it follows the first 256 at 0x2000 + 256 + 1 = 0x2101.
    EXPECT_EQ(spu2::ram()[0x2200], 256u) << "each 1024-byte chunk holds 256 left samples, then 256 right";
    EXPECT_EQ(spu2::ram()[0x2101], 513u);
    struct Step {
        int ticks;
        u32 fill, queued;
        bool completion;
    };
    // Seven ticks take 224 of 512 frames and leave 288, too full for another 256. The eighth
    // leaves 256, so the third chunk fits and the ring is at 512 again. The fourth chunk empties
    // the queue, and only then is a completion pending.
    for (const Step s : {Step{7, 288, 1, false}, Step{1, 512, 1, false}, Step{7, 288, 1, false}, Step{1, 512, 0, true}}) {
        tick(s.ticks);
        EXPECT_EQ(spu2::ring_fill(0), s.fill);
        EXPECT_EQ(spu2::dma_queue_length(0), s.queued);
        EXPECT_EQ(completion_pending(), s.completion);
    }
}

TEST_F(Spu2, AdmasZeroDropsTheRingAndClearingTheChannelDropsTheQueue) {
    w16(core_reg(1, kAdmas), 2);
    spu2::dma_write(1, 0x10000, 2048, 1, 7);
    EXPECT_EQ(spu2::ring_fill(1), 512u);
    // Zero in ADMAS empties the ring but leaves the transfer queued, so switching the input on
    // again lets the next tick refill the ring.
    w16(core_reg(1, kAdmas), 0);
    EXPECT_EQ(spu2::ring_fill(1), 0u);
    EXPECT_EQ(spu2::dma_queue_length(1), 1u);
    w16(core_reg(1, kAdmas), 2);
    tick();
    EXPECT_EQ(spu2::ring_fill(1), 512u);
    spu2::clear_dma_queue(1);
    EXPECT_EQ(spu2::dma_queue_length(1), 0u);
    EXPECT_EQ(spu2::ring_fill(1), 512u);
}

// --- decoding --------------------------------------------------------------------

TEST(Spu2Decode, NibblesTakeTheirSignAndShift) {
    ps2::spu2::reset();
    struct Case {
        u16 header;
        u32 nibble;
        s16 sample;
    };
    // A nibble goes to the top of a 16-bit word and is shifted down with its sign: with shift 4,
    // 0xF is 0xF000 or -0x1000, and the sample is -0x100.
    for (const Case c : {Case{12, 7, 7}, Case{12, 8, -8}, Case{0, 7, 0x7000}, Case{0, 8, -0x8000}, Case{4, 0xF, -0x100}}) {
        put_words(0x100, flat_block(c.header, c.nibble));
        s16 out[28];
        s32 history[2] = {0, 0};
        spu2::decode_block(0x100, out, history);
        EXPECT_EQ(out[0], c.sample);
        EXPECT_EQ(out[27], c.sample);
    }
}

TEST(Spu2Decode, FiltersAboveFourUseRowFour) {
    ps2::spu2::reset();
    std::vector<s16> tone(28);
    for (int i = 0; i < 28; ++i) tone[i] = static_cast<s16>(9000 * std::sin(i * 0.3));
    std::vector<u16> block = encode(tone, 4, false);
    s16 row4[28];
    // A history other than zero makes the filter count from the first sample on. decode_block
    // updates it, so each run gets its own copy with the same values.
    s32 h4[2] = {1200, -700};
    put_words(0x200, block);
    spu2::decode_block(0x200, row4, h4);
    for (u16 filter = 5; filter < 16; ++filter) {
        block[0] = static_cast<u16>((block[0] & ~0xF0) | filter << 4);
        put_words(0x200, block);
        s16 got[28];
        s32 h[2] = {1200, -700};
        spu2::decode_block(0x200, got, h);
        EXPECT_TRUE(std::equal(got, got + 28, row4)) << filter;
        EXPECT_EQ(h[0], h4[0]);
    }
}

TEST(Spu2Decode, APredictionPastTheRangeClampsAndTheChainGoesOnFromTheClampedSample) {
    ps2::spu2::reset();
    struct Case {
        u32 nibble;
        s16 first[5];
        s16 last[2];
    };
    // Filter 2, shift 0: two full-scale nibbles, then zeros; the prediction overshoots twice.
    const Case cases[] = {
        {7, {28672, 32767, 32767, 32255, 31335}, {1991, 1520}},
        {8, {-32768, -32768, -32256, -31336, -30099}, {-1520, -1113}},
    };
    for (const Case& c : cases) {
        const u16 word = static_cast<u16>(c.nibble * 0x11);
        // Header 0x20 is filter 2 with shift 0. For nibble 7 the second prediction is (28672 * 115
        // + 32) >> 6 = 51520, and 51520 + 28672 is held to 32767; the third is 35582 and is held
        // too; the fourth, from two clamped samples, is (32767 * 63 + 32) >> 6 = 32255.
        put_words(0x100, {0x20, word, 0, 0, 0, 0, 0, 0});
        s16 out[28];
        s32 history[2] = {0, 0};
        spu2::decode_block(0x100, out, history);
        EXPECT_TRUE(std::equal(c.first, c.first + 5, out)) << c.nibble;
        EXPECT_EQ(out[26], c.last[0]) << c.nibble;
        EXPECT_EQ(out[27], c.last[1]) << c.nibble;
        EXPECT_EQ(history[0], c.last[1]);
        EXPECT_EQ(history[1], c.last[0]);
    }
}

TEST(Spu2Decode, ABlockAcrossTheEndOfSoundRamReadsOnFromItsStart) {
    ps2::spu2::reset();
    std::vector<s16> tone(28);
    for (int i = 0; i < 28; ++i) tone[i] = static_cast<s16>(12000 * std::sin(i * 0.4));
    const std::vector<u16> block = encode(tone, 2, false);
    put_words(0x200, block);
    s16 straight[28];
    s32 h[2] = {300, -900};
    spu2::decode_block(0x200, straight, h);
    // The first place fits exactly up to the last word. The second puts one word at address 0, and
    // the third leaves only the header at the end and all seven sample words at the start.
    for (const u32 at : {spu2::kRamWords - 8, spu2::kRamWords - 7, spu2::kRamWords - 1}) {
        put_words(at, block);
        s16 wrapped[28];
        s32 hw[2] = {300, -900};
        spu2::decode_block(at, wrapped, hw);
        EXPECT_TRUE(std::equal(wrapped, wrapped + 28, straight)) << std::hex << at;
        EXPECT_EQ(hw[0], h[0]);
    }
}

// The reference decoder's samples for a block stream, or empty when it cannot run.
std::vector<s16> reference_decode(const std::vector<u16>& words, const std::string& tag) {
    const std::string vag = test::temp_path("ref_" + tag + ".vag");
    const std::string raw = test::temp_path("ref_" + tag + ".raw");
    const std::vector<u8> file = vag_file(words);
    std::FILE* f = std::fopen(vag.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    const std::string command = "ffmpeg -v quiet -y -f vag -i " + vag + " -f s16le " + raw;
    // An empty result tells the caller to skip instead of failing on a machine without ffmpeg.
    if (std::system(command.c_str()) != 0) return {};
    const std::string bytes = test::read_text(raw);
    std::vector<s16> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::vector<s16> own_decode(const std::vector<u16>& words) {
    put_words(0x8000, words);
    std::vector<s16> samples(words.size() / 8 * 28);
    s32 history[2] = {0, 0};
    // Eight words make 28 samples, and the history runs on from block to block, as each block
    // predicts from the last two samples before it.
    for (std::size_t b = 0; b < words.size() / 8; ++b) spu2::decode_block(static_cast<u32>(0x8000 + 8 * b), &samples[28 * b], history);
    return samples;
}

TEST(Spu2Decode, AgreesWithTheReferenceDecoder) {
    ps2::spu2::reset();
    // Filter 0 with any shift and nibble decodes exactly alike.
    std::vector<u16> random_blocks;
    // A fixed seed gives the same blocks on every run. The remainder by 13 makes a header with
    // shift 0-12, filter 0 and no flags.
    u32 seed = 12345;
    for (int b = 0; b < 64; ++b) {
        seed = seed * 1103515245 + 12345;
        random_blocks.push_back(static_cast<u16>((seed >> 16) % 13));
        for (int i = 0; i < 7; ++i) {
            seed = seed * 1103515245 + 12345;
            random_blocks.push_back(static_cast<u16>(seed >> 16));
        }
    }
    const std::vector<s16> reference = reference_decode(random_blocks, "f0");
    if (reference.empty()) GTEST_SKIP() << "ffmpeg did not run";
    ASSERT_EQ(reference.size(), 64u * 28);
    EXPECT_EQ(own_decode(random_blocks), reference);
    // With prediction the reference keeps its history unclamped and drifts; a non-clipping tone stays
    // within this many steps of it.
    constexpr int kTolerance = 64;
    std::vector<s16> tone(28 * 40);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<s16>(20000 * std::sin(static_cast<double>(i) * 0.05));
    for (int filter = 1; filter <= 4; ++filter) {
        const std::vector<u16> words = encode(tone, filter, false);
        const std::vector<s16> ref = reference_decode(words, "f" + std::to_string(filter));
        const std::vector<s16> own = own_decode(words);
        ASSERT_EQ(ref.size(), own.size()) << filter;
        int worst = 0;
        for (std::size_t i = 0; i < own.size(); ++i) worst = std::max(worst, std::abs(own[i] - ref[i]));
        EXPECT_LE(worst, kTolerance) << "filter " << filter;
    }
}

// --- envelope and mixer ------------------------------------------------------------

// The output of one voice at envelope level `level` on a 0x7000 sample, fixed volume and master
// volume 0x3FFF (x 0x7FFE).
s16 chain(s32 level) {
    // Each product is shifted down before the next, which can lose a fraction every time, so the
    // steps cannot be merged. For level 0x7FFF: 28671, then 28669, then 28667.
    const s32 v = (level * 0x7000) >> 15;
    const s32 acc = (0x7FFE * v) >> 15;
    return static_cast<s16>((acc * 0x7FFE) >> 15);
}

TEST_F(Spu2, EnvelopePhasesStepFrameByFrame) {
    put_words(0x3000, flat_block(kLoopStart | kLoopEnd | kRepeat, 7));
    set_voice(0, 0, 0x3000, 0x1000, kFastAdsr1, kHoldAdsr2);
    key_on(0, 1);
    tick();
    // Attack +0x3800 a frame to the clamp, decay halves once into sustain (level 0xF), sustain climbs.
    const s32 levels[] = {0x3800, 0x7000, 0x7FFF, 0x3FFF, 0x77FF, 0x7FFF, 0x7FFF};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(left(i), chain(levels[i])) << "frame " << i;
    EXPECT_EQ(spu2::voice(0, 0).phase, spu2::kSustain);
    w16(core_reg(0, kKoff0), 1);
    tick();
    // 0x7FFF - 0x4000 is 0x3FFF; the next step would go below zero, so the voice ends at frame 1.
    EXPECT_EQ(left(0), chain(0x3FFF)) << "release falls by 0x4000 a frame";
    EXPECT_EQ(left(1), 0);
    EXPECT_EQ(spu2::voice(0, 0).phase, spu2::kOff);
}

TEST_F(Spu2, TheSlowestAttackStepsOnceInTwoToTheTwentyFrames) {
    put_words(0x3000, flat_block(kLoopStart | kLoopEnd | kRepeat, 7));
    set_voice(0, 0, 0x3000, 0x1000, 0x7F00, 0);
    key_on(0, 1);
    // 32767 ticks are 1048544 frames, 32 short of 2^20, so the one step of the attack falls in the
    // tick after.
    tick(32767);
    EXPECT_EQ(r16(voice_reg(0, 0, kEnvx)), 0u);
    tick();
    EXPECT_EQ(r16(voice_reg(0, 0, kEnvx)), 4u);
    EXPECT_EQ(spu2::voice(0, 0).phase, spu2::kAttack);
}

TEST_F(Spu2, ASampleEndingWithoutRepeatIsSilentAndOffInItsFirstTick) {
    put_words(0x3000, flat_block(kLoopEnd, 7));
    set_voice(0, 9, 0x3000, 0x1000, kFastAdsr1, kHoldAdsr2);
    key_on(0, 1 << 9);
    // One block is 28 frames, so the end falls inside the first 32-frame tick; even the frames
    // before it come out as 0.
    tick();
    EXPECT_EQ(spu2::voice(0, 9).phase, spu2::kOff);
    EXPECT_EQ(r16(core_reg(0, kEndx0)), 1u << 9);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(left(i), 0);
}

TEST_F(Spu2, PitchIsCappedBelowFourSamplesAFrame) {
    std::vector<u16> sample;
    // Sixteen blocks are 448 samples, so a tick of under 128 never reaches the loop end.
    for (int b = 0; b < 16; ++b) {
        const std::vector<u16> block = flat_block(b == 15 ? kLoopEnd | kRepeat : 0, 1);
        sample.insert(sample.end(), block.begin(), block.end());
    }
    put_words(0x3000, sample);
    set_voice(0, 0, 0x3000, 0x4000, kFastAdsr1, kHoldAdsr2);
    key_on(0, 1);
    tick();
    // 32 x 0x3FFF is 127.99 samples: block 4, sample 15 (word 4 of the block); a full 4 would reach 16.
    EXPECT_EQ(spu2::voice(0, 0).block_a, 0x3020u);
    // Sample 15 is in word 1 + 15 / 4 = 4 of the block; sample 16 would be in word 5, at 0x3025.
    EXPECT_EQ(r16(address_reg(0, 0, 10)), 0x3024u);
}

TEST_F(Spu2, VolumesMixAndSaturate) {
    struct Case {
        const char* name;
        int voices_core0, voices_core1;
        u32 voll, mvol;
        s16 expected;  // every frame of the second tick
    };
    const Case cases[] = {
        {"one voice", 1, 0, 0x3FFF, 0x3FFF, chain(0x7FFF)},
        {"fixed 0x4000 inverts at full scale", 1, 0, 0x4000, 0x3FFF,
         static_cast<s16>((((-0x8000 * ((0x7FFF * 0x7000) >> 15)) >> 15) * 0x7FFE) >> 15)},
        {"MVOL bit 15 plays at 0x7FFF", 1, 0, 0x3FFF, 0x8123,
         static_cast<s16>((((0x7FFE * ((0x7FFF * 0x7000) >> 15)) >> 15) * 0x7FFF) >> 15)},
        {"three voices in phase saturate", 3, 0, 0x3FFF, 0x3FFF, 32767},
        {"three inverted voices saturate", 3, 0, 0x4000, 0x3FFF, -32768},
        {"both cores sum and saturate", 1, 1, 0x3FFF, 0x8000, 32767},
    };
    // Three voices at MVOL 0x3FFF give 32767, where a sum held to 32767 before the master volume
    // would come out as 32765, so the clamp comes after it.
    for (const Case& c : cases) {
        spu2::reset();
        put_words(0x3000, flat_block(kLoopStart | kLoopEnd | kRepeat, 7));
        for (int core = 0; core < 2; ++core) {
            const int count = core == 0 ? c.voices_core0 : c.voices_core1;
            for (int n = 0; n < count; ++n) set_voice(core, n, 0x3000, 0x1000, kFastAdsr1, kHoldAdsr2, c.voll, c.voll);
            key_on(core, (1u << count) - 1);
            w16(kBase + (core == 0 ? 0x760 : 0x788), c.mvol);
        }
        // The first tick still holds the attack and decay; by the second the envelope stays at
        // 0x7FFF, so all 32 frames are equal.
        tick(2);
        for (int i = 0; i < 32; ++i) ASSERT_EQ(left(i), c.expected) << c.name << " frame " << i;
    }
}

TEST_F(Spu2, HeldLevelsAndVolumesAtTheEndsOfTheirRangeMixExactly) {
    struct Case {
        u32 envx, nibble, voll;
        s16 expected;  // every frame of the tick after the level is written
    };
    // A level of -0x8000 on a sample of -0x8000 gives +0x8000, one past the 16-bit range, before the
    // volume scales it.
    const Case cases[] = {
        {0x8000, 8, 0x3FFF, 32764},
        {0x8000, 7, 0x4000, 28670},
        {0x7FFF, 8, 0x4000, 32765},
        {0x8000, 8, 0x4000, -32766},
    };
    // In the first case the sample passes 32768, 32766 and 32764 on its way through the envelope,
    // voice volume and master volume. Held to 32767 after the envelope it would end at 32763.
    for (const Case& c : cases) {
        spu2::reset();
        put_words(0x3000, flat_block(kLoopStart | kLoopEnd | kRepeat, c.nibble));
        set_voice(0, 1, 0x3000, 0x1000, kFastAdsr1, 0x1F00, c.voll, c.voll);  // sustain steps once in 2^20 frames
        key_on(0, 2);
        tick();
        w16(voice_reg(0, 1, kEnvx), c.envx);
        tick();
        for (int i = 0; i < 32; ++i) ASSERT_EQ(left(i), c.expected) << std::hex << c.envx << " " << c.nibble << " frame " << i;
    }
}

TEST_F(Spu2, AHeldVoiceMixesEachSideWithItsOwnVolume) {
    put_words(0x3000, flat_block(kLoopStart | kLoopEnd | kRepeat, 7));
    set_voice(0, 0, 0x3000, 0x1000, kFastAdsr1, 0x1F00, 0x3FFF, 0x1000);  // sustain holds 0x3FFF
    key_on(0, 1);
    tick(2);
    for (int i = 0; i < 32; ++i) {
        // Level 0x3FFF makes the sample 14335. The left volume 0x7FFE takes it to 14334 and the
        // master to 14333; the right one, 0x1000 doubled to 0x2000, takes it to 3583 and then
        // 3582.
        ASSERT_EQ(left(i), 14333) << "frame " << i;
        ASSERT_EQ(out[out.size() - 63 + 2 * static_cast<std::size_t>(i)], 3582) << "frame " << i;
    }
}

TEST_F(Spu2, CoreOneInputCaptureHoldsCoreZerosOutput) {
    put_words(0x3000, flat_block(kLoopStart | kLoopEnd | kRepeat, 7));
    set_voice(0, 1, 0x3000, 0x1000, kFastAdsr1, kHoldAdsr2);
    key_on(0, 2);
    // Core 1 streams input of its own, which must not reach the capture area of its input.
    for (u32 i = 0; i < 512; ++i) ps2::iop::ram_write16(0x20000 + 2 * i, 0x1111);
    w16(core_reg(1, kAdmas), 2);
    spu2::dma_write(1, 0x20000, 256, 1, 7);
    tick();
    // A frame is 768 cycles, so the division gives the number of the next tick's first frame, and
    // the mask its place in a 512-word capture area in steps of 32: frame 544 falls at 32. It has
    // to be taken before the tick that fills it.
    const u32 slot = static_cast<u32>(spu2::next_tick_due() / 768) & 0x1E0;
    tick();
    const u16* ram = spu2::ram();
    for (int i = 0; i < 32; ++i) {
        // The three areas tap the chain at different points: core 0's finished output, voice 1
        // before its volume, and the voice mix before the master volume.
        EXPECT_EQ(static_cast<s16>(ram[0x800 + slot + i]), chain(0x7FFF)) << i;
        EXPECT_EQ(static_cast<s16>(ram[0x400 + slot + i]), static_cast<s16>((0x7FFF * 0x7000) >> 15)) << "voice 1";
        EXPECT_EQ(static_cast<s16>(ram[0x1000 + slot + i]), static_cast<s16>((0x7FFE * ((0x7FFF * 0x7000) >> 15)) >> 15))
            << "dry left";
    }
    EXPECT_NE(left(0), chain(0x7FFF)) << "core 1's stream is in the output";
}

// 1 kHz at 48 kHz, seven periods in twelve blocks.
std::vector<s16> tone_pcm() {
    // 336 is both 12 * 28 and 7 * 48, so the sample fills whole blocks and whole periods and loops
    // without a jump.
    std::vector<s16> pcm(336);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<s16>(12000 * std::sin(2 * M_PI * static_cast<double>(i) / 48.0));
    return pcm;
}

// A looping tone on two voices with held sustain.
void start_tone(int core) {
    put_words(0x5000, encode(tone_pcm(), 0, true));
    set_voice(core, 0, 0x5000, 0x1000, kFastAdsr1, kHoldAdsr2, 0x3FFF, 0x2000);
    // Pitch 0x0C00 is three quarters of 0x1000, so this voice sounds at 750 Hz and reads the loop
    // at another place than the first; mask 0x81 keys voices 0 and 7.
    set_voice(core, 7, 0x5000, 0x0C00, kFastAdsr1, kHoldAdsr2, 0x1000, 0x3FFF);
    key_on(core, 0x81);
}

TEST_F(Spu2, OneSecondOfALoopingToneIs48000FramesAtItsPitch) {
    put_words(0x5000, encode(tone_pcm(), 0, true));
    set_voice(0, 0, 0x5000, 0x1000, kFastAdsr1, kHoldAdsr2);
    key_on(0, 1);
    tick(1500);
    EXPECT_EQ(out.size(), 2u * 48000);
    EXPECT_EQ(peak_frequency(out), 1000);
}

TEST_F(Spu2, ASnapshotInTheMiddleOfALoopResumesSampleForSample) {
    start_tone(0);
    start_tone(1);
    // Core 1 also streams a long transfer, so the ring and the queue are in the section too.
    for (u32 i = 0; i < 0x8000; ++i) ps2::iop::ram_write16(0x40000 + 2 * i, static_cast<u16>(i * 37));
    w16(core_reg(1, kAdmas), 2);
    spu2::dma_write(1, 0x40000, 0x4000, 1, -1);
    // 97 ticks use 3104 of the transfer's 16384 frames, so it is still queued at the save and ends
    // inside the 1500 ticks that are compared.
    tick(97);
    ASSERT_EQ(spu2::dma_queue_length(1), 1u);
    ps2::state::Writer writer;
    spu2::save_state(writer);
    out.clear();
    tick(1500);
    const std::vector<s16> straight = out;
    const u32 endx = r16(core_reg(1, kEndx0));
    // Reset wipes the state first, so the voices, ring and queue that play on afterwards come out
    // of the section.
    spu2::reset();
    ps2::state::Reader reader(writer.bytes().data(), writer.bytes().size());
    reader.version = ps2::state::kFormatVersion;
    spu2::save_state(reader);
    EXPECT_EQ(reader.bytes_left(), 0u);
    out.clear();
    tick(1500);
    EXPECT_EQ(out, straight);
    EXPECT_EQ(r16(core_reg(1, kEndx0)), endx);
}

TEST_F(Spu2, ALoadedSectionOutOfRangeIsRefused) {
    start_tone(0);
    tick(3);
    ps2::state::Writer writer;
    spu2::save_state(writer);
    // Byte offsets into the section: an 8-byte tag, a 4-byte word count, 2 MB of sound RAM, then
    // 24 voices of 188 bytes for core 0.
    constexpr std::size_t kRam = 8;
    constexpr std::size_t kVoicesAt = kRam + 4 + 0x200000;
    constexpr std::size_t kRingRead = kVoicesAt + 24 * 188 + 29 + 2048;
    struct Case {
        std::size_t at;
        u32 value;
        const char* text;
    };
    // Position 0x1C000 is 28 << 12, one sample past the end of a block. The ring has places 0-511
    // but may hold 512 frames, so 512 is refused as a position and 513 as a fill.
    const Case cases[] = {
        {kRam, 0x80000, "spu2: sound RAM of 524288 words"},
        {kVoicesAt + 7 * 188 + 184, 0x1C000, "spu2: core 0 voice 7 sample position 114688 is out of range"},
        {kRingRead, 512, "spu2: core 0 ring position 512 is out of range"},
        {kRingRead + 4, 513, "spu2: core 0 ring fill 513 is out of range"},
        {kRingRead + 8, 33, "spu2: core 0 has 33 queued transfers"},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes = writer.bytes();
        ps2::store_le<u32>(bytes.data() + c.at, c.value);
        ps2::state::Reader reader(bytes.data(), bytes.size());
        reader.version = ps2::state::kFormatVersion;
        try {
            spu2::save_state(reader);
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

}  // namespace
