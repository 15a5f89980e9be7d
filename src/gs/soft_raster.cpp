/*
 * Turns one primitive's vertices into pixels. The draw template checks the input, decodes the
 * registers and branches on the primitive type; sprites and triangles go through a setup step that
 * yields a box clipped to the scissor, while points and lines go straight to soft_draw_pixel. The
 * two public entry points differ only in the template flag, which decides whether a span loop is
 * tried before the plain walk over the box. SoftwareRenderer wraps the span version behind the
 * Renderer interface.
 */
#include <algorithm>
#include <cmath>

#include "gs/renderer.h"
#include "gs/soft_pipeline.h"

// The software renderer's rasterizers: the draw state is decoded once per primitive, and every covered
// pixel goes to the pixel stage, through a span loop where one serves and pixel by pixel otherwise.
namespace ps2::gs {

namespace {

using soft::Box;
using soft::Sprite;
using soft::Triangle;

constexpr u32 kPoint = 0;
constexpr u32 kTriangle = 3;
constexpr u32 kTriangleFan = 5;
constexpr u32 kSprite = 6;

// With uv set, S and T carry the integer U and V and Q is 1, so later steps can treat both
// coordinate kinds through the same fields.
SoftFragment vertex_fragment(const Vertex& v, bool uv) {
    SoftFragment f{};
    f.r = static_cast<float>(v.rgba & 0xFF);
    f.g = static_cast<float>((v.rgba >> 8) & 0xFF);
    f.b = static_cast<float>((v.rgba >> 16) & 0xFF);
    f.a = static_cast<float>(v.rgba >> 24);
    f.s = uv ? static_cast<float>(v.u) : v.s;
    f.t = uv ? static_cast<float>(v.v) : v.t;
    f.q = uv ? 1.0f : v.q;
    f.fog = static_cast<float>(v.f);
    // A float holds 24 significant bits and would turn a depth of 16777217 into 16777216; a double
    // holds 32-bit depths exactly.
    f.z = static_cast<double>(v.z);
    return f;
}

void draw_point(const SoftDrawState& state, const Vertex& v) {
    const float x = soft::screen(v.x, state.offset_x);
    const float y = soft::screen(v.y, state.offset_y);
    soft_draw_pixel(state, static_cast<s32>(x), static_cast<s32>(y), vertex_fragment(v, state.uv));
}

// Steps one pixel at a time along the longer axis and leaves out the end point, so a line that
// continues from there does not draw it twice. From (0,0) to (4,2), n is 4 and the pixels are
// (0,0), (1,1), (2,1) and (3,2), halves being rounded away from zero.
void draw_line(const SoftDrawState& state, const Vertex* v) {
    const float x0 = soft::screen(v[0].x, state.offset_x);
    const float y0 = soft::screen(v[0].y, state.offset_y);
    const float dx = soft::screen(v[1].x, state.offset_x) - x0;
    const float dy = soft::screen(v[1].y, state.offset_y) - y0;
    const s32 n = static_cast<s32>(std::max(std::fabs(dx), std::fabs(dy)));
    // A line shorter than one pixel still draws its start; the test on n in the loop then avoids
    // dividing zero by zero.
    const s32 count = n >= 2 ? n : 1;
    const SoftFragment f0 = vertex_fragment(v[0], state.uv);
    const SoftFragment f1 = vertex_fragment(v[1], state.uv);
    // Flat shading takes the second vertex's colour at both ends. Texture coordinates, fog and
    // depth are still interpolated.
    const SoftFragment& start = state.gouraud ? f0 : f1;
    for (s32 i = 0; i < count; ++i) {
        const float t = n == 0 ? 0.0f : static_cast<float>(i) / static_cast<float>(n);
        const float u = 1.0f - t;
        SoftFragment f{};
        f.r = start.r * u + f1.r * t;
        f.g = start.g * u + f1.g * t;
        f.b = start.b * u + f1.b * t;
        f.a = start.a * u + f1.a * t;
        f.s = f0.s * u + f1.s * t;
        f.t = f0.t * u + f1.t * t;
        f.q = state.uv ? 1.0f : f0.q * u + f1.q * t;
        f.fog = f0.fog * u + f1.fog * t;
        f.z = static_cast<double>(t) * f1.z + (1.0 - static_cast<double>(t)) * f0.z;
        const s32 px = static_cast<s32>(std::lroundf(x0 + dx * t));
        const s32 py = static_cast<s32>(std::lroundf(y0 + dy * t));
        soft_draw_pixel(state, px, py, f);
    }
}

// Colour, fog, depth and Q come from the second vertex; the first adds only its position and
// texture coordinates. The corners keep their vertex order, so each stays paired with its own
// coordinates, and only the box is sorted.
Sprite sprite_setup(const SoftDrawState& state, const Vertex* v) {
    Sprite s{};
    s.x0 = soft::screen(v[0].x, state.offset_x);
    s.y0 = soft::screen(v[0].y, state.offset_y);
    s.x1 = soft::screen(v[1].x, state.offset_x);
    s.y1 = soft::screen(v[1].y, state.offset_y);
    const SoftFragment f0 = vertex_fragment(v[0], state.uv);
    s.base = vertex_fragment(v[1], state.uv);
    s.s0 = f0.s;
    s.t0 = f0.t;
    s.s1 = s.base.s;
    s.t1 = s.base.t;
    s.box = soft::clip_box(state, std::min(s.x0, s.x1), std::max(s.x0, s.x1), std::min(s.y0, s.y1),
                           std::max(s.y0, s.y1));
    return s;
}

// False for a degenerate triangle, which draws nothing.
bool triangle_setup(const SoftDrawState& state, const Vertex* v, Triangle& tri) {
    for (int i = 0; i < 3; ++i) {
        tri.x[i] = soft::screen(v[i].x, state.offset_x);
        tri.y[i] = soft::screen(v[i].y, state.offset_y);
        const SoftFragment f = vertex_fragment(v[i], state.uv);
        tri.r[i] = f.r;
        tri.g[i] = f.g;
        tri.b[i] = f.b;
        tri.a[i] = f.a;
        tri.s[i] = f.s;
        tri.t[i] = f.t;
        tri.q[i] = f.q;
        tri.fog[i] = f.fog;
        tri.z[i] = f.z;
    }
    // Twice the signed area: (0,0), (4,0), (0,4) gives 16, and swapping two vertices gives -16.
    // Zero means the corners lie on one line.
    tri.area = (tri.x[1] - tri.x[0]) * (tri.y[2] - tri.y[0]) - (tri.y[1] - tri.y[0]) * (tri.x[2] - tri.x[0]);
    if (tri.area == 0.0f) return false;
    tri.positive = tri.area > 0.0f;
    const float sign = tri.positive ? 1.0f : -1.0f;
    // Edge k runs from vertex (k + 1) mod 3 to (k + 2) mod 3. Of two triangles sharing an edge, the
    // one that owns it draws the pixels exactly on it.
    for (int k = 0; k < 3; ++k) {
        const int a = (k + 1) % 3;
        const int b = (k + 2) % 3;
        // The sign makes the rule independent of winding. In the triangle (0,0), (4,0), (0,4), the
        // left edge has down = 4 and is owned, the top edge has down = 0 but runs right and is
        // owned, and the slanted edge has down = -4 and is not. A neighbour on the other side of
        // an edge gets the opposite result.
        const float down = (tri.y[a] - tri.y[b]) * sign;
        tri.owns[k] = down > 0.0f || (down == 0.0f && (tri.x[b] - tri.x[a]) * sign > 0.0f);
    }
    tri.gouraud = state.gouraud;
    tri.uv = state.uv;
    tri.box = soft::clip_box(state, std::min({tri.x[0], tri.x[1], tri.x[2]}), std::max({tri.x[0], tri.x[1], tri.x[2]}),
                             std::min({tri.y[0], tri.y[1], tri.y[2]}), std::max({tri.y[0], tri.y[1], tri.y[2]}));
    return true;
}

// Every pixel of the box is covered, so no edge test is needed. Rows run top down and left to
// right, as in the span loops; the order shows when a sprite samples its own target.
void pixels_sprite(const SoftDrawState& state, const Sprite& sprite) {
    for (s32 py = sprite.box.y0; py <= sprite.box.y1; ++py) {
        for (s32 px = sprite.box.x0; px <= sprite.box.x1; ++px) {
            soft_draw_pixel(state, px, py, soft::sprite_fragment(sprite, px, py));
        }
    }
}

void pixels_triangle(const SoftDrawState& state, const Triangle& tri) {
    for (s32 py = tri.box.y0; py <= tri.box.y1; ++py) {
        for (s32 px = tri.box.x0; px <= tri.box.x1; ++px) {
            SoftFragment f{};
            if (soft::triangle_fragment(tri, px, py, f)) soft_draw_pixel(state, px, py, f);
        }
    }
}

// Strips and fans arrive one triangle at a time, so they need three vertices like a single
// triangle; lines and sprites need two.
u32 vertices_needed(u32 type) {
    if (type == kPoint) return 1;
    if (type >= kTriangle && type <= kTriangleFan) return 3;
    return 2;
}

template <bool kSpans>
void draw(const RegisterState& regs, const Vertex* vertices, u32 count) {
    // The type comes from prim even when the attribute bits are taken from prmode.
    const u32 type = static_cast<u32>(regs.prim & 7);
    if (type == 7 || vertices == nullptr || count < vertices_needed(type)) return;
    const SoftDrawState state = soft_draw_state(regs);
    if (type == kPoint) {
        draw_point(state, vertices[0]);
    } else if (type == kSprite) {
        const Sprite sprite = sprite_setup(state, vertices);
        // A sprite wholly outside the scissor ends here, so the span code can count on at least
        // one pixel when it sizes its texel area.
        if (sprite.box.x0 > sprite.box.x1 || sprite.box.y0 > sprite.box.y1) return;
        if (!kSpans || !soft::span_sprite(state, sprite)) pixels_sprite(state, sprite);
    } else if (type >= kTriangle) {
        Triangle tri{};
        if (!triangle_setup(state, vertices, tri)) return;
        if (tri.box.x0 > tri.box.x1 || tri.box.y0 > tri.box.y1) return;
        // The span loop returns false before it has written anything, so the fallback never blends
        // a pixel twice.
        if (!kSpans || !soft::span_triangle(state, tri)) pixels_triangle(state, tri);
    } else {
        // Types 1 and 2 are what remains: both draw one segment from two vertices.
        draw_line(state, vertices);
    }
}

class SoftwareRenderer final : public Renderer {
public:
    void draw_primitive(const RegisterState& state, const Vertex* vertices, u32 count) override {
        soft_draw_primitive(state, vertices, count);
    }
};

}  // namespace

void soft_draw_primitive(const RegisterState& state, const Vertex* vertices, u32 count) {
    draw<true>(state, vertices, count);
}

void soft_draw_primitive_reference(const RegisterState& state, const Vertex* vertices, u32 count) {
    draw<false>(state, vertices, count);
}

// Built on the first call and kept until the program ends; callers do not own it.
Renderer& software_renderer() {
    static SoftwareRenderer renderer;
    return renderer;
}

}  // namespace ps2::gs
