// Host-to-local transfers, the upload cache, local copies and CLUT loads as GPU work: the work items and
// dispatches on the host side, and the CLUT slots on the GPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "gpu/batch.h"
#include "gpu/device.h"
#include "gpu/draw.h"
#include "gpu/gpu.h"
#include "gpu/gpu_support.h"
#include "gpu/scenes.h"
#include "gpu/work.h"
#include "gs/state.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// Packs the destination half of BITBLTBUF and TRXPOS: block at bit 32, width at 48 and format at
// 56, then x at 32 and y at 48. The source fields stay zero, since a host-to-local transfer reads
// no local memory. The width counts 64 pixels, so 2 stands for rows of 128.
gs::RegisterState transfer_registers(u32 psm, u32 block, u32 width, u32 x, u32 y, u32 w, u32 h) {
    gs::RegisterState r{};
    r.bitbltbuf = u64{block} << 32 | u64{width} << 48 | u64{psm} << 56;
    r.trxpos = u64{x} << 32 | u64{y} << 48;
    r.trxreg = u64{w} | u64{h} << 32;
    return r;
}

// The work queue, the recording and the upload cache belong to the gpu namespace and outlive a
// fixture object, so they are emptied before and after a test. The expected queue sizes and cache
// counts below rely on that empty start.
class GpuTransfers : public ::testing::Test {
protected:
    void SetUp() override { restart(); }
    void TearDown() override { restart(); }
    // The order matters: draining can turn buffered bytes into one more work item, recording moves
    // the queue into dispatches, and discarding drops those. The cache is cleared too, because a
    // payload remembered from an earlier case would leave the inline path.
    static void restart() {
        gpu::drain_transfer();
        gpu::record_batch();
        gpu::discard_recording();
        gpu::clear_upload_cache();
    }
    static u32 count(u32 pipeline) {
        const auto& d = gpu::dispatches();
        return static_cast<u32>(std::count_if(d.begin(), d.end(), [&](const gpu::DispatchItem& i) { return i.pipeline == pipeline; }));
    }
    // The bytes an inline upload item carries.
    static std::vector<u8> payload(const gpu::WorkItem& item, std::size_t bytes) {
        // record[8] counts 32-bit words into data_words(), while the length here is in bytes. This
        // suits inline items alone: with kFromCache set in record[10], the offset points into the
        // cache ring instead.
        std::vector<u8> out(bytes);
        std::memcpy(out.data(), gpu::data_words().data() + item.record[8], bytes);
        return out;
    }
};

