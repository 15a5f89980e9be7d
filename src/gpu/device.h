#pragma once
#include "common/types.h"
#include "gpu/webgpu_api.h"

// The device side of the GPU renderer, shared by the recorder and the presenter.
namespace ps2::gpu {

enum Binding : u32 { kVram, kTables, kParams, kData, kClut, kScratch, kCache, kDecoded, kBindings };
enum Pipeline : u32 { kUpload, kCopyRead, kCopyWrite, kLoadClut, kDisplay, kRaster, kResolve, kSnapshot, kDecode, kPipelines };

// PS2_GPU_BACKEND: the backend bits, and false for a name that is not known (then Vulkan).
struct BackendChoice {
    u32 bits;
    bool known;
};
BackendChoice parse_backend(const char* text);
// PS2_SCALE against the adapter's largest buffer: the scale, and whether the asked value was lowered.
struct ScaleChoice {
    u32 scale;
    bool lowered;
};
ScaleChoice choose_scale(const char* text, u64 max_buffer_bytes);

// The WGSL entry point of a pipeline, also its name in statistics.
const char* pipeline_name(Pipeline index);
// Whether the device was created with timestamp queries.
bool timestamps_supported();

WGPUInstance instance();
WGPUDevice device();
WGPUQueue queue();
WGPUBuffer buffer(Binding binding);
WGPUComputePipeline pipeline(Pipeline index);
WGPUBindGroup bind_group();
// Grows data and params to hold the given bytes (replacing the bind group when either grows).
void ensure_buffers(u64 data_bytes, u64 params_bytes);
// Blocks until the queue has finished everything submitted.
void wait_idle();
// The callback of a mapping waited for with wait_future; it sets *mapped to whether it succeeded.
WGPUBufferMapCallbackInfo map_callback(bool* mapped);
// Copies bytes of a buffer to the host through the readback buffer (blocking).
void read_buffer(WGPUBuffer source, u64 offset, void* destination, u64 bytes);
// PS2_DECODE.
bool decode_enabled();

}  // namespace ps2::gpu
