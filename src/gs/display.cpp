#include <algorithm>

#include "common/env.h"
#include "frontend/run_options.h"
#include "gs/gs.h"
#include "gs/swizzle.h"

// The displayed frame: which rectangle of local memory the CRT shows, read out as RGBA, and the
// blending of interlaced fields with the frame before.
namespace ps2::gs {

namespace {

// Wider frames are no display mode a game sets; refusing them also bounds every image.
constexpr u32 kMaxDisplayWidth = 2048;

struct DisplayRect {
    s32 block_pointer;
    u32 buffer_width;
    u32 psm;
    s32 x;
    s32 y;
    u32 width;
    u32 height;
    bool row_doubling;  // each source line fills two output rows
};

u32 field(u64 value, u32 low, u32 bits) { return static_cast<u32>((value >> low) & ((u64{1} << bits) - 1)); }

bool display_rect(const DisplayRegs& regs, DisplayRect& rect) {
    u64 dispfb = 0;
    u64 display = 0;
    if (regs.pmode & 2) {
        dispfb = regs.dispfb2;
        display = regs.display2;
    } else if (regs.pmode & 1) {
        dispfb = regs.dispfb1;
        display = regs.display1;
    } else {
        return false;
    }
    // Interlaced modes count lines of both fields.
    const u32 scale = (regs.smode2 & 1) ? 2 : 1;
    const u32 first_visible = (options.pal ? 36 : 25) * scale;
    const u32 full_height = (options.pal ? 288 : 240) * scale;
    const u32 lines_after_first = (options.pal ? 256 : 224) * scale;
    // A picture that starts late loses its bottom lines to the blanking.
    const u32 dy = field(display, 12, 11);
    u32 lines = full_height;
    if (dy > first_visible) lines = dy - first_visible >= lines_after_first ? 0 : lines_after_first - (dy - first_visible);

    const u32 magh = field(display, 23, 4);
    const u32 magv = field(display, 27, 2);
    const u32 dw = field(display, 32, 12);
    const u32 dh = field(display, 44, 11);
    if (magh > dw) return false;
    const u32 width = (dw + 1) / (magh + 1);
    const u32 count = std::min({dh + 1, full_height, lines});
    if (width > kMaxDisplayWidth || magv >= count) return false;
    rect = {static_cast<s32>(field(dispfb, 0, 9) * 32),
            field(dispfb, 9, 6),
            field(dispfb, 15, 5),
            static_cast<s32>(field(dispfb, 32, 11)),
            static_cast<s32>(field(dispfb, 43, 11)),
            width,
            count / (magv + 1),
            (regs.smode2 & 3) == 3};
    return true;
}

u32 expand_16(u32 v) { return ((v & 0x1F) << 3) | ((v & 0x3E0) << 6) | ((v & 0x7C00) << 9); }

// One displayed line, page by page: within a page a pixel's address is the page's base plus its
// table entry, so the loop does no format dispatch and no page arithmetic per pixel.
template <bool kSixteen>
void read_line(const u8* memory, const u32* tables, const DisplayRect& rect, s32 line, u32* row) {
    const PixelLayout& layout = pixel_layout(rect.psm);
    const u32 uy = static_cast<u32>(line);
    const u32 pages_per_row = std::max(rect.buffer_width >> layout.row_shift, 1u);
    const u32 page_line = (uy >> layout.height_shift) * pages_per_row;
    const u32* entries = tables + layout.table + ((uy & ((1u << layout.height_shift) - 1)) << layout.width_shift);
    const u32 page_mask = (1u << layout.width_shift) - 1;
    u32 ux = static_cast<u32>(rect.x);
    for (u32 k = 0; k < rect.width;) {
        const u32 page = (page_line + (ux >> layout.width_shift)) & (kPages - 1);
        const u32 base = static_cast<u32>(rect.block_pointer) * kBlockBytes + page * kPageBytes;
        const u32 run = std::min(rect.width - k, page_mask + 1 - (ux & page_mask));
        const u32* entry = entries + (ux & page_mask);
        for (u32 i = 0; i < run; ++i) {
            const u8* p = memory + ((base + entry[i]) & (kLocalMemoryBytes - 1));
            // The 24-bit format's top byte gives way to the opaque alpha anyway.
            if constexpr (kSixteen) {
                row[k + i] = expand_16(load_le<u16>(p)) | 0xFF000000u;
            } else {
                row[k + i] = load_le<u32>(p) | 0xFF000000u;
            }
        }
        k += run;
        ux += run;
    }
}

// Formats no game displays: pixel by pixel.
void read_line_any(const u8* memory, const u32* tables, const DisplayRect& rect, s32 line, u32* row) {
    for (u32 k = 0; k < rect.width; ++k) {
        row[k] = load_pixel(memory, tables, rect.psm, rect.block_pointer, rect.buffer_width,
                            rect.x + static_cast<s32>(k), line) |
                 0xFF000000u;
    }
}

// Only the software renderer exists, so local memory always holds the displayed pixels.
void read_rect(const DisplayRect& rect, std::vector<u32>& pixels, u32& width, u32& height) {
    width = rect.width;
    height = rect.height;
    pixels.resize(std::size_t{width} * height);
    const u8* memory = local_memory();
    const u32* tables = swizzle_tables();
    const bool colour16 = rect.psm == kPsmCt16 || rect.psm == kPsmCt16s;
    const PixelAccess access = pixel_layout(rect.psm).access;
    const auto read = colour16 ? read_line<true>
                      : access == PixelAccess::k32 || access == PixelAccess::k24 ? read_line<false>
                                                                                 : read_line_any;
    for (u32 j = 0; j < height; ++j) {
        const s32 line = rect.y + static_cast<s32>(rect.row_doubling ? j / 2 : j);
        read(memory, tables, rect, line, pixels.data() + std::size_t{j} * width);
    }
}

// The frame before, for the blending of interlaced fields.
std::vector<u32> previous;
u32 previous_width = 0;
u32 previous_height = 0;

// Frame-mode interlacing shows each line on two rows, so consecutive frames hold the two fields;
// their mean hides the flicker between them.
void deinterlace(bool row_doubling, std::vector<u32>& pixels, u32 width, u32 height) {
    static const bool no_deinterlace = env_text("PS2_NO_DEINTERLACE") != nullptr;
    const bool same_size = width == previous_width && height == previous_height && previous.size() == pixels.size();
    previous_width = width;
    previous_height = height;
    if (!same_size || !row_doubling || no_deinterlace) {
        previous = pixels;
        return;
    }
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const u32 a = pixels[i];
        const u32 b = previous[i];
        previous[i] = a;
        pixels[i] = (a & b) + (((a ^ b) >> 1) & 0x7F7F7F7Fu);
    }
}

}  // namespace

bool read_display_image(const DisplayRegs& regs, std::vector<u32>& pixels, u32& width, u32& height) {
    DisplayRect rect{};
    if (!display_rect(regs, rect)) return false;
    read_rect(rect, pixels, width, height);
    return true;
}

bool compose_display(const DisplayRegs& regs, std::vector<u32>& pixels, u32& width, u32& height) {
    DisplayRect rect{};
    if (!display_rect(regs, rect)) return false;
    read_rect(rect, pixels, width, height);
    deinterlace(rect.row_doubling, pixels, width, height);
    return true;
}

bool read_current_display(std::vector<u32>& pixels, u32& width, u32& height) {
    return read_display_image(display_registers(), pixels, width, height);
}

bool compose_current_display(std::vector<u32>& pixels, u32& width, u32& height) {
    return compose_display(display_registers(), pixels, width, height);
}

}  // namespace ps2::gs
