// Draw records, flush rules and the dispatch list, host side only: no GPU is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "gpu/batch.h"
#include "gpu/draw.h"
#include "gpu/gpu.h"
#include "gs/state.h"

namespace {

using namespace ps2;

// Primitive types fill the low three bits of PRIM and the flags below lie above them, so a test
// can OR the two together.
constexpr u64 kPoint = 0, kLine = 1, kTriangle = 3, kSprite = 6;
constexpr u64 kIip = 1 << 3, kTme = 1 << 4, kFst = 1 << 8;

// Frame at block 0, 64 pixels wide; depth at 512 KiB; scissor over the whole space.
gs::RegisterState registers(u32 fbp = 0, u32 zpsm = gs::kPsmZ32) {
    gs::RegisterState r{};
    // With this bit set the drawing attributes come from PRIM, which is the register that draw()
    // fills, and not from PRMODE.
    r.prmodecont = 1;
    gs::Context& c = r.context[0];
    c.frame = u64{fbp} | u64{1} << 16;
    // The register counts depth addresses in units of 32 blocks, so block 0x800 becomes 0x40. It
    // holds only the low four bits of the format: kPsmZ32, 0x30, is stored as 0.
    c.zbuf = u64{0x800 / 32} | u64{zpsm & 0xF} << 24;
    c.scissor = u64{2047} << 16 | u64{2047} << 48;
    return r;
}

gs::Vertex vertex(float x, float y, u32 rgba = 0x80FFFFFF, u32 z = 0) {
    gs::Vertex v{};
    // Positions are fixed point with four fraction bits, so 10.5 becomes 168. The window offset in
    // registers() is zero, so these are also pixel positions.
    v.x = static_cast<u32>(x * 16.0f);
    v.y = static_cast<u32>(y * 16.0f);
    v.z = z;
    v.rgba = rgba;
    v.q = 1.0f;
    return v;
}
gs::Vertex uv(gs::Vertex v, float u, float t) {
    v.u = static_cast<u32>(u * 16.0f);
    v.v = static_cast<u32>(t * 16.0f);
    return v;
}

// The pending batch, the dispatch list and the binning scale are global to the recorder, so the
// fixture clears them on both sides of a test, and table-driven tests call restart() again for
// each case that needs an empty recorder.
class GpuRecords : public ::testing::Test {
protected:
    void SetUp() override { restart(1); }
    void TearDown() override { restart(1); }
    static void restart(u32 scale) {
        // Recording first moves pending primitives into the dispatch list, and discarding then
        // drops that list. In the other order the old batch would survive as a dispatch. The scale
        // changes last, when nothing binned at the old one is left.
        gpu::record_batch();
        gpu::discard_recording();
        gpu::set_binning_scale(scale);
    }
    static void draw(gs::RegisterState& r, u64 prim, std::vector<gs::Vertex> v) {
        r.prim = prim;
        // Tests edit the register structure directly, so the recorder has to be told that state
        // may have changed. Doing so before every draw does not by itself create a new setup, as
        // EqualStateSharesOneSetup shows.
        gs::bump_state_generation();
        gpu::draw_primitive(r, v.data(), static_cast<s32>(v.size()));
    }
    // Points into the batch's own vector, so it needs at least one pending primitive, and the
    // words must be read or copied before the next draw, which may move the storage or flush it.
    static const u32* last_primitive() {
        const gpu::Batch& b = gpu::batch();
        return b.primitives.data() + b.primitives.size() - gpu::kPrimWords;
    }
    // Looks only at recorded dispatches; primitives still pending in the batch do not show. The
    // tests ask for 5, the raster pass, and 0, the uploads.
    static u32 count(u32 pipeline) {
        const auto& d = gpu::dispatches();
        return static_cast<u32>(std::count_if(d.begin(), d.end(), [&](const gpu::DispatchItem& i) { return i.pipeline == pipeline; }));
    }
    // Returns the first raster dispatch and expects one to exist, so a batch must have been
    // recorded, and earlier ones discarded, before the call.
    static const gpu::DispatchItem& raster() {
        const auto& d = gpu::dispatches();
        return *std::find_if(d.begin(), d.end(), [](const gpu::DispatchItem& i) { return i.pipeline == 5; });
    }
    // Each dispatch owns a slot of 64 parameter words. For the raster pass the tests read word 0
    // as the start of the tile pairs, 3 as the tile count and 4 as the start of the list entries.
    static u32 param(const gpu::DispatchItem& d, u32 word) { return gpu::params_words()[d.slot * 64 + word]; }
};

// Packs x into the low and y into the high 16 bits. It serves for both corners of a box, and
// expects coordinates that are not negative.
u32 box_low(s32 x, s32 y) { return static_cast<u32>(x) | static_cast<u32>(y) << 16; }

TEST_F(GpuRecords, BoundingBoxesPerKind) {
    // Both corners are inclusive. A sprite from 10.5 to 20.5 covers the pixel positions 11 to 20,
    // while one from 10 to 20 stops at 19. A line grows by one pixel on each side before rounding
    // outward: 4 to 8.5 becomes 3 to 10. At the origin the widened low corner of -1 is cut to 0 by
    // the scissor.
    const struct {
        const char* name;
        u64 prim;
        std::vector<gs::Vertex> v;
        u32 low, high;
    } cases[] = {
        {"sprite on whole pixels", kSprite, {vertex(10, 10), vertex(20, 20)}, box_low(10, 10), box_low(19, 19)},
        {"sprite on half pixels", kSprite, {vertex(10.5f, 10.5f), vertex(20.5f, 20.5f)}, box_low(11, 11), box_low(20, 20)},
        {"sprite given backwards", kSprite, {vertex(20, 20), vertex(10, 10)}, box_low(10, 10), box_low(19, 19)},
        {"point rounds toward zero", kPoint, {vertex(15.9375f, 3)}, box_low(15, 3), box_low(15, 3)},
        {"line widened by a pixel", kLine, {vertex(4, 4), vertex(8.5f, 6)}, box_low(3, 3), box_low(10, 7)},
        {"line cut to the scissor", kLine, {vertex(0, 0), vertex(4, 0)}, box_low(0, 0), box_low(5, 1)},
        {"triangle", kTriangle, {vertex(2.5f, 1), vertex(9, 1), vertex(2.5f, 7.25f)}, box_low(3, 1), box_low(8, 7)},
    };
    for (const auto& c : cases) {
        restart(1);
        gs::RegisterState r = registers();
        draw(r, c.prim, c.v);
        ASSERT_EQ(gpu::batch().primitive_count(), 1u) << c.name;
        EXPECT_EQ(last_primitive()[2], c.low) << c.name;
        EXPECT_EQ(last_primitive()[3], c.high) << c.name;
    }
}

TEST_F(GpuRecords, DroppedPrimitivesRecordNothingAndFlushNothing) {
    gs::RegisterState r = registers();
    draw(r, kSprite, {vertex(0, 0), vertex(8, 8)});
    // The narrower scissor is a state change over a pending sprite. Since the primitives below are
    // dropped, neither they nor the new state may add to the batch or flush it. Column 64 is the
    // first one outside, as 63 is the last inside.
    r.context[0].scissor = u64{63} << 16 | u64{63} << 48;
    const struct {
        const char* name;
        u64 prim;
        std::vector<gs::Vertex> v;
    } cases[] = {
        {"collinear triangle", kTriangle, {vertex(0, 0), vertex(5, 5), vertex(10, 10)}},
        {"point outside the scissor", kPoint, {vertex(64, 3)}},
        {"sprite outside the scissor", kSprite, {vertex(70, 70), vertex(80, 80)}},
        {"empty sprite", kSprite, {vertex(5, 5), vertex(5, 9)}},
        {"type 7", 7, {vertex(5, 5)}},
    };
    for (const auto& c : cases) {
        draw(r, c.prim, c.v);
        EXPECT_EQ(gpu::batch().primitive_count(), 1u) << c.name;
        EXPECT_TRUE(gpu::dispatches().empty()) << c.name;
    }
}

TEST_F(GpuRecords, SharedEdgesBelongToExactlyOneTriangle) {
    // Two triangles of a quad split along either diagonal, in both windings.
    const std::array<gs::Vertex, 3> pairs[][2] = {
        {{vertex(0, 0), vertex(10, 0), vertex(0, 10)}, {vertex(10, 0), vertex(10, 10), vertex(0, 10)}},
        {{vertex(0, 10), vertex(10, 0), vertex(0, 0)}, {vertex(0, 10), vertex(10, 10), vertex(10, 0)}},
        {{vertex(0, 0), vertex(10, 10), vertex(0, 10)}, {vertex(0, 0), vertex(10, 0), vertex(10, 10)}},
    };
    // Bit i is the edge opposite vertex i; the shared edge is the one whose ends both triangles hold.
    const auto shared_bit = [](const std::array<gs::Vertex, 3>& a, const std::array<gs::Vertex, 3>& b) {
        for (u32 i = 0; i < 3; ++i) {
            // Despite its name, in_b is true when no vertex of b stands at a[i]. That vertex lies
            // opposite the shared edge, so its index is the bit wanted. In the first pair (0, 0)
            // is missing from the second triangle, giving bit 0; seen from the other side (10, 10)
            // is missing, giving bit 1.
            const bool in_b = std::none_of(b.begin(), b.end(), [&](const gs::Vertex& v) { return v.x == a[i].x && v.y == a[i].y; });
            if (in_b) return 1u << i;
        }
        return 0u;
    };
    for (const auto& pair : pairs) {
        restart(1);
        gs::RegisterState r = registers();
        draw(r, kTriangle, {pair[0].begin(), pair[0].end()});
        // Word 27 holds the edge bits. It is copied here because the next draw appends to the
        // vector behind the pointer.
        const u32 first = last_primitive()[27];
        draw(r, kTriangle, {pair[1].begin(), pair[1].end()});
        const u32 second = last_primitive()[27];
        const bool a = (first & shared_bit(pair[0], pair[1])) != 0;
        const bool b = (second & shared_bit(pair[1], pair[0])) != 0;
        // If both bits were equal, the pixels exactly on the diagonal would be drawn twice or not
        // at all.
        EXPECT_NE(a, b) << "the shared edge must be drawn once";
    }
}

TEST_F(GpuRecords, FlatShadingTakesTheProvokingVertex) {
    // Without IIP the last vertex gives its colour to the whole primitive, so colours 1, 2, 3 are
    // stored as 3, 3, 3 and a line's 1, 2 as 2, 2. The unused third word of lines and sprites
    // stays 0. A sprite's two vertex colours are stored as given.
    const struct {
        const char* name;
        u64 prim;
        std::vector<gs::Vertex> v;
        std::vector<u32> words;  // words 12, 13, 14
    } cases[] = {
        {"triangle without IIP", kTriangle, {vertex(0, 0, 1), vertex(9, 0, 2), vertex(0, 9, 3)}, {3, 3, 3}},
        {"triangle with IIP", kTriangle | kIip, {vertex(0, 0, 1), vertex(9, 0, 2), vertex(0, 9, 3)}, {1, 2, 3}},
        {"line without IIP", kLine, {vertex(0, 0, 1), vertex(9, 0, 2)}, {2, 2, 0}},
        {"line with IIP", kLine | kIip, {vertex(0, 0, 1), vertex(9, 0, 2)}, {1, 2, 0}},
        {"sprite", kSprite | kIip, {vertex(0, 0, 1), vertex(9, 9, 2)}, {1, 2, 0}},
    };
    for (const auto& c : cases) {
        restart(1);
        gs::RegisterState r = registers();
        draw(r, c.prim, c.v);
        const u32* p = last_primitive();
        EXPECT_EQ((std::vector<u32>{p[12], p[13], p[14]}), c.words) << c.name;
    }
}

TEST_F(GpuRecords, DepthLimitFollowsTheDepthFormat) {
    // The limit belongs to the setup, in word 23, while the primitive keeps its depth unclamped:
    // 0x12345 is above the 16-bit limit of 0xFFFF and is still stored whole in word 24.
    const struct {
        u32 zpsm;
        u32 zmax;
    } cases[] = {{gs::kPsmZ32, 0xFFFFFFFF}, {gs::kPsmZ24, 0xFFFFFF}, {gs::kPsmZ16, 0xFFFF}, {gs::kPsmZ16s, 0xFFFF}};
    for (const auto& c : cases) {
        restart(1);
        gs::RegisterState r = registers(0, c.zpsm);
        draw(r, kSprite, {vertex(0, 0, 1, 0x12345), vertex(9, 9, 1, 0x12345)});
        EXPECT_EQ(gpu::batch().setups[23], c.zmax) << c.zpsm;
        EXPECT_EQ(last_primitive()[24], 0x12345u);
    }
}

TEST_F(GpuRecords, EqualStateSharesOneSetup) {
    gs::RegisterState r = registers();
    draw(r, kSprite, {vertex(0, 0, 0x80000001), vertex(4, 4, 0x80000001)});
    draw(r, kSprite, {vertex(4, 4, 0x80000002), vertex(8, 8, 0x80000002)});
    // The colours differ, but they are stored with the primitives, so one setup serves both.
    EXPECT_EQ(gpu::batch().setups.size(), gpu::kSetupWords);
    r.context[0].alpha = 0x44;
    draw(r, kSprite, {vertex(8, 8), vertex(9, 9)});
    EXPECT_EQ(gpu::batch().setups.size(), 2 * gpu::kSetupWords);
    // A changed register adds a setup to the same batch instead of flushing it, and word 0 of the
    // primitive is the index of its setup.
    EXPECT_EQ(last_primitive()[0], 1u);
}

TEST_F(GpuRecords, AnotherFrameBufferFlushesTheBatch) {
    gs::RegisterState a = registers(0);
    draw(a, kSprite, {vertex(0, 0), vertex(8, 8)});
    EXPECT_EQ(count(5), 0u);
    gs::RegisterState b = registers(0x40);
    draw(b, kSprite, {vertex(0, 0), vertex(8, 8)});
    EXPECT_EQ(count(5), 1u);
    // The flush comes before the new sprite is added, so the old batch goes out with its own frame
    // and the new one starts with this sprite.
    EXPECT_EQ(gpu::batch().primitive_count(), 1u);
}

TEST_F(GpuRecords, TextureFeedbackFlushesOnlyForLargeAreasOverPendingPixels) {
    // The pending sprite covers pixels 0 to 15 and the second is drawn from 128 on, so they
    // overlap only through the sampled texels. A small area may sample pixels still pending,
    // without a flush, until a TEXFLUSH asks for them; a large one flushes either way.
    const struct {
        const char* name;
        float size;  // texels sampled on each axis
        bool texflush;
        u32 rasters;
    } cases[] = {
        {"32 x 32 of its own frame", 32, false, 0},
        {"128 x 128 over a pending primitive", 128, false, 1},
        {"32 x 32 after a TEXFLUSH", 32, true, 1},
        {"128 x 128 after a TEXFLUSH", 128, true, 1},
    };
    for (const auto& c : cases) {
        restart(1);
        gs::RegisterState r = registers();
        // The frame has the same buffer width as the texture set below, so texel (x, y) is frame
        // pixel (x, y).
        r.context[0].frame = u64{0} | u64{4} << 16;  // 256 pixels wide
        draw(r, kSprite, {vertex(0, 0), vertex(16, 16)});
        if (c.texflush) gpu::count_write();
        // The frame itself as a 256 x 256 PSMCT32 texture.
        r.context[0].tex0 = u64{0} | u64{4} << 14 | u64{8} << 26 | u64{8} << 30;
        // Texels from 1 on: the rectangle takes in the pending sprite's pixels.
        draw(r, kSprite | kTme | kFst,
             {uv(vertex(128, 128), 1, 1), uv(vertex(128 + c.size, 128 + c.size), 1 + c.size, 1 + c.size)});
        EXPECT_EQ(count(5), c.rasters) << c.name;
    }
}

TEST_F(GpuRecords, TexelRectanglesByWrapMode) {
    std::array<u32, gpu::kSetupWords> s{};
    s[0] = 1u << 4;  // FST
    s[15] = 6 | 6 << 8;  // 64 x 64
    // Bounds are inclusive and one texel wider than the coordinates: 10 to 20 gives 9 to 21. With
    // repeat, 0 would widen to -1 and wrap round, so the full 0 to 63 is taken. Clamp cuts 71 to
    // 63, and region clamp cuts 1 to 41 down to 8 to 30. Region repeat gives no rectangle at all.
    const struct {
        const char* name;
        u32 wms;
        u32 minu, maxu;
        float u0, u1;
        bool bounded;
        s32 x0, x1;
    } cases[] = {
        {"repeat inside", 0, 0, 0, 10, 20, true, 9, 21},
        {"repeat at the origin", 0, 0, 0, 0, 20, true, 0, 63},
        {"clamp", 1, 0, 0, 50, 70, true, 49, 63},
        {"region clamp", 2, 8, 30, 2, 40, true, 8, 30},
        {"region repeat", 3, 15, 32, 2, 40, false, 0, 0},
    };
    for (const auto& c : cases) {
        s[7] = c.wms << 24;
        s[18] = c.minu | c.maxu << 16;
        gpu::Vertex2 v[2] = {};
        v[0].u = static_cast<u32>(c.u0 * 16);
        v[1].u = static_cast<u32>(c.u1 * 16);
        v[0].v = v[1].v = 16 * 16;
        const auto rect = gpu::texel_rect(s, v, 2, 6);
        ASSERT_EQ(rect.has_value(), c.bounded) << c.name;
        if (!rect) continue;
        EXPECT_EQ(rect->x0, c.x0) << c.name;
        EXPECT_EQ(rect->x1, c.x1) << c.name;
    }
}

TEST_F(GpuRecords, ThePrimitiveLimitFlushes) {
    gs::RegisterState r = registers();
    // Indices 0 to 65,534 are taken here, laid out as rows of 1024 points, and the batch must
    // still be pending.
    for (u32 i = 0; i < 65535; ++i) draw(r, kPoint, {vertex(static_cast<float>(i & 1023), static_cast<float>(i >> 10))});
    EXPECT_EQ(count(5), 0u);
    // The 65,536th primitive fills the 16-bit list indices: the batch goes at once.
    draw(r, kPoint, {vertex(0, 100)});
    EXPECT_EQ(count(5), 1u);
    // Unlike a frame change, this flush happens after the primitive is added, so nothing is left
    // over.
    EXPECT_EQ(gpu::batch().primitive_count(), 0u);
}

TEST_F(GpuRecords, TileListsStayBoundedForHugePrimitives) {
    gs::RegisterState r = registers();
    // Full-space sprites touch 16,384 tiles each: a batch takes 512 of them.
    for (u32 i = 0; i < 1100; ++i) draw(r, kSprite, {vertex(0, 0, i), vertex(2048, 2048, i)});
    gpu::record_batch();
    // The 1100 sprites split into 512, 512 and 76. The first two batches flush by themselves; the
    // last needs the record_batch() above.
    EXPECT_EQ(count(5), 3u);
    for (const gpu::DispatchItem& d : gpu::dispatches()) {
        if (d.pipeline != 5) continue;
        // One more pair follows the tile pairs, and its second word is the total number of list
        // entries.
        EXPECT_LE(gpu::data_words()[param(d, 0) + 2 * param(d, 3) + 1], gpu::kTileEntriesLimit);
    }
}

// ---- the dispatch list ----

void upload_work(u32 transfer, s32 x0, s32 y0, s32 x1, s32 y1) {
    gpu::WorkItem item{};
    item.kind = 0;
    item.record[1] = 1;  // DBW
    // Corners are inclusive, hence the added ones: 0 to 7 on both axes is 64 pixels.
    item.record[7] = static_cast<u32>((x1 - x0 + 1) * (y1 - y0 + 1));
    // The small rectangles used here lie in the same page, so the page range alone cannot tell
    // them apart; the exact rectangle below is what lets disjoint uploads share a dispatch.
    const gpu::Range r = gpu::page_range(0, 0, 1, x0, y0, x1, y1);
    item.start = r.start;
    item.end = r.end;
    item.rect[0] = x0;
    item.rect[1] = y0;
    item.rect[2] = x1;
    item.rect[3] = y1;
    item.transfer_id = transfer;
    gpu::queue_work(item);
}

TEST_F(GpuRecords, UploadsGroupUnlessTheyOverlap) {
    // Invocations of one dispatch run in no fixed order, so two transfers that write the same
    // pixel need separate dispatches for the later one to win.
    const struct {
        const char* name;
        s32 second[4];
        u32 dispatches;
    } cases[] = {
        {"same rectangle", {0, 0, 7, 7}, 2},
        {"overlapping rectangle", {4, 4, 11, 11}, 2},
        {"disjoint rectangle in the same page", {8, 0, 15, 7}, 1},
    };
    for (const auto& c : cases) {
        restart(1);
        upload_work(1, 0, 0, 7, 7);
        upload_work(2, c.second[0], c.second[1], c.second[2], c.second[3]);
        gpu::record_batch();
        EXPECT_EQ(count(0), c.dispatches) << c.name;
    }
    // Pieces of one transfer always share a dispatch.
    restart(1);
    upload_work(3, 0, 0, 7, 7);
    upload_work(3, 0, 0, 7, 7);
    gpu::record_batch();
    EXPECT_EQ(count(0), 1u);
}

// The last piece belongs to a transfer that is already in the dispatch, but transfer 2 has come in
// between and covers (8, 0) to (15, 15). Comparing it with the first or latest transfer id alone
// would miss that overlap.
TEST_F(GpuRecords, APieceAfterAnotherTransfersUploadIsCheckedAgainstIt) {
    upload_work(1, 0, 0, 7, 7);
    upload_work(1, 0, 8, 7, 15);
    upload_work(2, 8, 0, 15, 15);
    upload_work(1, 8, 16, 15, 16);  // disjoint from both: same dispatch
    upload_work(1, 8, 8, 15, 8);    // inside transfer 2's rectangle: a new one
    gpu::record_batch();
    EXPECT_EQ(count(0), 2u);
}

TEST_F(GpuRecords, AnUploadIntoTheFrameRecordsTheBatchFirst) {
    gs::RegisterState r = registers();
    draw(r, kSprite, {vertex(0, 0), vertex(8, 8)});
    upload_work(1, 0, 0, 7, 7);
    // Queuing the upload has already recorded the batch. Without that, the upload could run before
    // the sprite drawn ahead of it and be overwritten.
    ASSERT_EQ(count(5), 1u);
    gpu::record_batch();
    ASSERT_EQ(gpu::dispatches().size(), 2u);
    EXPECT_EQ(gpu::dispatches()[0].pipeline, 5u);
    EXPECT_EQ(gpu::dispatches()[1].pipeline, 0u);
}

TEST_F(GpuRecords, TilesTouchedByTheBatch) {
    const struct {
        const char* name;
        u32 scale;
        u32 tiles;
        // A tile is 16 samples wide and high, so a 16-pixel sprite fills one tile at scale 1 and 2
        // * 2 tiles at scale 2. Each tile gets one workgroup.
        u32 x, y;  // raster workgroups
    } cases[] = {{"scale 1", 1, 1, 1, 1}, {"scale 2", 2, 4, 4, 1}};
    for (const auto& c : cases) {
        restart(c.scale);
        gs::RegisterState r = registers();
        for (u32 i = 0; i < 10; ++i) draw(r, kSprite, {vertex(0, 0, i), vertex(16, 16, i)});
        gpu::record_batch();
        const gpu::DispatchItem& d = raster();
        EXPECT_EQ(param(d, 3), c.tiles) << c.name;
        EXPECT_EQ(d.x, c.x) << c.name;
        EXPECT_EQ(d.y, c.y) << c.name;
        const std::vector<u32>& words = gpu::data_words();
        // The closing pair holds the total of list entries: every primitive in every tile.
        EXPECT_EQ(words[param(d, 0) + 2 * c.tiles + 1], 10 * c.tiles) << c.name;
        // Entries are packed two to a word with the lower half first, so the word holds primitive
        // 0 and then primitive 1.
        EXPECT_EQ(words[param(d, 4)], 0u | 1u << 16) << c.name;  // entries 0 and 1 of the first tile
    }
}

TEST_F(GpuRecords, ManyTilesSpreadTheRasterOverRows) {
    gs::RegisterState r = registers();
    draw(r, kSprite, {vertex(0, 0), vertex(2048, 2048)});
    gpu::record_batch();
    const gpu::DispatchItem& d = raster();
    // 2048 pixels are 128 tiles on an axis, 16,384 in all, which go out as 16 rows of 1024
    // workgroups.
    EXPECT_EQ(param(d, 3), 128u * 128u);
    EXPECT_EQ(d.x, 1024u);
    EXPECT_EQ(d.y, 16u);
}

// Every tile that a box-shaped primitive touches lists it, in draw order, whatever the other
// primitives' edges in that row; the tiles come in raster order.
TEST_F(GpuRecords, TileListsHoldEachBoxPrimitiveInEveryTileOfItsBox) {
    struct Shape {
        u64 prim;
        std::vector<gs::Vertex> v;
    };
    const auto sprite = [](float x0, float y0, float x1, float y1) { return Shape{kSprite, {vertex(x0, y0), vertex(x1, y1)}}; };
    const struct {
        const char* name;
        u32 scale;
        u32 scissor_x1, scissor_y1;
        std::vector<Shape> shapes;
    } cases[] = {
        {"overlapping sprites with different edges", 1, 2047, 2047,
         {sprite(0, 0, 100, 40), sprite(30, 8, 64, 50), sprite(50, 0, 200, 20), sprite(120, 30, 140, 31)}},
        {"sprites apart in one row", 1, 2047, 2047, {sprite(0, 0, 10, 10), sprite(100, 0, 110, 10), sprite(5, 5, 6, 6)}},
        {"sprites meeting at a tile edge", 2, 2047, 2047, {sprite(0, 0, 32, 16), sprite(32, 0, 64, 16), sprite(8, 0, 40, 8)}},
        {"full screen cut mid-tile by the scissor", 1, 631, 439,
         {sprite(0, 0, 640, 448), sprite(600, 400, 700, 500), sprite(16, 16, 32, 32)}},
        {"larger than the tile grid", 1, 2047, 2047, {sprite(0, 0, 4000, 4000), sprite(1000, 1000, 1100, 1010)}},
        {"larger than the tile grid at scale 3", 3, 2047, 2047, {sprite(2000, 0, 4000, 30), sprite(0, 0, 4000, 20)}},
        {"points and lines among sprites", 2, 2047, 2047,
         {sprite(0, 0, 64, 64), Shape{kPoint, {vertex(17, 3)}}, Shape{kLine, {vertex(4, 4), vertex(60, 30)}},
          sprite(20, 20, 21, 21)}},
    };
    for (const auto& c : cases) {
        restart(c.scale);
        gs::RegisterState r = registers();
        // A narrower batch first: what it leaves past its box must not count in the next one.
        draw(r, kSprite, {vertex(0, 0), vertex(8, 8)});
        gpu::record_batch();
        // raster() returns the first raster dispatch, so this earlier one must be gone before the
        // case's own batch is recorded.
        gpu::discard_recording();
        r.context[0].scissor = u64{c.scissor_x1} << 16 | u64{c.scissor_y1} << 48;
        for (const Shape& shape : c.shapes) draw(r, shape.prim, shape.v);
        // A copy, because recording empties the batch. The expected lists are built from these
        // boxes, so this test checks the binning and not the boxes themselves.
        const std::vector<u32> boxes = gpu::batch().boxes;
        ASSERT_EQ(boxes.size(), 2 * c.shapes.size()) << c.name;
        // Expected lists: each primitive in every tile from its box's first to last column and row.
        const u32 side = 128 * c.scale, n = c.scale;
        std::vector<std::vector<u32>> expected(side * side);
        for (u32 i = 0; i < boxes.size() / 2; ++i) {
            const u32 low = boxes[2 * i], high = boxes[2 * i + 1];
            // Pixel p owns samples n * p to n * (p + 1) - 1, so a pixel can straddle two tiles. At
            // scale 3 pixel 10 owns samples 30 to 32, which lie in tiles 1 and 2.
            for (u32 row = n * (low >> 16) / 16; row <= (n * ((high >> 16) + 1) - 1) / 16; ++row) {
                for (u32 column = n * (low & 0xFFFF) / 16; column <= (n * ((high & 0xFFFF) + 1) - 1) / 16; ++column) {
                    expected[row * side + column].push_back(i);
                }
            }
        }
        gpu::record_batch();
        const gpu::DispatchItem& d = raster();
        const std::vector<u32>& words = gpu::data_words();
        const u32* pairs = words.data() + param(d, 0);
        // Reads the 16-bit entry k: even entries sit in the low half of a word, odd ones in the
        // high half.
        const auto entry = [&](u32 k) { return (words[param(d, 4) + k / 2] >> (16 * (k & 1))) & 0xFFFF; };
        u32 listed = 0;
        for (u32 tile = 0; tile < side * side; ++tile) {
            // Tiles that no primitive touches have no pair, so listed advances only for the others
            // and stays in step with the recorded pairs.
            if (expected[tile].empty()) continue;
            ASSERT_LT(listed, param(d, 3)) << c.name;
            const u32* pair = pairs + 2 * listed++;
            ASSERT_EQ(pair[0], (tile % side) | (tile / side) << 16) << c.name << ", tile " << tile;
            std::vector<u32> got;
            // A pair holds the tile position and the start of its list. The list ends where the
            // next pair's begins, and for the last tile the closing pair supplies that end.
            for (u32 k = pair[1]; k < pair[3]; ++k) got.push_back(entry(k));
            EXPECT_EQ(got, expected[tile]) << c.name << ", tile " << tile;
        }
        // Catches extra tiles recorded after the last expected one, which the loop would not
        // reach.
        EXPECT_EQ(param(d, 3), listed) << c.name;
        gpu::discard_recording();
    }
}

TEST_F(GpuRecords, WideTrianglesTouchOnlyTheTilesOfTheirRows) {
    gs::RegisterState r = registers();
    // Columns 0 to 40, narrowing to a point at the bottom.
    draw(r, kTriangle, {vertex(0, 0), vertex(656, 0), vertex(328, 640)});
    gpu::record_batch();
    // The box spans 656 / 16 = 41 columns and 640 / 16 = 40 rows, 1640 tiles. The triangle fills
    // about half of it; the bounds of 546 and 1640 leave room for tiles cut by the edges.
    EXPECT_LT(param(raster(), 3), 41u * 40u);
    EXPECT_GT(param(raster(), 3), 41u * 40u / 3);
}

TEST_F(GpuRecords, AnEmptyFlushSubmitsNothing) {
    const u64 before = gpu::submission_count();
    gpu::record_batch();
    EXPECT_TRUE(gpu::dispatches().empty());
    gpu::submit();
    // Neither recording an empty batch nor submitting an empty list may count as a submission.
    EXPECT_EQ(gpu::submission_count(), before);
}

TEST_F(GpuRecords, ACLUTLoadRecordsTheBatchOnlyWhenItReadsTheFrame) {
    // A palette read from the frame needs the pending sprite's pixels, so the batch must be
    // recorded first. The other palette starts at block 0x1000, 1 MiB in, far from the sprite.
    const struct {
        const char* name;
        u32 cbp;
        u32 rasters;
    } cases[] = {{"CLUT elsewhere", 0x1000, 0}, {"CLUT inside the frame", 0, 1}};
    for (const auto& c : cases) {
        restart(1);
        gs::RegisterState r = registers();
        draw(r, kSprite, {vertex(0, 0), vertex(8, 8)});
        gpu::load_clut(u64{gs::kPsmT8} << 20 | u64{c.cbp} << 37, 0);
        // Nothing else records the batch here, so a raster dispatch can only come from the palette
        // load itself.
        EXPECT_EQ(count(5), c.rasters) << c.name;
    }
}

}  // namespace
