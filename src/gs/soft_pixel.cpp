/*
 * Unpacks the GS registers into a flat SoftDrawState and carries one fragment from there to local
 * memory. A caller decodes the state once, then hands it with its fragments to soft_draw_pixel,
 * which drops pixels outside the scissor or on masked lines, shades the rest with texels from
 * soft_fetch_texel and leaves the tests and blending to soft::output. That step sees memory only
 * as a PixelFrame and a PixelDepth, so the span loops can run it on accessors of their own.
 */
#include <algorithm>

#include "common/bits.h"
#include "gs/soft_pipeline.h"

// The draw state and the pixel stage of the software renderer, reaching local memory only through the
// pixel accessors: the reference picture the span loops are held to.
namespace ps2::gs {

namespace {

// Frame and depth buffer of one pixel through read_pixel and write_pixel.
struct PixelFrame {
    const SoftDrawState& state;
    s32 x, y;

    u32 read() const { return soft_read_frame(state, x, y); }

    // Bits set in mask keep what is stored. The merge uses the raw stored value, not read(), whose
    // expanded alpha is meant for blending and must not reach memory.
    void write(u32 pixel, u32 mask) const {
        const u32 format = state.frame_format;
        const s32 base = static_cast<s32>(state.frame_base);
        u32 value = pixel;
        if (format == kPsmCt24) {
            // The whole word, so that the kept alpha byte goes back as it was.
            const u32 old = read_pixel(kPsmCt32, base, state.frame_width, x, y);
            // With mask 0, a stored 0x80112233 and a pixel 0xFF445566 give 0x80445566.
            const u32 keep = mask | 0xFF000000u;
            value = (old & keep) | (pixel & ~keep);
        } else if (format == kPsmCt16 || format == kPsmCt16s) {
            const u32 old = read_pixel(format, base, state.frame_width, x, y) & 0xFFFF;
            // The mask is packed the same way as the colour, so its bits line up with the 16
            // stored ones.
            const u32 reduced_mask = soft::reduce16(mask);
            value = (old & reduced_mask) | (soft::reduce16(pixel) & ~reduced_mask & 0xFFFF);
        } else if (mask != 0) {
            const u32 old = read_pixel(format, base, state.frame_width, x, y);
            value = (old & mask) | (pixel & ~mask);
        }
        write_pixel(format, base, state.frame_width, x, y, value);
    }
};

// The Z register has no buffer width, so depth is addressed with the frame's.
struct PixelDepth {
    const SoftDrawState& state;
    s32 x, y;

