#pragma once
#include <cstdint>
#include <vector>

#include "common/types.h"
#include "gs/state.h"

// The GPU renderer: GS local memory in one storage buffer and every drawing operation a compute
// dispatch over it. Every function belongs to the thread that consumes the render ring.
namespace ps2::gpu {

// 0 software only, 1 software and GPU, 2 GPU only.
using RenderMode = u32;

// Creates the device, buffers and pipelines; false (mode stays 0) when any of it fails.
bool init(u8 mode);
RenderMode mode();
// After a GS reset: GPU local memory keeps its contents.
void reset();
// Validation and device errors reported since the process started.
u64 error_count();
// The resolution scale (samples per pixel side), fixed at init.
u32 scale();

// One completed primitive of the GS's kick: count vertices (1 to 3) of the queue.
void draw_primitive(const gs::RegisterState& state, const gs::Vertex* vertices, s32 count);
// A TEXFLUSH write.
void count_write();

// A host-to-local transfer to the destination of BITBLTBUF, TRXPOS and TRXREG; its bytes follow in
// transfer_data and become upload work at the next drain.
u32 begin_transfer(const gs::RegisterState& state);
void transfer_data(const u8* bytes, u64 byte_count);
// A local-to-local transfer of BITBLTBUF, TRXPOS and TRXREG.
void local_copy(const gs::RegisterState& state);
// A CLUT load of TEX0 with TEXCLUT.
void load_clut(u64 tex0, u32 texclut);

// Records the pending work and submits it; nothing while the mode is 0.
void flush();
// As flush, then waits until the GPU has done everything submitted.
void finish();
// The end-of-run line of submissions and dispatches per pipeline; nothing while the mode is 0.
void print_stats();
// The estimated GPU time of all submissions so far in milliseconds (0 before any was measured); any
// thread may ask.
double busy_ms();

// GPU local memory at scale 1 (sample 0 of every word), 4 MiB; waits for the GPU.
void read_local_memory(u8* destination);

// Readbacks into a host image of local memory (4 MiB), at the same byte offset. Offsets and lengths
// are taken outward to whole words and cut at the end of local memory. read_local starts one and is
// false while another is still in flight; poll_readback waits for the one of that tag and is true when
// its bytes were delivered; read_vram waits.
bool read_local(u8* memory, u64 offset, u64 length, s32 tag);
bool poll_readback(s32 tag);
void read_vram(u8* memory, u64 offset, u64 length);

// The whole of GPU local memory at its scale (n² x 1,048,576 words) and the current CLUT slot (512
// words); load_vram takes an image of any scale from 1 to 6 and keeps sample 0 of each word.
struct VramImage {
    u32 scale = 1;
    std::vector<u32> words;
    std::vector<u32> clut;
};
void save_vram(VramImage& image);
void load_vram(u32 saved_scale, const std::vector<u32>& words, const std::vector<u32>& clut);

// The displayed rectangle of local memory (block pointer = FBP x 32).
struct DisplayRect {
    u32 block_pointer;
    u32 buffer_width;
    u32 format;
    u32 x;
    u32 y;
    u32 width;
    u32 height;
    u8 row_doubling;  // each source line on two output rows
};
// The largest display readout, in pixels at scale 1: the samples of a readout fill the scratch work area.
constexpr u64 kMaxDisplayPixels = u64{1} << 20;
// The displayed picture at the GPU's scale (scale x width by scale x height), RGBA with alpha 255.
// read_display never waits: it delivers the newest finished readout of an earlier call, if any, and
// starts one of this rectangle; read_display_image waits for this one. Both refuse a rectangle of more
// than kMaxDisplayPixels.
bool read_display(const DisplayRect& rect, std::vector<u32>& pixels, u32& width, u32& height);
bool read_display_image(const DisplayRect& rect, std::vector<u32>& pixels, u32& width, u32& height);

// The native window a presentation surface draws into. Kinds: 0 X11 (a display, b window), 1 Wayland
// (a display, c surface), 3 Metal layer (c), 4 Windows (a module instance, c window handle).
struct WindowDescription {
    s32 kind;
    std::uintptr_t a, b, c, d;
    s32 width;  // drawable size in pixels
    s32 height;
};
constexpr s32 kWindowX11 = 0;
constexpr s32 kWindowWayland = 1;
constexpr s32 kWindowMetal = 3;
constexpr s32 kWindowWindows = 4;

// The presentation surface, window thread only. attach_surface is false (and nothing presents) outside
// GPU-only mode, for a kind not listed, or when the surface cannot be made and configured.
bool attach_surface(const WindowDescription& window);
void resize_surface(s32 width, s32 height);
bool has_surface();
// Draws the rectangle's frame into the window with all drawing before it; false without a surface.
bool present(const DisplayRect& rect);

}  // namespace ps2::gpu