TEST_F(GpuTransfers, BytesBecomeWorkAsSoonAsWholePixelsArrive) {
    // With PSMCT24, 12 bytes arrive and 9 stay buffered, so the single item took 3 bytes, one
    // pixel; the drain makes one item of the other three pixels. With PSMCT16, 6 bytes arrive, one
    // 2-byte pixel is queued and 4 bytes wait for the drain.
    const struct {
        const char* name;
        u32 psm, w, h;
        u32 call_bytes, calls;
        std::size_t items_after_calls;
        u64 buffered_after_calls;
        std::size_t items_after_drain;
    } cases[] = {
        {"PSMCT32 2x2, 4 bytes a call", gs::kPsmCt32, 2, 2, 4, 4, 4, 0, 4},
        {"PSMCT24 2x2, 4 bytes a call", gs::kPsmCt24, 2, 2, 4, 3, 1, 9, 2},
        {"PSMT4 3x1, 1 byte a call", gs::kPsmT4, 3, 1, 1, 2, 2, 0, 2},
        {"PSMCT16 3x1, 3 bytes a call", gs::kPsmCt16, 3, 1, 3, 2, 1, 4, 2},
    };
    for (const auto& c : cases) {
        restart();
        const std::vector<u8> bytes = test::scenes::pattern(std::size_t{c.call_bytes} * c.calls, c.psm + 1);
        gpu::begin_transfer(transfer_registers(c.psm, 0x40, 1, 3, 5, c.w, c.h));
        for (u32 i = 0; i < c.calls; ++i) gpu::transfer_data(bytes.data() + i * c.call_bytes, c.call_bytes);
        EXPECT_EQ(gpu::work_queue().size(), c.items_after_calls) << c.name;
        EXPECT_EQ(gpu::transfer_buffered(), c.buffered_after_calls) << c.name;
        gpu::drain_transfer();
        ASSERT_EQ(gpu::work_queue().size(), c.items_after_drain) << c.name;
        EXPECT_FALSE(gpu::transfer_active()) << c.name;
        // The items cover the rectangle's pixels in order, and their payloads are the bytes as sent.
        const u32 bpp = gs::bits_per_pixel(c.psm);
        // Running pixel count: record[6] is the first pixel of an item and record[7] its number of
        // pixels, so an item must start exactly where the one before it ended. A gap or an overlap
        // shows up as a mismatch with this sum.
        u64 done = 0;
        std::vector<u8> sent;
        for (const gpu::WorkItem& item : gpu::work_queue()) {
            EXPECT_EQ(item.record[6], done) << c.name;
            EXPECT_EQ(item.record[10], bpp) << c.name;
            // record[9] is the bit at which the first pixel starts in the payload, so it adds to
            // the length before rounding up to bytes. One PSMT4 pixel starting at bit 4 would need
            // 4 + 4 = 8 bits, one byte.
            const u64 bits = u64{item.record[7]} * bpp + item.record[9];
            const std::vector<u8> p = payload(item, (bits + 7) / 8);
            // A payload that starts inside a byte shares that byte with the item before it.
            sent.insert(sent.end(), p.begin() + (item.record[9] != 0 ? 1 : 0), p.end());
            done += item.record[7];
        }
        EXPECT_EQ(done, u64{c.w} * c.h) << c.name;
        // Rounded up because a rectangle may end inside a byte: 3 PSMT4 pixels are 12 bits, so (12
        // + 7) / 8 = 2 bytes are expected.
        const std::size_t total = (u64{c.w} * c.h * bpp + 7) / 8;
        EXPECT_EQ(sent, std::vector<u8>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(total))) << c.name;
        // However many items a transfer was split into, they share one upload dispatch once
        // recorded.
        gpu::record_batch();
        EXPECT_EQ(count(gpu::kUpload), 1u) << c.name;
    }
}

TEST_F(GpuTransfers, BytesPastTheRectangleAreDroppedAndAnEmptyRectangleTakesNothing) {
    const std::vector<u8> bytes = test::scenes::pattern(64, 1);
    // A 2 x 2 PSMCT32 rectangle takes 16 of the 64 bytes. The transfer ends by itself on the last
    // pixel, without a drain, and the other 48 bytes are neither queued nor left in the buffer.
    gpu::begin_transfer(transfer_registers(gs::kPsmCt32, 0, 1, 0, 0, 2, 2));
    gpu::transfer_data(bytes.data(), bytes.size());
    ASSERT_EQ(gpu::work_queue().size(), 1u);
    EXPECT_EQ(gpu::work_queue()[0].record[7], 4u);
    EXPECT_FALSE(gpu::transfer_active());
    EXPECT_EQ(gpu::transfer_buffered(), 0u);
    // The queue is not emptied in between, so a size that stays at 1 shows that the rectangle of
    // width 0 added no item.
    gpu::begin_transfer(transfer_registers(gs::kPsmCt32, 0, 1, 0, 0, 0, 2));
    gpu::transfer_data(bytes.data(), bytes.size());
    EXPECT_EQ(gpu::work_queue().size(), 1u);
}

