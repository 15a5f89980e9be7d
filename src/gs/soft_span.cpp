#include <algorithm>
#include <cstring>
#include <vector>

#include "gs/soft_pipeline.h"
#include "gs/swizzle.h"

// Span loops of the software renderer. They run the same pipeline steps as the pixel path but decide
// the frame and depth formats once per primitive, find pixels through their format's swizzle table
// with one page lookup per page crossed, and read textures from texels decoded up front.
namespace ps2::gs::soft {

namespace {

constexpr u32 kAddressMask = kLocalMemoryBytes - 1;
constexpr u32 kPageShift = 13;

// Addresses along one row of a buffer. Inside a page a pixel lies at its table offset from the page's
// start; only the page start depends on the block pointer and buffer width, and it is looked up once
// per page crossed. For the formats addressed in bytes only (the span loops have no nibble formats).
class RowCursor {
public:
    void start(u32 psm, u32 base, u32 width, s32 y) {
        tables_ = swizzle_tables();
        layout_ = &pixel_layout(psm);
        shift_ = layout_->width_shift;
        row_ = tables_ + layout_->table + ((static_cast<u32>(y) & ((1u << layout_->height_shift) - 1)) << shift_);
        base_ = base;
        width_ = width;
        y_ = y;
        page_ = -1;
    }

    [[gnu::always_inline]] u32 address(s32 x) {
        const s32 page = x >> shift_;
        if (page != page_) {
            page_ = page;
            page_start_ = page_start(x);
        }
        return (page_start_ + row_[x & ((1 << shift_) - 1)]) & kAddressMask;
    }

    // The first byte of the page that holds x.
    u32 page_start(s32 x) const {
        const s32 first = x & ~((1 << shift_) - 1);
        return (swizzle_address(tables_, *layout_, static_cast<s32>(base_), width_, first, y_) - row_[0]) & kAddressMask;
    }

    u32 page_width() const { return 1u << shift_; }

private:
    const u32* tables_ = nullptr;
    const PixelLayout* layout_ = nullptr;
    const u32* row_ = nullptr;
    u32 shift_ = 0;
    u32 base_ = 0;
    u32 width_ = 0;
    s32 y_ = 0;
    s32 page_ = -1;
    u32 page_start_ = 0;
};

u32 load32(const u8* memory, u32 address) {
    u32 v = 0;
    std::memcpy(&v, memory + (address & (kAddressMask & ~3u)), 4);
    return v;
}
void store32(u8* memory, u32 address, u32 v) { std::memcpy(memory + (address & (kAddressMask & ~3u)), &v, 4); }
u32 load16(const u8* memory, u32 address) {
    u16 v = 0;
    std::memcpy(&v, memory + (address & (kAddressMask & ~1u)), 2);
    return v;
}
void store16(u8* memory, u32 address, u32 v) {
    const u16 h = static_cast<u16>(v);
    std::memcpy(memory + (address & (kAddressMask & ~1u)), &h, 2);
}

enum class FrameKind { kWord32, kCt24, kCt16, kNone };
enum class DepthKind { kOff, kZ32, kZ24, kZ16, kNone };

FrameKind frame_kind(u32 psm) {
    switch (psm) {
        case kPsmCt32:
        case kPsmZ32: return FrameKind::kWord32;
        case kPsmCt24: return FrameKind::kCt24;
        case kPsmCt16:
        case kPsmCt16s: return FrameKind::kCt16;
        default: return FrameKind::kNone;
    }
}

DepthKind depth_kind(const SoftDrawState& state) {
    if (!state.depth_test) return DepthKind::kOff;
    switch (state.z_format) {
        case kPsmZ32: return DepthKind::kZ32;
        case kPsmZ24: return DepthKind::kZ24;
        case kPsmZ16:
        case kPsmZ16s: return DepthKind::kZ16;
        default: return DepthKind::kNone;
    }
}

// The frame merges of the pixel path (soft_pixel.cpp), on the stored bytes themselves.
template <FrameKind F>
struct SpanFrame {
    u8* memory;
    u32 address;

    u32 read() const {
        if constexpr (F == FrameKind::kWord32) return load32(memory, address);
        if constexpr (F == FrameKind::kCt24) return expand_frame24(load32(memory, address));
        return expand_frame16(load16(memory, address));
    }

