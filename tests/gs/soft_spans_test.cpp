// The span loops against the pixel-by-pixel reference: random drawing states, primitives and memory,
// the two paths must leave local memory byte for byte the same. Includes textures drawn into their
// own frame, and register values no game would write.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "gs/renderer.h"
#include "gs/soft_renderer.h"
#include "gs/state.h"

namespace {

using namespace ps2;
using namespace ps2::gs;

class Random {
public:
    explicit Random(u32 seed) : engine_(seed) {}
    u32 below(u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(engine_); }
    u32 word() { return static_cast<u32>(engine_()); }
    u64 wide() { return u64{word()} << 32 | word(); }
    template <class T>
    T pick(const std::vector<T>& items) {
        return items[below(static_cast<u32>(items.size()))];
    }
    float unit() { return std::uniform_real_distribution<float>(-1.0f, 1.0f)(engine_); }

private:
    std::mt19937 engine_;
};

struct Scene {
    RegisterState regs{};
    std::vector<Vertex> vertices;
    u32 per_primitive = 3;
};

// A drawing state a game could set, over a small area of memory so that buffers and textures overlap.
Scene random_scene(Random& rnd) {
    const std::vector<u32> frames = {kPsmCt32, kPsmCt24, kPsmCt16, kPsmCt16s, kPsmZ32};
    const std::vector<u32> depths = {0, 1, 2, 10};
    const std::vector<u32> textures = {kPsmCt32, kPsmCt24, kPsmCt16, kPsmCt16s, kPsmT8, kPsmT4, kPsmT8h, kPsmZ32};
    Scene s;
    RegisterState& r = s.regs;
    Context& c = r.context[0];
    const u64 type = rnd.pick<u64>({3, 4, 5, 6});
    r.prim = type | u64{rnd.below(2)} << 3 | u64{rnd.below(4) != 0} << 4 | u64{rnd.below(3) == 0} << 5 |
             u64{rnd.below(2)} << 6 | u64{rnd.below(2)} << 8;
    r.prmodecont = 1;
    const u32 fbp = rnd.below(4);
    c.frame = fbp | u64{1 + rnd.below(2)} << 16 | u64{rnd.pick(frames)} << 24 |
              u64{rnd.pick<u32>({0, 0, 0xFF000000, rnd.word()})} << 32;
    c.zbuf = (4 + rnd.below(4)) | u64{rnd.pick(depths)} << 24 | u64{rnd.below(4) == 0} << 32;
    c.test = rnd.word() & 0x7FFFF;
    if (rnd.below(2)) c.test &= ~1ull;  // fewer alpha tests, to reach the writes more often
    c.alpha = (rnd.word() & 0xFF) | u64{rnd.word() & 0xFF} << 32;
    c.fba = rnd.below(2);
    const u32 x0 = rnd.below(8), y0 = rnd.below(8);
    c.scissor = x0 | u64{x0 + rnd.below(48)} << 16 | u64{y0} << 32 | u64{y0 + rnd.below(48)} << 48;
    c.xyoffset = rnd.below(2) ? 0 : (u64{rnd.below(64)} | u64{rnd.below(64)} << 32);
    // The texture sits on the frame now and then, so that the primitive reads what it draws.
    const u32 tbp = rnd.below(3) == 0 ? fbp * 32 : rnd.below(12) * 32 + rnd.below(32);
    c.tex0 = tbp | u64{1 + rnd.below(2)} << 14 | u64{rnd.pick(textures)} << 20 | u64{rnd.below(7)} << 26 |
             u64{rnd.below(7)} << 30 | u64{rnd.below(2)} << 34 | u64{rnd.below(4)} << 35 |
             u64{rnd.pick<u32>({0, 2, 10})} << 51 | u64{rnd.below(32)} << 56;
    c.tex1 = u64{rnd.below(2)} << 5;
    c.clamp = rnd.below(16) | u64{rnd.below(64)} << 4 | u64{rnd.below(64)} << 14 | u64{rnd.below(64)} << 24 |
              u64{rnd.below(64)} << 34;
    r.texa = (rnd.word() & 0xFF) | u64{rnd.below(2)} << 15 | u64{rnd.word() & 0xFF} << 32;
    r.fogcol = rnd.word() & 0xFFFFFF;
    r.pabe = rnd.below(2);
    r.colclamp = rnd.below(2);
    r.scanmsk = rnd.below(4);
    for (u32& e : r.clut) e = rnd.word();
    s.per_primitive = type == 6 ? 2 : 3;
    const u32 ofx = static_cast<u32>(c.xyoffset & 0xFFFF);
    const u32 ofy = static_cast<u32>(c.xyoffset >> 32);
    for (u32 i = 0; i < s.per_primitive * 3; ++i) {
        Vertex v{};
        v.x = ofx + rnd.below(56 * 16);
        v.y = ofy + rnd.below(56 * 16);
        v.z = rnd.pick<u32>({rnd.word(), rnd.below(0x10000), rnd.below(0x1000000)});
        v.rgba = rnd.word();
        v.s = rnd.unit() * 2.0f;
        v.t = rnd.unit() * 2.0f;
        v.q = rnd.pick<float>({1.0f, 0.5f + rnd.unit() * 0.25f, 0.0f, -1.0f});
        v.u = rnd.below(1 << 14);
        v.v = rnd.below(1 << 14);
        v.f = static_cast<u8>(rnd.word());
        s.vertices.push_back(v);
    }
    return s;
}

std::vector<u8> draw_scene(const Scene& s, const std::vector<u8>& start,
                           void (*draw)(const RegisterState&, const Vertex*, u32)) {
    // The GS builds its pixel layouts at init, before anything can draw.
    build_swizzle_tables();
    std::memcpy(local_memory(), start.data(), kLocalMemoryBytes);
    for (std::size_t i = 0; i + s.per_primitive <= s.vertices.size(); i += s.per_primitive) {
        draw(s.regs, s.vertices.data() + i, s.per_primitive);
    }
    return {local_memory(), local_memory() + kLocalMemoryBytes};
}

std::vector<u8> random_memory(Random& rnd) {
    std::vector<u8> memory(kLocalMemoryBytes, 0);
    for (u32 i = 0; i < 512 * 1024; i += 4) {
        const u32 w = rnd.word();
        std::memcpy(memory.data() + i, &w, 4);
    }
    return memory;
}

TEST(SoftSpans, MatchThePixelPathOnRandomScenes) {
    Random rnd(0x5eed);
    for (int round = 0; round < 300; ++round) {
        const Scene scene = random_scene(rnd);
        const std::vector<u8> start = random_memory(rnd);
        const std::vector<u8> reference = draw_scene(scene, start, soft_draw_primitive_reference);
        const std::vector<u8> spans = draw_scene(scene, start, soft_draw_primitive);
        ASSERT_TRUE(reference == spans) << "round " << round << " prim " << std::hex << scene.regs.prim << " frame "
                                        << scene.regs.context[0].frame << " zbuf " << scene.regs.context[0].zbuf
                                        << " test " << scene.regs.context[0].test << " tex0 "
                                        << scene.regs.context[0].tex0;
    }
}

// Registers and vertices of any value, NaN floats included: both paths stay inside local memory,
// end, and agree.
TEST(SoftSpans, AnyRegisterValueIsSafe) {
    Random rnd(0xbad);
    for (int round = 0; round < 12; ++round) {
        Scene s;
        RegisterState& r = s.regs;
        std::vector<u64> words(sizeof(RegisterState) / 8);
        for (u64& w : words) w = rnd.wide();
        std::memcpy(&r, words.data(), sizeof(RegisterState));
        const u64 type = rnd.pick<u64>({0, 1, 2, 3, 6});
        r.prim = (r.prim & ~7ull) | type;
        s.per_primitive = type == 0 ? 1 : (type == 3 ? 3 : 2);
        for (u32 i = 0; i < s.per_primitive; ++i) {
            Vertex v{};
            std::vector<u32> raw(sizeof(Vertex) / 4);
            for (u32& w : raw) w = rnd.word();
            if (rnd.below(2)) raw[4] = 0x7FC00000;  // Q NaN
            if (rnd.below(2)) raw[5] = 0x7F800000;  // S infinite
            std::memcpy(&v, raw.data(), sizeof(Vertex));
            s.vertices.push_back(v);
        }
        std::vector<u8> start(kLocalMemoryBytes, 0);
        const std::vector<u8> spans = draw_scene(s, start, soft_draw_primitive);
        const std::vector<u8> reference = draw_scene(s, start, soft_draw_primitive_reference);
        EXPECT_TRUE(reference == spans) << "round " << round;
    }
    // Vertex counts the primitive type does not have draw nothing.
    RegisterState r{};
    r.prim = 3;
    Vertex v[3]{};
    soft_draw_primitive(r, v, 2);
    soft_draw_primitive(r, nullptr, 3);
}

}  // namespace