TEST_F(GpuTransfers, AFinishedUploadClearsTheDrawnFlagOfThePagesItRewroteWhole) {
    // A PSMCT32 page is 64 x 32 pixels and 32 blocks. In the third case rows 31 to 63 cover the
    // second page row whole but just one row of the first, which leaves page 1 x 2 + 1 = 3. In the
    // PSMT4 case block 0x40 is 64 / 32 = page 2, and 128 x 128 pixels fill it.
    const struct {
        const char* name;
        u32 psm, dbp, dbw, x, y, w, h;
        bool complete;
        std::vector<u32> cleared;  // of pages 0 to 7
    } cases[] = {
        {"two whole PSMCT32 pages", gs::kPsmCt32, 0, 2, 0, 0, 128, 32, true, {0, 1}},
        {"a rectangle one pixel in", gs::kPsmCt32, 0, 2, 1, 0, 127, 32, true, {1}},
        {"the second row of pages", gs::kPsmCt32, 0, 2, 64, 31, 64, 33, true, {3}},
        {"PSMT4 pages of 128 x 128", gs::kPsmT4, 0x40, 2, 0, 0, 128, 128, true, {2}},
        {"PSMCT24 keeps the alpha bytes", gs::kPsmCt24, 0, 2, 0, 0, 128, 32, true, {}},
        {"a base inside a page", gs::kPsmCt32, 16, 2, 0, 0, 128, 32, true, {}},
        {"a transfer not finished", gs::kPsmCt32, 0, 2, 0, 0, 128, 32, false, {}},
    };
    for (const auto& c : cases) {
        restart();
        // Marks the whole of local memory as drawn, so a flag found clear afterwards can come from
        // nothing but the upload.
        gpu::mark_drawn({0, gs::kLocalMemoryBytes});
        const u64 bytes = u64{c.w} * c.h * gs::bits_per_pixel(c.psm) / 8;
        const std::vector<u8> data(c.complete ? bytes : bytes / 2, 0x5A);
        gpu::begin_transfer(transfer_registers(c.psm, c.dbp, c.dbw, c.x, c.y, c.w, c.h));
        gpu::transfer_data(data.data(), data.size());
        for (u32 page = 0; page < 8; ++page) {
            const bool cleared = std::find(c.cleared.begin(), c.cleared.end(), page) != c.cleared.end();
            EXPECT_EQ(gpu::page_drawn(page), !cleared) << c.name << ": page " << page;
        }
    }
}

TEST_F(GpuTransfers, ARepeatedUploadGoesInlineThenIntoTheCacheThenHitsIt) {
    const std::vector<u8> texture = test::scenes::pattern(64 * 64 * 4, 7);
    const char* steps[] = {"first sighting: inline", "second: inserted", "third: a hit"};
    std::size_t data_before[3];
    for (int i = 0; i < 3; ++i) {
        // Taken before the transfer, so data_before[1] is also the size after the first upload.
        // The later checks use it to show that the second and third uploads left the data words
        // alone.
        data_before[i] = gpu::data_words().size();
        gpu::begin_transfer(transfer_registers(gs::kPsmCt32, 0x1000, 1, 0, 0, 64, 64));
        gpu::transfer_data(texture.data(), texture.size());
        ASSERT_EQ(gpu::work_queue().size(), std::size_t(i + 1)) << steps[i];
    }
    const auto& q = gpu::work_queue();
    EXPECT_EQ(q[0].record[10], 32u);
    // 64 x 64 pixels of 4 bytes are 4,096 words, and an inline payload takes one word more, 4,097
    // in all. The size is read after three uploads, so the check also fails if a cached one added
    // words.
    EXPECT_EQ(gpu::data_words().size() - data_before[0], texture.size() / 4 + 1) << steps[0];
    EXPECT_EQ(payload(q[0], texture.size()), texture);
    EXPECT_EQ(q[1].record[10], 32u | gpu::kFromCache) << steps[1];
    EXPECT_EQ(q[2].record[10], 32u | gpu::kFromCache) << steps[2];
    // The same offset in both records means the hit reuses the words that the second upload
    // inserted, rather than storing another copy.
    EXPECT_EQ(q[2].record[8], q[1].record[8]) << steps[2];
    EXPECT_EQ(gpu::data_words().size(), data_before[1]) << "cached payloads add no data words";
    EXPECT_EQ(gpu::cache_entry_count(), 1u);
    // Below 256 bytes a payload always goes inline.
    const std::vector<u8> small(252, 9);
    // 63 pixels of 4 bytes make 252 bytes, just under the limit. The second round is the one that
    // matters, since a repeated payload of 256 bytes or more could enter the cache there.
    for (int i = 0; i < 2; ++i) {
        gpu::begin_transfer(transfer_registers(gs::kPsmCt32, 0x1000, 1, 0, 0, 63, 1));
        gpu::transfer_data(small.data(), small.size());
        EXPECT_EQ(gpu::work_queue().back().record[10], 32u);
    }
}

