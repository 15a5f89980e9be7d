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
#include "gs_scenes.h"

namespace {

using namespace ps2;
using namespace ps2::gs;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
using bench::Primitive;
using bench::Scene;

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
    const Scene scenes[] = {bench::flat_sprites(), bench::clut_sprites(), bench::gouraud_strips()};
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
