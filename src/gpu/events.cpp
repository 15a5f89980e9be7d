#include "gpu/events.h"

// Dawn: blocking waits go through WaitAny on an instance made with timed waits; there is no device
// poll, and a device tick alone never completes a wait.
namespace ps2::gpu {

WGPUInstance create_instance(u32) {
    WGPUInstanceDescriptor descriptor{};
    descriptor.capabilities.timedWaitAnyEnable = 1;
    descriptor.capabilities.timedWaitAnyMaxCount = 1;
    return wgpuCreateInstance(&descriptor);
}

WGPUBackendType backend_type(u32 backend_bits) {
    switch (backend_bits) {
    case 1: return WGPUBackendType_Vulkan;
    case 2: return WGPUBackendType_OpenGL;
    case 4: return WGPUBackendType_Metal;
    case 8: return WGPUBackendType_D3D12;
    default: return WGPUBackendType_Undefined;
    }
}

void wait_future(WGPUInstance instance, WGPUFuture future) {
    WGPUFutureWaitInfo info{future, 0};
    while (info.completed == 0) {
        if (wgpuInstanceWaitAny(instance, 1, &info, UINT64_MAX) != WGPUStatus_Success) {
            // A wait the library refuses would never complete; processing events at least runs
            // callbacks that are ready.
            wgpuInstanceProcessEvents(instance);
            return;
        }
    }
}

void poll_events(WGPUInstance instance) { wgpuInstanceProcessEvents(instance); }

}  // namespace ps2::gpu