TEST_F(GpuTransfers, PayloadsSharingAHashAreToldApartByTheirBytes) {
    const std::vector<u8> a = test::scenes::pattern(1024, 1), b = test::scenes::pattern(1024, 2);
    // The hash is passed in by the caller, so a collision can be forced without searching for one.
    // A lookup therefore has to compare length and bytes as well, or b would be drawn with the
    // contents of a.
    const u64 hash = 0x1234;
    const std::optional<u32> at_a = gpu::cache_insert(hash, a.data(), a.size());
    ASSERT_TRUE(at_a.has_value());
    EXPECT_FALSE(gpu::cache_find(hash, b.data(), b.size()).has_value());
    EXPECT_FALSE(gpu::cache_find(hash, a.data(), a.size() - 4).has_value()) << "another length";
    const std::optional<u32> at_b = gpu::cache_insert(hash, b.data(), b.size());
    ASSERT_TRUE(at_b.has_value());
    // Offsets count words, and an entry takes one word beyond its payload: 1,024 / 4 + 1 = 257
    // words separate the two.
    EXPECT_EQ(*at_b, *at_a + a.size() / 4 + 1);
    EXPECT_EQ(gpu::cache_find(hash, a.data(), a.size()), at_a);
    EXPECT_EQ(gpu::cache_find(hash, b.data(), b.size()), at_b);
}

TEST_F(GpuTransfers, TheHashSamplesTheWordsAsGiven) {
    // h = L x golden; one mix per sampled word, then one with the last eight bytes.
    const auto mix = [](u64 h, u64 w) { return (h ^ ((h << 6) + (h >> 2) + w + 0x9E3779B97F4A7C15)) * 0xBF58476D1CE4E5B9; };
    std::vector<u8> bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7 + 1);
    const auto word = [&](std::size_t at) {
        u64 w;
        std::memcpy(&w, bytes.data() + at, 8);
        return w;
    };
    // 2,400 bits: step ((2400 + 7) >> 9) & ~7 = 0, so 8.
    u64 h = u64{300} * 0x9E3779B97F4A7C15;
    // The last start that fits is 288, as 296 + 8 is past 300. Bytes 296 to 299 would be missed,
    // so the extra mix reads the word at 292, which overlaps the sample at 288 by four bytes.
    for (std::size_t at = 0; at + 8 <= 300; at += 8) h = mix(h, word(at));
    h = mix(h, word(292));
    EXPECT_EQ(gpu::payload_hash(bytes.data(), 300, 2400), h);
    // A changed byte between sampled words of a long payload does not change the hash.
    std::vector<u8> big = test::scenes::pattern(64 * 1024, 3);
    // The step is (524,288 + 7) >> 9 = 1,024 bytes, and a sample covers 8 of them. Byte 9 lies
    // just behind the first sample and byte 1,024 opens the second. Equal hashes thus do not prove
    // equal payloads.
    const u64 before = gpu::payload_hash(big.data(), big.size(), big.size() * 8);
    big[9] ^= 1;  // the step is 1,024 bytes
    EXPECT_EQ(gpu::payload_hash(big.data(), big.size(), big.size() * 8), before);
    big[1024] ^= 1;
    EXPECT_NE(gpu::payload_hash(big.data(), big.size(), big.size() * 8), before);
}

TEST_F(GpuTransfers, TheRingNeverEvictsWhatTheOpenSubmissionReads) {
    // Four entries of 1,047,553 words fill the ring but for 4,092 words; a fifth must wrap over the
    // first, which this submission still reads.
    std::vector<u8> bytes((1047552) * 4);
    for (u32 i = 0; i < 4; ++i) {
        bytes[0] = static_cast<u8>(i);
        const std::optional<u32> at = gpu::cache_insert(i, bytes.data(), bytes.size());
        ASSERT_TRUE(at.has_value()) << i;
        EXPECT_EQ(*at, i * 1047553u);
    }
    bytes[0] = 9;
    // The refusal must leave the ring as it was: evicting the first entry before finding that it
    // is still in use would lower the count to 3.
    EXPECT_FALSE(gpu::cache_insert(9, bytes.data(), bytes.size()).has_value());
    EXPECT_EQ(gpu::cache_entry_count(), 4u);
    // A payload of more than 1,048,575 words never enters.
    std::vector<u8> huge(1048576u * 4);
    // Emptied first, so that the size alone can be the reason for the refusal. Four bytes less
    // gives 1,048,575 words, the largest payload accepted.
    gpu::clear_upload_cache();
    EXPECT_FALSE(gpu::cache_insert(1, huge.data(), huge.size()).has_value());
    EXPECT_TRUE(gpu::cache_insert(1, huge.data(), huge.size() - 4).has_value());
}

