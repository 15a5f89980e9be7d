#pragma once
#include <span>
#include <vector>

#include "common/types.h"
#include "gpu/gpu.h"
#include "gpu/webgpu_api.h"

// The choices the presenter makes on the host, and an offscreen target for checking the blit.
namespace ps2::gpu {

// The first of BGRA8Unorm and RGBA8Unorm the surface lists, else its first format.
WGPUTextureFormat choose_format(std::span<const WGPUTextureFormat> formats);
// Mailbox, else Immediate, else Fifo; PS2_VSYNC with a decimal value other than 0 forces Fifo.
WGPUPresentMode choose_present_mode(std::span<const WGPUPresentMode> modes, const char* vsync_text);

// Where the picture lands in a window of the given size: the largest rectangle of the display aspect,
// centred, the rest bars.
struct Viewport {
    float x, y, width, height;
};
Viewport fit_picture(u32 window_width, u32 window_height, float aspect);

// The presentation steps into a texture of the given size instead of the surface, then that texture
// read back (RGBA words, red in the low byte). acquire_status stands for what the surface would have
// answered: a failure submits the frame's work without drawing (pixels stay empty). False without a
// device.
bool present_offscreen(const DisplayRect& rect, u32 width, u32 height, float aspect, u32 options,
                       WGPUSurfaceGetCurrentTextureStatus acquire_status, std::vector<u32>& pixels);
// Frames presented since the process started.
u32 present_count();

}  // namespace ps2::gpu
