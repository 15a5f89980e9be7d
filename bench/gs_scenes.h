#pragma once
// The three GS scenes the renderer benchmarks draw: full-screen flat sprites, small bilinear-filtered
// CLUT sprites with alpha blending, and Gouraud triangle strips with a depth test, each a prepared
// register state and its primitives.
#include <vector>

#include "gs/state.h"

namespace bench {

using namespace ps2;
using namespace ps2::gs;

constexpr u32 kScreenW = 640;
constexpr u32 kScreenH = 448;

struct Primitive {
    u32 count;
    Vertex v[3];
};

struct Scene {
    const char* name = "";
    RegisterState regs{};
    std::vector<Primitive> primitives;
    double pixels = 0;  // drawn pixels of all primitives
};

inline Vertex at(u32 x, u32 y, u32 rgba, u32 z = 0) {
    Vertex v{};
    v.x = x * 16;
    v.y = y * 16;
    v.z = z;
    v.rgba = rgba;
    v.q = 1.0f;
    return v;
}

inline RegisterState screen_registers() {
    RegisterState r{};
    r.prmodecont = 1;
    Context& c = r.context[0];
    c.frame = u64{kScreenW / 64} << 16;  // PSMCT32 at block 0
    c.scissor = u64{kScreenW - 1} << 16 | u64{kScreenH - 1} << 48;
    c.zbuf = u64{0x90} | u64{1} << 32;  // past the frame; masked unless a scene enables it
    return r;
}

inline Scene flat_sprites() {
    Scene s;
    s.name = "flat sprites 640x448";
    s.regs = screen_registers();
    s.regs.prim = 6;
    for (u32 i = 0; i < 1000; ++i) {
        s.primitives.push_back({2, {at(0, 0, 0), at(kScreenW, kScreenH, 0x80000000u | i * 0x010203u)}});
    }
    s.pixels = 1000.0 * kScreenW * kScreenH;
    return s;
}

inline Scene clut_sprites() {
    Scene s;
    s.name = "bilinear CLUT sprites 32x32";
    s.regs = screen_registers();
    s.regs.prim = 6 | 1 << 4 | 1 << 6 | 1 << 8;  // TME, ABE, FST
    Context& c = s.regs.context[0];
    constexpr u32 kTexBase = 0x2000;  // blocks, past the frame
    c.tex0 = u64{kTexBase} | u64{1} << 14 | u64{kPsmT8} << 20 | u64{6} << 26 | u64{6} << 30 | u64{1} << 34;
    c.tex1 = 1 << 5;
    c.alpha = 0 | 1 << 2 | 0 << 4 | 1 << 6;  // (Cs - Cd) x As >> 7 + Cd
    u32 seed = 1;
    for (u32& e : s.regs.clut) {
        seed = seed * 1664525u + 1013904223u;
        e = seed;
    }
    for (s32 y = 0; y < 64; ++y)
        for (s32 x = 0; x < 64; ++x) write_pixel(kPsmT8, kTexBase, 1, x, y, static_cast<u32>(x * 7 + y * 13) & 0xFF);
    for (u32 i = 0; i < 20000; ++i) {
        const u32 x = (i * 37) % (kScreenW - 32);
        const u32 y = (i * 53) % (kScreenH - 32);
        Vertex a = at(x, y, 0x80808080);
        Vertex b = at(x + 32, y + 32, 0x80808080);
        a.u = 8;
        a.v = 8;
        b.u = 32 * 16 + 8;
        b.v = 32 * 16 + 8;
        s.primitives.push_back({2, {a, b}});
    }
    s.pixels = 20000.0 * 32 * 32;
    return s;
}

// Strips over a grid of 4 x 4 squares: each square is two triangles sharing a diagonal, 8 pixels each.
inline Scene gouraud_strips() {
    Scene s;
    s.name = "Gouraud strips, depth test";
    s.regs = screen_registers();
    s.regs.prim = 4 | 1 << 3;  // triangle strip, IIP
    Context& c = s.regs.context[0];
    c.zbuf = u64{0x90} | u64{kPsmZ32 & 0xF} << 24;
    c.test = 1u << 16 | 2u << 17;  // ZTE, GEQUAL
    constexpr u32 kTriangles = 100000;
    u32 z = 1;
    while (s.primitives.size() < kTriangles) {
        for (u32 row = 0; row < kScreenH / 4 && s.primitives.size() < kTriangles; ++row, ++z) {
            std::vector<Vertex> strip;
            for (u32 col = 0; col <= kScreenW / 4; ++col) {
                strip.push_back(at(col * 4, row * 4, 0x80000000u | col * 0x10305u, z));
                strip.push_back(at(col * 4, row * 4 + 4, 0x80000000u | row * 0x30102u, z));
            }
            for (std::size_t i = 0; i + 2 < strip.size() && s.primitives.size() < kTriangles; ++i) {
                s.primitives.push_back({3, {strip[i], strip[i + 1], strip[i + 2]}});
            }
        }
    }
    s.pixels = kTriangles * 8.0;
    return s;
}

}  // namespace bench
