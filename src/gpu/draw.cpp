/*
 * Turns one primitive at a time into words appended to the current batch, and decides when that
 * batch has to be recorded before the primitive may join it. The path runs from cached register
 * state through derive to a setup, from vertices to pixel floats, and through build_primitive to a
 * record, so a primitive that draws nothing is dropped before the batch is touched. The flush
 * checks come next, and an empty batch then takes its target from the primitive. The texture check
 * combines coarse page ranges with the texel rectangle of the primitive. Two things persist
 * between calls: the derived setup and a count of TEXFLUSH writes.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "common/bits.h"
#include "gpu/batch.h"
#include "gpu/draw.h"
#include "gpu/gpu.h"
#include "gs/state.h"
#include "gs/swizzle.h"

// Draw records: the 25-word setup shared by consecutive primitives with equal state, the 28-word
// primitive record with its pixel bounding box and edge-inclusion bits, and the two rules that flush
// the batch before a primitive: another render target, and a texture that may read what the batch
// draws.
namespace ps2::gpu {

namespace {

// Bits of setup word 0 that this code tests. The positions must follow the packing of s[0] in
// derive, not the registers: kFst comes from PRIM bit 8 but sits at bit 4 here.
enum Flag : u32 {
    kIip = 1u << 0,
    kTme = 1u << 1,
    kFst = 1u << 4,
    kZmsk = 1u << 5,
    kZte = 1u << 9,
};

// What the last draw derived, kept while the state generation, the effective PRIM and the CLUT slot
// stay the same.
struct Derived {
    // False until the first draw, so the initial zero key cannot match a real state by accident.
    bool valid = false;
    // The next three fields are the cache key; a difference in one of them makes draw_primitive
    // derive again.
    u32 generation = 0;
    u64 prim = 0;
    u32 clut = 0;
    std::array<u32, kSetupWords> setup{};
    // Frame and depth buffer packed into one number, so a change of render target is a single
    // comparison.
    u64 target = 0;
    // Pages the whole texture can span, used as a cheap first test before a rectangle is computed.
    Range texture{0, 0};
};
Derived derived;
// Compared with the value a batch stored at its first primitive; a difference means a TEXFLUSH
// came after the batch began.
u64 texflush_count = 0;

u32 bit(u64 value, u32 position) { return static_cast<u32>((value >> position) & 1); }
u32 fbits(float value) { return std::bit_cast<u32>(value); }

// The largest depth value the format can store; formats not named here get the full 32 bits.
u32 zmax_of(u32 zpsm) {
    if (zpsm == gs::kPsmZ24) return 0xFFFFFF;
    if (zpsm == gs::kPsmZ16 || zpsm == gs::kPsmZ16s) return 0xFFFF;
    return 0xFFFFFFFF;
}

// Formats that place a texel at the same word as a 32-bit pixel of equal coordinates, so a
// rectangle in one of them can be compared with pixel boxes in another.
bool in_32bit_family(u32 psm) {
    return psm == gs::kPsmCt32 || psm == gs::kPsmCt24 || psm == gs::kPsmT8h || psm == gs::kPsmT4hl ||
           psm == gs::kPsmT4hh;
}

// Fills the setup and the two values derived from it. The word indices are a contract: cut,
// texel_rect, same_surface and build_primitive read them by number. PRIM bit 9 selects the drawing
// context.
void derive(const gs::RegisterState& state, u64 prim, u32 clut_slot) {
    const gs::Context& c = state.context[bit(prim, 9)];
    std::array<u32, kSetupWords>& s = derived.setup;
    s[0] = bit(prim, 3) | bit(prim, 4) << 1 | bit(prim, 5) << 2 | bit(prim, 6) << 3 | bit(prim, 8) << 4 |
           bit(c.zbuf, 32) << 5 | bit(c.test, 0) << 6 | bit(c.test, 14) << 7 | bit(c.test, 15) << 8 |
           bit(c.test, 16) << 9 | bit(state.pabe, 0) << 10 | bit(state.colclamp, 0) << 11 | bit(c.fba, 0) << 12 |
           bit(c.tex0, 34) << 13 | bit(c.tex1, 5) << 14 | bit(state.texa, 15) << 15;
    // The register counts frame bases in units of 2048 words; times 32 gives 64-word blocks, the
    // unit of the texture base in s[12]. Base 70 becomes 2240, and same_surface can compare the
    // two directly.
    s[1] = field(c.frame, 0, 9) * 32;
    s[2] = field(c.frame, 16, 6);
    s[3] = field(c.frame, 24, 6);
    s[4] = static_cast<u32>(c.frame >> 32);
    s[5] = field(c.zbuf, 0, 9) * 32;
    // The register holds the low four bits of the depth format; adding 0x30 restores the full code
    // that zmax_of compares, so 1 becomes 0x31.
    s[6] = field(c.zbuf, 24, 4) + 0x30;
    // Bits 24-25 and 26-27 are the wrap modes of u and v, which texel_rect takes out again.
    s[7] = field(c.test, 1, 3) | field(c.test, 12, 2) << 4 | field(c.test, 17, 2) << 8 | field(c.alpha, 0, 2) << 12 |
           field(c.alpha, 2, 2) << 14 | field(c.alpha, 4, 2) << 16 | field(c.alpha, 6, 2) << 18 |
           field(c.tex0, 35, 2) << 20 | field(c.clamp, 0, 2) << 24 | field(c.clamp, 2, 2) << 26 |
           field(state.scanmsk, 0, 2) << 28;
    s[8] = field(c.test, 4, 8);
    s[9] = field(c.alpha, 32, 8);
    s[10] = field(c.scissor, 0, 11) | field(c.scissor, 16, 11) << 16;
    s[11] = field(c.scissor, 32, 11) | field(c.scissor, 48, 11) << 16;
    s[12] = field(c.tex0, 0, 14);
    s[13] = field(c.tex0, 14, 6);
    s[14] = field(c.tex0, 20, 6);
    // Sizes are powers of two, and the cap at 10 limits a side to 1024 texels; a field of 15 would
    // otherwise mean 32768.
    const u32 tw = std::min(field(c.tex0, 26, 4), 10u);
    const u32 th = std::min(field(c.tex0, 30, 4), 10u);
    s[15] = tw | th << 8;
    s[16] = field(c.tex0, 51, 4);
    s[17] = field(c.tex0, 56, 5);
    s[18] = field(c.clamp, 4, 10) | field(c.clamp, 14, 10) << 16;
    s[19] = field(c.clamp, 24, 10) | field(c.clamp, 34, 10) << 16;
    s[20] = field(state.texa, 0, 8) | field(state.texa, 32, 8) << 8;
    s[21] = field(state.fogcol, 0, 24);
    s[22] = clut_slot;
    s[23] = zmax_of(s[6]);
    s[24] = kNoDecode;
    // The base takes 14 bits, since 511 * 32 = 16352 fits, then width 6, format 6, depth base 14
    // and depth format 6. The frame write mask is left out, so changing it starts a new setup but
    // not a new batch.
    derived.target = u64{s[1] & 0x3FFF} | u64{s[2]} << 14 | u64{s[3]} << 20 | u64{s[5] & 0x3FFF} << 26 |
                     u64{s[6]} << 40;
    // A region clamp maximum may lie past the nominal size, so the larger one counts: a maximum of
    // 639 with tw 9 gives 640, not 512.
    const s32 width = static_cast<s32>(std::max(field(c.clamp, 14, 10) + 1, 1u << tw));
    const s32 height = static_cast<s32>(std::max(field(c.clamp, 34, 10) + 1, 1u << th));
    derived.texture = page_range(s[14], s[12], s[13], 0, 0, width - 1, height - 1);
}

struct Box {
    s32 x0, y0, x1, y1;
};

// Cuts a box to the scissor rectangle and to 2047; false when nothing is left.
bool cut(Box& b, std::span<const u32, kSetupWords> s) {
    // Corners are inclusive. A box that passes has corners from 0 to 2047, so two of them can be
    // packed into the halves of one word without a sign bit spilling over.
    b.x0 = std::max(b.x0, static_cast<s32>(s[10] & 0xFFFF));
    b.x1 = std::min({b.x1, static_cast<s32>(s[10] >> 16), 2047});
    b.y0 = std::max(b.y0, static_cast<s32>(s[11] & 0xFFFF));
    b.y1 = std::min({b.y1, static_cast<s32>(s[11] >> 16), 2047});
    return b.x1 >= b.x0 && b.y1 >= b.y0;
}

// Float to int for box corners: NaN and values far outside the 2048-pixel space stay outside it.
s32 to_box(double v) {
    // Casting NaN or a huge value to an integer is undefined, so both are replaced first. The
    // limit of 2^30 also leaves room for the one that callers add or subtract afterwards.
    if (std::isnan(v)) return 1 << 30;
    return static_cast<s32>(std::clamp(v, -1073741824.0, 1073741824.0));
}

// The packed corners hold x in the low half and y in the high half. Edges are inclusive, so boxes
// that share one column overlap.
bool boxes_overlap(const TexelRect& r, u32 low, u32 high) {
    const s32 x0 = static_cast<s32>(low & 0xFFFF), y0 = static_cast<s32>(low >> 16);
    const s32 x1 = static_cast<s32>(high & 0xFFFF), y1 = static_cast<s32>(high >> 16);
    return r.x1 >= x0 && x1 >= r.x0 && r.y1 >= y0 && y1 >= r.y0;
}

bool overlaps_pending(const TexelRect& r) {
    const Batch& b = batch();
    // Up to 64 primitives are tested box by box. Beyond that the batch's single box stands in for
    // them, which may report a hit in a gap between primitives; the price is an early flush.
    if (b.primitive_count() < 65) {
        for (std::size_t i = 0; i < b.boxes.size(); i += 2) {
            if (boxes_overlap(r, b.boxes[i], b.boxes[i + 1])) return true;
        }
        return false;
    }
    return r.x1 >= b.box[0] && b.box[2] >= r.x0 && r.y1 >= b.box[1] && b.box[3] >= r.y0;
}

// Whether the primitive's texture reads may see what the batch draws, so the batch must go first.
bool texture_conflict(const std::array<u32, kSetupWords>& s, const Vertex2* v, s32 count, u32 type) {
    Batch& b = batch();
    // With nothing pending there is nothing the texture could miss.
    if (b.primitive_count() == 0) return false;
    update_ranges();
    // Most of the cost is avoided here: if the whole texture shares no pages with the buffers
    // being written, the rectangle is not needed.
    const bool touches = overlaps(derived.texture, b.frame) || (b.depth_write && overlaps(derived.texture, b.depth));
    if (!touches) return false;
    const std::optional<TexelRect> rect = texel_rect(s, v, count, type);
    // Texels that cannot be bounded may lie anywhere in the texture, so the batch is flushed.
    if (!rect) return true;
    const Range bytes = page_range(s[14], s[12], s[13], rect->x0, rect->y0, rect->x1, rect->y1);
    // When the texture is the frame itself, texels and pixels share coordinates and the pending
    // boxes give an exact answer; otherwise byte ranges have to do.
    const bool same = same_surface(s);
    const bool large = rect->x1 - rect->x0 > 63 || rect->y1 - rect->y0 > 63;
    // A read of the same surface spanning at most 64 texels a side, with no TEXFLUSH since the
    // batch began, stays in the batch even if it overlaps. Texels 0 to 63 count as small, 0 to 64
    // as large.
    const bool risky = large || texflush_count != b.texflush_at_start || !same;
    const bool hit = same ? overlaps_pending(*rect) : overlaps(bytes, b.frame);
    if (risky && hit) return true;
    // An overlap with depth being written flushes whatever the size of the read.
    return b.depth_write && overlaps(bytes, b.depth);
}

// Tiles of the sample grid that a pixel box touches.
u64 box_tiles(u32 low, u32 high, u32 scale) {
    // Tiles are 16 samples wide. At scale 2, pixels 5 to 12 are samples 10 to 25, which touch
    // tiles 0 and 1.
    const u64 c0 = scale * (low & 0xFFFF) / 16, c1 = (scale * ((high & 0xFFFF) + 1) - 1) / 16;
    const u64 r0 = scale * (low >> 16) / 16, r1 = (scale * ((high >> 16) + 1) - 1) / 16;
    return (c1 - c0 + 1) * (r1 - r0 + 1);
}

}  // namespace

bool same_surface(std::span<const u32, kSetupWords> s) {
    return s[12] == s[1] && s[13] == s[2] && (s[14] == s[3] || (in_32bit_family(s[14]) && in_32bit_family(s[3])));
}

// Takes the extremes of the vertex coordinates in texels, then widens and wraps them per axis. An
// empty result means unbounded, which texture_conflict treats as a conflict.
std::optional<TexelRect> texel_rect(std::span<const u32, kSetupWords> s, const Vertex2* v, s32 count, u32 type) {
    // Without vertices the rectangle covers everything, so it overlaps whatever it is tested
    // against.
    if (count < 1) return TexelRect{-1000000000, -1000000000, 1000000000, 1000000000};
    const s32 size_u = 1 << (s[15] & 0xFF);
    const s32 size_v = 1 << ((s[15] >> 8) & 0xFF);
    double lo_u = INFINITY, hi_u = -INFINITY, lo_v = INFINITY, hi_v = -INFINITY;
    const bool fst = (s[0] & kFst) != 0;
    for (s32 i = 0; i < count; ++i) {
        double u, t;
        if (fst) {
            // UV coordinates carry four fraction bits.
            u = v[i].u / 16.0;
            t = v[i].v / 16.0;
        } else {
            // A sprite uses the q of its last vertex for both corners.
            const float q = type == 6 ? v[count - 1].q : v[i].q;
            // With positive q at the vertices, interpolated s/q stays between the vertex values;
            // at zero or below that bound fails. The negated comparison also catches NaN.
            if (!(q > 0.0f) || (type == 6 && !(v[0].q > 0.0f))) return std::nullopt;
            u = static_cast<double>(v[i].s / q) * size_u;
            t = static_cast<double>(v[i].t / q) * size_v;
        }
        if (!std::isfinite(u) || !std::isfinite(t)) return std::nullopt;
        lo_u = std::min(lo_u, u);
        hi_u = std::max(hi_u, u);
        lo_v = std::min(lo_v, t);
        hi_v = std::max(hi_v, t);
    }
    struct Axis {
        s32 lo, hi;
        bool bounded;
    };
    const auto axis = [](double mn, double mx, s32 size, u32 mode, s32 min_value, s32 max_value) -> Axis {
        const s32 lo = to_box(std::floor(mn));
        const s32 hi = to_box(std::ceil(mx));
        switch (mode) {
        case 0:
            // Repeat keeps a tight range only inside one period, with a texel to spare on both
            // sides. At size 256, 10.5 to 20.2 gives 9 to 22, while 250 to 256 may wrap and takes
            // 0 to 255.
            if (lo > 0 && hi + 1 < size) return {lo - 1, hi + 1, true};
            return {0, size - 1, true};
        case 1: return {std::clamp(lo - 1, 0, size - 1), std::clamp(hi + 1, 0, size - 1), true};
        case 2: {
            const s32 m = min_value;
            // A maximum below the minimum is raised to it, because std::clamp needs ordered
            // bounds. With a region of 32 to 95, coordinates 40 to 120 give 39 to 95.
            const s32 big = std::max(max_value, min_value);
            return {lo > m ? std::min(big, lo - 1) : m, std::clamp(hi + 1, m, big), true};
        }
        // Region repeat combines coordinates with bit masks, which can scatter neighbouring
        // texels, so no range is claimed.
        default: return {0, 0, false};
        }
    };
    const Axis a = axis(lo_u, hi_u, size_u, (s[7] >> 24) & 3, static_cast<s32>(s[18] & 0xFFFF),
                        static_cast<s32>(s[18] >> 16));
    const Axis b = axis(lo_v, hi_v, size_v, (s[7] >> 26) & 3, static_cast<s32>(s[19] & 0xFFFF),
                        static_cast<s32>(s[19] >> 16));
    if (!a.bounded || !b.bounded) return std::nullopt;
    return TexelRect{std::max(a.lo, 0), std::max(b.lo, 0), std::max(a.hi, 0), std::max(b.hi, 0)};
}

// Fills the record for one shape and computes its pixel box; the shared cut at the end rejects
// boxes outside the scissor. The record may be partly filled when the result is false, so the
// caller must drop it then.
bool build_primitive(std::span<const u32, kSetupWords> s, const Vertex2* v, s32 count, u32 type, u32 scale,
                     std::array<u32, kPrimWords>& p) {
    // Words a shape does not use stay zero instead of carrying over from the caller's array.
    p.fill(0);
    const bool fst = (s[0] & kFst) != 0;
    const bool iip = (s[0] & kIip) != 0;
    // UV values go in undivided, still in sixteenths of a texel, with q set to 1.
    const auto stq = [&](u32 at, const Vertex2& x) {
        p[at] = fbits(fst ? static_cast<float>(x.u) : x.s);
        p[at + 1] = fbits(fst ? static_cast<float>(x.v) : x.t);
        p[at + 2] = fbits(fst ? 1.0f : x.q);
    };
    Box box{};
    switch (type) {
    case 0: {
        const s32 x = to_box(std::trunc(v[0].x));
        const s32 y = to_box(std::trunc(v[0].y));
        box = {x, y, x, y};
        Box clipped = box;
        if (!cut(clipped, s) || clipped.x0 != x || clipped.y0 != y) return false;
        // Word 1 tells the shapes apart: 0 triangle, 1 sprite, 2 line, 3 point.
        p[1] = 3;
        // A point stores integer coordinates here, where the other shapes store float bits.
        p[4] = static_cast<u32>(x);
        p[5] = static_cast<u32>(y);
        p[11] = v[0].fog;
        p[12] = v[0].rgba;
        stq(15, v[0]);
        p[24] = v[0].z;
        break;
    }
    case 1:
    case 2: {
        // The box is one pixel larger on every side than the span of the two ends.
        box = {to_box(std::floor(std::min(v[0].x, v[1].x))) - 1, to_box(std::floor(std::min(v[0].y, v[1].y))) - 1,
               to_box(std::ceil(std::max(v[0].x, v[1].x))) + 1, to_box(std::ceil(std::max(v[0].y, v[1].y))) + 1};
        p[1] = 2;
        p[4] = fbits(v[0].x);
        p[5] = fbits(v[0].y);
        p[6] = fbits(v[1].x);
        p[7] = fbits(v[1].y);
        const float steps = std::max(std::fabs(v[1].x - v[0].x), std::fabs(v[1].y - v[0].y));
        p[8] = steps > 0.0f && steps < 65536.0f ? static_cast<u32>(steps) : 0;
        p[11] = v[0].fog | u32{v[1].fog} << 8;
        // Flat shading takes the colour of the last vertex, so both colour words become equal.
        p[12] = iip ? v[0].rgba : v[1].rgba;
        p[13] = v[1].rgba;
        stq(15, v[0]);
        stq(18, v[1]);
        p[24] = v[0].z;
        // Subtracting in 64 bits keeps the sign: from 10 to 4 is -6, where unsigned words would
        // wrap.
        p[25] = fbits(static_cast<float>(s64{v[1].z} - s64{v[0].z}));
        break;
    }
    case 6: {
        // The left and top edges are included, the right and bottom are not: 10.0 to 20.0 covers
        // 10 to 19, and 10.5 to 20.5 covers 11 to 20. A sprite of zero width ends before it
        // starts, and the cut rejects it.
        box = {to_box(std::ceil(std::min(v[0].x, v[1].x))), to_box(std::ceil(std::min(v[0].y, v[1].y))),
               to_box(std::ceil(std::max(v[0].x, v[1].x))) - 1, to_box(std::ceil(std::max(v[0].y, v[1].y))) - 1};
        p[1] = 1;
        p[4] = fbits(v[0].x);
        p[5] = fbits(v[0].y);
        // The extents keep their sign, so a sprite given from right to left stays mirrored.
        p[6] = fbits(v[1].x - v[0].x);
        p[7] = fbits(v[1].y - v[0].y);
        p[11] = v[0].fog | u32{v[1].fog} << 8;
        p[12] = v[0].rgba;
        p[13] = v[1].rgba;
        stq(15, v[0]);
        stq(18, v[1]);
        // The depth of a sprite is that of its second vertex.
        p[24] = v[1].z;
        break;
    }
    case 3:
    case 4:
    case 5: {
        if (count < 3) return false;
        // Twice the signed area; its sign is the winding. Zero means the corners lie on one line.
        const float area = (v[1].x - v[0].x) * (v[2].y - v[0].y) - (v[1].y - v[0].y) * (v[2].x - v[0].x);
        if (area == 0.0f || std::isnan(area)) return false;
        const float n = static_cast<float>(scale);
        const float min_x = std::min({v[0].x, v[1].x, v[2].x});
        const float min_y = std::min({v[0].y, v[1].y, v[2].y});
        // The first sample at or past the minimum decides the first pixel. With a minimum of 10.3,
        // scale 1 starts at pixel 11, but scale 2 has a sample at 10.5 and starts at pixel 10.
        box = {to_box(std::floor(std::ceil(min_x * n) / n)), to_box(std::floor(std::ceil(min_y * n) / n)),
               to_box(std::ceil(std::max({v[0].x, v[1].x, v[2].x}))) - 1,
               to_box(std::ceil(std::max({v[0].y, v[1].y, v[2].y}))) - 1};
        p[1] = 0;
        for (u32 i = 0; i < 3; ++i) {
            p[4 + 2 * i] = fbits(v[i].x);
            p[5 + 2 * i] = fbits(v[i].y);
            p[12 + i] = iip ? v[i].rgba : v[2].rgba;
            stq(15 + 3 * i, v[i]);
        }
        // The shader divides by the area as the software renderer does: a product with the reciprocal
        // can land an ulp below a weight that sums to a whole colour value, which then truncates.
        p[10] = fbits(area);
        p[11] = v[0].fog | u32{v[1].fog} << 8 | u32{v[2].fog} << 16;
        p[24] = v[0].z;
        p[25] = fbits(static_cast<float>(s64{v[1].z} - s64{v[0].z}));
        p[26] = fbits(static_cast<float>(s64{v[2].z} - s64{v[0].z}));
        // Multiplying by the winding makes the edge rule below give the same answer for both
        // vertex orders.
        const float sign = area > 0.0f ? 1.0f : -1.0f;
        // Decides whether samples exactly on an edge belong to the triangle. For two triangles on
        // opposite sides of a shared edge the signs are opposite, so one of them owns it and such
        // samples are neither drawn twice nor left out.
        const auto include = [&](const Vertex2& a, const Vertex2& b) {
            const float dy = (a.y - b.y) * sign;
            return dy > 0.0f || (dy == 0.0f && (b.x - a.x) * sign > 0.0f);
        };
        // Bit i is the edge opposite vertex i. Corners (0,0), (4,0), (0,4) include the top and
        // left edges but not the slanted one, which gives 6.
        p[27] = (include(v[1], v[2]) ? 1u : 0u) | (include(v[2], v[0]) ? 2u : 0u) | (include(v[0], v[1]) ? 4u : 0u);
        break;
    }
    default: return false;
    }
    if (!cut(box, s)) return false;
    p[2] = static_cast<u32>(box.x0) | static_cast<u32>(box.y0) << 16;
    p[3] = static_cast<u32>(box.x1) | static_cast<u32>(box.y1) << 16;
    return true;
}

void draw_primitive(const gs::RegisterState& state, const gs::Vertex* vertices, s32 count) {
    // Bytes uploaded before this primitive must land before it, as it may draw over them or sample
    // them.
    drain_transfer();
    // Batches recorded without a submission in between (a frame of many render targets) must not
    // outgrow the data buffer.
    if (data_words().size() > kDataWordsLimit) {
        record_batch();
        submit();
    }
    const u64 prim = gs::effective_attributes(state);
    const u32 clut = current_clut_slot();
    const u32 generation = gs::state_generation();
    if (!derived.valid || derived.generation != generation || derived.prim != prim || derived.clut != clut) {
        derive(state, prim, clut);
        derived.valid = true;
        derived.generation = generation;
        derived.prim = prim;
        derived.clut = clut;
    }
    const std::array<u32, kSetupWords>& s = derived.setup;
    const u32 type = static_cast<u32>(state.prim & 7);
    const gs::Context& c = state.context[bit(prim, 9)];
    // Positions and offsets have four fraction bits; subtracting as signed integers first keeps
    // them exact, so 32776 - 32768 = 8 becomes 0.5 pixels.
    const s32 ofx = static_cast<s32>(c.xyoffset & 0xFFFF);
    const s32 ofy = static_cast<s32>((c.xyoffset >> 32) & 0xFFFF);
    Vertex2 v[3] = {};
    const s32 n = std::clamp(count, 0, 3);
    for (s32 i = 0; i < n; ++i) {
        const gs::Vertex& g = vertices[i];
        v[i] = {static_cast<float>(static_cast<s32>(g.x) - ofx) / 16.0f,
                static_cast<float>(static_cast<s32>(g.y) - ofy) / 16.0f,
                g.z, g.rgba, g.s, g.t, g.q, g.u, g.v, g.f};
    }
    std::array<u32, kPrimWords> record;
    // Leaving here costs no flush, since the batch has not been looked at yet.
    if (!build_primitive(s, v, n, type, scale_for_binning(), record)) return;

    Batch& b = batch();
    // A batch has one frame and depth buffer.
    if (b.has_target && b.target != derived.target) record_batch();
    const u64 tiles = box_tiles(record[2], record[3], scale_for_binning());
    if (b.tile_entries + tiles > kTileEntriesLimit) record_batch();
    if ((s[0] & kTme) != 0 && texture_conflict(s, v, n, type)) record_batch();
    // Reached for a fresh batch and also after one of the flushes above, so the target fields
    // match the first primitive stored.
    if (b.primitive_count() == 0) {
        b.has_target = true;
        b.target = derived.target;
        b.fbp = s[1];
        b.fbw = s[2];
        b.fpsm = s[3];
        b.zbp = s[5];
        b.zpsm = s[6];
        b.texflush_at_start = texflush_count;
        b.depth_test = false;
        b.depth_write = false;
    }
    // Every primitive of the batch, the first included, counts for its depth use.
    b.depth_test = b.depth_test || (s[0] & kZte) != 0;
    if (!b.depth_write) b.depth_write = (s[0] & kZte) != 0 && (s[0] & kZmsk) == 0;
    const std::size_t setups = b.setups.size() / kSetupWords;
    // The comparison is with the last setup alone, so states A, B, A store three setups, while A,
    // A, B store two.
    if (setups == 0 || !std::equal(s.begin(), s.end(), b.setups.end() - kSetupWords)) {
        b.setups.insert(b.setups.end(), s.begin(), s.end());
        record[0] = static_cast<u32>(setups);
    } else {
        record[0] = static_cast<u32>(setups - 1);
    }
    if ((s[0] & kTme) != 0) {
        const Range& t = derived.texture;
        // A range inside one already listed adds nothing.
        const bool listed = std::any_of(b.textures.begin(), b.textures.end(),
                                        [&](const Range& r) { return r.start <= t.start && t.end <= r.end; });
        if (!listed) b.textures.push_back(t);
    }
    b.tile_entries += tiles;
    b.primitives.insert(b.primitives.end(), record.begin(), record.end());
    b.boxes.push_back(record[2]);
    b.boxes.push_back(record[3]);
    widen_box(record[2], record[3]);
    if (b.primitives.size() * 4 > kPrimitiveBytesLimit) record_batch();
}

void count_write() { ++texflush_count; }

}  // namespace ps2::gpu