TEST_F(GpuTransfers, LargeLocalCopiesGoInBandsOrAreRefused) {
    // A band holds at most 2^20 pixels. 2048 x 1024 is 2^21, hence two bands of 512 rows, and the
    // mirrored copy starts at source row 512. 4095 x 4095 wraps onto 2048 x 2048, which is 2^22
    // pixels and four bands.
    const struct {
        const char* name;
        u32 sbp, dbp, ssax, ssay, dsax, dsay, w, h, dir;
        u32 bands;
        u32 first_source_row;  // of the first band
    } cases[] = {
        {"small copy", 0, 0x2000, 0, 0, 0, 0, 64, 64, 0, 1, 0},
        {"2048 x 1024 in two bands", 0, 0x2000, 0, 0, 0, 0, 2048, 1024, 0, 2, 0},
        {"mirrored rows read the last band first", 0, 0x2000, 0, 0, 0, 0, 2048, 1024, 2, 2, 512},
        {"4095 x 4095 is one 2048 x 2048 period", 0, 0x2000, 0, 0, 0, 0, 4095, 4095, 0, 4, 0},
        {"over its own source", 0, 0, 0, 0, 0, 8, 2048, 1024, 0, 0, 0},
    };
    for (const auto& c : cases) {
        restart();
        gs::RegisterState r{};
        r.bitbltbuf = u64{c.sbp} | u64{32} << 16 | u64{gs::kPsmT4} << 24 | u64{c.dbp} << 32 | u64{32} << 48 |
                      u64{gs::kPsmT4} << 56;
        r.trxpos = u64{c.ssax} | u64{c.ssay} << 16 | u64{c.dsax} << 32 | u64{c.dsay} << 48 | u64{c.dir} << 59;
        r.trxreg = u64{c.w} | u64{c.h} << 32;
        test::StderrCapture capture;
        gpu::local_copy(r);
        EXPECT_EQ(count(gpu::kCopyRead), c.bands) << c.name;
        EXPECT_EQ(count(gpu::kCopyWrite), c.bands) << c.name;
        // A refused copy must say so on stderr and an accepted one must stay silent, so the text
        // is empty exactly when bands were recorded.
        EXPECT_EQ(capture.text().empty(), c.bands != 0) << c.name << capture.text();
        // A refused copy records no dispatch, so d[0] below would not exist.
        if (c.bands == 0) continue;
        const auto& d = gpu::dispatches();
        // Parameters lie in slots of 64 words, one slot for a dispatch, so word 4 of slot 2 is at
        // index 132.
        const auto param = [&](const gpu::DispatchItem& item, u32 word) { return gpu::params_words()[item.slot * 64 + word]; };
        EXPECT_EQ(param(d[0], 4), c.first_source_row) << c.name;
        // Every band stays inside the work area of scratch.
        for (const gpu::DispatchItem& item : d) {
            EXPECT_LE(u64{param(item, 5)} * param(item, 6), u64{1} << 20) << c.name;
        }
    }
}

TEST_F(GpuTransfers, TheCLUTLoadAfter2046PendingOnesRecordsAndSubmitsFirst) {
    // Without a device the submission drops the recording, so the queue shows where it happened.
    for (u32 i = 0; i < gpu::kClutSubmitAt; ++i) gpu::load_clut(u64{gs::kPsmT8} << 20 | u64{0x1800} << 37, 0);
    EXPECT_EQ(gpu::work_queue().size(), 2046u);
    const u32 slot = gpu::current_clut_slot();
    gpu::load_clut(u64{gs::kPsmT8} << 20 | u64{0x1800} << 37, 0);
    // The 2,046 pending loads went with the submission and the new one was queued after it. Its
    // record still names the slot current before that as source and the next one as destination,
    // so the chain of slots runs on across submissions.
    ASSERT_EQ(gpu::work_queue().size(), 1u);
    EXPECT_EQ(gpu::work_queue()[0].record[0], slot);
    EXPECT_EQ(gpu::work_queue()[0].record[1], (slot + 1) % gpu::kClutSlots);
}

