// General GS register writes as the GIF hands them over: the vertex queue and its kick, PACKED items,
// TEX2, the CLUT loads, the vertex hook and the state generation.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "gs/gs.h"
#include "gs/renderer.h"
#include "gs/state.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// Drives the GS through plain and PACKED register writes and checks the results: completed
// primitives, register state, the CLUT, counters and printed text. The fixture puts a recording
// renderer in place of the real one, so a vertex write that completes a primitive ends as copied
// vertices in a list the test compares. All GS state is global, so each fixture test starts from a
// machine reset and order within a test matters: PRIM goes before its vertices, and pixels and
// TEXCLUT go before the TEX0 write that loads a CLUT from them.
struct Write {
    u32 number;
    u64 value;
};

// What each drawn primitive looked like when it reached the renderer.
struct Drawn {
    u64 prim;
    std::vector<gs::Vertex> vertices;
};

// Copies the vertices at the draw, so later vertex writes cannot alter what a test compares
// afterwards.
class Recorder final : public gs::Renderer {
public:
    void draw_primitive(const gs::RegisterState& state, const gs::Vertex* vertices, u32 count) override {
        drawn.push_back({state.prim, std::vector<gs::Vertex>(vertices, vertices + count)});
    }
    std::vector<Drawn> drawn;
};

class GsRegisters : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_machine();
        saved_hook_ = gs::vertex_hook();
        // Without a hook the recorded X values are exactly those written; tests of the hook
        // install their own.
        gs::set_vertex_hook(nullptr);
        gs::set_renderer(&recorder_);
    }
    void TearDown() override {
        // The GS holds a plain pointer to a member of this fixture, so it must be cleared before
        // the fixture is destroyed.
        gs::set_renderer(nullptr);
        gs::set_vertex_hook(saved_hook_);
    }
    void write(const std::vector<Write>& writes) {
        for (const Write& w : writes) gs::write_register(w.number, w.value);
    }
    // The X of each drawn vertex, primitive by primitive.
    std::vector<std::vector<u32>> drawn_x() const {
        // One inner list per primitive keeps the grouping, so {1, 2}, {3, 4} differs from {1, 2,
        // 3, 4}.
        std::vector<std::vector<u32>> out;
        for (const Drawn& d : recorder_.drawn) {
            std::vector<u32> xs;
            for (const gs::Vertex& v : d.vertices) xs.push_back(v.x);
            out.push_back(xs);
        }
        return out;
    }

    Recorder recorder_;
    gs::VertexHook saved_hook_ = nullptr;
};

constexpr u32 kPrim = 0x00;
constexpr u32 kXyzf2 = 0x04;
constexpr u32 kXyz2 = 0x05;
constexpr u32 kXyzf3 = 0x0C;
constexpr u32 kXyz3 = 0x0D;

// X is the low 16 bits of the value, so a small number leaves Y, Z and F zero and serves as the
// vertex's name. A caller may also pack Y into bits 16-31, as the hook test does.
Write xyz2(u32 x) { return {kXyz2, x}; }
Write xyz3(u32 x) { return {kXyz3, x}; }
Write xyzf2(u32 x) { return {kXyzf2, x}; }
Write xyzf3(u32 x) { return {kXyzf3, x}; }
Write prim(u32 type) { return {kPrim, type}; }

