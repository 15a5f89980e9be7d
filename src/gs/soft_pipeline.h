#pragma once
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gs/soft_renderer.h"

// The steps of the software pixel stage as inline pieces. The reference pixel path and the span loops
// both build on them, so the two can differ only in how they reach local memory. The per-pixel
// steps are forced inline: the span loops are only fast with them folded in.
namespace ps2::gs::soft {

struct Rgba {
    s32 r, g, b, a;
};

inline s32 clamp_channel(s32 value) { return value < 0 ? 0 : (value > 255 ? 255 : value); }

// Guest floats reach integer conversions here. NaN reads as 0 and magnitudes beyond anything a wrap
// mode can tell apart saturate, so no guest value makes a conversion undefined and one more texel
// still fits.
inline s32 to_int(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 1073741824.0f) return 1 << 30;
    if (value <= -1073741824.0f) return -(1 << 30);
    return static_cast<s32>(value);
}

// A 0..255 float channel truncated; NaN and negatives give 0.
inline s32 unit_channel(float value) {
    if (!(value > 0.0f)) return 0;
    if (value >= 255.0f) return 255;
    return static_cast<s32>(value);
}

inline u32 pack(const Rgba& c) {
    return static_cast<u32>(c.r) | static_cast<u32>(c.g) << 8 | static_cast<u32>(c.b) << 16 |
           static_cast<u32>(c.a) << 24;
}

inline u32 depth_max(u32 z_format) {
    if (z_format == kPsmZ24) return 0xFFFFFF;
    if (z_format == kPsmZ16 || z_format == kPsmZ16s) return 0xFFFF;
    return 0xFFFFFFFF;
}

inline u32 depth_value(double z, u32 zmax) {
    if (!(z > 0.0)) return 0;
    if (z >= static_cast<double>(zmax)) return zmax;
    return static_cast<u32>(z);
}

inline bool scan_masked(const SoftDrawState& state, s32 py) {
    return (state.scan_mask == 2 && (py & 1) == 0) || (state.scan_mask == 3 && (py & 1) == 1);
}

// 16-bit colours carry 5 bits per channel, widened without replicating the high bits.
inline u32 expand16_rgb(u32 c) { return (c & 0x1F) << 3 | ((c >> 5) & 0x1F) << 11 | ((c >> 10) & 0x1F) << 19; }

inline u32 expand16_texel(const SoftDrawState& state, u32 c) {
    u32 alpha = 0;
    if (c & 0x8000) {
        alpha = state.ta1;
    } else if ((c & 0x7FFF) != 0 || !state.aem) {
        alpha = state.ta0;
    }
    return expand16_rgb(c) | alpha << 24;
}

inline u32 expand24_texel(const SoftDrawState& state, u32 t) {
    if ((t & 0xFFFFFF) == 0 && state.aem) return 0;
    return state.ta0 << 24 | (t & 0xFFFFFF);
}

inline u32 clut_texel(const SoftDrawState& state, u32 index) {
    const u32 entry = state.clut[index & 0x1FF];
    return state.cpsm < 2 ? entry : expand16_texel(state, entry & 0xFFFF);
}

// A raw texel as read_pixel gives it, converted to RGBA by the texture format.
[[gnu::always_inline]] inline u32 convert_texel(const SoftDrawState& state, u32 t) {
    switch (state.tex_format) {
        case kPsmCt24:
        case kPsmZ24:
            return expand24_texel(state, t);
        case kPsmCt16:
        case kPsmCt16s:
        case kPsmZ16:
        case kPsmZ16s:
            return expand16_texel(state, t);
        case kPsmT8:
        case kPsmT8h:
            return clut_texel(state, t & 0xFF);
        case kPsmT4:
        case kPsmT4hl:
        case kPsmT4hh:
            return clut_texel(state, (state.csa & 0xF) * 16 + (t & 0xF));
        default:
            return t;
    }
}

[[gnu::always_inline]] inline s32 wrap(s32 c, u32 mode, u32 exponent, u32 lo, u32 hi) {
    const s32 last = (1 << exponent) - 1;
    switch (mode) {
        case 0:
            return c & last;
        case 1:
            return c < 0 ? 0 : (c < last ? c : last);
        case 2:
            if (c < static_cast<s32>(lo)) return static_cast<s32>(lo);
            return c < static_cast<s32>(hi) ? c : static_cast<s32>(hi);
        default:
            return static_cast<s32>((static_cast<u32>(c) & lo) | hi);
    }
}