    void write(u32 pixel, u32 mask) const {
        if constexpr (F == FrameKind::kWord32) {
            store32(memory, address, mask == 0 ? pixel : (load32(memory, address) & mask) | (pixel & ~mask));
        } else if constexpr (F == FrameKind::kCt24) {
            const u32 keep = mask | 0xFF000000u;
            store32(memory, address, (load32(memory, address) & keep) | (pixel & ~keep));
        } else {
            const u32 reduced_mask = reduce16(mask);
            store16(memory, address, (load16(memory, address) & reduced_mask) | (reduce16(pixel) & ~reduced_mask));
        }
    }
};

template <DepthKind Z>
struct SpanDepth {
    u8* memory;
    u32 address;

    u32 read() const {
        if constexpr (Z == DepthKind::kZ16) return load16(memory, address);
        if constexpr (Z == DepthKind::kZ24) return load32(memory, address) & 0xFFFFFF;
        return load32(memory, address);
    }

    void write(u32 z) const {
        if constexpr (Z == DepthKind::kZ16) {
            store16(memory, address, z);
        } else if constexpr (Z == DepthKind::kZ24) {
            store32(memory, address, (load32(memory, address) & 0xFF000000u) | (z & 0xFFFFFF));
        } else if constexpr (Z == DepthKind::kZ32) {
            store32(memory, address, z);
        }
    }
};

// Texels of one primitive decoded before its first pixel, indexed by unwrapped texel coordinates.
// A pixel that writes into a page the texels came from ends their use: later pixels read local
// memory as the pixel path does, so a primitive that draws into its own texture stays exact.
class TexelCache {
public:
    // Texel coordinates u0..u1, v0..v1 (inclusive, before wrapping) are decoded when the format has a
    // decoder and the area is worth it.
    void fill(const SoftDrawState& state, s64 u0, s64 u1, s64 v0, s64 v1, s64 pixels);

    u32 fetch(const SoftDrawState& state, s32 u, s32 v) const {
        const u32 du = static_cast<u32>(u) - static_cast<u32>(u0_);
        const u32 dv = static_cast<u32>(v) - static_cast<u32>(v0_);
        if (valid_ && du < width_ && dv < height_) return texels_[static_cast<std::size_t>(dv) * width_ + du];
        return soft_fetch_texel(state, u, v);
    }

    bool valid() const { return valid_; }

    // The decoded texels, row by row; texel (u, v) is at (v - v0) x stride + (u - u0).
    const u32* texels() const { return texels_.data(); }
    u32 stride() const { return width_; }
    s32 u0() const { return u0_; }
    s32 v0() const { return v0_; }

    // Ends the cache's use before a row x0..x1 of a frame or Z buffer is written where the cache's
    // texels came from. Ending it early costs only speed: local memory always holds the true texels.
    // Frame and Z buffers start on whole pages, so each of their pages is one page of memory.
    void row_written(const RowCursor& row, s32 x0, s32 x1) {
        if (!valid_) return;
        for (s64 x = x0; x <= x1; x = (x | (row.page_width() - 1)) + 1) {
            if (holds(row.page_start(static_cast<s32>(x)) >> kPageShift)) {
                valid_ = false;
                return;
            }
        }
    }

private:
    bool holds(u32 page) const { return (pages_[page >> 6] >> (page & 63)) & 1; }

    template <class Raw>
    void decode(const SoftDrawState& state, Raw raw);

