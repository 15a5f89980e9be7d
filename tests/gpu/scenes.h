// Small scenes drawn by both renderers through the GS registers; at scale 1 GPU local memory must
// equal the software renderer's byte for byte. The scenes keep clear of where the two renderers
// are allowed to differ: depth gradients and perspective-divided coordinates that round
// differently in single and double precision, bilinear filtering, dithering, antialiasing and
// mipmapping (neither applies them the same way), readbacks (not yet on the GPU), and CLUT entries a
// scene did not load (the GPU's CLUT slots keep earlier scenes' entries).
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_support.h"
#include "gs/gs.h"
#include "gs/state.h"

namespace test::scenes {

using namespace ps2;

constexpr u32 kFrameBlock = 0;      // frame at 0
constexpr u32 kZBlock = 0x800;      // depth 512 KiB in
constexpr u32 kTexBlock = 0x1000;   // textures 1 MiB in
constexpr u32 kClutBlock = 0x1800;  // CLUTs 1.5 MiB in

enum Reg : u32 {
    kPrim = 0x00, kRgbaq = 0x01, kSt = 0x02, kUv = 0x03, kXyz2 = 0x05, kTex0 = 0x06, kClamp = 0x08, kFog = 0x0A,
    kTex1 = 0x14, kXyoffset = 0x18, kPrmodecont = 0x1A, kTexclut = 0x1C, kTexa = 0x3B, kFogcol = 0x3D,
    kTexflush = 0x3F, kScissor = 0x40, kAlpha = 0x42, kColclamp = 0x46, kTest = 0x47, kPabe = 0x49, kFba = 0x4A,
    kFrame = 0x4C, kZbuf = 0x4E, kBitbltbuf = 0x50, kTrxpos = 0x51, kTrxreg = 0x52, kTrxdir = 0x53,
};
constexpr u64 kPoint = 0, kLine = 1, kTriangle = 3, kSprite = 6;
constexpr u64 kIip = 1 << 3, kTme = 1 << 4, kFge = 1 << 5, kAbe = 1 << 6, kFst = 1 << 8;

inline void w(u32 reg, u64 value) { gs::write_register(reg, value); }

inline void upload(u32 psm, u32 block, u32 width, u32 x, u32 y, u32 w_px, u32 h_px, const std::vector<u8>& bytes) {
    w(kBitbltbuf, u64{block} << 32 | u64{width} << 48 | u64{psm} << 56);
    w(kTrxpos, u64{x} << 32 | u64{y} << 48);
    w(kTrxreg, u64{w_px} | u64{h_px} << 32);
    w(kTrxdir, 0);
    gs::write_image_bytes(bytes.data(), bytes.size());
}

inline std::vector<u8> pattern(std::size_t n, u32 seed) {
    std::vector<u8> v(n);
    u32 s = seed;
    for (u8& b : v) {
        s = s * 1103515245u + 12345u;
        b = static_cast<u8>(s >> 16);
    }
    return v;
}

// Frame 64 pixels wide, PSMCT32 unless given; scissor 0..63; no depth writes.
inline void target(u32 psm = gs::kPsmCt32, u32 fbmsk = 0, u32 zpsm = gs::kPsmZ32, bool zmsk = true) {
    w(kPrmodecont, 1);
    w(kXyoffset, 0);
    w(kFrame, u64{kFrameBlock / 32} | u64{1} << 16 | u64{psm} << 24 | u64{fbmsk} << 32);
    w(kZbuf, u64{kZBlock / 32} | u64{zpsm & 0xF} << 24 | u64{zmsk} << 32);
    w(kScissor, u64{0} | u64{63} << 16 | u64{0} << 32 | u64{63} << 48);
    w(kTest, 0);
}

inline void vertex(float x, float y, u32 rgba, u32 z = 0) {
    w(kRgbaq, rgba | u64{0x3F800000} << 32);
    w(kXyz2, static_cast<u64>(x * 16.0f) | static_cast<u64>(y * 16.0f) << 16 | u64{z} << 32);
}
inline void uv_vertex(float x, float y, u32 u, u32 v, u32 rgba = 0x80808080, u32 z = 0) {
    w(kUv, u64{u} | u64{v} << 16);
    vertex(x, y, rgba, z);
}

inline void sprite(float x0, float y0, float x1, float y1, u32 rgba, u64 flags = 0, u32 z = 0) {
    w(kPrim, kSprite | flags);
    vertex(x0, y0, rgba, z);
    vertex(x1, y1, rgba, z);
}

// A textured sprite with texel coordinates one to one with its pixels.
inline void textured_sprite(float x0, float y0, float x1, float y1, u64 flags = 0, u32 rgba = 0x80808080) {
    w(kPrim, kSprite | kTme | kFst | flags);
    uv_vertex(x0, y0, static_cast<u32>(x0 * 16), static_cast<u32>(y0 * 16), rgba);
    uv_vertex(x1, y1, static_cast<u32>(x1 * 16), static_cast<u32>(y1 * 16), rgba);
}

inline u64 tex0(u32 psm, u32 tw, u32 th, u32 tfx = 1, bool tcc = true, u32 cpsm = 0, u32 csa = 0, u32 cld = 0,
         u32 csm = 0) {
    return u64{kTexBlock} | u64{1} << 14 | u64{psm} << 20 | u64{tw} << 26 | u64{th} << 30 | u64{tcc} << 34 |
           u64{tfx} << 35 | u64{kClutBlock} << 37 | u64{cpsm} << 51 | u64{csm} << 55 | u64{csa} << 56 |
           u64{cld} << 61;
}

inline void copy(u32 psm, u32 source, u32 destination, u32 width, u32 sx, u32 sy, u32 dx, u32 dy, u32 w_px,
                 u32 h_px, u32 dir = 0, u32 destination_psm = 0xFF) {
    const u32 dpsm = destination_psm == 0xFF ? psm : destination_psm;
    w(kBitbltbuf, u64{source} | u64{width} << 16 | u64{psm} << 24 | u64{destination} << 32 | u64{width} << 48 |
                      u64{dpsm} << 56);
    w(kTrxpos, u64{sx} | u64{sy} << 16 | u64{dx} << 32 | u64{dy} << 48 | u64{dir} << 59);
    w(kTrxreg, u64{w_px} | u64{h_px} << 32);
    w(kTrxdir, 2);
}

struct Scene {
    std::string name;
    std::function<void()> draw;
};

inline std::vector<Scene> scenes() {
    return {
        {"uploads in every format",
         [] {
             const u32 formats[] = {gs::kPsmCt32, gs::kPsmCt24, gs::kPsmCt16, gs::kPsmCt16s, gs::kPsmT8,
                                    gs::kPsmT4,   gs::kPsmT8h,  gs::kPsmT4hl, gs::kPsmT4hh, gs::kPsmZ32,
                                    gs::kPsmZ24,  gs::kPsmZ16,  gs::kPsmZ16s};
             u32 block = 0;
             for (u32 psm : formats) {
                 const u32 bpp = gs::bits_per_pixel(psm);
                 upload(psm, block, 2, 3, 5, 40, 24, pattern(40 * 24 * bpp / 8, psm + 1));
                 block += 0x200;
             }
         }},
        {"uploads over each other and past x 2047",
         [] {
             upload(gs::kPsmCt32, 0, 1, 0, 0, 32, 8, pattern(32 * 8 * 4, 1));
             upload(gs::kPsmCt32, 0, 1, 0, 0, 32, 8, pattern(32 * 8 * 4, 2));
             upload(gs::kPsmCt16, 0x400, 32, 2040, 0, 16, 4, pattern(16 * 4 * 2, 3));
             // A 24-bit upload under a 32-bit one keeps the high bytes; 4-bit ones touch their nibbles.
             upload(gs::kPsmCt32, 0x800, 1, 0, 0, 16, 16, pattern(16 * 16 * 4, 4));
             upload(gs::kPsmCt24, 0x800, 1, 0, 0, 16, 16, pattern(16 * 16 * 3, 5));
             upload(gs::kPsmT4, 0xC00, 2, 1, 1, 7, 3, pattern(11, 6));
         }},
        {"flat sprites, points and lines",
         [] {
             target();
             sprite(0, 0, 64, 64, 0x80102030);
             sprite(10, 10, 20, 20, 0x80FF0000);
             sprite(10.5f, 30.5f, 20.5f, 40.5f, 0x8000FF00);
             w(kPrim, kPoint);
             vertex(15.9375f, 50, 0x800000FF);
             vertex(70, 50, 0x800000FF);  // outside the scissor
             w(kPrim, kLine);
             vertex(0, 60, 0x80FFFFFF);
             vertex(4, 60, 0x80FFFFFF);
             vertex(30, 2, 0x80FFFF00);
             vertex(30, 2, 0x80FFFF00);
         }},
        {"triangles sharing edges, collinear and flat shaded",
         [] {
             target();
             w(kPrim, kTriangle);
             vertex(2, 2, 0x80000000);
             vertex(30, 2, 0x80000000);
             vertex(2, 30, 0x80FF0000);
             vertex(30, 2, 0x80000000);
             vertex(30, 30, 0x80000000);
             vertex(2, 30, 0x8000FF00);
             vertex(40, 40, 0x80FFFFFF);
             vertex(50, 50, 0x80FFFFFF);
             vertex(60, 60, 0x80FFFFFF);
             // Alpha blending makes any sample drawn twice show.
             w(kAlpha, 0 | 1 << 2 | 2 << 4 | 1 << 6 | u64{0x40} << 32);
             w(kPrim, kTriangle | kAbe);
             vertex(33.25f, 33.5f, 0x80402010);
             vertex(63, 35, 0x80402010);
             vertex(34, 62.75f, 0x80402010);
             vertex(63, 35, 0x80402010);
             vertex(62.5f, 63, 0x80402010);
             vertex(34, 62.75f, 0x80402010);
         }},
        {"a Gouraud triangle whose weights sum to whole colour values",
         [] {
             // The demo's turning triangle in its frame 58, seen through a 64 x 64 window: at window
             // pixels (31, 0), (4, 29) and (51, 63) the exact colour is a whole number, and weights
             // taken as products with the reciprocal of the area instead of quotients land an ulp to
             // the other side of it.
             target();
             w(kXyoffset, u64{130 * 16} | u64{116 * 16} << 32);
             w(kPrim, kTriangle | kIip);
             vertex(80, 203, 0x802828FF);
             vertex(215, 58, 0x8028FF28);
             vertex(275, 247, 0x80FF3C3C);
         }},
        {"Gouraud triangles at random fractional positions, summed",
         [] {
             // Blending adds each triangle's colour to what lies below (low 8 bits kept), so a level
             // lost anywhere shows in the end.
             target();
             w(kColclamp, 0);
             w(kAlpha, 0 | 2 << 2 | 2 << 4 | 1 << 6 | u64{0x80} << 32);
             w(kPrim, kTriangle | kIip | kAbe);
             u32 seed = 12345;
             const auto next = [&seed] {
                 seed = seed * 1103515245u + 12345u;
                 return seed >> 8;
             };
             for (u32 i = 0; i < 3 * 300; ++i) {
                 const float x = static_cast<float>(next() % (80 * 16)) / 16.0f;
                 const float y = static_cast<float>(next() % (80 * 16)) / 16.0f;
                 vertex(x, y, 0x80000000u | (next() & 0xFFFFFF));
             }
         }},
        {"blending, colour clamp, fixed alpha and FBA",
         [] {
             target();
             sprite(0, 0, 64, 64, 0x40808080);
             w(kAlpha, 0 | 1 << 2 | 0 << 4 | 1 << 6);  // (Cs - Cd) x As + Cd
             sprite(0, 0, 32, 32, 0x80FF4000, kAbe);
             w(kAlpha, 0 | 2 << 2 | 2 << 4 | 1 << 6 | u64{0x80} << 32);  // Cs x FIX + Cd
             w(kColclamp, 1);
             sprite(32, 0, 64, 32, 0x80F0F0F0, kAbe);
             w(kColclamp, 0);
             sprite(0, 32, 32, 64, 0x80F0F0F0, kAbe);
             w(kPabe, 1);
             w(kFba, 1);
             sprite(32, 32, 64, 64, 0x7FF0F0F0, kAbe);
             w(kPabe, 0);
             w(kFba, 0);
         }},
        {"depth tests and formats",
         [] {
             target(gs::kPsmCt32, 0, gs::kPsmZ24, false);
             w(kTest, 1 << 16 | 1 << 17);  // ZTE, ALWAYS
             sprite(0, 0, 64, 64, 0x80101010, 0, 0x1000);
             w(kTest, 1 << 16 | 3 << 17);  // GREATER
             sprite(0, 0, 32, 32, 0x80FF0000, 0, 0x1000);  // same depth: nothing
             sprite(16, 16, 48, 48, 0x8000FF00, 0, 0x2000);
             w(kTest, 1 << 16 | 2 << 17);  // GEQUAL
             sprite(8, 8, 24, 24, 0x800000FF, 0, 0x1FFF);
             target(gs::kPsmCt32, 0, gs::kPsmZ16, false);
             w(kZbuf, u64{(kZBlock + 0x200) / 32} | u64{gs::kPsmZ16 & 0xF} << 24);
             w(kTest, 1 << 16 | 1 << 17);
             sprite(40, 40, 60, 60, 0x80FFFFFF, 0, 0x12345);
         }},
        {"alpha test and destination alpha",
         [] {
             target(gs::kPsmCt32, 0, gs::kPsmZ32, false);
             sprite(0, 0, 64, 64, 0x00202020);
             sprite(0, 0, 32, 64, 0x80202020);
             // LESS 0x80, fail action 2: depth written, colour kept.
             w(kTest, 1 | 2 << 1 | 0x80 << 4 | 2 << 12 | 1 << 16 | 1 << 17);
             sprite(0, 0, 16, 16, 0x90FFFFFF, 0, 0x55);
             w(kTest, 1 | 6 << 1 | 0x40 << 4 | 3 << 12);  // GREATER 0x40, fail: colour only
             sprite(16, 0, 48, 16, 0x20FF00FF);
             w(kTest, 1 << 14 | 1 << 15);  // DATE with DATM 1: only where alpha bit 7 is set
             sprite(0, 16, 64, 48, 0x8000FFFF);
         }},
        {"16- and 24-bit frames",
         [] {
             target(gs::kPsmCt16, 0x80000000);
             sprite(0, 0, 64, 32, 0x80FFFFFF);
             sprite(8, 8, 40, 24, 0x00F08040);
             target(gs::kPsmCt24);
             w(kFrame, u64{0x400 / 32} | u64{1} << 16 | u64{gs::kPsmCt24} << 24);
             upload(gs::kPsmCt32, 0x400, 1, 0, 0, 16, 16, pattern(16 * 16 * 4, 9));
             sprite(0, 0, 32, 32, 0x11223344);
             w(kTest, 1 << 14);  // DATE, DATM 0: a 24-bit frame reads alpha 0x80, so nothing
             sprite(0, 0, 64, 64, 0x80FFFFFF);
         }},
        {"textures in direct formats with every function",
         [] {
             upload(gs::kPsmCt32, kTexBlock, 1, 0, 0, 64, 64, pattern(64 * 64 * 4, 11));
             target();
             const u32 rgba[] = {0x80808080, 0xFFFFFFFF, 0x40204080, 0x10808080};
             for (u32 tfx = 0; tfx < 4; ++tfx) {
                 w(kTex0, tex0(gs::kPsmCt32, 6, 6, tfx, tfx != 1));
                 const float y = static_cast<float>(tfx * 16);
                 textured_sprite(0, y, 32, y + 16, 0, rgba[tfx]);
             }
             upload(gs::kPsmCt16, kTexBlock + 0x200, 1, 0, 0, 64, 64, pattern(64 * 64 * 2, 12));
             w(kTexa, 0x40 | u64{0xC0} << 32 | 1 << 15);
             w(kTex0, (tex0(gs::kPsmCt16, 6, 6) & ~u64{0x3FFF}) | (kTexBlock + 0x200));
             textured_sprite(32, 0, 64, 32);
             upload(gs::kPsmCt24, kTexBlock + 0x400, 1, 0, 0, 64, 64, pattern(64 * 64 * 3, 13));
             w(kTex0, (tex0(gs::kPsmCt24, 6, 6) & ~u64{0x3FFF}) | (kTexBlock + 0x400));
             textured_sprite(32, 32, 64, 64);
         }},
        {"CLUT textures and wrap modes",
         [] {
             // CSM1 CLUTs: 16 x 16 entries of 32 bits for 8-bit texels, 8 x 2 of 16 bits for 4-bit ones.
             upload(gs::kPsmCt32, kClutBlock, 1, 0, 0, 16, 16, pattern(16 * 16 * 4, 21));
             upload(gs::kPsmT8, kTexBlock, 1, 0, 0, 32, 32, pattern(32 * 32, 22));
             target();
             w(kTex0, tex0(gs::kPsmT8, 5, 5, 1, true, gs::kPsmCt32, 0, 1));
             textured_sprite(0, 0, 32, 32);
             upload(gs::kPsmCt16, kClutBlock + 0x20, 1, 0, 0, 8, 2, pattern(8 * 2 * 2, 23));
             upload(gs::kPsmT4, kTexBlock + 0x200, 1, 0, 0, 32, 32, pattern(32 * 32 / 2, 24));
             w(kTexa, 0x80 | u64{0xFF} << 32);
             const u64 t4 = (tex0(gs::kPsmT4, 5, 5, 1, true, gs::kPsmCt16, 3, 1) & ~(u64{0x3FFF} | u64{0x3FFF} << 37)) |
                            (kTexBlock + 0x200) | u64{kClutBlock + 0x20} << 37;
             w(kTex0, t4);
             textured_sprite(32, 0, 64, 32);
             // REGION_REPEAT: u = (u & 0x0F) | 0x10 on both axes, and CLAMP.
             w(kClamp, 3 | 3 << 2 | u64{0x0F} << 4 | u64{0x10} << 14 | u64{0x0F} << 24 | u64{0x10} << 34);
             w(kTex0, tex0(gs::kPsmT8, 5, 5, 1, true, gs::kPsmCt32));
             textured_sprite(0, 32, 32, 64);
             w(kClamp, 1 | 1 << 2);
             w(kPrim, kSprite | kTme | kFst);
             uv_vertex(32, 32, 0, 0);
             uv_vertex(64, 64, 48 * 16, 40 * 16);
         }},
        {"fog",
         [] {
             target();
             w(kFogcol, 0x204060);
             w(kPrim, kSprite | kFge);
             w(kFog, u64{0x40} << 56);
             vertex(0, 0, 0x80F0F0F0);
             vertex(64, 32, 0x80F0F0F0);
             w(kFog, u64{0xC0} << 56);
             w(kPrim, kTriangle | kFge);
             vertex(0, 32, 0x80F0A050);
             vertex(64, 32, 0x80F0A050);
             vertex(0, 64, 0x80F0A050);
         }},
        {"many textured sprites, which pre-decoding may take",
         [] {
             upload(gs::kPsmCt32, kTexBlock, 1, 0, 0, 64, 64, pattern(64 * 64 * 4, 31));
             upload(gs::kPsmCt16, kClutBlock, 1, 0, 0, 16, 16, pattern(16 * 16 * 2, 32));
             upload(gs::kPsmT8, kTexBlock + 0x200, 1, 0, 0, 64, 64, pattern(64 * 64, 33));
             target();
             const u64 t8 = (tex0(gs::kPsmT8, 6, 6, 0, true, gs::kPsmCt16, 0, 1) & ~u64{0x3FFF}) | (kTexBlock + 0x200);
             for (u32 i = 0; i < 100; ++i) {
                 w(kTex0, i % 2 == 0 ? tex0(gs::kPsmCt32, 6, 6, 0) : t8);
                 const float x = static_cast<float>(i % 8 * 8), y = static_cast<float>(i / 8 * 4 % 64);
                 textured_sprite(x, y, x + 8, y + 4, 0, 0x80406080);
             }
         }},
        {"local copies: mirrored, overlapping, across formats and after drawing",
         [] {
             upload(gs::kPsmCt32, kTexBlock, 1, 0, 0, 64, 64, pattern(64 * 64 * 4, 51));
             for (u32 dir = 0; dir < 4; ++dir) copy(gs::kPsmCt32, kTexBlock, 0x400, 2, 5, 7, 3 + dir * 30, 9, 27, 19, dir);
             // The destination overlaps the source: the whole source is read first.
             copy(gs::kPsmCt32, kTexBlock, kTexBlock, 1, 0, 0, 4, 6, 50, 40);
             copy(gs::kPsmCt32, kTexBlock, 0x600, 1, 0, 0, 0, 0, 32, 32, 0, gs::kPsmCt16);
             upload(gs::kPsmT4, 0xA00, 2, 0, 0, 128, 64, pattern(128 * 64 / 2, 52));
             copy(gs::kPsmT4, 0xA00, 0xC00, 2, 3, 1, 7, 2, 100, 50, 3, gs::kPsmT8);
             // A copy reads what the pending primitives drew, and later primitives draw over it.
             target();
             sprite(0, 0, 64, 32, 0x80123456);
             copy(gs::kPsmCt32, kFrameBlock, kFrameBlock, 1, 0, 0, 16, 32, 40, 24, 1);
             sprite(20, 40, 30, 50, 0x80FFFFFF);
         }},
        {"a 2048 x 1024 local copy in bands, and uploads repeated from the cache",
         [] {
             upload(gs::kPsmT4, 0, 32, 0, 0, 2048, 1024, pattern(2048 * 1024 / 2, 53));
             copy(gs::kPsmT4, 0, 0x2000, 32, 0, 0, 0, 0, 2048, 1024, 3);
             const std::vector<u8> texture = pattern(64 * 64 * 4, 54);
             for (u32 i = 0; i < 3; ++i) upload(gs::kPsmCt32, 0x3000, 4, i * 64, 0, 64, 64, texture);
         }},
        {"texture feedback with and without TEXFLUSH",
         [] {
             target();
             sprite(0, 0, 64, 64, 0x80304050);
             sprite(0, 0, 16, 16, 0x80FF0000);
             // Reads the frame it draws into after a TEXFLUSH: a 32 x 32 texel area, then a 64 x 16 one
             // that takes in the first sprite's pixels. Neither reads pixels its own primitive draws
             // (the GS gives no defined result for that), and without the TEXFLUSH the GPU reads what
             // the frame held before the batch, as a GS with a stale texture cache may.
             w(kTex0, u64{kFrameBlock} | u64{1} << 14 | u64{gs::kPsmCt32} << 20 | u64{6} << 26 | u64{6} << 30 |
                          u64{1} << 34 | u64{0} << 35);
             w(kTexflush, 0);
             w(kPrim, kSprite | kTme | kFst);
             uv_vertex(32, 32, 0, 0, 0x80808080);
             uv_vertex(64, 64, 32 * 16, 32 * 16, 0x80808080);
             w(kTexflush, 0);
             w(kPrim, kSprite | kTme | kFst);
             uv_vertex(0, 48, 0, 32 * 16, 0x40404040);
             uv_vertex(32, 64, 64 * 16, 48 * 16, 0x40404040);
         }},
    };
}

// Draws every scene on both renderers and compares GPU local memory (sample 0 of each pixel) with
// the software renderer's, byte for byte.
inline void compare_scenes() {
    std::vector<u8> gpu_memory(gs::kLocalMemoryBytes);
    const std::vector<u8> zeros(gs::kLocalMemoryBytes, 0);
    for (const Scene& scene : scenes()) {
        test::reset_machine();
        // GPU local memory outlives a GS reset; a whole-memory upload of zeros clears both sides.
        upload(gs::kPsmCt32, 0, 16, 0, 0, 1024, 1024, zeros);
        scene.draw();
        gpu::read_local_memory(gpu_memory.data());
        const u8* soft = gs::local_memory();
        std::size_t differing = 0, first = 0;
        for (std::size_t i = 0; i < gpu_memory.size(); ++i) {
            if (gpu_memory[i] != soft[i]) {
                if (differing++ == 0) first = i;
            }
        }
        EXPECT_EQ(differing, 0u) << scene.name << ": first at byte 0x" << std::hex << first << " gpu "
                                 << u32{gpu_memory[first]} << " software " << u32{soft[first]};
    }
}

}  // namespace test::scenes