[[gnu::always_inline]] inline void texel_position(const SoftDrawState& state, const SoftFragment& f, float& u, float& v) {
    if (state.uv) {
        u = f.s * 0.0625f;
        v = f.t * 0.0625f;
        return;
    }
    const float q = f.q == 0.0f ? 1.0f : f.q;
    u = (f.s / q) * static_cast<float>(1u << state.tw);
    v = (f.t / q) * static_cast<float>(1u << state.th);
}

// One axis of a sample: the texel and, with bilinear filtering, the first of two texels and the
// weight of the second.
struct TexelAxis {
    s32 texel;
    float weight;
};

[[gnu::always_inline]] inline TexelAxis texel_axis(bool bilinear, float c) {
    if (!bilinear) return {to_int(std::floor(c)), 0.0f};
    const float shifted = c - 0.5f;
    const float first = std::floor(shifted);
    return {to_int(first), shifted - first};
}

// Per channel: top = t00 + (t10 - t00) fu, bottom likewise, value = top + (bottom - top) fv + 0.5,
// limited to 0..255 and truncated. The four channels go through the vector unit at once where there
// is one; each lane rounds exactly as the scalar form does.
[[gnu::always_inline]] inline u32 bilinear(u32 t00, u32 t10, u32 t01, u32 t11, float fu, float fv) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const auto lanes = [zero](u32 t) {
        const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(t));
        return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
    };
    const __m128 c00 = lanes(t00);
    const __m128 c10 = lanes(t10);
    const __m128 c01 = lanes(t01);
    const __m128 c11 = lanes(t11);
    const __m128 wu = _mm_set1_ps(fu);
    const __m128 top = _mm_add_ps(c00, _mm_mul_ps(_mm_sub_ps(c10, c00), wu));
    const __m128 bottom = _mm_add_ps(c01, _mm_mul_ps(_mm_sub_ps(c11, c01), wu));
    __m128 value = _mm_add_ps(_mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), _mm_set1_ps(fv))), _mm_set1_ps(0.5f));
    // As unit_channel: NaN and values not above 0 give 0, the rest at most 255.
    value = _mm_and_ps(value, _mm_cmpgt_ps(value, _mm_setzero_ps()));
    value = _mm_min_ps(value, _mm_set1_ps(255.0f));
    __m128i channels = _mm_cvttps_epi32(value);
    channels = _mm_packs_epi32(channels, channels);
    return static_cast<u32>(_mm_cvtsi128_si32(_mm_packus_epi16(channels, channels)));
#else
    u32 out = 0;
    for (u32 shift = 0; shift < 32; shift += 8) {
        const float c00 = static_cast<float>((t00 >> shift) & 0xFF);
        const float c10 = static_cast<float>((t10 >> shift) & 0xFF);
        const float c01 = static_cast<float>((t01 >> shift) & 0xFF);
        const float c11 = static_cast<float>((t11 >> shift) & 0xFF);
        const float top = c00 + (c10 - c00) * fu;
        const float bottom = c01 + (c11 - c01) * fu;
        out |= static_cast<u32>(unit_channel(top + (bottom - top) * fv + 0.5f)) << shift;
    }
    return out;
#endif
}

// fetch(u, v) gives the RGBA texel at integer texel coordinates.
template <class Fetch>
[[gnu::always_inline]] inline u32 sample_at(const SoftDrawState& state, TexelAxis u, TexelAxis v, Fetch&& fetch) {
    if (!state.bilinear) return fetch(u.texel, v.texel);
    return bilinear(fetch(u.texel, v.texel), fetch(u.texel + 1, v.texel), fetch(u.texel, v.texel + 1),
                    fetch(u.texel + 1, v.texel + 1), u.weight, v.weight);
}

// The texture function on the vertex colour c and an RGBA texel, as a packed RGBA word. The four
// channels go through the vector unit at once where there is one: products of two bytes fit 16-bit
// lanes unsigned, and the saturating pack clamps exactly as clamp_channel does.
[[gnu::always_inline]] inline u32 texture_function(const SoftDrawState& state, const Rgba& c, u32 texel) {
    const u32 vertex_alpha = static_cast<u32>(c.a) << 24;
    if (state.tfx == 1) return state.tcc ? texel : (texel & 0xFFFFFFu) | vertex_alpha;
#if defined(__SSE2__)
    const __m128i t = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(texel)), _mm_setzero_si128());
    // Modulate multiplies the alpha too; the highlights take At x 128 >> 7 = At and add Av to it
    // (highlight) or not (highlight2).
    const bool modulate = state.tfx == 0;
    const __m128i v = _mm_setr_epi16(static_cast<short>(c.r), static_cast<short>(c.g), static_cast<short>(c.b),
                                     static_cast<short>(modulate ? c.a : 128), 0, 0, 0, 0);
    __m128i m = _mm_srli_epi16(_mm_mullo_epi16(t, v), 7);
    if (!modulate) {
        const short av = static_cast<short>(c.a);
        m = _mm_add_epi16(m, _mm_setr_epi16(av, av, av, state.tfx == 2 ? av : short{0}, 0, 0, 0, 0));
    }
    const u32 out = static_cast<u32>(_mm_cvtsi128_si32(_mm_packus_epi16(m, m)));