    bool valid_ = false;
    s32 u0_ = 0, v0_ = 0;
    u32 width_ = 0, height_ = 0;
    std::vector<u32> texels_;
    u64 pages_[kPages / 64] = {};
};

template <class Raw>
void TexelCache::decode(const SoftDrawState& state, Raw raw) {
    const u8* memory = local_memory();
    static std::vector<s32> columns;
    columns.resize(width_);
    for (u32 i = 0; i < width_; ++i) columns[i] = wrap(u0_ + static_cast<s32>(i), state.wms, state.tw, state.minu, state.maxu);
    RowCursor row;
    for (u32 j = 0; j < height_; ++j) {
        const s32 v = wrap(v0_ + static_cast<s32>(j), state.wmt, state.th, state.minv, state.maxv);
        row.start(state.tex_format, state.tex_base, state.tex_width, v);
        u32* out = texels_.data() + static_cast<std::size_t>(j) * width_;
        u32 last_page = kPages;
        for (u32 i = 0; i < width_; ++i) {
            const u32 address = row.address(columns[i]);
            const u32 page = address >> kPageShift;
            if (page != last_page) {
                last_page = page;
                pages_[page >> 6] |= u64{1} << (page & 63);
            }
            out[i] = raw(memory, address);
        }
    }
}

void TexelCache::fill(const SoftDrawState& state, s64 u0, s64 u1, s64 v0, s64 v1, s64 pixels) {
    valid_ = false;
    std::memset(pages_, 0, sizeof(pages_));
    const s64 width = u1 - u0 + 1;
    const s64 height = v1 - v0 + 1;
    // Decoding far more texels than the primitive has pixels costs more than it saves.
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096 || width * height > 4 * pixels + 4096) return;
    u0_ = static_cast<s32>(u0);
    v0_ = static_cast<s32>(v0);
    width_ = static_cast<u32>(width);
    height_ = static_cast<u32>(height);
    texels_.resize(static_cast<std::size_t>(width * height));
    switch (state.tex_format) {
        case kPsmCt32:
        case kPsmZ32:
            decode(state, [](const u8* m, u32 a) { return load32(m, a); });
            break;
        case kPsmCt24:
        case kPsmZ24:
            decode(state, [&state](const u8* m, u32 a) { return expand24_texel(state, load32(m, a)); });
            break;
        case kPsmCt16:
        case kPsmCt16s:
        case kPsmZ16:
        case kPsmZ16s:
            decode(state, [&state](const u8* m, u32 a) { return expand16_texel(state, load16(m, a)); });
            break;
        case kPsmT8:
            decode(state, [&state](const u8* m, u32 a) { return clut_texel(state, m[a & kAddressMask]); });
            break;
        default:
            return;
    }
    valid_ = true;
}

TexelCache& texel_cache() {
    static TexelCache cache;
    return cache;
}

// Texel coordinates a fragment samples, widened by the bilinear neighbours and by a margin for
// rounding; a texel outside them is still fetched correctly, only more slowly.
void texel_extent(const SoftDrawState& state, const SoftFragment& f, float& lo_u, float& hi_u, float& lo_v, float& hi_v) {
    float u = 0.0f;
    float v = 0.0f;
    texel_position(state, f, u, v);
    lo_u = std::min(lo_u, u);
    hi_u = std::max(hi_u, u);
    lo_v = std::min(lo_v, v);
    hi_v = std::max(hi_v, v);
}

void fill_cache(const SoftDrawState& state, TexelCache& cache, float lo_u, float hi_u, float lo_v, float hi_v, const Box& box) {
    const s64 pixels = static_cast<s64>(box.x1 - box.x0 + 1) * (box.y1 - box.y0 + 1);
    cache.fill(state, s64{to_int(std::floor(lo_u))} - 2, s64{to_int(std::floor(hi_u))} + 2,
               s64{to_int(std::floor(lo_v))} - 2, s64{to_int(std::floor(hi_v))} + 2, pixels);
}

// Every row of the box, each covered pixel shaded by source(state, cached, px, py, shaded) and then
// tested and written with the frame and depth formats fixed. The source gets the loop's own copy of
// the draw state, and cached says whether the texel cache still holds for this row.
template <FrameKind F, DepthKind Z, class Source>
void draw_box(const SoftDrawState& shared_state, const Box& box, TexelCache* cache, Source& source) {
    // A copy whose address no store into local memory can reach, so that its fields stay in
    // registers across the pixel writes.
    const SoftDrawState state = shared_state;
    const u32 zmax = depth_max(state.z_format);
    u8* memory = local_memory();
    RowCursor frame_row;
    RowCursor depth_row;
    for (s32 py = box.y0; py <= box.y1; ++py) {
        if (scan_masked(state, py)) continue;
        frame_row.start(state.frame_format, state.frame_base, state.frame_width, py);
        if (cache != nullptr) cache->row_written(frame_row, box.x0, box.x1);
        if constexpr (Z != DepthKind::kOff) {
            depth_row.start(state.z_format, state.z_base, state.frame_width, py);
            if (cache != nullptr) cache->row_written(depth_row, box.x0, box.x1);
        }
        const bool cached = cache != nullptr && cache->valid();
        for (s32 px = box.x0; px <= box.x1; ++px) {
            Shaded s;
            if (!source(state, cached, px, py, s)) continue;
            SpanFrame<F> frame{memory, frame_row.address(px)};
            SpanDepth<Z> depth{memory, 0};
            if constexpr (Z != DepthKind::kOff) depth.address = depth_row.address(px);
            output(state, s, zmax, frame, depth);
        }
    }
}

template <class Source>
bool dispatch(const SoftDrawState& state, const Box& box, TexelCache* cache, Source& source) {
    const FrameKind f = frame_kind(state.frame_format);
    const DepthKind z = depth_kind(state);
    if (f == FrameKind::kNone || z == DepthKind::kNone) return false;
#define VELOMAR_SPAN_DEPTHS(F)                                                        \
    switch (z) {                                                                      \
        case DepthKind::kOff: draw_box<F, DepthKind::kOff>(state, box, cache, source); break; \
        case DepthKind::kZ32: draw_box<F, DepthKind::kZ32>(state, box, cache, source); break; \
        case DepthKind::kZ24: draw_box<F, DepthKind::kZ24>(state, box, cache, source); break; \
        default: draw_box<F, DepthKind::kZ16>(state, box, cache, source); break;      \
    }
    switch (f) {
        case FrameKind::kWord32: VELOMAR_SPAN_DEPTHS(FrameKind::kWord32) break;
        case FrameKind::kCt24: VELOMAR_SPAN_DEPTHS(FrameKind::kCt24) break;
        default: VELOMAR_SPAN_DEPTHS(FrameKind::kCt16) break;
    }
#undef VELOMAR_SPAN_DEPTHS
    return true;
}

// What output would write for a pixel, and whether it looked at the stored frame to decide.
struct CapturedFrame {
    bool read_frame = false;
    bool written = false;
    u32 pixel = 0;
    u32 mask = 0;

