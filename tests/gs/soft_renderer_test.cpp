// The software renderer's rules, one primitive at a time on a tiny frame: coverage, the pixel
// stage's tests and writes, texturing. Every case runs through the span loops and through the
// pixel-by-pixel reference, and both must give the values worked out from the rules.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gs/renderer.h"
#include "gs/soft_renderer.h"
#include "gs/state.h"

namespace {

using namespace ps2;
using namespace ps2::gs;

constexpr u32 kFrameBase = 0;   // blocks
constexpr u32 kZBase = 0x800;   // 512 KiB in
constexpr u32 kTexBase = 0x1000;  // 1 MiB in
constexpr u32 kWidth = 1;       // 64 pixels

// PRIM bits.
constexpr u64 kPoint = 0, kLine = 1, kTriangle = 3, kSprite = 6;
constexpr u64 kIip = 1 << 3, kTme = 1 << 4, kFge = 1 << 5, kAbe = 1 << 6, kFst = 1 << 8;

u64 frame_reg(u32 psm, u32 mask = 0) { return u64{kFrameBase / 32} | u64{kWidth} << 16 | u64{psm} << 24 | u64{mask} << 32; }
u64 zbuf_reg(u32 psm, bool zmsk = false) { return u64{kZBase / 32} | u64{psm & 0xF} << 24 | u64{zmsk} << 32; }
u64 scissor_reg(u64 x0, u64 x1, u64 y0, u64 y1) { return x0 | x1 << 16 | y0 << 32 | y1 << 48; }
u64 tex0_reg(u32 psm, u32 tw, u32 th, u32 tfx = 1, bool tcc = true, u32 cpsm = 0, u32 csa = 0) {
    return u64{kTexBase} | u64{kWidth} << 14 | u64{psm} << 20 | u64{tw} << 26 | u64{th} << 30 | u64{tcc} << 34 |
           u64{tfx} << 35 | u64{cpsm} << 51 | u64{csa} << 56;
}
u64 alpha_reg(u32 a, u32 b, u32 c, u32 d, u32 fix) { return a | b << 2 | c << 4 | d << 6 | u64{fix} << 32; }
// ZTE with ZTST always, the usual way to make depth writes happen.
constexpr u64 kDepthAlways = 1u << 16 | 1u << 17;

// A vertex at pixel position (x, y).
Vertex at(float x, float y, u32 rgba, u32 z = 0) {
    Vertex v{};
    v.x = static_cast<u32>(x * 16.0f);
    v.y = static_cast<u32>(y * 16.0f);
    v.z = z;
    v.rgba = rgba;
    v.q = 1.0f;
    return v;
}
Vertex with_uv(Vertex v, u32 u, u32 t) {
    v.u = u;
    v.v = t;
    return v;
}
Vertex with_st(Vertex v, float s, float t) {
    v.s = s;
    v.t = t;
    return v;
}
Vertex with_fog(Vertex v, u8 f) {
    v.f = f;
    return v;
}

RegisterState base_registers() {
    RegisterState r{};
    Context& c = r.context[0];
    c.frame = frame_reg(kPsmCt32);
    c.zbuf = zbuf_reg(kPsmZ32, true);
    c.scissor = scissor_reg(0, 63, 0, 63);
    c.test = 0;
    return r;
}

// Empty local memory with the pixel layouts built, as the GS leaves it after init and reset.
void clear_memory() {
    build_swizzle_tables();
    std::memset(local_memory(), 0, kLocalMemoryBytes);
}

u32 frame_at(s32 x, s32 y, u32 psm = kPsmCt32) { return read_pixel(psm, kFrameBase, kWidth, x, y); }
u32 z_at(s32 x, s32 y, u32 psm = kPsmZ32) { return read_pixel(psm, kZBase, kWidth, x, y); }
void put_frame(s32 x, s32 y, u32 value, u32 psm = kPsmCt32) { write_pixel(psm, kFrameBase, kWidth, x, y, value); }
void put_texel(s32 x, s32 y, u32 value, u32 psm = kPsmCt32) { write_pixel(psm, kTexBase, kWidth, x, y, value); }

struct Expect {
    enum Kind { kFrame, kDepth, kCovered } kind;
    s32 x, y;
    u32 value;
    u32 psm = kPsmCt32;
    s32 x1 = 0, y1 = 0;  // kCovered: pixels x..x1, y..y1 hold value, the rest of 16 x 16 stays 0
};
Expect pixel(s32 x, s32 y, u32 value, u32 psm = kPsmCt32) { return {Expect::kFrame, x, y, value, psm}; }
Expect depth(s32 x, s32 y, u32 value, u32 psm = kPsmZ32) { return {Expect::kDepth, x, y, value, psm}; }
Expect covered(s32 x0, s32 x1, s32 y0, s32 y1, u32 value) { return {Expect::kCovered, x0, y0, value, kPsmCt32, x1, y1}; }
Expect nothing() { return covered(0, -1, 0, -1, 0); }

struct Case {
    std::string name;
    u64 prim;
    std::vector<Vertex> vertices;  // several primitives of the type, one after another
    std::function<void(RegisterState&)> setup;  // registers, and memory filled before drawing
    std::vector<Expect> expect;
};

u32 vertices_of(u64 prim) {
    const u64 type = prim & 7;
    return type == kPoint ? 1 : (type >= kTriangle && type <= 5 ? 3 : 2);
}

void run_case(const Case& c, void (*draw)(const RegisterState&, const Vertex*, u32)) {
    clear_memory();
    RegisterState r = base_registers();
    r.prim = c.prim;
    if (c.setup) c.setup(r);
    const u32 n = vertices_of(c.prim);
    for (std::size_t i = 0; i + n <= c.vertices.size(); i += n) draw(r, c.vertices.data() + i, n);
    for (const Expect& e : c.expect) {
        if (e.kind == Expect::kFrame) {
            EXPECT_EQ(frame_at(e.x, e.y, e.psm), e.value) << c.name << " pixel " << e.x << "," << e.y;
        } else if (e.kind == Expect::kDepth) {
            EXPECT_EQ(z_at(e.x, e.y, e.psm), e.value) << c.name << " depth " << e.x << "," << e.y;
        } else {
            for (s32 y = 0; y < 16; ++y)
                for (s32 x = 0; x < 16; ++x) {
                    const bool inside = x >= e.x && x <= e.x1 && y >= e.y && y <= e.y1;
                    EXPECT_EQ(frame_at(x, y), inside ? e.value : 0u) << c.name << " pixel " << x << "," << y;
                }
        }
    }
}

const u32 kWhite = 0x80FFFFFF;

std::vector<Case> cases() {
    return {
        // Coverage: pixel (px, py) is sampled at its integer point, boxes run ceil(min) .. ceil(max) - 1.
        {"sprite 0..16 covers 0..15", kSprite, {at(0, 0, 0), at(16, 16, kWhite)}, nullptr, {covered(0, 15, 0, 15, kWhite)}},
        {"sprite 0.5..2.5 covers 1..2", kSprite, {at(0.5f, 0.5f, 0), at(2.5f, 2.5f, kWhite)}, nullptr,
         {covered(1, 2, 1, 2, kWhite)}},
        {"reversed sprite corners cover the same", kSprite, {at(16, 16, 0), at(0, 0, kWhite)}, nullptr,
         {covered(0, 15, 0, 15, kWhite)}},
        // Additive blending (Cs * FIX 0x80 >> 7 + Cd) shows a pixel drawn twice as 0x20.
        {"shared diagonal drawn once, both windings positive",
         kTriangle | kAbe,
         {at(0, 0, 0x10), at(8, 0, 0x10), at(0, 8, 0x10), at(8, 0, 0x10), at(8, 8, 0x10), at(0, 8, 0x10)},
         [](RegisterState& r) { r.context[0].alpha = alpha_reg(0, 2, 2, 1, 0x80); },
         {covered(0, 7, 0, 7, 0x10)}},
        {"shared diagonal drawn once, both windings negative",
         kTriangle | kAbe,
         {at(0, 0, 0x10), at(0, 8, 0x10), at(8, 0, 0x10), at(8, 0, 0x10), at(0, 8, 0x10), at(8, 8, 0x10)},
         [](RegisterState& r) { r.context[0].alpha = alpha_reg(0, 2, 2, 1, 0x80); },
         {covered(0, 7, 0, 7, 0x10)}},
        {"collinear triangle draws nothing", kTriangle, {at(0, 0, kWhite), at(4, 4, kWhite), at(8, 8, kWhite)}, nullptr,
         {nothing()}},
        {"triangle outside the scissor draws nothing", kTriangle, {at(0, 0, kWhite), at(8, 0, kWhite), at(0, 8, kWhite)},
         [](RegisterState& r) { r.context[0].scissor = scissor_reg(20, 30, 20, 30); }, {nothing()}},
        // Lines stop before their end point: n = 10 steps at t = i / 10.
        {"line 0..10 covers 0..9", kLine, {at(0, 0, 0), at(10, 0, kWhite)}, nullptr, {covered(0, 9, 0, 0, kWhite)}},
        {"line shorter than 2 draws its start", kLine, {at(3, 3, 0), at(4.5f, 3, kWhite)}, nullptr,
         {covered(3, 3, 3, 3, kWhite)}},
        // Without Gouraud shading a line and a sprite take vertex 1's colour, a triangle vertex 2's.
        {"flat triangle takes vertex 2's colour", kTriangle, {at(0, 0, 0x01), at(4, 0, 0x02), at(0, 4, 0x03)}, nullptr,
         {pixel(0, 0, 0x03), pixel(1, 1, 0x03)}},
        // Gouraud along a line: t = 2 / 4 mixes 0 and 0x40 to 0x20 in red.
        {"gouraud line midpoint", kLine | kIip, {at(0, 0, 0x00), at(4, 0, 0x40)}, nullptr,
         {pixel(0, 0, 0x00), pixel(2, 0, 0x20), pixel(4, 0, 0)}},
        // x = (X - OFX) / 16 = -0.5 truncates to column 0.
        {"negative x point lands on column 0", kPoint,
         {[] { Vertex v = at(0, 2, kWhite); v.x = 256 - 8; return v; }()},
         [](RegisterState& r) { r.context[0].xyoffset = 256; }, {pixel(0, 2, kWhite)}},
        {"negative x point is still scissored", kPoint,
         {[] { Vertex v = at(0, 2, kWhite); v.x = 256 - 8; return v; }()},
         [](RegisterState& r) {
             r.context[0].xyoffset = 256;
             r.context[0].scissor = scissor_reg(1, 63, 0, 63);
         },
         {pixel(0, 2, 0)}},
        {"scissor edges are inclusive", kSprite, {at(0, 0, 0), at(16, 16, kWhite)},
         [](RegisterState& r) { r.context[0].scissor = scissor_reg(2, 5, 3, 6); }, {covered(2, 5, 3, 6, kWhite)}},
        {"scan mask 2 draws odd rows", kSprite, {at(0, 0, 0), at(2, 4, kWhite)}, [](RegisterState& r) { r.scanmsk = 2; },
         {pixel(0, 0, 0), pixel(1, 1, kWhite), pixel(0, 2, 0), pixel(0, 3, kWhite)}},
        {"scan mask 3 draws even rows", kSprite, {at(0, 0, 0), at(2, 4, kWhite)}, [](RegisterState& r) { r.scanmsk = 3; },
         {pixel(0, 0, kWhite), pixel(1, 1, 0), pixel(0, 2, kWhite), pixel(0, 3, 0)}},
        {"PRIM type 7 draws nothing", 7, {at(0, 0, kWhite), at(8, 8, kWhite)}, nullptr, {nothing()}},
        // Depth: the value is limited by the Z format before it is tested and stored.
        {"Z24 clamps 0x2000000 to 0xFFFFFF", kSprite, {at(0, 0, 0), at(1, 1, kWhite, 0x2000000)},
         [](RegisterState& r) {
             r.context[0].zbuf = zbuf_reg(kPsmZ24);
             r.context[0].test = kDepthAlways;
         },
         {depth(0, 0, 0xFFFFFF, kPsmZ24)}},
        {"Z16 clamps 0x12345 to 0xFFFF", kSprite, {at(0, 0, 0), at(1, 1, kWhite, 0x12345)},
         [](RegisterState& r) {
             r.context[0].zbuf = zbuf_reg(kPsmZ16);
             r.context[0].test = kDepthAlways;
         },
         {depth(0, 0, 0xFFFF, kPsmZ16)}},
        // GEQUAL passes z = zb and rejects z < zb; GREATER rejects z = zb.
        {"depth GEQUAL", kSprite, {at(0, 0, 0), at(1, 1, kWhite, 100), at(1, 0, 0), at(2, 1, kWhite, 99)},
         [](RegisterState& r) {
             r.context[0].zbuf = zbuf_reg(kPsmZ32);
             r.context[0].test = 1u << 16 | 2u << 17;
             write_pixel(kPsmZ32, kZBase, kWidth, 0, 0, 100);
             write_pixel(kPsmZ32, kZBase, kWidth, 1, 0, 100);
         },
         {pixel(0, 0, kWhite), pixel(1, 0, 0), depth(0, 0, 100), depth(1, 0, 100)}},
        {"depth GREATER rejects equal", kSprite, {at(0, 0, 0), at(1, 1, kWhite, 100)},
         [](RegisterState& r) {
             r.context[0].zbuf = zbuf_reg(kPsmZ32);
             r.context[0].test = 1u << 16 | 3u << 17;
             write_pixel(kPsmZ32, kZBase, kWidth, 0, 0, 100);
         },
         {pixel(0, 0, 0)}},
        {"depth write off with the depth test off", kSprite, {at(0, 0, 0), at(1, 1, kWhite, 77)},
         [](RegisterState& r) { r.context[0].zbuf = zbuf_reg(kPsmZ32); }, {pixel(0, 0, kWhite), depth(0, 0, 0)}},
        // Modulate: (Ct x Cv) >> 7 per channel, clamped.
        {"modulate 0x80 by 0x80 gives 0x80", kSprite | kTme | kFst,
         {with_uv(at(0, 0, 0), 0, 0), with_uv(at(1, 1, 0x80808080), 16, 16)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmCt32, 0, 0, 0);
             put_texel(0, 0, 0x80808080);
         },
         {pixel(0, 0, 0x80808080)}},
        {"modulate 0xFF by 0xFF clamps to 0xFF", kSprite | kTme | kFst,
         {with_uv(at(0, 0, 0), 0, 0), with_uv(at(1, 1, 0xFFFFFFFF), 16, 16)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmCt32, 0, 0, 0);
             put_texel(0, 0, 0xFFFFFFFF);
         },
         {pixel(0, 0, 0xFFFFFFFF)}},
        // Highlight: (0x40 x 0x80 >> 7) + Av 0x10 = 0x50 per channel; alpha At + Av = 0x30.
        {"highlight adds the vertex alpha", kSprite | kTme | kFst,
         {with_uv(at(0, 0, 0), 0, 0), with_uv(at(1, 1, 0x10808080), 16, 16)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmCt32, 0, 0, 2);
             put_texel(0, 0, 0x20404040);
         },
         {pixel(0, 0, 0x30505050)}},
        // Highlight2 keeps At 0x20; modulate without TCC keeps Av 0x10.
        {"highlight2 keeps the texel alpha", kSprite | kTme | kFst,
         {with_uv(at(0, 0, 0), 0, 0), with_uv(at(1, 1, 0x10808080), 16, 16)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmCt32, 0, 0, 3);
             put_texel(0, 0, 0x20404040);
         },
         {pixel(0, 0, 0x20505050)}},
        {"modulate without TCC keeps vertex alpha", kSprite | kTme | kFst,
         {with_uv(at(0, 0, 0), 0, 0), with_uv(at(1, 1, 0x10808080), 16, 16)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmCt32, 0, 0, 0, false);
             put_texel(0, 0, 0x20404040);
         },
         {pixel(0, 0, 0x10404040)}},
        // (0xF0 x 0xFF >> 7) + 0x40 and 0xF0 + 0x40 both clamp to 0xFF.
        {"highlight clamps colour and alpha", kSprite | kTme | kFst,
         {with_uv(at(0, 0, 0), 0, 0), with_uv(at(1, 1, 0x40FFFFFF), 16, 16)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmCt32, 0, 0, 2);
             put_texel(0, 0, 0xF0F0F0F0);
         },
         {pixel(0, 0, 0xFFFFFFFF)}},
        // TCC 0 keeps the vertex alpha 0x10 under decal.
        {"decal without TCC keeps vertex alpha", kSprite | kTme | kFst,
         {with_uv(at(0, 0, 0), 0, 0), with_uv(at(1, 1, 0x10808080), 16, 16)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmCt32, 0, 0, 1, false);
             put_texel(0, 0, 0x20404040);
         },
         {pixel(0, 0, 0x10404040)}},
        // 16-bit texels, decal: alpha is TA1 for bit 15, else TA0 unless AEM and all bits zero.
        {"16-bit texel alpha with TEXA", kSprite | kTme | kFst,
         {with_uv(at(0, 0, 0), 0, 0), with_uv(at(4, 1, 0), 64, 16)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmCt16, 2, 0);
             r.texa = 0x40 | 1u << 15 | u64{0x90} << 32;
             put_frame(0, 0, 0xDEADBEEF);
             put_texel(0, 0, 0x0000, kPsmCt16);
             put_texel(1, 0, 0x8000, kPsmCt16);
             put_texel(2, 0, 0x7C1F, kPsmCt16);  // red 31 and blue 31 become 0xF8
             put_texel(3, 0, 0x0001, kPsmCt16);
         },
         {pixel(0, 0, 0x00000000), pixel(1, 0, 0x90000000), pixel(2, 0, 0x40F800F8), pixel(3, 0, 0x40000008)}},
        {"16-bit black texel without AEM takes TA0", kSprite | kTme | kFst,
         {with_uv(at(0, 0, 0), 0, 0), with_uv(at(1, 1, 0), 16, 16)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmCt16, 0, 0);
             r.texa = 0x40;
         },
         {pixel(0, 0, 0x40000000)}},
        // 24-bit texels take TA0; black ones with AEM are transparent black.
        {"24-bit texels with TA0 and AEM", kSprite | kTme | kFst,
         {with_uv(at(0, 0, 0), 0, 0), with_uv(at(2, 1, 0), 32, 16)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmCt24, 1, 0);
             r.texa = 0x33 | 1u << 15;
             put_frame(1, 0, 0xDEADBEEF);
             put_texel(0, 0, 0xFF123456);
         },
         {pixel(0, 0, 0x33123456), pixel(1, 0, 0)}},
        // CLUT formats: 8-bit indices the whole table, 4-bit ones from CSA x 16; CPSM 2 entries are
        // 16-bit colours expanded with TEXA.
        {"8-bit CLUT texel", kSprite | kTme | kFst, {with_uv(at(0, 0, 0), 0, 0), with_uv(at(1, 1, 0), 16, 16)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmT8, 0, 0);
             r.clut[0xC5] = 0x11223344;
             put_texel(0, 0, 0xC5, kPsmT8);
         },
         {pixel(0, 0, 0x11223344)}},
        {"4-bit CLUT texel with CSA", kSprite | kTme | kFst, {with_uv(at(0, 0, 0), 0, 0), with_uv(at(1, 1, 0), 16, 16)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmT4, 0, 0, 1, true, 0, 3);
             r.clut[3 * 16 + 9] = 0x55667788;
             put_texel(0, 0, 0x9, kPsmT4);
         },
         {pixel(0, 0, 0x55667788)}},
        {"16-bit CLUT entry", kSprite | kTme | kFst, {with_uv(at(0, 0, 0), 0, 0), with_uv(at(1, 1, 0), 16, 16)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmT8, 0, 0, 1, true, kPsmCt16);
             r.texa = u64{0x77} << 32;
             r.clut[7] = 0x801F;
             put_texel(0, 0, 7, kPsmT8);
         },
         {pixel(0, 0, 0x770000F8)}},
        // Bilinear at u = 1.5, v = 2.5 is texel (1, 2) alone; at u = 2.0 red mixes 0x10 and 0x21 by
        // one half: 24.5 + 0.5 truncates to 25.
        {"bilinear at a texel centre and between two", kSprite | kTme | kFst,
         {with_uv(at(0, 0, 0), 24, 40), with_uv(at(1, 1, 0), 24, 40), with_uv(at(1, 0, 0), 32, 40),
          with_uv(at(2, 1, 0), 32, 40)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmCt32, 2, 2);
             r.context[0].tex1 = 1u << 5;
             for (s32 y = 0; y < 4; ++y)
                 for (s32 x = 0; x < 4; ++x) put_texel(x, y, 0xFF000000u | static_cast<u32>(x * 4 + y));
             put_texel(1, 2, 0x80112210);
             put_texel(2, 2, 0x80112221);
         },
         {pixel(0, 0, 0x80112210), pixel(1, 0, 0x80112219)}},
        // Region repeat: (0x35 AND 0x0F) OR 0x20 = 0x25.
        {"region repeat", kSprite | kTme | kFst,
         {with_uv(at(0, 0, 0), 0x35 * 16 + 8, 8), with_uv(at(1, 1, 0), 0x35 * 16 + 8, 8)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmCt32, 6, 0);
             r.context[0].clamp = 3 | 0x0F << 4 | 0x20 << 14;
             put_texel(0x25, 0, 0x12345678);
             put_texel(0x35, 0, 0x0BADF00D);
         },
         {pixel(0, 0, 0x12345678)}},
        // Clamp and region clamp, from S, T: u = -0.375 x 8 = -3 clamps to 0; v = 1.125 x 8 = 9 in
        // region 2..5 clamps to 5.
        {"clamp and region clamp", kSprite | kTme, {with_st(at(0, 0, 0), -0.375f, 1.125f), with_st(at(1, 1, 0), -0.375f, 1.125f)},
         [](RegisterState& r) {
             r.context[0].tex0 = tex0_reg(kPsmCt32, 3, 3);
             r.context[0].clamp = 1 | 2 << 2 | u64{2} << 24 | u64{5} << 34;
             put_texel(0, 5, 0x5);
             put_texel(0, 0, 0x1);
         },
         {pixel(0, 0, 0x5)}},
        // A sprite textured from its own frame: pixel px reads texel px - 1, which pixel px - 1 has just
        // written, so the first pixel's colour runs along the whole row.
        {"a sprite reads the pixels it has drawn", kSprite | kTme | kFst,
         {with_uv(at(1, 0, 0), 0, 8), with_uv(at(9, 1, 0), 128, 8)},
         [](RegisterState& r) {
             r.context[0].tex0 = (tex0_reg(kPsmCt32, 6, 0) & ~u64{0x3FFF}) | kFrameBase;
             put_frame(0, 0, 0x11111111);
         },
         {pixel(1, 0, 0x11111111), pixel(8, 0, 0x11111111), pixel(9, 0, 0)}},
        // Fog 0 gives the fog colour scaled by 255 / 256: 0x11 x 255 >> 8 = 0x10, 0x22 -> 0x21, 0x33 -> 0x32.
        {"fog 0 gives the fog colour", kSprite | kFge, {at(0, 0, 0), with_fog(at(1, 1, 0x80FFFFFF), 0)},
         [](RegisterState& r) { r.fogcol = 0x332211; }, {pixel(0, 0, 0x80322110)}},
        // AFAIL 2: the alpha test (0x90 < 0x80) fails, depth is written, colour is not.
        {"AFAIL 2 writes depth only", kSprite, {at(0, 0, 0), at(1, 1, 0x90FFFFFF, 0x1234)},
         [](RegisterState& r) {
             r.context[0].zbuf = zbuf_reg(kPsmZ32);
             r.context[0].test = 1 | 2 << 1 | 0x80 << 4 | 2 << 12 | kDepthAlways;
             put_frame(0, 0, 0xDEADBEEF);
         },
         {pixel(0, 0, 0xDEADBEEF), depth(0, 0, 0x1234)}},
        {"AFAIL 0 writes nothing", kSprite, {at(0, 0, 0), at(1, 1, 0x90FFFFFF, 0x1234)},
         [](RegisterState& r) {
             r.context[0].zbuf = zbuf_reg(kPsmZ32);
             r.context[0].test = 1 | 2 << 1 | 0x80 << 4 | 0 << 12 | kDepthAlways;
             put_frame(0, 0, 0xDEADBEEF);
         },
         {pixel(0, 0, 0xDEADBEEF), depth(0, 0, 0)}},
        {"AFAIL 1 writes colour only", kSprite, {at(0, 0, 0), at(1, 1, 0x90FFFFFF, 0x1234)},
         [](RegisterState& r) {
             r.context[0].zbuf = zbuf_reg(kPsmZ32);
             r.context[0].test = 1 | 2 << 1 | 0x80 << 4 | 1 << 12 | kDepthAlways;
         },
         {pixel(0, 0, 0x90FFFFFF), depth(0, 0, 0)}},
        // AFAIL 3 keeps the stored alpha byte 0xDE and writes no depth.
        {"AFAIL 3 keeps frame alpha", kSprite, {at(0, 0, 0), at(1, 1, 0x90FFFFFF, 0x1234)},
         [](RegisterState& r) {
             r.context[0].zbuf = zbuf_reg(kPsmZ32);
             r.context[0].test = 1 | 2 << 1 | 0x80 << 4 | 3 << 12 | kDepthAlways;
             put_frame(0, 0, 0xDEADBEEF);
         },
         {pixel(0, 0, 0xDEFFFFFF), depth(0, 0, 0)}},
        // Blend Cs x FIX 0x40 >> 7 = Cs / 2, unless PABE and alpha bit 7 clear.
        {"PABE with alpha 0x7F does not blend", kSprite | kAbe, {at(0, 0, 0), at(1, 1, 0x7F000080)},
         [](RegisterState& r) {
             r.pabe = 1;
             r.context[0].alpha = alpha_reg(0, 2, 2, 2, 0x40);
         },
         {pixel(0, 0, 0x7F000080)}},
        {"PABE with alpha 0x80 blends", kSprite | kAbe, {at(0, 0, 0), at(1, 1, 0x80000080)},
         [](RegisterState& r) {
             r.pabe = 1;
             r.context[0].alpha = alpha_reg(0, 2, 2, 2, 0x40);
         },
         {pixel(0, 0, 0x80000040)}},
        // (200 - 0) x 0x80 >> 7 + Cd 0 = 200; + Cs 200 = 400, which wraps to 144 or clamps to 255.
        {"COLCLAMP off wraps", kSprite | kAbe, {at(0, 0, 0), at(1, 1, 0x000000C8)},
         [](RegisterState& r) { r.context[0].alpha = alpha_reg(0, 1, 2, 0, 0x80); },
         {pixel(0, 0, 0x90)}},
        {"COLCLAMP off, Dsel Cd", kSprite | kAbe, {at(0, 0, 0), at(1, 1, 0x000000C8)},
         [](RegisterState& r) { r.context[0].alpha = alpha_reg(0, 1, 2, 1, 0x80); }, {pixel(0, 0, 0xC8)}},
        {"COLCLAMP on clamps", kSprite | kAbe, {at(0, 0, 0), at(1, 1, 0x000000C8)},
         [](RegisterState& r) {
             r.colclamp = 1;
             r.context[0].alpha = alpha_reg(0, 1, 2, 0, 0x80);
         },
         {pixel(0, 0, 0xFF)}},
        // Blend with the destination: (Cs - Cd) x As >> 7 + Cd = (0x80 - 0x40) x 0x40 >> 7 + 0x40 = 0x60.
        {"alpha blend with the frame", kSprite | kAbe, {at(0, 0, 0), at(1, 1, 0x40000080)},
         [](RegisterState& r) {
             r.context[0].alpha = alpha_reg(0, 1, 0, 1, 0);
             put_frame(0, 0, 0x00000040);
         },
         {pixel(0, 0, 0x40000060)}},
        // (0x80 - 0x40) x Ad 0x40 >> 7 + Cd 0x40 = 0x60 in red, (0x10 - 0x20) x 0x40 >> 7 + 0x20 = 0x18 in blue.
        {"blend by the frame's alpha", kSprite | kAbe, {at(0, 0, 0), at(1, 1, 0x00100080)},
         [](RegisterState& r) {
             r.context[0].alpha = alpha_reg(0, 1, 1, 1, 0);
             put_frame(0, 0, 0x40200040);
         },
         {pixel(0, 0, 0x00180060)}},
        // (Cd 0 - Cs) x 0x80 >> 7 is -Cs in every channel: 0x32, 0x64, 0xC8 wrap to 0xCE, 0x9C, 0x38.
        {"negative blend wraps in each channel", kSprite | kAbe, {at(0, 0, 0), at(1, 1, 0x00C86432)},
         [](RegisterState& r) { r.context[0].alpha = alpha_reg(1, 0, 2, 2, 0x80); }, {pixel(0, 0, 0x00389CCE)}},
        {"negative blend clamps to 0", kSprite | kAbe, {at(0, 0, 0), at(1, 1, 0x00C86432)},
         [](RegisterState& r) {
             r.colclamp = 1;
             r.context[0].alpha = alpha_reg(1, 0, 2, 2, 0x80);
         },
         {pixel(0, 0, 0)}},
        // Selector 3 reads as 0 for B and D and as FIX for C: Cs x 0x40 >> 7 = Cs / 2.
        {"blend selector 3", kSprite | kAbe, {at(0, 0, 0), at(1, 1, 0x80C86432)},
         [](RegisterState& r) {
             r.context[0].alpha = alpha_reg(0, 3, 3, 3, 0x40);
             put_frame(0, 0, 0xFFFFFFFF);
         },
         {pixel(0, 0, 0x80643219)}},
        {"frame mask keeps bits", kSprite, {at(0, 0, 0), at(1, 1, 0x80FFFFFF)},
         [](RegisterState& r) {
             r.context[0].frame = frame_reg(kPsmCt32, 0xFF00FF00);
             put_frame(0, 0, 0x12345678);
         },
         {pixel(0, 0, 0x12FF56FF)}},
        {"24-bit frame keeps its alpha byte", kSprite, {at(0, 0, 0), at(1, 1, 0x80112233)},
         [](RegisterState& r) {
             r.context[0].frame = frame_reg(kPsmCt24);
             put_frame(0, 0, 0xAB000000);
         },
         {pixel(0, 0, 0xAB112233)}},
        // 16-bit packing: A bit 7 -> 15, blue 0x08 -> 1, green 0x80 -> 16, red 0xFF -> 31.
        {"16-bit frame packing", kSprite, {at(0, 0, 0), at(1, 1, 0x800880FF)},
         [](RegisterState& r) { r.context[0].frame = frame_reg(kPsmCt16); }, {pixel(0, 0, 0x861F, kPsmCt16)}},
        {"16-bit frame mask bit 31 keeps the alpha bit", kSprite, {at(0, 0, 0), at(1, 1, 0x000000FF)},
         [](RegisterState& r) {
             r.context[0].frame = frame_reg(kPsmCt16, 0x80000000);
             put_frame(0, 0, 0x8000, kPsmCt16);
         },
         {pixel(0, 0, 0x801F, kPsmCt16)}},
        {"FBA sets bit 31", kSprite, {at(0, 0, 0), at(1, 1, 0x10000001)},
         [](RegisterState& r) { r.context[0].fba = 1; }, {pixel(0, 0, 0x90000001)}},
        {"FBA sets the 16-bit alpha bit", kSprite, {at(0, 0, 0), at(1, 1, 0x000000F8)},
         [](RegisterState& r) {
             r.context[0].fba = 1;
             r.context[0].frame = frame_reg(kPsmCt16);
         },
         {pixel(0, 0, 0x801F, kPsmCt16)}},
        // DATE passes where the frame's bit 31 equals DATM; a 24-bit frame reads as alpha 0x80.
        {"DATE with DATM 1", kSprite, {at(0, 0, 0), at(2, 1, kWhite)},
         [](RegisterState& r) {
             r.context[0].test = 1 << 14 | 1 << 15;
             put_frame(0, 0, 0x80000000);
             put_frame(1, 0, 0x7F000000);
         },
         {pixel(0, 0, kWhite), pixel(1, 0, 0x7F000000)}},
        {"DATE with DATM 0 rejects a 24-bit frame", kSprite, {at(0, 0, 0), at(1, 1, kWhite)},
         [](RegisterState& r) {
             r.context[0].frame = frame_reg(kPsmCt24);
             r.context[0].test = 1 << 14;
             put_frame(0, 0, 0x00123456);
         },
         {pixel(0, 0, 0x00123456)}},
        // Context 2 is used when PRIM's CTXT bit is set.
        {"CTXT selects context 2", kSprite | 1u << 9, {at(0, 0, 0), at(1, 1, kWhite)},
         [](RegisterState& r) {
             r.context[1] = r.context[0];
             r.context[1].frame = frame_reg(kPsmCt32, 0x00FFFFFF);
         },
         {pixel(0, 0, 0x80000000)}},
        // PRMODECONT AC = 0 takes the mode bits from PRMODE (here ABE with Cs / 2), the type from PRIM.
        {"PRMODE replaces the mode bits", kSprite, {at(0, 0, 0), at(1, 1, 0x80000080)},
         [](RegisterState& r) {
             r.prmodecont = 0;
             r.prmode = kAbe;
             r.context[0].alpha = alpha_reg(0, 2, 2, 2, 0x40);
         },
         {pixel(0, 0, 0x80000040)}},
    };
}

