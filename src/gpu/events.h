#pragma once
#include "common/types.h"
#include "gpu/webgpu_api.h"

// The few places where WebGPU libraries differ: how the instance is made and how a thread waits for a
// callback. Everything else in the renderer uses only standard calls.
namespace ps2::gpu {

// The backend bits of PS2_GPU_BACKEND (vulkan 1, gl 2, metal 4, dx12 8, primary 45).
WGPUInstance create_instance(u32 backend_bits);
// The adapter request's backend for those bits.
WGPUBackendType backend_type(u32 backend_bits);
// Callback mode of operations that are waited for with wait_future.
constexpr WGPUCallbackMode kWaitedCallback = WGPUCallbackMode_WaitAnyOnly;
// Callback mode of operations that complete in a later poll_events.
constexpr WGPUCallbackMode kPolledCallback = WGPUCallbackMode_AllowProcessEvents;
// Blocks until the future's callback has run (on this thread).
void wait_future(WGPUInstance instance, WGPUFuture future);
// Runs the callbacks that are ready, without waiting.
void poll_events(WGPUInstance instance);

}  // namespace ps2::gpu