    u32 read() {
        read_frame = true;
        return 0;
    }
    void write(u32 p, u32 m) {
        written = true;
        pixel = p;
        mask = m;
    }
};

struct NoDepth {
    u32 read() const { return 0; }
    void write(u32) const {}
};

template <FrameKind F>
void fill_box(const SoftDrawState& state, const Box& box, u32 pixel, u32 mask) {
    u8* memory = local_memory();
    RowCursor row;
    for (s32 py = box.y0; py <= box.y1; ++py) {
        if (scan_masked(state, py)) continue;
        row.start(state.frame_format, state.frame_base, state.frame_width, py);
        for (s32 px = box.x0; px <= box.x1; ++px) SpanFrame<F>{memory, row.address(px)}.write(pixel, mask);
    }
}

// An untextured sprite without depth test, destination alpha test or blending writes one word
// everywhere: the pixel stage runs once and the rows are filled with its result.
bool fill_sprite(const SoftDrawState& state, const Sprite& sprite, const Shaded& flat, u32 zmax) {
    if (state.depth_test) return false;
    CapturedFrame frame;
    NoDepth depth;
    output(state, flat, zmax, frame, depth);
    if (frame.read_frame) return false;
    if (!frame.written) return true;
    switch (frame_kind(state.frame_format)) {
        case FrameKind::kWord32: fill_box<FrameKind::kWord32>(state, sprite.box, frame.pixel, frame.mask); return true;
        case FrameKind::kCt24: fill_box<FrameKind::kCt24>(state, sprite.box, frame.pixel, frame.mask); return true;
        case FrameKind::kCt16: fill_box<FrameKind::kCt16>(state, sprite.box, frame.pixel, frame.mask); return true;
        default: return false;
    }
}

}  // namespace