    u32 read() const { return read_pixel(state.z_format, static_cast<s32>(state.z_base), state.frame_width, x, y); }
    void write(u32 z) const { write_pixel(state.z_format, static_cast<s32>(state.z_base), state.frame_width, x, y, z); }
};

}  // namespace

SoftDrawState soft_draw_state(const RegisterState& regs) {
    // Bit 0 of prmodecont chooses which register supplies the attribute bits. Bit 9 of that same
    // word picks the context, so the choice also decides the fields read from c below.
    const u64 mode = (regs.prmodecont & 1) ? regs.prim : regs.prmode;
    const Context& c = regs.context[(mode >> 9) & 1];
    SoftDrawState s{};
    s.gouraud = (mode >> 3) & 1;
    s.textured = (mode >> 4) & 1;
    s.fog = (mode >> 5) & 1;
    s.blend = (mode >> 6) & 1;
    s.uv = (mode >> 8) & 1;
    // The register counts pages of 32 blocks while the accessors take blocks: a field of 10
    // becomes block 320. The texture base below is in blocks already.
    s.frame_base = field(c.frame, 0, 9) * 32;
    s.frame_width = field(c.frame, 16, 6);
    s.frame_format = field(c.frame, 24, 6);
    s.frame_mask = static_cast<u32>(c.frame >> 32);
    s.z_base = field(c.zbuf, 0, 9) * 32;
    // The register holds just the low four bits of the format, so 0x2 becomes 0x32 and 0xA becomes
    // 0x3A.
    s.z_format = field(c.zbuf, 24, 4) | 0x30;
    s.z_mask = (c.zbuf >> 32) & 1;
    s.alpha_test = c.test & 1;
    s.alpha_method = field(c.test, 1, 3);
    s.alpha_ref = field(c.test, 4, 8);
    s.alpha_fail = field(c.test, 12, 2);
    s.date = (c.test >> 14) & 1;
    s.datm = field(c.test, 15, 1);
    s.depth_test = (c.test >> 16) & 1;
    s.depth_method = field(c.test, 17, 2);
    s.asel = field(c.alpha, 0, 2);
    s.bsel = field(c.alpha, 2, 2);
    s.csel = field(c.alpha, 4, 2);
    s.dsel = field(c.alpha, 6, 2);
    s.fix = field(c.alpha, 32, 8);
    s.pabe = regs.pabe & 1;
    s.colclamp = regs.colclamp & 1;
    s.fba = c.fba & 1;
    s.scissor_x0 = static_cast<s32>(field(c.scissor, 0, 11));
    s.scissor_x1 = static_cast<s32>(field(c.scissor, 16, 11));
    s.scissor_y0 = static_cast<s32>(field(c.scissor, 32, 11));
    s.scissor_y1 = static_cast<s32>(field(c.scissor, 48, 11));
    s.offset_x = field(c.xyoffset, 0, 16);
    s.offset_y = field(c.xyoffset, 32, 16);
    s.tex_base = field(c.tex0, 0, 14);
    s.tex_width = field(c.tex0, 14, 6);
    s.tex_format = field(c.tex0, 20, 6);
    // Larger sizes are not drawable; the limit also keeps the wrap masks inside an int.
    s.tw = std::min(field(c.tex0, 26, 4), 10u);
    s.th = std::min(field(c.tex0, 30, 4), 10u);
    s.tcc = (c.tex0 >> 34) & 1;
    s.tfx = field(c.tex0, 35, 2);
    s.cpsm = field(c.tex0, 51, 4);
    s.csa = field(c.tex0, 56, 5);
    s.bilinear = (c.tex1 >> 5) & 1;
    s.wms = field(c.clamp, 0, 2);
    s.wmt = field(c.clamp, 2, 2);
    s.minu = field(c.clamp, 4, 10);
    s.maxu = field(c.clamp, 14, 10);
    s.minv = field(c.clamp, 24, 10);
    s.maxv = field(c.clamp, 34, 10);
    s.ta0 = field(regs.texa, 0, 8);
    s.aem = (regs.texa >> 15) & 1;
    s.ta1 = field(regs.texa, 32, 8);
    s.fog_colour = field(regs.fogcol, 0, 24);
    s.scan_mask = field(regs.scanmsk, 0, 2);
    // Only a pointer is kept, so the palette must stay in place and unchanged while this state is
    // drawn with.
    s.clut = regs.clut;
    return s;
}

u32 soft_fetch_texel(const SoftDrawState& state, s32 u, s32 v) {
    const s32 wu = soft::wrap(u, state.wms, state.tw, state.minu, state.maxu);
    const s32 wv = soft::wrap(v, state.wmt, state.th, state.minv, state.maxv);
    return soft::convert_texel(state, read_pixel(state.tex_format, static_cast<s32>(state.tex_base), state.tex_width, wu, wv));
}

u32 soft_read_frame(const SoftDrawState& state, s32 px, s32 py) {
    const u32 raw = read_pixel(state.frame_format, static_cast<s32>(state.frame_base), state.frame_width, px, py);
    switch (state.frame_format) {
        case kPsmCt24: return soft::expand_frame24(raw);
        case kPsmCt16:
        case kPsmCt16s: return soft::expand_frame16(raw);
        default: return raw;
    }
}

void soft_draw_pixel(const SoftDrawState& state, s32 px, s32 py, const SoftFragment& fragment) {
    // Both ends are inclusive: 0 to 639 passes 640 columns. The bounds come from unsigned fields,
    // so negative coordinates stop here before an address is formed; points and lines arrive
    // unclipped and depend on that.
    if (px < state.scissor_x0 || px > state.scissor_x1 || py < state.scissor_y0 || py > state.scissor_y1) return;
    if (soft::scan_masked(state, py)) return;
    const u32 zmax = soft::depth_max(state.z_format);
    const soft::Shaded s =
        soft::shade(state, fragment, zmax, [&state](s32 u, s32 v) { return soft_fetch_texel(state, u, v); });
    PixelFrame frame{state, px, py};
    PixelDepth depth{state, px, py};
    soft::output(state, s, zmax, frame, depth);
}

}  // namespace ps2::gs
