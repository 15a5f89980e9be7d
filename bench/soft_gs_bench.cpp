// Drawing speed of the software GS renderer on one core, for three scenes with a prepared register
// state: full-screen flat sprites, small bilinear-filtered CLUT sprites with alpha blending, and
// Gouraud triangle strips with a depth test. Each scene is timed as GS packets walked by the GIF into
// the GS (what a game's frame costs), as primitives handed straight to the span loops, and through the
// pixel-by-pixel path (least, median and most of several rounds).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gif/gif.h"
#include "gs/gs.h"
#include "gs/renderer.h"
#include "gs/soft_renderer.h"
#include "gs/state.h"

namespace {

using namespace ps2;
using namespace ps2::gs;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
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

Vertex at(u32 x, u32 y, u32 rgba, u32 z = 0) {
    Vertex v{};
    v.x = x * 16;
    v.y = y * 16;
    v.z = z;
    v.rgba = rgba;
    v.q = 1.0f;
    return v;
}

RegisterState screen_registers() {
    RegisterState r{};
    r.prmodecont = 1;
    Context& c = r.context[0];
    c.frame = u64{kScreenW / 64} << 16;  // PSMCT32 at block 0
    c.scissor = u64{kScreenW - 1} << 16 | u64{kScreenH - 1} << 48;
    c.zbuf = u64{0x90} | u64{1} << 32;  // past the frame; masked unless a scene enables it
    return r;
}

Scene flat_sprites() {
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

Scene clut_sprites() {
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
Scene gouraud_strips() {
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

struct Times {
    double least, median, most;
};

// Seconds per round of drawing every step-th primitive, so that a part of the scene still touches
// all of its memory.
Times time_scene(const Scene& s, void (*draw)(const RegisterState&, const Vertex*, u32), std::size_t step) {
    std::vector<double> seconds;
    for (int round = 0; round < kRounds; ++round) {
        const Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < s.primitives.size(); i += step) draw(s.regs, s.primitives[i].v, s.primitives[i].count);
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return {seconds.front(), seconds[seconds.size() / 2], seconds.back()};
}

void report(const Scene& s, const char* path, void (*draw)(const RegisterState&, const Vertex*, u32), std::size_t step) {
    const Times t = time_scene(s, draw, step);
    const double prims = static_cast<double>((s.primitives.size() + step - 1) / step);
    const double pixels = s.pixels * prims / static_cast<double>(s.primitives.size());
    // The fastest round gives the highest rate.
    std::printf("  %-30s %-10s %8.1f / %8.1f / %8.1f Mpixel/s  %9.0f / %9.0f / %9.0f primitives/s (max / median / min)\n",
                s.name, path, pixels / t.least / 1e6, pixels / t.median / 1e6, pixels / t.most / 1e6, prims / t.least,
                prims / t.median, prims / t.most);
}

// The scene as one PACKED GIF packet: PRIM through PRE, then RGBAQ, UV and XYZ2 for every vertex
// (strip triangles as a triangle list, so the same triangles are drawn).
std::vector<u8> packet(const Scene& s) {
    std::vector<u32> words;
    auto qword = [&](u32 w0, u32 w1, u32 w2, u32 w3) { words.insert(words.end(), {w0, w1, w2, w3}); };
    const u64 prim = (s.regs.prim & 7) == 4 ? (s.regs.prim & ~u64{7}) | 3 : s.regs.prim;
    constexpr u32 kLoopsPerTag = 30000;
    std::vector<const Vertex*> vertices;
    for (const Primitive& p : s.primitives)
        for (u32 i = 0; i < p.count; ++i) vertices.push_back(&p.v[i]);
    for (std::size_t first = 0; first < vertices.size(); first += kLoopsPerTag) {
        const u32 loops = static_cast<u32>(std::min<std::size_t>(kLoopsPerTag, vertices.size() - first));
        const bool last = first + loops == vertices.size();
        const u64 tag = u64{loops} | (last ? u64{1} << 15 : 0) | u64{1} << 46 | (prim & 0x7FF) << 47 | u64{3} << 60;
        qword(static_cast<u32>(tag), static_cast<u32>(tag >> 32), 0x531, 0);  // descriptors RGBAQ, UV, XYZ2
        for (std::size_t i = first; i < first + loops; ++i) {
            const Vertex& v = *vertices[i];
            qword(v.rgba & 0xFF, v.rgba >> 8 & 0xFF, v.rgba >> 16 & 0xFF, v.rgba >> 24);
            qword(v.u, v.v, 0, 0);
            qword(v.x, v.y, v.z, 0);
        }
    }
    std::vector<u8> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

void report_packets(const Scene& s) {
    const std::vector<u8> data = packet(s);
    std::vector<double> seconds;
    for (int round = 0; round < kRounds; ++round) {
        registers() = s.regs;
        const u64 drawn = primitive_count();
        const Clock::time_point start = Clock::now();
        gif::execute(3, data.data(), static_cast<u32>(data.size() / 16));
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        // A packet that drew other primitives than the scene's would time something else.
        if (primitive_count() - drawn != s.primitives.size()) {
            std::printf("  %s: the packet drew %llu primitives, not %zu\n", s.name,
                        static_cast<unsigned long long>(primitive_count() - drawn), s.primitives.size());
            return;
        }
    }
    std::sort(seconds.begin(), seconds.end());
    const double prims = static_cast<double>(s.primitives.size());
    std::printf("  %-30s %-10s %8.1f / %8.1f / %8.1f Mpixel/s  %9.0f / %9.0f / %9.0f primitives/s (max / median / min)\n",
                s.name, "packets", s.pixels / seconds.front() / 1e6, s.pixels / seconds[seconds.size() / 2] / 1e6,
                s.pixels / seconds.back() / 1e6, prims / seconds.front(), prims / seconds[seconds.size() / 2],
                prims / seconds.back());
}

}  // namespace

// An argument 1, 2 or 3 times only that scene.
int main(int argc, char** argv) {
    const int only = argc > 1 ? std::atoi(argv[1]) : 0;
    build_swizzle_tables();
    std::memset(local_memory(), 0, kLocalMemoryBytes);
    const Scene scenes[] = {flat_sprites(), clut_sprites(), gouraud_strips()};
    std::printf("software GS renderer, %d rounds per figure\n", kRounds);
    for (int i = 0; i < 3; ++i) {
        if (only != 0 && only != i + 1) continue;
        const Scene& s = scenes[i];
        report_packets(s);
        report(s, "spans", soft_draw_primitive, 1);
        // The pixel path is slower; a part of the scene gives its rate.
        report(s, "pixels", soft_draw_primitive_reference, 20);
    }
    return 0;
}