#else
    const s32 tr = static_cast<s32>(texel & 0xFF);
    const s32 tg = static_cast<s32>((texel >> 8) & 0xFF);
    const s32 tb = static_cast<s32>((texel >> 16) & 0xFF);
    const s32 ta = static_cast<s32>(texel >> 24);
    const s32 add = state.tfx == 0 ? 0 : c.a;
    const s32 alpha = state.tfx == 0 ? (ta * c.a) >> 7 : (state.tfx == 2 ? ta + c.a : ta);
    const u32 out = pack({clamp_channel(((tr * c.r) >> 7) + add), clamp_channel(((tg * c.g) >> 7) + add),
                          clamp_channel(((tb * c.b) >> 7) + add), clamp_channel(alpha)});
#endif
    return state.tcc ? out : (out & 0xFFFFFFu) | vertex_alpha;
}

inline bool alpha_passes(u32 method, s32 a, s32 ref) {
    switch (method) {
        case 0: return false;
        case 1: return true;
        case 2: return a < ref;
        case 3: return a <= ref;
        case 4: return a == ref;
        case 5: return a >= ref;
        case 6: return a > ref;
        default: return a != ref;
    }
}

// A fragment after texturing, fog and the alpha test: what the tests and writes still need.
struct Shaded {
    u32 colour;
    u32 z;
    bool drop;          // the alpha test failed with AFAIL 0
    bool write_colour;  // cleared by AFAIL 2
    bool write_z;       // cleared by AFAIL 1 and 3
    bool keep_alpha;    // AFAIL 3
};

// A fragment's colour, fog and depth as integers, the inputs of the texture function.
struct FragmentValues {
    Rgba colour;
    s32 fog;
    u32 z;
};

[[gnu::always_inline]] inline FragmentValues fragment_values(const SoftFragment& f, u32 zmax) {
    return {{clamp_channel(to_int(f.r)), clamp_channel(to_int(f.g)), clamp_channel(to_int(f.b)), clamp_channel(to_int(f.a))},
            clamp_channel(to_int(f.fog)),
            depth_value(f.z, zmax)};
}

// texel() gives the sampled RGBA texel; it is called only for textured primitives.
template <class Texel>
[[gnu::always_inline]] inline Shaded shade_values(const SoftDrawState& state, const FragmentValues& in, Texel&& texel) {
    Shaded out{0, in.z, false, true, true, false};
    u32 colour = state.textured ? texture_function(state, in.colour, texel()) : pack(in.colour);
    if (state.fog) {
        const s32 k = in.fog;
        u32 fogged = colour & 0xFF000000u;
        for (u32 shift = 0; shift < 24; shift += 8) {
            const s32 f = static_cast<s32>((state.fog_colour >> shift) & 0xFF);
            const s32 channel = static_cast<s32>((colour >> shift) & 0xFF);
            fogged |= static_cast<u32>((f * (255 - k) + channel * k) >> 8) << shift;
        }
        colour = fogged;
    }
    if (state.alpha_test && !alpha_passes(state.alpha_method, static_cast<s32>(colour >> 24), static_cast<s32>(state.alpha_ref))) {
        switch (state.alpha_fail) {
            case 0: out.drop = true; break;
            case 1: out.write_z = false; break;
            case 2: out.write_colour = false; break;
            default:
                out.write_z = false;
                out.keep_alpha = true;
                break;
        }
    }
    out.colour = colour;
    return out;
}

// Depth value, colour, texture, fog and alpha test of one fragment.
template <class Fetch>
[[gnu::always_inline]] inline Shaded shade(const SoftDrawState& state, const SoftFragment& f, u32 zmax, Fetch&& fetch) {
    return shade_values(state, fragment_values(f, zmax), [&] {
        float u = 0.0f;
        float v = 0.0f;
        texel_position(state, f, u, v);
        return sample_at(state, texel_axis(state.bilinear, u), texel_axis(state.bilinear, v), fetch);
    });
}

