/*
 * Runs the display pass for a frame and draws its result into a target, either the window surface
 * or an offscreen texture that is read back. attach_surface has to succeed before present does
 * anything; it picks the format and builds the matching pipeline. Both kinds of target are reduced
 * to three callbacks and go through present_to, which records the pass, fills the uniform buffer,
 * acquires a texture and submits. A running frame count selects the scratch area to write and
 * tells the shader which one holds the frame before.
 */
#include "gpu/present.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "common/env.h"
#include "common/log.h"
#include "frontend/host.h"
#include "gpu/batch.h"
#include "gpu/device.h"
#include "gpu/draw.h"
#include "gpu/gpu.h"

// The window's WebGPU surface and the blit that draws each displayed frame into it. The display pass
// writes the frame into one of two areas in the second half of scratch, alternately, so the frame
// before is still there for the field blend. Window thread only; the surface lives to the end of the
// process (releasing it would have to come before the device's release, which never happens).
namespace ps2::gpu {

// A const pointer at namespace scope has internal linkage unless declared extern, so the
// definition needs a matching declaration too. Its WGSL supplies the entry points vs and fs.
extern const char* const kBlitShader;

namespace {

// Size of one display area at scale 1, in 32-bit words. Samples grow with the square of the scale,
// so scale 2 needs four times as many.
constexpr u32 kAreaWords = 524288;
// Eight 32-bit words, the array present_to writes; both sizes must change together.
constexpr u64 kUniformBytes = 32;

// A pipeline per target format, with the uniform buffer and the bind group they share.
struct Blit {
    // The format the pipeline was built for; create_blit rebuilds when another one is asked for.
    WGPUTextureFormat format = WGPUTextureFormat_Undefined;
    WGPURenderPipeline pipeline = nullptr;
};

// These three are made together by create_shared and kept, since the pipelines of both targets
// rely on the same layout.
WGPUBuffer uniform = nullptr;
WGPUBindGroupLayout blit_layout = nullptr;
WGPUBindGroup blit_group = nullptr;

// A null surface means none is attached. attach_surface stores it after the steps that can fail,
// so a failed attempt leaves it null and can be repeated.
struct SurfaceState {
    WGPUSurface surface = nullptr;
    WGPUPresentMode present_mode = WGPUPresentMode_Fifo;
    u32 width = 1;
    u32 height = 1;
    Blit blit;
} window_surface;

// Kept apart from the window's blit, whose format may differ, so using one does not force a
// rebuild of the other.
Blit offscreen_blit;

// Counts recorded display passes, and its parity selects the area to write.
u32 presented = 0;
// Together with the last size, tells whether the other area holds a frame that can be blended with
// this one.
bool presented_before = false;
u32 last_width = 0;
u32 last_height = 0;

// WGPU_STRLEN marks the text as null-terminated, so no length has to be counted.
WGPUStringView view_of(const char* text) { return {text, WGPU_STRLEN}; }

bool no_deinterlace() {
    // Looked up once; changing the variable while running has no effect.
    static const bool off = env_text("PS2_NO_DEINTERLACE") != nullptr;
    return off;
}

// The layout, uniform buffer and bind group are the same for every target; made once.
bool create_shared() {
    // The bind group is created last, so its presence implies the layout and the uniform buffer.
    if (blit_group != nullptr) return true;
    WGPUBindGroupLayoutEntry entries[2] = {};
    entries[0].binding = 0;
    entries[0].visibility = WGPUShaderStage_Fragment;
    entries[0].buffer.type = WGPUBufferBindingType_ReadOnlyStorage;
    entries[1].binding = 1;
    entries[1].visibility = WGPUShaderStage_Fragment;
    entries[1].buffer.type = WGPUBufferBindingType_Uniform;
    entries[1].buffer.minBindingSize = kUniformBytes;
    WGPUBindGroupLayoutDescriptor layout{};
    layout.entryCount = 2;
    layout.entries = entries;
    blit_layout = wgpuDeviceCreateBindGroupLayout(device(), &layout);
    if (blit_layout == nullptr) return false;
    WGPUBufferDescriptor descriptor{};
    descriptor.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
    descriptor.size = kUniformBytes;
    uniform = wgpuDeviceCreateBuffer(device(), &descriptor);
    if (uniform == nullptr) return false;
    WGPUBindGroupEntry bindings[2] = {};
    bindings[0].binding = 0;
    bindings[0].buffer = buffer(kScratch);
    bindings[0].size = UINT64_MAX;  // the whole buffer
    bindings[1].binding = 1;
    bindings[1].buffer = uniform;
    bindings[1].size = kUniformBytes;
    WGPUBindGroupDescriptor group{};
    group.layout = blit_layout;
    group.entryCount = 2;
    group.entries = bindings;
    blit_group = wgpuDeviceCreateBindGroup(device(), &group);
    return blit_group != nullptr;
}

// Leaves the blit holding a pipeline for the format, or returns false with its previous pipeline
// untouched.
bool create_blit(Blit& blit, WGPUTextureFormat format) {
    if (blit.pipeline != nullptr && blit.format == format) return true;
    if (!create_shared()) return false;
    // Pipeline errors arrive through the error callback, so success is judged by whether this
    // count has moved by the end.
    const u64 errors_before = error_count();
    WGPUShaderSourceWGSL source{};
    source.chain.sType = WGPUSType_ShaderSourceWGSL;
    source.code = view_of(kBlitShader);
    WGPUShaderModuleDescriptor module_descriptor{};
    module_descriptor.nextInChain = &source.chain;
    WGPUShaderModule module = wgpuDeviceCreateShaderModule(device(), &module_descriptor);
    if (module == nullptr) return false;
    WGPUPipelineLayoutDescriptor layout_descriptor{};
    layout_descriptor.bindGroupLayoutCount = 1;
    layout_descriptor.bindGroupLayouts = &blit_layout;
    WGPUPipelineLayout layout = wgpuDeviceCreatePipelineLayout(device(), &layout_descriptor);
    WGPUColorTargetState target{};
    target.format = format;
    target.writeMask = WGPUColorWriteMask_All;
    WGPUFragmentState fragment{};
    fragment.module = module;
    fragment.entryPoint = view_of("fs");
    fragment.targetCount = 1;
    fragment.targets = &target;
    WGPURenderPipelineDescriptor descriptor{};
    descriptor.layout = layout;
    descriptor.vertex.module = module;
    descriptor.vertex.entryPoint = view_of("vs");
    descriptor.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    descriptor.primitive.frontFace = WGPUFrontFace_CCW;
    descriptor.primitive.cullMode = WGPUCullMode_None;
    descriptor.multisample.count = 1;
    descriptor.multisample.mask = 0xFFFFFFFFu;
    descriptor.fragment = &fragment;
    WGPURenderPipeline pipeline = wgpuDeviceCreateRenderPipeline(device(), &descriptor);
    // The pipeline holds its own references, so the module and layout handles can go at once.
    wgpuShaderModuleRelease(module);
    if (layout != nullptr) wgpuPipelineLayoutRelease(layout);
    // A failed creation still hands back an object; the error callback tells.
    wait_idle();
    // Any error reported since the count was taken fails the creation, even when an object came
    // back.
    if (pipeline == nullptr || error_count() != errors_before) {
        if (pipeline != nullptr) wgpuRenderPipelineRelease(pipeline);
        return false;
    }
    // The old pipeline is released after its replacement has proved good.
    if (blit.pipeline != nullptr) wgpuRenderPipelineRelease(blit.pipeline);
    blit.pipeline = pipeline;
    blit.format = format;
    return true;
}

// Applies the stored size, format and present mode. It runs on attach, after a change of size and
// when no texture could be acquired; the blit's format must be set beforehand.
void configure(SurfaceState& s) {
    WGPUSurfaceConfiguration config{};
    config.device = device();
    config.format = s.blit.format;
    // The blit draws straight into the surface texture, so no copy usage is requested.
    config.usage = WGPUTextureUsage_RenderAttachment;
    config.width = s.width;
    config.height = s.height;
    config.alphaMode = WGPUCompositeAlphaMode_Auto;
    config.presentMode = s.present_mode;
    wgpuSurfaceConfigure(s.surface, &config);
}

// A surface may not be configured with a zero side, which a minimised window can report; 0 and -5
// both become 1.
u32 at_least_one(s32 v) { return v < 1 ? 1u : static_cast<u32>(v); }

// The platform structures belong to the caller because the descriptor stores only a pointer to one
// of them; they have to live until the surface is created. An unknown kind leaves the chain null,
// which the caller takes as failure.
void chain_source(const WindowDescription& w, WGPUSurfaceDescriptor& descriptor, WGPUSurfaceSourceXlibWindow& xlib,
                  WGPUSurfaceSourceWaylandSurface& wayland, WGPUSurfaceSourceMetalLayer& metal,
                  WGPUSurfaceSourceWindowsHWND& windows) {
    switch (w.kind) {
    case kWindowX11:
        xlib.chain.sType = WGPUSType_SurfaceSourceXlibWindow;
        xlib.display = reinterpret_cast<void*>(w.a);
        xlib.window = w.b;
        descriptor.nextInChain = &xlib.chain;
        return;
    case kWindowWayland:
        wayland.chain.sType = WGPUSType_SurfaceSourceWaylandSurface;
        wayland.display = reinterpret_cast<void*>(w.a);
        wayland.surface = reinterpret_cast<void*>(w.c);
        descriptor.nextInChain = &wayland.chain;
        return;
    case kWindowMetal:
        metal.chain.sType = WGPUSType_SurfaceSourceMetalLayer;
        metal.layer = reinterpret_cast<void*>(w.c);
        descriptor.nextInChain = &metal.chain;
        return;
    case kWindowWindows:
        windows.chain.sType = WGPUSType_SurfaceSourceWindowsHWND;
        windows.hinstance = reinterpret_cast<void*>(w.a);
        windows.hwnd = reinterpret_cast<void*>(w.c);
        descriptor.nextInChain = &windows.chain;
        return;
    default:
        return;
    }
}

// What a target does with the texture it hands out: the surface shows it, an offscreen target keeps it.
struct Target {
    u32 width;
    u32 height;
    WGPURenderPipeline pipeline;
    // The texture handed out carries a reference that present_to releases.
    std::function<WGPUSurfaceTexture()> acquire;
    // Called after the submission that draws the picture.
    std::function<void()> show;
    // Called instead of show when there was no usable texture, after the work has been submitted
    // anyway.
    std::function<void()> recover;
};

// A suboptimal texture can still be drawn to, so it counts as acquired; the other states lead to
// recover.
bool acquired(WGPUSurfaceGetCurrentTextureStatus status) {
    return status == WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal ||
           status == WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal;
}

// Shared by both targets. A true result means the frame was dealt with, not that it was shown:
// empty and oversized frames and failed acquisitions return true as well.
bool present_to(const DisplayRect& rect, const Target& target, float aspect, u32 options) {
    // Everything drawn so far goes into the same submission, ahead of the display pass.
    drain_transfer();
    // Comes after the drain, so that uploads and pending primitives are recorded before the
    // display dispatch that reads their result.
    record_batch();
    const u32 n = scale();
    // Widened before multiplying, so that a large rectangle reaches the size check below without
    // wrapping.
    const u64 width = u64{n} * rect.width;
    const u64 height = u64{n} * rect.height;
    const u64 area_words = u64{n} * n * kAreaWords;
    // An empty frame ends here without a submission, and the frame count stays as it was.
    if (width == 0 || height == 0) return true;
    // Testing the sides first bounds the product. At scale 2 an area has 2097152 words, and a 640
    // by 448 frame needs 1280 * 896 = 1146880.
    if (width > area_words || height > area_words || width * height > area_words) {
        // No display mode is this large; drawing it would run past the area into the next one.
        static bool told = false;
        if (!told) log("[gpu] displayed frame %ux%u is larger than the display area; not presented\n", rect.width, rect.height);
        told = true;
        return true;
    }
    // Skips the first half of scratch, which is as long as two areas. At scale 1 the base is
    // 1048576, so the areas start there and at 1572864, and the two swap roles with each counted
    // frame.
    const u32 base = static_cast<u32>(2 * area_words);
    const u32 current = base + static_cast<u32>((presented % 2) * area_words);
    const u32 previous = base + static_cast<u32>(((presented + 1) % 2) * area_words);
    // Blending needs a previous frame of the same size, because the other area is laid out by the
    // width it was written with.
    const bool blend = rect.row_doubling != 0 && presented_before && last_width == rect.width &&
                       last_height == rect.height && !no_deinterlace();
    // The order of these words is what the display pass expects; the last one is the word offset
    // it writes to.
    const u32 slot[] = {rect.block_pointer, rect.buffer_width, rect.format, rect.x, rect.y,
                        rect.width, rect.height, rect.row_doubling, current};
    // One workgroup handles 8 by 8 samples, rounded up so that a partial block at the edge is
    // covered: 1283 samples take 161 groups.
    push_dispatch({kDisplay, static_cast<u32>((width + 7) / 8), static_cast<u32>((height + 7) / 8), push_params(slot)});

    const Viewport view = fit_picture(target.width, target.height, aspect);
    // The fields and their order must match the uniform structure in the blit shader.
    const u32 words[8] = {static_cast<u32>(width), static_cast<u32>(height), current, previous,
                          blend ? 1u : 0u, static_cast<u32>(view.width), static_cast<u32>(view.height), options};
    // A queue write takes effect before the next submission, so it has to precede the submit
    // below.
    wgpuQueueWriteBuffer(queue(), uniform, 0, words, sizeof words);
    // Advanced before the texture is acquired: the display pass is submitted even if that fails,
    // so the area does hold this frame when the next one looks back.
    ++presented;
    presented_before = true;
    last_width = rect.width;
    last_height = rect.height;

    WGPUSurfaceTexture texture = target.acquire();
    if (acquired(texture.status) && texture.texture != nullptr) {
        WGPUTextureView texture_view = wgpuTextureCreateView(texture.texture, nullptr);
        // Passing the blit to submit puts it in the same submission as the display pass, after the
        // dispatches whose output it reads.
        const BlitPass pass{texture_view, target.pipeline, blit_group, view.x, view.y, view.width, view.height};
        submit(&pass);
        target.show();
        wgpuTextureViewRelease(texture_view);
        wgpuTextureRelease(texture.texture);
    } else {
        // A texture may come with an unusable status, and its reference still has to be returned.
        if (texture.texture != nullptr) wgpuTextureRelease(texture.texture);
        // The drawing must reach the GPU even when nothing can be shown.
        submit();
        target.recover();
    }
    return true;
}

}  // namespace

// Prefers a plain 8-bit format, which stores the shader's output without sRGB conversion. Given
// BGRA8UnormSrgb and then BGRA8Unorm it picks the second; without a plain one the first listed is
// used, and an empty list gives Undefined.
WGPUTextureFormat choose_format(std::span<const WGPUTextureFormat> formats) {
    for (WGPUTextureFormat f : formats) {
        if (f == WGPUTextureFormat_BGRA8Unorm || f == WGPUTextureFormat_RGBA8Unorm) return f;
    }
    return formats.empty() ? WGPUTextureFormat_Undefined : formats.front();
}

WGPUPresentMode choose_present_mode(std::span<const WGPUPresentMode> modes, const char* vsync_text) {
    // A nonzero number asks for vertical sync. Null, 0 and text that does not start with a number
    // go on to the modes that do not hold back the renderer.
    if (vsync_text != nullptr && std::strtol(vsync_text, nullptr, 10) != 0) return WGPUPresentMode_Fifo;
    const auto listed = [&](WGPUPresentMode m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
    if (listed(WGPUPresentMode_Mailbox)) return WGPUPresentMode_Mailbox;
    if (listed(WGPUPresentMode_Immediate)) return WGPUPresentMode_Immediate;
    // Fifo is the mode that WebGPU surfaces must support, so it needs no check.
    return WGPUPresentMode_Fifo;
}

// Finds the largest centred rectangle of the given aspect, which must be above zero. A 1920 by
// 1080 window at 4:3 gives 1440 by 1080 with 240 at the left; a 1000 by 1000 window gives 1000 by
// 750 with 125 at the top.
Viewport fit_picture(u32 window_width, u32 window_height, float aspect) {
    const float w = std::min(static_cast<float>(window_height) * aspect, static_cast<float>(window_width));
    const float h = w / aspect;
    return {(static_cast<float>(window_width) - w) * 0.5f, (static_cast<float>(window_height) - h) * 0.5f, w, h};
}

bool attach_surface(const WindowDescription& window) {
    // Needs the mode in which the GPU alone renders, and accepts one surface: a second call
    // returns false and leaves the first in place.
    if (mode() != 2 || device() == nullptr || window_surface.surface != nullptr) return false;
    WGPUSurfaceDescriptor descriptor{};
    WGPUSurfaceSourceXlibWindow xlib{};
    WGPUSurfaceSourceWaylandSurface wayland{};
    WGPUSurfaceSourceMetalLayer metal{};
    WGPUSurfaceSourceWindowsHWND windows{};
    chain_source(window, descriptor, xlib, wayland, metal, windows);
    if (descriptor.nextInChain == nullptr) return false;
    WGPUSurface surface = wgpuInstanceCreateSurface(instance(), &descriptor);
    if (surface == nullptr) return false;
    WGPUSurfaceCapabilities caps{};
    if (wgpuSurfaceGetCapabilities(surface, adapter(), &caps) != WGPUStatus_Success) {
        // Until it is stored in window_surface the surface belongs to this function, so the
        // failing paths release it themselves.
        wgpuSurfaceRelease(surface);
        return false;
    }
    if (caps.formatCount == 0) {
        wgpuSurfaceCapabilitiesFreeMembers(caps);
        wgpuSurfaceRelease(surface);
        return false;
    }
    const WGPUTextureFormat format = choose_format({caps.formats, caps.formatCount});
    static const char* vsync = env_text("PS2_VSYNC");
    window_surface.present_mode = choose_present_mode({caps.presentModes, caps.presentModeCount}, vsync);
    // The lists belong to the library; the format and mode have been copied out by now, and the
    // spans over them are no longer used.
    wgpuSurfaceCapabilitiesFreeMembers(caps);
    // Must precede configure, which reads the format from the blit.
    if (!create_blit(window_surface.blit, format)) {
        wgpuSurfaceRelease(surface);
        return false;
    }
    window_surface.surface = surface;
    window_surface.width = at_least_one(window.width);
    window_surface.height = at_least_one(window.height);
    configure(window_surface);
    return true;
}

void resize_surface(s32 width, s32 height) {
    SurfaceState& s = window_surface;
    if (s.surface == nullptr) return;
    const u32 w = at_least_one(width);
    const u32 h = at_least_one(height);
    // Window systems may repeat a size, and configuring again would replace the surface's textures
    // for nothing.
    if (w == s.width && h == s.height) return;
    s.width = w;
    s.height = h;
    configure(s);
}

bool has_surface() { return window_surface.surface != nullptr; }

bool present(const DisplayRect& rect) {
    SurfaceState& s = window_surface;
    if (s.surface == nullptr) return false;
    // The callbacks capture by reference, which holds because present_to calls them before it
    // returns. Recovery configures the surface for the next frame; this one is not tried again.
    const Target target{s.width, s.height, s.blit.pipeline,
                        [&] {
                            WGPUSurfaceTexture t{};
                            wgpuSurfaceGetCurrentTexture(s.surface, &t);
                            return t;
                        },
                        [&] { wgpuSurfacePresent(s.surface); },
                        [&] { configure(s); }};
    return present_to(rect, target, display_aspect(), static_cast<u32>(present_options()));
}

// Runs the same path as the window with a chosen acquire status, so the failure branch can be
// exercised too. With a failing status it returns true and leaves pixels empty.
bool present_offscreen(const DisplayRect& rect, u32 width, u32 height, float aspect, u32 options,
                       WGPUSurfaceGetCurrentTextureStatus acquire_status, std::vector<u32>& pixels) {
    // Cleared first, so an early return cannot leave an older picture behind.
    pixels.clear();
    if (device() == nullptr || width == 0 || height == 0 || !create_blit(offscreen_blit, WGPUTextureFormat_RGBA8Unorm)) {
        return false;
    }
    WGPUTextureDescriptor descriptor{};
    descriptor.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
    descriptor.dimension = WGPUTextureDimension_2D;
    descriptor.size = {width, height, 1};
    descriptor.format = WGPUTextureFormat_RGBA8Unorm;
    descriptor.mipLevelCount = 1;
    descriptor.sampleCount = 1;
    WGPUTexture texture = wgpuDeviceCreateTexture(device(), &descriptor);
    bool shown = false;
    const Target target{width, height, offscreen_blit.pipeline,
                        [&] {
                            // The present step releases what it acquired: it gets a reference of its own.
                            WGPUSurfaceTexture t{};
                            t.status = acquire_status;
                            if (acquired(acquire_status)) {
                                wgpuTextureAddRef(texture);
                                t.texture = texture;
                            }
                            return t;
                        },
                        [&] { shown = true; }, [] {}};
    // The return value does not tell whether the picture was drawn; the flag set by the show
    // callback does.
    present_to(rect, target, aspect, options);
    if (shown) {
        // Rows of a texture copy are whole multiples of 256 bytes.
        const u32 row_bytes = (width * 4 + 255) / 256 * 256;
        WGPUBufferDescriptor staging_descriptor{};
        // Written by the texture copy, then read as the source of the copy inside read_buffer,
        // hence both usages.
        staging_descriptor.usage = WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst;
        staging_descriptor.size = u64{row_bytes} * height;
        WGPUBuffer staging = wgpuDeviceCreateBuffer(device(), &staging_descriptor);
        WGPUCommandEncoder encoder = wgpuDeviceCreateCommandEncoder(device(), nullptr);
        const WGPUTexelCopyTextureInfo source{texture, 0, {0, 0, 0}, WGPUTextureAspect_All};
        const WGPUTexelCopyBufferInfo destination{{0, row_bytes, height}, staging};
        const WGPUExtent3D size{width, height, 1};
        wgpuCommandEncoderCopyTextureToBuffer(encoder, &source, &destination, &size);
        WGPUCommandBuffer commands = wgpuCommandEncoderFinish(encoder, nullptr);
        // Submitted after the blit's own submission; the queue keeps that order, so the copy sees
        // the finished picture.
        wgpuQueueSubmit(queue(), 1, &commands);
        wgpuCommandBufferRelease(commands);
        wgpuCommandEncoderRelease(encoder);
        // Sized with the padding, because the staging buffer is read whole.
        std::vector<u32> rows(std::size_t{row_bytes / 4} * height);
        read_buffer(staging, 0, rows.data(), staging_descriptor.size);
        pixels.resize(std::size_t{width} * height);
        // Drops the padding: a row starts every row_bytes / 4 words in the source and every width
        // words in the result.
        for (u32 y = 0; y < height; ++y) {
            std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * (row_bytes / 4)), width,
                        pixels.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * width));
        }
        wgpuBufferRelease(staging);
    }
    wgpuTextureRelease(texture);
    return true;
}

// Includes frames whose texture could not be acquired, but not empty or oversized ones.
u32 present_count() { return presented; }

}  // namespace ps2::gpu