bool span_sprite(const SoftDrawState& state, const Sprite& sprite) {
    const u32 zmax = depth_max(state.z_format);
    if (!state.textured) {
        // Every pixel of an untextured sprite shades alike.
        const Shaded flat = shade(state, sprite.base, zmax, [](s32, s32) { return 0u; });
        if (fill_sprite(state, sprite, flat, zmax)) return true;
        auto source = [&flat](const SoftDrawState&, bool, s32, s32, Shaded& s) {
            s = flat;
            return true;
        };
        return dispatch(state, sprite.box, nullptr, source);
    }
    // A sprite's texel column depends on px alone and its row on py alone: both are worked out once.
    static std::vector<TexelAxis> columns;
    static std::vector<TexelAxis> rows;
    const Box& box = sprite.box;
    columns.clear();
    rows.clear();
    s32 lo_u = 1 << 30, hi_u = -(1 << 30), lo_v = 1 << 30, hi_v = -(1 << 30);
    for (s32 px = box.x0; px <= box.x1; ++px) {
        float u = 0.0f;
        float v = 0.0f;
        texel_position(state, sprite_fragment(sprite, px, box.y0), u, v);
        columns.push_back(texel_axis(state.bilinear, u));
        lo_u = std::min(lo_u, columns.back().texel);
        hi_u = std::max(hi_u, columns.back().texel);
    }
    for (s32 py = box.y0; py <= box.y1; ++py) {
        float u = 0.0f;
        float v = 0.0f;
        texel_position(state, sprite_fragment(sprite, box.x0, py), u, v);
        rows.push_back(texel_axis(state.bilinear, v));
        lo_v = std::min(lo_v, rows.back().texel);
        hi_v = std::max(hi_v, rows.back().texel);
    }
    TexelCache& cache = texel_cache();
    const s64 pixels = static_cast<s64>(columns.size()) * static_cast<s64>(rows.size());
    cache.fill(state, lo_u, s64{hi_u} + 1, lo_v, s64{hi_v} + 1, pixels);
    // Where the cache holds, each column and row is also an offset into it; the cache area was made
    // from these very columns and rows, neighbours included.
    static std::vector<u32> column_offsets;
    static std::vector<u32> row_offsets;
    column_offsets.clear();
    row_offsets.clear();
    if (cache.valid()) {
        for (const TexelAxis& u : columns) column_offsets.push_back(static_cast<u32>(u.texel - cache.u0()));
        for (const TexelAxis& v : rows) row_offsets.push_back(static_cast<u32>(v.texel - cache.v0()) * cache.stride());
    }
    const FragmentValues values = fragment_values(sprite.base, zmax);
    // Plain copies of what the loop reads, so that no store into local memory makes it read them again.
    const u32* texels = cache.texels();
    const u32 stride = cache.stride();
    const TexelAxis* column_axes = columns.data();
    const TexelAxis* row_axes = rows.data();
    const u32* column_offset = column_offsets.data();
    const u32* row_offset = row_offsets.data();
    const s32 x0 = box.x0;
    const s32 y0 = box.y0;
    auto fetch = [&state, &cache](s32 u, s32 v) { return cache.fetch(state, u, v); };
    auto source = [=, &fetch, &state](const SoftDrawState& fast, bool cached, s32 px, s32 py, Shaded& s)
                      __attribute__((always_inline)) {
        const std::size_t i = static_cast<std::size_t>(px - x0);
        const std::size_t j = static_cast<std::size_t>(py - y0);
        s = shade_values(fast, values, [&]() __attribute__((always_inline)) {
            if (!cached) return sample_at(state, column_axes[i], row_axes[j], fetch);
            const u32* t = texels + row_offset[j] + column_offset[i];
            if (!fast.bilinear) return t[0];
            return bilinear(t[0], t[1], t[stride], t[stride + 1], column_axes[i].weight, row_axes[j].weight);
        });
        return true;
    };
    return dispatch(state, box, &cache, source);
}

bool span_triangle(const SoftDrawState& state, const Triangle& tri) {
    const u32 zmax = depth_max(state.z_format);
    TexelCache* cache = nullptr;
    if (state.textured) {
        // S / Q stays between its vertex values only while Q keeps one sign.
        const bool bounded = state.uv || (tri.q[0] > 0.0f && tri.q[1] > 0.0f && tri.q[2] > 0.0f) ||
                             (tri.q[0] < 0.0f && tri.q[1] < 0.0f && tri.q[2] < 0.0f);
        if (bounded) {
            cache = &texel_cache();
            float lo_u = INFINITY, hi_u = -INFINITY, lo_v = INFINITY, hi_v = -INFINITY;
            for (int i = 0; i < 3; ++i) {
                SoftFragment f{};
                f.s = tri.s[i];
                f.t = tri.t[i];
                f.q = tri.q[i];
                texel_extent(state, f, lo_u, hi_u, lo_v, hi_v);
            }
            fill_cache(state, *cache, lo_u, hi_u, lo_v, hi_v, tri.box);
        }
    }
    auto fetch = [&state, cache](s32 u, s32 v) __attribute__((always_inline)) {
        return cache != nullptr ? cache->fetch(state, u, v) : soft_fetch_texel(state, u, v);
    };
    auto source = [&](const SoftDrawState& fast, bool, s32 px, s32 py, Shaded& s) __attribute__((always_inline)) {
        SoftFragment f{};
        if (!triangle_fragment(tri, px, py, f)) return false;
        s = shade(fast, f, zmax, fetch);
        return true;
    };
    return dispatch(state, tri.box, cache, source);
}

}  // namespace ps2::gs::soft
