#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/env.h"
#include "common/log.h"
#include "frontend/run_options.h"
#include "gpu/gpu.h"
#include "gs/gs.h"
#include "gs/swizzle.h"

// The displayed frame: which rectangle of local memory the CRT shows, read out as RGBA, and the
// blending of interlaced fields with the frame before.
namespace ps2::gs {

namespace {

// Wider frames are no display mode a game sets; refusing them also bounds every image.
constexpr u32 kMaxDisplayWidth = 2048;

using gpu::DisplayRect;

u32 field(u64 value, u32 low, u32 bits) { return static_cast<u32>((value >> low) & ((u64{1} << bits) - 1)); }

// The circuit shown: 2 when enabled, else 1; false when neither is.
bool circuit(const DisplayRegs& regs, u64& dispfb, u64& display) {
    if (regs.pmode & 2) {
        dispfb = regs.dispfb2;
        display = regs.display2;
    } else if (regs.pmode & 1) {
        dispfb = regs.dispfb1;
        display = regs.display1;
    } else {
        return false;
    }
    return true;
}

DisplayRect rect_of(u64 dispfb, u32 width, u32 height, bool row_doubling) {
    return {field(dispfb, 0, 9) * 32, field(dispfb, 9, 6), field(dispfb, 15, 5), field(dispfb, 32, 11),
            field(dispfb, 43, 11), width, height, static_cast<u8>(row_doubling ? 1 : 0)};
}

bool display_rect(const DisplayRegs& regs, DisplayRect& rect) {
    u64 dispfb = 0;
    u64 display = 0;
    if (!circuit(regs, dispfb, display)) return false;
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
    rect = rect_of(dispfb, width, count / (magv + 1), (regs.smode2 & 3) == 3);
    return true;
}

// GPU-only composition: the whole DH range, without the visible-line limit.
bool gpu_display_rect(const DisplayRegs& regs, DisplayRect& rect) {
    u64 dispfb = 0;
    u64 display = 0;
    if (!circuit(regs, dispfb, display)) return false;
    const u32 magh = field(display, 23, 4);
    const u32 magv = field(display, 27, 2);
    const u32 dw = field(display, 32, 12);
    const u32 dh = field(display, 44, 11);
    if (magh > dw || magv > dh) return false;
    const u32 width = (dw + 1) / (magh + 1);
    if (width > kMaxDisplayWidth) return false;
    rect = rect_of(dispfb, width, (dh + 1) / (magv + 1), (regs.smode2 & 3) == 3);
    return true;
}

u32 expand_16(u32 v) { return ((v & 0x1F) << 3) | ((v & 0x3E0) << 6) | ((v & 0x7C00) << 9); }

// One displayed line, page by page: within a page a pixel's address is the page's base plus its
// table entry, so the loop does no format dispatch and no page arithmetic per pixel.
template <bool kSixteen>
void read_line(const u8* memory, const u32* tables, const DisplayRect& rect, s32 line, u32* row) {
    const PixelLayout& layout = pixel_layout(rect.format);
    const u32 uy = static_cast<u32>(line);
    const u32 pages_per_row = std::max(rect.buffer_width >> layout.row_shift, 1u);
    const u32 page_line = (uy >> layout.height_shift) * pages_per_row;
    const u32* entries = tables + layout.table + ((uy & ((1u << layout.height_shift) - 1)) << layout.width_shift);
    const u32 page_mask = (1u << layout.width_shift) - 1;
    u32 ux = rect.x;
    for (u32 k = 0; k < rect.width;) {
        const u32 page = (page_line + (ux >> layout.width_shift)) & (kPages - 1);
        const u32 base = rect.block_pointer * kBlockBytes + page * kPageBytes;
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
        row[k] = load_pixel(memory, tables, rect.format, static_cast<s32>(rect.block_pointer), rect.buffer_width,
                            static_cast<s32>(rect.x + k), line) |
                 0xFF000000u;
    }
}

void read_rect(const DisplayRect& rect, std::vector<u32>& pixels, u32& width, u32& height) {
    width = rect.width;
    height = rect.height;
    pixels.resize(std::size_t{width} * height);
    const u8* memory = local_memory();
    const u32* tables = swizzle_tables();
    const bool colour16 = rect.format == kPsmCt16 || rect.format == kPsmCt16s;
    const PixelAccess access = pixel_layout(rect.format).access;
    const auto read = colour16 ? read_line<true>
                      : access == PixelAccess::k32 || access == PixelAccess::k24 ? read_line<false>
                                                                                 : read_line_any;
    for (u32 j = 0; j < height; ++j) {
        const s32 line = static_cast<s32>(rect.y + (rect.row_doubling != 0 ? j / 2 : j));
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

// PS2_GS_COMPARE: unset 0, "show" 2 (the GPU image is the one shown), any other text 1.
u32 compare_setting() {
    static const u32 setting = [] {
        const char* text = env_text("PS2_GS_COMPARE");
        if (text == nullptr) return 0u;
        return std::strcmp(text, "show") == 0 ? 2u : 1u;
    }();
    return setting;
}

std::vector<u32> gpu_image;

// Per pixel the largest difference of the colour bytes; more than 2 counts as differing.
void compare_images(const std::vector<u32>& gpu, const std::vector<u32>& soft) {
    if (gpu.size() != soft.size() || soft.empty()) return;
    std::size_t differing = 0;
    int largest = 0;
    for (std::size_t i = 0; i < soft.size(); ++i) {
        int d = 0;
        for (u32 shift = 0; shift < 24; shift += 8) {
            d = std::max(d, std::abs(static_cast<int>((gpu[i] >> shift) & 0xFF) - static_cast<int>((soft[i] >> shift) & 0xFF)));
        }
        if (d > 2) ++differing;
        largest = std::max(largest, d);
    }
    if (differing != 0) log("[gs] gpu differs in %zu of %zu pixels (max %d)\n", differing, soft.size(), largest);
}

}  // namespace

bool read_display_image(const DisplayRegs& regs, std::vector<u32>& pixels, u32& width, u32& height) {
    DisplayRect rect{};
    if (!display_rect(regs, rect)) return false;
    if (gpu_mode() == 2) return gpu::read_display_image(rect, pixels, width, height);
    const bool compare = gpu_mode() == 1 && compare_setting() != 0;
    gpu_image.clear();
    u32 gpu_width = 0;
    u32 gpu_height = 0;
    if (compare) gpu::read_display_image(rect, gpu_image, gpu_width, gpu_height);
    read_rect(rect, pixels, width, height);
    if (compare && gpu_image.size() == pixels.size()) {
        compare_images(gpu_image, pixels);
        if (compare_setting() == 2) pixels.swap(gpu_image);
    }
    return true;
}

bool compose_display(const DisplayRegs& regs, std::vector<u32>& pixels, u32& width, u32& height) {
    DisplayRect rect{};
    if (gpu_mode() == 2) {
        if (!gpu_display_rect(regs, rect) || !gpu::read_display(rect, pixels, width, height)) return false;
    } else if (!read_display_image(regs, pixels, width, height)) {
        return false;
    } else {
        display_rect(regs, rect);
    }
    deinterlace(rect.row_doubling != 0, pixels, width, height);
    return true;
}

bool read_current_display(std::vector<u32>& pixels, u32& width, u32& height) {
    return read_display_image(display_registers(), pixels, width, height);
}

bool compose_current_display(std::vector<u32>& pixels, u32& width, u32& height) {
    return compose_display(display_registers(), pixels, width, height);
}

bool attach_window(s32 kind, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c, std::uintptr_t d, s32 width,
                   s32 height) {
    if (gpu_mode() != 2) return false;
    return gpu::attach_surface({kind, a, b, c, d, width, height});
}

bool present_display(const DisplayRegs& regs) {
    if (!gpu::has_surface()) return false;
    DisplayRect rect{};
    if (!display_rect(regs, rect)) return true;
    return gpu::present(rect);
}

bool present_current() { return present_display(display_registers()); }

}  // namespace ps2::gs