// ---- on the GPU ----

class GpuWorkOnDevice : public test::GpuTest {
protected:
    // A slot is 512 words, 2,048 bytes. The finish comes first because a load still waiting in the
    // queue would not have reached the buffer yet.
    static std::vector<u32> slot(u32 index) {
        std::vector<u32> words(512);
        gpu::finish();
        gpu::read_buffer(gpu::buffer(gpu::kClut), u64{index} * 2048, words.data(), 2048);
        return words;
    }
};

TEST_F(GpuWorkOnDevice, ACSA2LoadOfA4BitTextureChangesEntries32To47Only) {
    using namespace test::scenes;
    upload(gs::kPsmCt32, kClutBlock, 1, 0, 0, 16, 16, pattern(16 * 16 * 4, 41));
    gpu::load_clut(tex0(gs::kPsmT8, 5, 5, 1, true, gs::kPsmCt32, 0, 1), 0);
    const std::vector<u32> before = slot(gpu::current_clut_slot());
    const std::vector<u8> entries = pattern(8 * 2 * 4, 42);
    upload(gs::kPsmCt32, kClutBlock + 0x40, 1, 0, 0, 8, 2, entries);
    // Replaces the 14-bit CLUT block field at bit 37, so the 4-bit load reads the 16 new colours
    // and not the table loaded before.
    const u64 t4 = (tex0(gs::kPsmT4, 5, 5, 1, true, gs::kPsmCt32, 2, 1) & ~(u64{0x3FFF} << 37)) |
                   u64{kClutBlock + 0x40} << 37;
    const u32 previous = gpu::current_clut_slot();
    gpu::load_clut(t4, 0);
    ASSERT_EQ(gpu::current_clut_slot(), (previous + 1) % gpu::kClutSlots);
    const std::vector<u32> after = slot(gpu::current_clut_slot());
    EXPECT_EQ(slot(previous), before) << "the earlier slot stays as it was";
    // CSA counts 16 entries, so 2 starts at entry 32 and a 4-bit table ends at 47. The other 496
    // words must be carried over from the previous slot, because a load writes to a fresh one.
    for (u32 i = 0; i < 512; ++i) {
        if (i >= 32 && i < 48) {
            u32 expected;
            std::memcpy(&expected, entries.data() + 4 * (i - 32), 4);
            EXPECT_EQ(after[i], expected) << i;
        } else {
            EXPECT_EQ(after[i], before[i]) << i;
        }
    }
}

TEST_F(GpuWorkOnDevice, ACacheRingThatCannotMakeRoomSubmitsAndTriesAgain) {
    using namespace test::scenes;
    gpu::finish();
    gpu::clear_upload_cache();
    std::vector<u8> filler(1047552u * 4);
    // The four entries belong to the submission that is still open, so none of them may be evicted
    // until it has gone out.
    for (u32 i = 0; i < 4; ++i) ASSERT_TRUE(gpu::cache_insert(i, filler.data(), filler.size()).has_value());
    const u64 submissions = gpu::submission_count();
    // 1023 x 1024 PSMCT32 pixels, 1,047,552 words: seen once (inline), then inserted over the first entry.
    const std::vector<u8> texture = pattern(filler.size(), 43);
    upload(gs::kPsmCt32, 0, 16, 0, 0, 1023, 1024, texture);
    EXPECT_EQ(gpu::submission_count(), submissions);
    upload(gs::kPsmCt32, 0, 16, 0, 0, 1023, 1024, texture);
    // The second sighting wants 1,047,553 words where 4,092 are free. One submission releases the
    // old entries, and the retry then evicts the entry at offset 0, which leaves the one at
    // 1,047,553 as the oldest.
    EXPECT_EQ(gpu::submission_count(), submissions + 1);
    ASSERT_NE(gpu::oldest_cache_entry(), nullptr);
    EXPECT_EQ(gpu::oldest_cache_entry()->offset, 1047553u) << "only the first entry went";
    std::vector<u8> memory(gs::kLocalMemoryBytes);
    gpu::read_local_memory(memory.data());
    EXPECT_EQ(std::memcmp(memory.data(), gs::local_memory(), memory.size()), 0);
}

}  // namespace