class SoftRendererCases : public ::testing::TestWithParam<bool> {};

TEST_P(SoftRendererCases, EveryRuleHolds) {
    auto draw = GetParam() ? soft_draw_primitive : soft_draw_primitive_reference;
    for (const Case& c : cases()) {
        // PRMODECONT AC = 1 unless a case says otherwise.
        Case with_ac = c;
        auto setup = c.setup;
        with_ac.setup = [setup](RegisterState& r) {
            r.prmodecont = 1;
            if (setup) setup(r);
        };
        run_case(with_ac, draw);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SoftRendererCases, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Spans" : "Reference"; });

// The fragment-level rules a primitive cannot reach with legal vertices.
TEST(SoftDrawPixel, NegativeDepthStoresZero) {
    clear_memory();
    RegisterState r = base_registers();
    r.context[0].zbuf = zbuf_reg(kPsmZ32);
    r.context[0].test = kDepthAlways;
    write_pixel(kPsmZ32, kZBase, kWidth, 3, 4, 0x1234);
    const SoftDrawState state = soft_draw_state(r);
    SoftFragment f{};
    f.z = -5.0;
    soft_draw_pixel(state, 3, 4, f);
    EXPECT_EQ(z_at(3, 4), 0u);
}

TEST(SoftDrawPixel, FrameReadExpansion) {
    clear_memory();
    RegisterState r = base_registers();
    r.context[0].frame = frame_reg(kPsmCt16);
    put_frame(0, 0, 0x801F, kPsmCt16);
    EXPECT_EQ(soft_read_frame(soft_draw_state(r), 0, 0), 0x800000F8u);
    r.context[0].frame = frame_reg(kPsmCt24);
    put_frame(1, 0, 0x00ABCDEF, kPsmCt24);
    EXPECT_EQ(soft_read_frame(soft_draw_state(r), 1, 0), 0x80ABCDEFu);
}

}  // namespace
