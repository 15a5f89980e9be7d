#pragma once
#include "common/types.h"
#include "gs/state.h"

// The software renderer's draw state and pixel stage. soft_draw_primitive (renderer.h) draws with
// span loops specialised per primitive; soft_draw_primitive_reference sends every pixel through
// soft_draw_pixel and the pixel accessors, and the span loops must match it bit for bit.
namespace ps2::gs {

// The drawing state of one primitive, decoded from the registers before its first pixel.
struct SoftDrawState {
    bool gouraud;
    bool textured;
    bool fog;
    bool blend;
    bool uv;  // U, V coordinates instead of S, T, Q
    u32 frame_base;
    u32 frame_width;
    u32 frame_format;
    u32 frame_mask;  // a 1 bit keeps the stored bit
    u32 z_base;
    u32 z_format;
    bool z_mask;
    bool alpha_test;
    u32 alpha_method;
    u32 alpha_ref;
    u32 alpha_fail;
    bool date;
    u32 datm;
    bool depth_test;
    u32 depth_method;
    u32 asel, bsel, csel, dsel, fix;
    bool pabe;
    bool colclamp;
    u32 fba;
    s32 scissor_x0, scissor_x1, scissor_y0, scissor_y1;
    u32 offset_x, offset_y;
    u32 tex_base, tex_width, tex_format;
    u32 tw, th;
    bool tcc;
    u32 tfx;
    u32 cpsm, csa;
    bool bilinear;
    u32 wms, wmt;
    u32 minu, maxu, minv, maxv;
    u32 ta0;
    bool aem;
    u32 ta1;
    u32 fog_colour;
    u32 scan_mask;
    const u32* clut;
};

// The attributes of one pixel. S and T hold U and V (1/16 texel units) with uv coordinates, and Q
// is then 1.
struct SoftFragment {
    float r, g, b, a;  // 0..255
    float s, t;
    float q;
    float fog;  // 0..255
    double z;
};

SoftDrawState soft_draw_state(const RegisterState& state);

void soft_draw_pixel(const SoftDrawState& state, s32 px, s32 py, const SoftFragment& fragment);
// One texel at integer texel coordinates, wrapped and converted to RGBA.
u32 soft_fetch_texel(const SoftDrawState& state, s32 u, s32 v);
// The frame pixel expanded to RGBA (24-bit frames read alpha 0x80, 16-bit ones 0x80 or 0).
u32 soft_read_frame(const SoftDrawState& state, s32 px, s32 py);

void soft_draw_primitive_reference(const RegisterState& state, const Vertex* vertices, u32 count);

}  // namespace ps2::gs