// The frame pixel as the tests and blending see it.
inline u32 expand_frame24(u32 raw) { return (raw & 0xFFFFFF) | 0x80000000u; }
inline u32 expand_frame16(u32 raw) { return expand16_rgb(raw) | ((raw & 0x8000) ? 0x80000000u : 0u); }
// An RGBA word down to 16 bits: bit 31 becomes the alpha bit.
inline u32 reduce16(u32 w) {
    return ((w >> 16) & 0x8000) | ((w >> 19) & 0x1F) << 10 | ((w >> 11) & 0x1F) << 5 | ((w >> 3) & 0x1F);
}

// R, G, B of the blend (((A - B) x C) >> 7) + D on packed colours cs and cd; the result's alpha
// byte is 0. The three channels go through the vector unit at once where there is one.
[[gnu::always_inline]] inline u32 blend_rgb(const SoftDrawState& state, u32 cs, u32 cd) {
    const s32 as = static_cast<s32>(cs >> 24);
    const s32 ad = static_cast<s32>(cd >> 24);
    // Selector 3 reads as zero (A, B, D) or FIX (C), like 2.
    const s32 c = state.csel == 0 ? as : (state.csel == 1 ? ad : static_cast<s32>(state.fix));
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const auto lanes = [zero](u32 colour) {
        const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(colour & 0xFFFFFFu));
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero);
    };
    const __m128i source = lanes(cs);
    const __m128i destination = lanes(cd);
    const auto pick = [&](u32 selector) { return selector == 0 ? source : (selector == 1 ? destination : zero); };
    // |A - B| <= 255 and C <= 255: each 32-bit lane's low half times C is the whole product.
    const __m128i product = _mm_madd_epi16(_mm_sub_epi32(pick(state.asel), pick(state.bsel)), _mm_set1_epi32(c));
    __m128i result = _mm_add_epi32(_mm_srai_epi32(product, 7), pick(state.dsel));
    // Results lie within -510..765, so the saturating packs clamp exactly; without COLCLAMP only the
    // low 8 bits remain.
    if (!state.colclamp) result = _mm_and_si128(result, _mm_set1_epi32(0xFF));
    result = _mm_packs_epi32(result, result);
    return static_cast<u32>(_mm_cvtsi128_si32(_mm_packus_epi16(result, result)));
#else
    u32 out = 0;
    for (u32 shift = 0; shift < 24; shift += 8) {
        const s32 colours[4] = {static_cast<s32>((cs >> shift) & 0xFF), static_cast<s32>((cd >> shift) & 0xFF), 0, 0};
        const s32 value = (((colours[state.asel & 3] - colours[state.bsel & 3]) * c) >> 7) + colours[state.dsel & 3];
        out |= static_cast<u32>(state.colclamp ? clamp_channel(value) : (value & 0xFF)) << shift;
    }
    return out;
#endif
}

// Steps from the destination alpha test to the depth write. Frame gives read() (the expanded pixel)
// and write(pixel, mask); Depth gives read() and write(z). The frame is written before the depth,
// as the console does when the two buffers share memory.
template <class Frame, class Depth>
[[gnu::always_inline]] inline void output(const SoftDrawState& state, const Shaded& s, u32 zmax, Frame& frame, Depth& depth) {
    if (s.drop) return;
    u32 d = 0;
    bool have_d = false;
    if (state.date) {
        d = frame.read();
        have_d = true;
        if ((d >> 31) != state.datm) return;
    }
    if (state.depth_test) {
        const u32 zb = depth.read() & zmax;
        switch (state.depth_method) {
            case 0: return;
            case 1: break;
            case 2:
                if (s.z < zb) return;
                break;
            default:
                if (s.z <= zb) return;
                break;
        }
    }
    if (s.write_colour) {
        u32 pixel = s.colour;
        if (state.blend && (!state.pabe || (pixel & 0x80000000u) != 0)) {
            if (!have_d) d = frame.read();
            pixel = (pixel & 0xFF000000u) | blend_rgb(state, pixel, d);
        }
        frame.write(state.fba << 31 | pixel, state.frame_mask | (s.keep_alpha ? 0xFF000000u : 0u));
    }
    if (state.depth_test && !state.z_mask && s.write_z) depth.write(s.z);
}

// Screen position of a 12.4 fixed-point coordinate.
inline float screen(u32 coordinate, u32 offset) {
    return static_cast<float>(static_cast<s32>(coordinate & 0xFFFF) - static_cast<s32>(offset & 0xFFFF)) / 16.0f;
}