// Each case lists the writes and the X values of every expected primitive. In a strip, 1 2 3 draws
// and leaves 2 3, so 4 gives {2, 3, 4}; a fan leaves 1 3 instead, giving {1, 3, 4}. An XYZ3 or
// XYZF3 vertex shifts the queue in the same way but skips the draw, so strip vertices 1 2 (3) 4
// yield only {2, 3, 4}. Vertices short of a full primitive stay queued, such as the third one of
// "lines".
TEST_F(GsRegisters, TheQueueKicksShiftsAndDiscardsByPrimitiveType) {
    const struct {
        const char* what;
        std::vector<Write> writes;
        std::vector<std::vector<u32>> drawn;
    } cases[] = {
        {"points", {prim(0), xyz2(1), xyz2(2)}, {{1}, {2}}},
        {"lines", {prim(1), xyz2(1), xyz2(2), xyz2(3)}, {{1, 2}}},
        {"line strip", {prim(2), xyz2(1), xyz2(2), xyz2(3)}, {{1, 2}, {2, 3}}},
        {"triangles", {prim(3), xyz2(1), xyz2(2), xyz2(3), xyz2(4), xyz2(5), xyz2(6)}, {{1, 2, 3}, {4, 5, 6}}},
        {"triangle strip", {prim(4), xyz2(1), xyz2(2), xyz2(3), xyz2(4)}, {{1, 2, 3}, {2, 3, 4}}},
        {"fan keeps its centre", {prim(5), xyz2(1), xyz2(2), xyz2(3), xyz2(4)}, {{1, 2, 3}, {1, 3, 4}}},
        {"sprites", {prim(6), xyz2(1), xyz2(2), xyz2(3), xyz2(4)}, {{1, 2}, {3, 4}}},
        {"type 7 at every vertex", {prim(7), xyz2(1), xyz2(2), xyz2(3)}, {{1}, {2}, {3}}},
        {"PRIM between strip vertices discards the queue",
         {prim(4), xyz2(1), xyz2(2), prim(4), xyz2(3), xyz2(4), xyz2(5)},
         {{3, 4, 5}}},
        {"XYZ3 advances a strip without drawing", {prim(4), xyz2(1), xyz2(2), xyz3(3), xyz2(4)}, {{2, 3, 4}}},
        {"XYZF3 advances a fan without drawing",
         {prim(5), xyzf2(1), xyzf2(2), xyzf3(3), xyzf2(4), xyzf2(5)},
         {{1, 3, 4}, {1, 4, 5}}},
        {"XYZ3 on a line strip", {prim(2), xyz2(1), xyz3(2), xyz2(3)}, {{2, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder_.drawn.clear();
        gs::reset_renderer();
        // Read after the reset, which leaves the count at zero; taken earlier it would spoil the
        // comparison below. Skipped draws must not be counted.
        const u64 before = gs::primitive_count();
        write(c.writes);
        EXPECT_EQ(drawn_x(), c.drawn);
        EXPECT_EQ(gs::primitive_count(), before + c.drawn.size());
    }
}

TEST_F(GsRegisters, AVertexTakesItsFieldsFromTheRegistersAndItsWrite) {
    gs::write_register(0x01, 0x3F80000011223344ull);  // RGBAQ with Q 1.0
    // S is the low word and T the high word of ST.
    gs::write_register(0x02, u64{std::bit_cast<u32>(0.75f)} << 32 | std::bit_cast<u32>(0.25f));
    gs::write_register(0x03, 0xFFFF'FFFFull);  // U and V keep 14 bits
    gs::write_register(0x0A, 0x5A00000000000000ull);
    // Type 7 draws at every vertex, so each write gives one record. The XYZF2 value splits from
    // the bottom into X CDEF, Y 78AB, a 24-bit Z 123456 and F AB. That F belongs to its vertex
    // alone: the XYZ2 after it still gets 5A from FOG.
    write({prim(7), {kXyzf2, 0xAB12345678ABCDEFull}, {kXyz2, 0x87654321'00020001ull}});
    ASSERT_EQ(recorder_.drawn.size(), 2u);
    const gs::Vertex& f = recorder_.drawn[0].vertices[0];
    EXPECT_EQ(f.x, 0xCDEFu);
    EXPECT_EQ(f.y, 0x78ABu);
    EXPECT_EQ(f.z, 0x123456u);
    EXPECT_EQ(f.f, 0xAB);
    EXPECT_EQ(f.rgba, 0x11223344u);
    EXPECT_EQ(f.q, 1.0f);
    EXPECT_EQ(f.s, 0.25f);
    EXPECT_EQ(f.t, 0.75f);
    EXPECT_EQ(f.u, 0x3FFFu);
    EXPECT_EQ(f.v, 0x3FFFu);
    const gs::Vertex& z = recorder_.drawn[1].vertices[0];
    EXPECT_EQ(z.z, 0x87654321u);  // XYZ2 keeps all 32 bits of Z
    EXPECT_EQ(z.f, 0x5A);  // and takes F from FOG
}

// A PACKED item from its four words.
std::vector<u8> item(u32 w0, u32 w1, u32 w2, u32 w3) {
    // Words go in lowest first, so w3 holds bits 96 to 127 of the item.
    std::vector<u8> b(16);
    store_le(b.data(), w0);
    store_le(b.data() + 4, w1);
    store_le(b.data() + 8, w2);
    store_le(b.data() + 12, w3);
    return b;
}

// Word 3 starts at bit 96, and 111 - 96 = 15, hence 1 << 15.
constexpr u32 kAdc = 0x8000;  // bit 111 of the item

// Points complete with one vertex, so each item shows at once whether it draws. Descriptors 0xC
// and 0xD do not draw even with the ADC bit clear.
TEST_F(GsRegisters, PackedVertexItemsDrawUnlessTheirAdcBitIsSet) {
    const struct {
        u32 descriptor;
        u32 w3;
        size_t drawn;
    } cases[] = {
        {0x4, 0, 1}, {0x4, kAdc, 0}, {0x5, 0, 1}, {0x5, kAdc, 0}, {0xC, 0, 0}, {0xD, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descriptor * 0x10000 + c.w3);
        recorder_.drawn.clear();
        gs::write_register(kPrim, 0);
        gs::write_packed(c.descriptor, item(7, 8, 0x90, c.w3).data());
        EXPECT_EQ(recorder_.drawn.size(), c.drawn);
        // The vertex must reach the queue whether or not it was drawn, since a suppressed vertex
        // still advances a strip or fan.
        EXPECT_EQ(gs::registers().queue[0].x, 7u);
        EXPECT_EQ(gs::registers().queue[0].y, 8u);
    }
}

TEST_F(GsRegisters, PackedXyzf2FieldsSitInTheirWords) {
    gs::write_register(kPrim, 0);
    // The upper halves of the first two words are filled to show that they are ignored. Shifting
    // the third word right by four and keeping 24 bits gives ABCDEF, and F3F loses its low digit
    // to give F3. Bit 15 of the last word is clear, so the point draws.
    gs::write_packed(0x4, item(0x1234ABCD, 0xFFFF5678, 0xFABCDEF5, 0x00000F3F).data());
    ASSERT_EQ(recorder_.drawn.size(), 1u);
    const gs::Vertex& v = recorder_.drawn[0].vertices[0];
    EXPECT_EQ(v.x, 0xABCDu);
    EXPECT_EQ(v.y, 0x5678u);
    EXPECT_EQ(v.z, 0xABCDEFu);  // bits 4-27 of the third word
    EXPECT_EQ(v.f, 0xF3);  // bits 4-11 of the fourth
    // A PACKED XYZ2 takes the whole third word as Z, with no shift.
    gs::write_packed(0x5, item(1, 2, 0xFABCDEF5, 0).data());
    EXPECT_EQ(recorder_.drawn.back().vertices[0].z, 0xFABCDEF5u);
}

TEST_F(GsRegisters, PackedRgbaqTakesQFromTheLastPackedSt) {
    gs::RegisterState& r = gs::registers();
    r.internal_q = 1.0f;  // as the GIF sets it at each tag
    // Only the low byte of each word counts: 11, 22, 33 and 44 pack into 0x44332211, with red
    // lowest.
    gs::write_packed(0x1, item(0x111, 0x222, 0x333, 0x444).data());
    EXPECT_EQ(r.rgbaq, u64{std::bit_cast<u32>(1.0f)} << 32 | 0x44332211);
    // The third word of ST is Q. It is kept in internal_q and reaches RGBAQ with the next PACKED
    // colour, so ST has to come first.
    gs::write_packed(0x2, item(std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.25f), std::bit_cast<u32>(2.5f), 9).data());
    EXPECT_EQ(r.st, u64{std::bit_cast<u32>(0.25f)} << 32 | std::bit_cast<u32>(0.5f));
    EXPECT_EQ(r.internal_q, 2.5f);
    gs::write_packed(0x1, item(1, 2, 3, 4).data());
    EXPECT_EQ(r.rgbaq, u64{std::bit_cast<u32>(2.5f)} << 32 | 0x04030201);
}

TEST_F(GsRegisters, PackedItemsOfTheOtherDescriptors) {
    gs::RegisterState& r = gs::registers();
    // Each coordinate keeps 14 bits: F234 becomes 3234, while 2345 already fits.
    gs::write_packed(0x3, item(0xFFFFF234, 0xFFFF2345, 9, 9).data());
    EXPECT_EQ(r.uv, 0x23453234u);
    // Fog is bits 4-11 of the fourth word, AB here, and lands in the top byte of the register.
    gs::write_packed(0xA, item(9, 9, 9, 0xFFFFFAB7).data());
    EXPECT_EQ(r.fog, 0xAB00000000000000ull);
    gs::write_packed(0x0, item(0xFFFFFFFF, 0xFFFFFFFF, 0, 0).data());
    EXPECT_EQ(r.prim, 0x7FFu);
    gs::write_packed(0xE, item(0x55667788, 0x11223344, 0x14C, 0).data());  // A+D, FRAME_1 in the low byte
    EXPECT_EQ(r.context[0].frame, 0x1122334455667788ull);
    gs::write_packed(0x8, item(1, 2, 0, 0).data());  // CLAMP_1 by its own number
    EXPECT_EQ(r.context[0].clamp, 0x0000000200000001ull);
    // Values stored directly are not register writes.
    const u64 uv_writes = gs::register_write_count(0x03);
    gs::write_packed(0x3, item(1, 1, 0, 0).data());
    EXPECT_EQ(gs::register_write_count(0x03), uv_writes);
}

// TEX2 replaces bits 20-25 and 37-63, the pixel format and the CLUT fields; bits 0-19 and 26-36
// stay from TEX0. The cases swap which register is all ones, so both sides of the mask are
// checked.
TEST_F(GsRegisters, Tex2KeepsTheBaseWidthSizeAndFunctionOfTex0) {
    // CLD 7 in both values: no CLUT load gets in the way.
    const struct {
        u32 number;
        u64 tex0, tex2, merged;
    } cases[] = {
        {0x16, ~u64{0}, 0xE000000000000000ull, 0xE000001FFC0FFFFFull},
        {0x17, 0xE000000000000000ull, ~u64{0}, 0xFFFFFFE003F00000ull},
    };
    for (const auto& c : cases) {
        // The low bit picks the context: 0x16 pairs with TEX0 at 0x06, and 0x17 with 0x07.
        const u32 index = c.number & 1;
        gs::write_register(0x06 + index, c.tex0);
        gs::write_register(c.number, c.tex2);
        EXPECT_EQ(gs::registers().context[index].tex0, c.merged);
    }
}

// TEX0 fields of a CLUT load.
u64 clut_tex0(u32 psm, u32 cbp, u32 cpsm, u32 csm, u32 csa, u32 cld) {
    // Fields are shifted without masking, so each argument must fit: a CSA above 31, for example,
    // would spill into CLD at bit 61.
    return u64{psm} << 20 | u64{cbp} << 37 | u64{cpsm} << 51 | u64{csm} << 55 | u64{csa} << 56 | u64{cld} << 61;
}

// The index formats set the size of a load: 16 entries for the 4-bit one, 256 for the 8-bit one.
constexpr u32 kT4 = 0x14;
constexpr u32 kT8 = 0x13;

class ClutLoads : public GsRegisters {
protected:
    // Fills the 16 x 16 CLUT block at a block pointer with values that name their pixel.
    void fill_block(u32 cbp, u32 tag) {
        // The tag must leave the low 12 bits clear. Pixel (4, 6) under tag 0xA0000 becomes
        // 0xA0604.
        for (s32 y = 0; y < 16; ++y) {
            for (s32 x = 0; x < 16; ++x) gs::write_pixel(0, static_cast<s32>(cbp), 1, x, y, tag | y << 8 | x);
        }
    }
    // Points at the live CLUT of 512 words, 2048 bytes, so a later load shows through it.
    u32* clut() { return gs::registers().clut; }
};

TEST_F(ClutLoads, EachCldLoadsOrNot) {
    const struct {
        u32 cld;
        bool loads;
    } cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {6, false}, {7, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cld);
        // Every tag is nonzero, even for CLD 0, so a load cannot be mistaken for the cleared CLUT.
        fill_block(40, 0xC0000 + c.cld * 0x10000);
        std::memset(clut(), 0, 2048);
        gs::write_register(0x06, clut_tex0(kT4, 40, 0, 0, 0, c.cld));
        EXPECT_EQ(clut()[0], c.loads ? 0xC0000 + c.cld * 0x10000 : 0u);
    }
}

TEST_F(ClutLoads, Cld4And5LoadOnlyWhenTheBlockPointerChanged) {
    // CLD 4 compares with CBP0 and CLD 5 with CBP1. Refilling the block without changing its
    // pointer makes a skipped load visible, as the old value stays. The load from 96 also stores
    // the new pointer, so the second write with 96 is skipped. The first load goes through TEX0_1
    // and the rest through TEX0_2, so both contexts share the stored pointers.
    for (u32 cld : {4u, 5u}) {
        SCOPED_TRACE(cld);
        fill_block(40, 0x10000);
        // CLD 2 and 3 set CBP0 and CBP1.
        gs::write_register(0x06, clut_tex0(kT4, 40, 0, 0, 0, cld - 2));
        EXPECT_EQ(clut()[0], 0x10000u);
        fill_block(40, 0x20000);
        gs::write_register(0x07, clut_tex0(kT4, 40, 0, 0, 0, cld));
        EXPECT_EQ(clut()[0], 0x10000u) << "an unchanged CBP loads nothing";
        fill_block(96, 0x30000);
        gs::write_register(0x07, clut_tex0(kT4, 96, 0, 0, 0, cld));
        EXPECT_EQ(clut()[0], 0x30000u);
        fill_block(96, 0x40000);
        gs::write_register(0x07, clut_tex0(kT4, 96, 0, 0, 0, cld));
        EXPECT_EQ(clut()[0], 0x30000u);
    }
}

// Bits 3 and 4 of the entry number trade places in the block: bit 3 picks the row of a pair and
// bit 4 the right half. Entry 100 is 3 * 32 + 4, so it sits at x 4, y 6. The CSA of 5 has no
// effect, since entry 0 still lands at index 0.
TEST_F(ClutLoads, Csm0With256EntriesTakesTheBlockInStripsOfEight) {
    fill_block(64, 0xA0000);
    gs::write_register(0x06, clut_tex0(kT8, 64, 0, 0, 5, 1));
    const struct {
        u32 entry, x, y;
    } cases[] = {{0, 0, 0}, {7, 7, 0}, {8, 0, 1}, {15, 7, 1}, {16, 8, 0}, {23, 15, 0},
                 {24, 8, 1}, {31, 15, 1}, {32, 0, 2}, {100, 4, 6}, {255, 15, 15}};
    for (const auto& c : cases) {
        EXPECT_EQ(clut()[c.entry], 0xA0000 | c.y << 8 | c.x) << c.entry;
    }
}

TEST_F(ClutLoads, Csm0With16EntriesLandsAtItsCsa) {
    fill_block(64, 0xB0000);
    std::memset(clut(), 0, 2048);
    gs::write_register(0x06, clut_tex0(0x2C, 64, 0, 0, 19, 1));  // 4HH, CSA 19: slot 3 of 16
    EXPECT_EQ(clut()[3 * 16 + 0], 0xB0000u);
    // Entry 9 is the second of the second row, x 1 and y 1, because sixteen entries are also read
    // eight to a row.
    EXPECT_EQ(clut()[3 * 16 + 9], 0xB0000u | 1 << 8 | 1);
    EXPECT_EQ(clut()[4 * 16], 0u);
}

TEST_F(ClutLoads, Csm1ReadsTheRowTexclutNames) {
    // CBW 2, COU 1 (x 16), COV 3.
    for (s32 x = 0; x < 128; ++x) gs::write_pixel(0, 80, 2, x, 3, 0xD000u + static_cast<u32>(x));
    // TEXCLUT is read when the load happens, so it must be written before TEX0.
    gs::write_register(0x1C, 2 | 1 << 6 | 3 << 12);
    std::memset(clut(), 0, 2048);
    gs::write_register(0x06, clut_tex0(kT4, 80, 0, 1, 31, 1));
    // CSA 31 puts sixteen entries at 496.
    EXPECT_EQ(clut()[496], 0xD010u);
    EXPECT_EQ(clut()[511], 0xD01Fu);
    gs::write_register(0x06, clut_tex0(kT8, 80, 0, 1, 31, 1));
    // 256 entries from 496 wrap to the start.
    EXPECT_EQ(clut()[15], 0xD010u + 31);
}

TEST_F(GsRegisters, ResetsAndTheClut) {
    gs::RegisterState& r = gs::registers();
    r.clut[5] = 7;
    // Two vertices of a triangle stay queued, so the soft reset has something to discard. It keeps
    // the CLUT, which only the full reset clears.
    write({prim(3), xyz2(1), xyz2(2)});
    gs::soft_reset_renderer();
    EXPECT_EQ(r.clut[5], 7u);
    EXPECT_EQ(r.prim, 0u);
    EXPECT_EQ(r.queued, 0u);
    gs::reset_renderer();
    EXPECT_EQ(r.clut[5], 0u);
    EXPECT_EQ(gs::primitive_count(), 0u);
}

// Vertex data such as colour, coordinates and fog leaves the generation alone, even when the write
// kicks a vertex. The full register number decides: 0x84 moves it although 0x04 does not.
TEST_F(GsRegisters, OnlyDrawingStateWritesMoveTheGeneration) {
    const struct {
        u32 number;
        bool moves;
    } cases[] = {
        {0x00, true},  {0x01, false}, {0x02, false}, {0x03, false}, {0x04, false}, {0x05, false},
        {0x06, true},  {0x0A, false}, {0x0B, true},  {0x0C, false}, {0x0D, false}, {0x3F, true},
        {0x4C, true},  {0x60, true},  {0x7F, true},  {0x84, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        const u32 before = gs::state_generation();
        gs::write_register(c.number, 0);
        EXPECT_EQ(gs::state_generation() - before, c.moves ? 1u : 0u);
    }
}

TEST_F(GsRegisters, TheRunEndsWithTheWritesOfEachRegister) {
    // Starting counts are read first, so the result does not depend on what earlier code wrote.
    const u64 frames = gs::register_write_count(0x4C);
    const u64 xyoffsets = gs::register_write_count(0x18);
    write({{0x4C, 0}, {0x4C, 0}, {0x18, 0}, {0x98, 0}});  // 0x98 counts as 0x18
    test::StderrCapture capture;
    gs::dump_stats();
    const std::string text = capture.text();
    // A search limited to position 0 makes this a test of the prefix.
    EXPECT_EQ(text.rfind("[gs] 0 primitives drawn, register writes:", 0), 0u) << text;
    EXPECT_NE(text.find(" 4C:" + std::to_string(frames + 2)), std::string::npos) << text;
    EXPECT_NE(text.find(" 18:" + std::to_string(xyoffsets + 2)), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
}

// What the hook received, how often it ran, and the answer it should give.
struct HookSeen {
    gs::VertexHookInfo record;
    int calls = 0;
    bool take = true;
};
// The hook is a plain function with no context argument, so it reports through a global that each
// test resets before use.
HookSeen seen;

bool recording_hook(gs::VertexHookInfo& r) {
    // Copied before the shift below, so the tests see the values the GS passed in.
    seen.record = r;
    ++seen.calls;
    for (s32 i = 0; i < 3; ++i) {
        r.x[i] += 10.0f;
        r.y[i] += 10.0f;
    }
    return seen.take;
}

// Runs once with the hook's answer accepted and once with it refused; a refusal leaves the drawn X
// as written.
TEST_F(GsRegisters, TheVertexHookMovesOnlyTheDrawnX) {
    for (bool take : {true, false}) {
        SCOPED_TRACE(take);
        seen = HookSeen{};
        seen.take = take;
        recorder_.drawn.clear();
        gs::set_vertex_hook(recording_hook);
        gs::set_packet_info(1, 90.0f, 300.0f, 2);
        // Coordinates are in sixteenths of a pixel, and the hook gets them in pixels less the
        // offset: 200 - 100 = 100 for X, 80 - 50 = 30 for Y. The packet bounds shift alike, 90 -
        // 100 = -10. On the way back 100 + 10 + 100 gives a drawn X of 210 * 16.
        write({{0x18, 100 * 16 | u64{50 * 16} << 32}, {0x4C, 0xABCD00001234ull}, {0x06, 0x1111}, prim(6),
               xyz2(200 * 16 | 80 * 16 << 16), {kXyz2, u64{0x99} << 32 | 250 * 16 | 90 * 16 << 16}});
        ASSERT_EQ(seen.calls, 1);
        const gs::VertexHookInfo& r = seen.record;
        EXPECT_EQ(r.path, 1u);
        EXPECT_EQ(r.prim, 6u);
        EXPECT_EQ(r.count, 2);
        EXPECT_EQ(r.x[0], 100.0f);
        EXPECT_EQ(r.x[1], 150.0f);
        EXPECT_EQ(r.y[0], 30.0f);
        EXPECT_EQ(r.y[1], 40.0f);
        EXPECT_EQ(r.z[1], 0x99u);
        EXPECT_EQ(r.x[2], 0.0f);  // beyond the count
        EXPECT_EQ(r.frame, 0x00001234u);
        EXPECT_EQ(r.ofx, 100.0f);
        EXPECT_EQ(r.packet_left, -10.0f);
        EXPECT_EQ(r.packet_right, 200.0f);
        EXPECT_EQ(r.texture_runs, 2u);
        EXPECT_EQ(r.tex0, 0x1111u);
        ASSERT_EQ(recorder_.drawn.size(), 1u);
        const std::vector<gs::Vertex>& v = recorder_.drawn[0].vertices;
        EXPECT_EQ(v[0].x, take ? 210u * 16 : 200u * 16);
        EXPECT_EQ(v[1].x, take ? 260u * 16 : 250u * 16);
        EXPECT_EQ(v[0].y, 80u * 16);  // the hook's y is not taken
        EXPECT_EQ(gs::registers().queue[0].x, 200u * 16);  // the queue keeps what was written
    }
}

TEST_F(GsRegisters, PrmodecontChoosesWherePrimitiveAttributesComeFrom) {
    gs::set_vertex_hook(recording_hook);
    seen = HookSeen{};
    // Context 2 has its own frame, so the hook shows which context drew.
    write({{0x4C, 0x111}, {0x4D, 0x222}});
    // With PRMODECONT 0 the low three bits come from PRIM and the rest from PRMODE: 0x5F8 | 6 =
    // 0x5FE. Bit 9 of the result selects the context, so 0x5FE draws with frame 0x111 and 0x203
    // with 0x222.
    const struct {
        u64 prmodecont, prmode, prim;
        u32 attributes, frame;
    } cases[] = {
        {0, 0x5FF, 0x206, 0x5FE, 0x111},  // PRMODE with PRIM's type
        {1, 0x5FF, 0x206, 0x206, 0x222},  // PRIM itself
        {0, 0x200, 0x003, 0x203, 0x222},
        {0, 0x5FF, 0x007, 0x5FF, 0x111},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prim + c.prmodecont * 0x1000);
        // Three vertices are enough for each type used here. The sprite leaves one queued, which
        // the next PRIM write discards.
        write({{0x1A, c.prmodecont}, {0x1B, c.prmode}, {kPrim, c.prim}, xyz2(1), xyz2(2), xyz2(3)});
        EXPECT_EQ(seen.record.prim, c.attributes);
        EXPECT_EQ(seen.record.frame, c.frame);
        EXPECT_EQ(gs::effective_attributes(gs::registers()), c.attributes);
    }
}

TEST(GsRenderer, Ps2GsAsksForAGpuOnlyWhenUnsetOrNamed) {
    // The text must match exactly: another case or a trailing space gives mode 0, while an unset
    // variable counts as "gpu".
    const struct {
        const char* text;
        u32 mode;
    } cases[] = {{nullptr, 2}, {"gpu", 2}, {"both", 1}, {"", 0}, {"software", 0}, {"GPU", 0}, {"gpu ", 0}};
    for (const auto& c : cases) EXPECT_EQ(gs::requested_gpu_mode(c.text), c.mode) << (c.text ? c.text : "unset");
}

TEST(GsRenderer, InitSaysOnceThatTheSoftwareRendererDraws) {
    test::StderrCapture capture;
    gs::init();
    // The repeated calls must add nothing, because the comparison below accepts at most one copy
    // of the message.
    gs::init();
    test::reset_machine();
    EXPECT_EQ(gs::gpu_mode(), 0u);
    const std::string text = capture.text();
    // The first init of this process may have run before the capture began; this test program runs
    // without a Vulkan driver, so it finds no adapter.
    EXPECT_TRUE(text.empty() || text == "[gpu] no adapter\n[gs] WebGPU unavailable, using the software renderer\n")
        << text;
}

}  // namespace
