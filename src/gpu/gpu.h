#pragma once
#include <cstdint>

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

// The displayed rectangle of local memory.
struct DisplayRect {
    u32 block_pointer;  // FBP x 32
    u32 buffer_width;
    u32 psm;
    u32 x;
    u32 y;
    u32 width;
    u32 height;  // output rows (twice the source lines with row doubling)
    u8 row_doubling;
};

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