// Pixels a primitive may cover, inclusive, already inside the scissor; empty when x0 > x1 or y0 > y1.
struct Box {
    s32 x0, x1, y0, y1;
};

inline Box clip_box(const SoftDrawState& state, float min_x, float max_x, float min_y, float max_y) {
    const auto first = [](float v) { return static_cast<s32>(std::ceil(v)); };
    Box box{first(min_x), first(max_x) - 1, first(min_y), first(max_y) - 1};
    if (box.x0 < state.scissor_x0) box.x0 = state.scissor_x0;
    if (box.x1 > state.scissor_x1) box.x1 = state.scissor_x1;
    if (box.y0 < state.scissor_y0) box.y0 = state.scissor_y0;
    if (box.y1 > state.scissor_y1) box.y1 = state.scissor_y1;
    return box;
}

struct Sprite {
    float x0, y0, x1, y1;
    float s0, t0, s1, t1;
    SoftFragment base;  // vertex 1's colour, fog, Z and Q
    Box box;
};

[[gnu::always_inline]] inline SoftFragment sprite_fragment(const Sprite& sprite, s32 px, s32 py) {
    SoftFragment f = sprite.base;
    f.s = sprite.x1 == sprite.x0
              ? sprite.s0
              : sprite.s0 + (static_cast<float>(px) - sprite.x0) / (sprite.x1 - sprite.x0) * (sprite.s1 - sprite.s0);
    f.t = sprite.y1 == sprite.y0
              ? sprite.t0
              : sprite.t0 + (static_cast<float>(py) - sprite.y0) / (sprite.y1 - sprite.y0) * (sprite.t1 - sprite.t0);
    return f;
}

struct Triangle {
    float x[3], y[3];
    float area;
    bool positive;  // area > 0
    bool owns[3];   // edges 1-2, 2-0 and 0-1 draw pixels exactly on them
    float r[3], g[3], b[3], a[3], s[3], t[3], q[3], fog[3];
    double z[3];
    bool gouraud;
    bool uv;
    Box box;
};

inline bool edge_inside(float e, bool positive, bool owns) {
    const float se = positive ? e : -e;
    return se > 0.0f || (se == 0.0f && owns);
}

// Coverage by the fill rule, then the weighted attributes; false when the pixel is not covered.
[[gnu::always_inline]] inline bool triangle_fragment(const Triangle& tri, s32 px, s32 py, SoftFragment& f) {
    const float fx = static_cast<float>(px);
    const float fy = static_cast<float>(py);
    const float e0 = (tri.x[1] - fx) * (tri.y[2] - fy) - (tri.x[2] - fx) * (tri.y[1] - fy);
    const float e1 = (tri.x[2] - fx) * (tri.y[0] - fy) - (tri.x[0] - fx) * (tri.y[2] - fy);
    const float e2 = (tri.x[0] - fx) * (tri.y[1] - fy) - (tri.x[1] - fx) * (tri.y[0] - fy);
    if (!edge_inside(e0, tri.positive, tri.owns[0]) || !edge_inside(e1, tri.positive, tri.owns[1]) ||
        !edge_inside(e2, tri.positive, tri.owns[2])) {
        return false;
    }
    const float b0 = e0 / tri.area;
    const float b1 = e1 / tri.area;
    const float b2 = 1.0f - b0 - b1;
    const auto mix = [&](const float* c) { return b0 * c[0] + b1 * c[1] + b2 * c[2]; };
    if (tri.gouraud) {
        f.r = mix(tri.r);
        f.g = mix(tri.g);
        f.b = mix(tri.b);
        f.a = mix(tri.a);
    } else {
        f.r = tri.r[2];
        f.g = tri.g[2];
        f.b = tri.b[2];
        f.a = tri.a[2];
    }
    f.s = mix(tri.s);
    f.t = mix(tri.t);
    f.q = tri.uv ? 1.0f : mix(tri.q);
    f.fog = mix(tri.fog);
    f.z = static_cast<double>(b0) * tri.z[0] + static_cast<double>(b1) * tri.z[1] + static_cast<double>(b2) * tri.z[2];
    return true;
}

// The span loops for sprites and triangles; false when the frame or depth format has none, and the
// caller then draws pixel by pixel.
bool span_sprite(const SoftDrawState& state, const Sprite& sprite);
bool span_triangle(const SoftDrawState& state, const Triangle& tri);

}  // namespace ps2::gs::soft
