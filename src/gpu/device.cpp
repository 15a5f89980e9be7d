/*
 * Brings up WebGPU for compute work, then hands its objects to the renderer through small
 * accessors over shared file-level state. init finds an adapter and calls request_device, which
 * also settles the resolution scale; buffer sizes and the shader constant depend on that scale, so
 * the fixed buffers and the pipelines come after it. ensure_buffers then supplies the two growable
 * buffers and the bind group that ties all eight together. Adapter and device requests, wait_idle
 * and read_buffer are asynchronous calls turned into blocking ones by waiting on their futures.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "common/env.h"
#include "common/log.h"
#include "gpu/batch.h"
#include "gpu/device.h"
#include "gpu/events.h"
#include "gpu/gpu.h"
#include "gpu/profile.h"
#include "gs/state.h"
#include "platform/process.h"

// The instance, adapter, device and queue, the eight buffers of the compute side, the bind group and
// the nine pipelines. Created once on the render thread; only data, params and the bind group are
// ever replaced (when they grow).
namespace ps2::gpu {

// WGSL text, compiled once as a single module that holds the entry points of all the pipelines. It
// is declared outside the unnamed namespace because a declaration inside would get internal
// linkage and not reach the definition.
extern const char* const kComputeShader;

namespace {

constexpr u64 kMiB = 1u << 20;
constexpr u64 kLocalWords = 1u << 20;
// Room for 45056 words. The exported swizzle tables are written from offset 0 in one piece, so
// they must not outgrow this.
constexpr u64 kTablesBytes = 45056 * 4;
constexpr u64 kClutBytes = 4 * kMiB;
constexpr u64 kCacheBytes = 16 * kMiB;
constexpr u64 kDecodedBytes = 16 * kMiB;
// Equals 256 slots of 256 bytes, the slot size being kParamsSlotWords words.
constexpr u64 kParamsMinimum = 65536;
constexpr u64 kDataStep = 4 * kMiB;

struct PipelineInfo {
    const char* entry;
};
// Indexed by Pipeline, as is the pipelines array, so the order here must follow that enum. Each
// name must also match an entry point of the shader.
constexpr PipelineInfo kPipelineInfo[kPipelines] = {{"upload"},  {"copy_read"}, {"copy_write"},
                                                    {"load_clut"}, {"display"}, {"raster"},
                                                    {"resolve"}, {"snapshot"},  {"decode"}};

// Stays 0 until init has succeeded completely, which is how a repeated init call knows the earlier
// outcome.
RenderMode render_mode = 0;
// Applies to each axis, so buffers that hold samples grow with its square.
u32 resolution_scale = 1;
bool has_timestamps = false;
u64 errors = 0;

WGPUInstance the_instance = nullptr;
WGPUAdapter the_adapter = nullptr;
WGPUDevice the_device = nullptr;
WGPUQueue the_queue = nullptr;
WGPUBuffer buffers[kBindings] = {};
// Sizes in bytes; 0 means the buffer does not exist yet. ensure_buffers compares against these to
// decide on growth, and the bind group uses them as binding sizes.
u64 capacities[kBindings] = {};
WGPUBuffer readback = nullptr;
u64 readback_bytes = 0;
WGPUBindGroupLayout group_layout = nullptr;
WGPUPipelineLayout pipeline_layout = nullptr;
WGPUBindGroup group = nullptr;
WGPUComputePipeline pipelines[kPipelines] = {};

WGPUStringView view_of(const char* text) { return {text, WGPU_STRLEN}; }

// WebGPU strings are either counted or, with WGPU_STRLEN as length, null-terminated. The result is
// the int precision that "%.*s" takes; null data gives 0, so nothing is read through the pointer.
int length_of(WGPUStringView text) {
    if (text.data == nullptr) return 0;
    return static_cast<int>(text.length == WGPU_STRLEN ? std::strlen(text.data) : text.length);
}

// Receives errors that no error scope caught. The count matters beyond logging: init compares it
// before and after creating the pipelines to detect failure.
void report_error(const WGPUDevice*, WGPUErrorType type, WGPUStringView message, void*, void*) {
    ++errors;
    log("[gpu] error %d: %.*s\n", static_cast<int>(type), length_of(message), message.data);
}

WGPUBuffer create_buffer(u64 bytes, WGPUBufferUsage usage) {
    WGPUBufferDescriptor descriptor{};
    descriptor.usage = usage;
    descriptor.size = bytes;
    return wgpuDeviceCreateBuffer(the_device, &descriptor);
}

// A bind group keeps referring to the buffers it was built with, so it must be rebuilt whenever
// one of them is replaced. All the buffers must exist by then.
void create_bind_group() {
    if (group != nullptr) wgpuBindGroupRelease(group);
    WGPUBindGroupEntry entries[kBindings] = {};
    for (u32 b = 0; b < kBindings; ++b) {
        entries[b].binding = b;
        entries[b].buffer = buffers[b];
        // Params binds a window of one slot, which the dynamic offset moves along the buffer; the
        // other buffers are bound whole.
        entries[b].size = b == kParams ? 256 : capacities[b];
    }
    WGPUBindGroupDescriptor descriptor{};
    descriptor.layout = group_layout;
    descriptor.entryCount = kBindings;
    descriptor.entries = entries;
    group = wgpuDeviceCreateBindGroup(the_device, &descriptor);
}

bool create_layouts() {
    // In binding order, like the sizes and usages in create_fixed_buffers. These types must agree
    // with how the shader declares its variables.
    constexpr WGPUBufferBindingType kTypes[kBindings] = {
        WGPUBufferBindingType_Storage, WGPUBufferBindingType_ReadOnlyStorage, WGPUBufferBindingType_Uniform,
        WGPUBufferBindingType_ReadOnlyStorage, WGPUBufferBindingType_Storage, WGPUBufferBindingType_Storage,
        WGPUBufferBindingType_ReadOnlyStorage, WGPUBufferBindingType_Storage};
    WGPUBindGroupLayoutEntry entries[kBindings] = {};
    for (u32 b = 0; b < kBindings; ++b) {
        entries[b].binding = b;
        entries[b].visibility = WGPUShaderStage_Compute;
        entries[b].buffer.type = kTypes[b];
        // With a dynamic offset one bind group serves all dispatches, each choosing its own params
        // slot. The 256-byte slot matches WebGPU's default alignment for uniform offsets, which
        // request_device leaves in force.
        entries[b].buffer.hasDynamicOffset = b == kParams;
        entries[b].buffer.minBindingSize = b == kParams ? 256 : 0;
    }
    WGPUBindGroupLayoutDescriptor descriptor{};
    descriptor.entryCount = kBindings;
    descriptor.entries = entries;
    group_layout = wgpuDeviceCreateBindGroupLayout(the_device, &descriptor);
    if (group_layout == nullptr) return false;
    WGPUPipelineLayoutDescriptor layout{};
    layout.bindGroupLayoutCount = 1;
    layout.bindGroupLayouts = &group_layout;
    pipeline_layout = wgpuDeviceCreatePipelineLayout(the_device, &layout);
    return pipeline_layout != nullptr;
}

bool create_pipelines() {
    WGPUShaderSourceWGSL source{};
    source.chain.sType = WGPUSType_ShaderSourceWGSL;
    source.code = view_of(kComputeShader);
    WGPUShaderModuleDescriptor descriptor{};
    descriptor.nextInChain = &source.chain;
    WGPUShaderModule module = wgpuDeviceCreateShaderModule(the_device, &descriptor);
    if (module == nullptr) return false;
    // Sets the shader's SCALE override when a pipeline is created, so the scale is fixed from then
    // on and must be final before this runs. WebGPU passes such constants as doubles.
    WGPUConstantEntry constant{};
    constant.key = view_of("SCALE");
    constant.value = static_cast<double>(resolution_scale);
    for (u32 i = 0; i < kPipelines; ++i) {
        WGPUComputePipelineDescriptor pipeline_descriptor{};
        pipeline_descriptor.layout = pipeline_layout;
        pipeline_descriptor.compute.module = module;
        pipeline_descriptor.compute.entryPoint = view_of(kPipelineInfo[i].entry);
        pipeline_descriptor.compute.constantCount = 1;
        pipeline_descriptor.compute.constants = &constant;
        pipelines[i] = wgpuDeviceCreateComputePipeline(the_device, &pipeline_descriptor);
        if (pipelines[i] == nullptr) return false;
    }
    // The pipelines keep what they need of the module, so this reference can go.
    wgpuShaderModuleRelease(module);
    return true;
}

void create_fixed_buffers() {
    // Samples per pixel: scale 3 gives 9, making the first buffer 36 MiB and the sixth 72 MiB.
    const u64 samples = u64{resolution_scale} * resolution_scale;
    // The two zeros are params and data, which ensure_buffers creates; the loop below skips them.
    const u64 sizes[kBindings] = {samples * 4 * kMiB, kTablesBytes, 0, 0, kClutBytes, samples * 8 * kMiB, kCacheBytes,
                                  kDecodedBytes};
    // CopyDst is needed for queue writes and CopySrc for read_buffer. The last buffer has neither,
    // so just shaders can reach its contents.
    const WGPUBufferUsage usages[kBindings] = {
        WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst,
        WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst,
        0,
        0,
        WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst,
        WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc,
        WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst,
        WGPUBufferUsage_Storage};
    for (u32 b = 0; b < kBindings; ++b) {
        if (sizes[b] == 0) continue;
        buffers[b] = create_buffer(sizes[b], usages[b]);
        capacities[b] = sizes[b];
    }
    std::vector<u32> tables;
    // The tables have to be built before they can be exported.
    gs::build_swizzle_tables();
    gs::export_swizzle_tables(tables);
    wgpuQueueWriteBuffer(the_queue, buffers[kTables], 0, tables.data(), tables.size() * 4);
    // As large as the first buffer, so that one can be read back whole in a single call.
    readback_bytes = samples * 4 * kMiB;
    readback = create_buffer(readback_bytes, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
}

// On failure the target keeps its null value, and init takes that as "no adapter".
void on_adapter(uint32_t status, WGPUAdapter adapter, WGPUStringView, void* userdata, void*) {
    if (status == WGPUStatus_Success) *static_cast<WGPUAdapter*>(userdata) = adapter;
}

void on_device(uint32_t status, WGPUDevice device, WGPUStringView message, void* userdata, void*) {
    if (status == WGPUStatus_Success) {
        *static_cast<WGPUDevice*>(userdata) = device;
    } else {
        log("[gpu] device: %.*s\n", length_of(message), message.data);
    }
}

bool request_device() {
    WGPULimits adapter_limits{};
    if (wgpuAdapterGetLimits(the_adapter, &adapter_limits) != WGPUStatus_Success) return false;
    // A sample buffer must fit both limits, since it is created as one buffer and bound in one
    // piece.
    const u64 max_buffer = std::min(adapter_limits.maxBufferSize, adapter_limits.maxStorageBufferBindingSize);
    // Every other limit stays "undefined", which the library reads as its default.
    WGPULimits required{};
    std::memset(&required, 0xFF, sizeof required);
    // The fill above also set this pointer to all ones, and the library would follow it.
    required.nextInChain = nullptr;
    // The defaults, 128 MiB per storage binding and 256 MiB per buffer, are too small for high
    // scales: scale 6 needs a buffer of 288 MiB.
    required.maxStorageBufferBindingSize = adapter_limits.maxStorageBufferBindingSize;
    required.maxBufferSize = adapter_limits.maxBufferSize;
    // Asked for just when the adapter has it, because requesting an unsupported feature makes
    // device creation fail.
    has_timestamps = wgpuAdapterHasFeature(the_adapter, WGPUFeatureName_TimestampQuery) != 0;
    const WGPUFeatureName features[] = {WGPUFeatureName_TimestampQuery};
    WGPUDeviceDescriptor descriptor{};
    descriptor.requiredFeatureCount = has_timestamps ? 1 : 0;
    descriptor.requiredFeatures = features;
    descriptor.requiredLimits = &required;
    descriptor.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
    descriptor.uncapturedErrorCallbackInfo.callback = report_error;
    WGPURequestDeviceCallbackInfo callback{};
    callback.mode = kWaitedCallback;
    callback.callback = on_device;
    callback.userdata1 = &the_device;
    wait_future(the_instance, wgpuAdapterRequestDevice(the_adapter, &descriptor, callback));
    if (the_device == nullptr) return false;
    the_queue = wgpuDeviceGetQueue(the_device);

    const char* scale_text = env_text("PS2_SCALE");
    const ScaleChoice choice = choose_scale(scale_text, max_buffer);
    resolution_scale = choice.scale;
    if (choice.lowered) {
        log("[gpu] PS2_SCALE=%s is more than this adapter can hold; using %u\n", scale_text, resolution_scale);
    }
    return true;
}

}  // namespace

// No text means Vulkan. An unknown name also gives Vulkan, but with known false so that init can
// log it and carry on. Matching is case-sensitive. The bits for "primary" include those of vulkan,
// metal and dx12 (1 + 4 + 8) but not gl.
BackendChoice parse_backend(const char* text) {
    if (text == nullptr) return {1, true};
    const struct {
        const char* name;
        u32 bits;
    } kNames[] = {{"vulkan", 1}, {"gl", 2}, {"metal", 4}, {"dx12", 8}, {"primary", 45}};
    for (const auto& n : kNames) {
        if (std::strcmp(text, n.name) == 0) return {n.bits, true};
    }
    return {1, false};
}

// Picks the largest scale from 1 to 6 that does not exceed the request and whose largest buffer, 8
// MiB per sample, fits. With "8" and a 128 MiB limit, n starts at 6 (288 MiB), drops to 5 (200
// MiB) and stops at 4 (exactly 128 MiB), giving {4, true}. Scale 1 is accepted without a size
// test.
ScaleChoice choose_scale(const char* text, u64 max_buffer_bytes) {
    u64 asked = 1;
    u32 n = 1;
    if (text != nullptr) {
        // Taken as unsigned: "-1" is a huge value, and text that is no number is 0.
        asked = std::strtoull(text, nullptr, 10);
        n = asked == 0 ? 1 : (asked >= 6 ? 6 : static_cast<u32>(asked));
    }
    while (n > 1 && u64{n} * n * 8 * kMiB > max_buffer_bytes) --n;
    return {n, text != nullptr && asked > n};
}

bool init(u8 requested) {
    // Returns before tried is set, so a later call with a real mode can still start the device.
    if (requested == 0) return false;
    // One device per process: a second call answers as the first did.
    static bool tried = false;
    if (tried) return render_mode != 0;
    // Set before any work, so a failed start is not attempted again.
    tried = true;
    const char* backend_text = env_text("PS2_GPU_BACKEND");
    const BackendChoice backend = parse_backend(backend_text);
    if (!backend.known) {
        log("[gpu] PS2_GPU_BACKEND=%s unknown (vulkan, gl, dx12, metal, primary)\n", backend_text);
    }
    // The library reports every backend it fails to start; only "no adapter" matters here.
    std::optional<platform::StderrSilenced> quiet(std::in_place);
    the_instance = create_instance(backend.bits);
    if (the_instance == nullptr) return false;
    WGPURequestAdapterOptions options{};
    options.powerPreference =
        env_text("PS2_GPU_LOW_POWER") != nullptr ? WGPUPowerPreference_LowPower : WGPUPowerPreference_HighPerformance;
    options.forceFallbackAdapter = env_text("PS2_GPU_FALLBACK") != nullptr;
    options.backendType = backend_type(backend.bits);
    WGPURequestAdapterCallbackInfo callback{};
    callback.mode = kWaitedCallback;
    callback.callback = on_adapter;
    callback.userdata1 = &the_adapter;
    wait_future(the_instance, wgpuInstanceRequestAdapter(the_instance, &options, callback));
    // Ends the silence once the adapter search is over, so later errors stay visible. The early
    // return above ends it through the destructor.
    quiet.reset();
    if (the_adapter == nullptr) {
        log("[gpu] no adapter\n");
        return false;
    }
    WGPUAdapterInfo info{};
    if (wgpuAdapterGetInfo(the_adapter, &info) == WGPUStatus_Success) {
        log("[gpu] %.*s (%.*s)\n", length_of(info.device), info.device.data, length_of(info.description),
            info.description.data);
        // The strings in info belong to the library, so they are freed after the log has used
        // them.
        wgpuAdapterInfoFreeMembers(info);
    }
    if (!request_device()) return false;
    // Binning on the host must count with the same scale as the shaders.
    set_binning_scale(resolution_scale);
    create_fixed_buffers();
    // The library hands back objects even for a failed creation and reports the failure through the
    // error callback, so a creation counts as failed when an error arrived before the queue was idle.
    const u64 errors_before = errors;
    if (!create_layouts() || !create_pipelines()) return false;
    wait_idle();
    if (errors != errors_before) return false;
    // The first call creates a 4 MiB data buffer, a 64 KiB params buffer and the bind group, which
    // needs the layout made above.
    ensure_buffers(16, 0);
    configure_profile(env_text("PS2_GPU_PROFILE"));
    // Set last, so each failure above leaves the mode at 0.
    render_mode = requested;
    return true;
}

// Grows the buffers when needed and never shrinks them. Old contents are not carried over, so data
// must be written after this call, and the bind group must be fetched again too.
void ensure_buffers(u64 data_bytes, u64 params_bytes) {
    bool replaced = false;
    const u64 data_needed = std::max<u64>(16, data_bytes);
    if (capacities[kData] < data_needed) {
        if (buffers[kData] != nullptr) wgpuBufferRelease(buffers[kData]);
        const u64 stepped = (data_needed + kDataStep - 1) / kDataStep * kDataStep;
        // Doubling keeps replacements rare. From 4 MiB, a need of 5 MiB gives 8 MiB; from 8 MiB, a
        // need of 9 MiB steps to 12 but doubling wins with 16.
        capacities[kData] = std::max(stepped, 2 * capacities[kData]);
        buffers[kData] = create_buffer(capacities[kData], WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst);
        replaced = true;
    }
    const u64 params_needed = params_bytes == 0 ? 256 : params_bytes / 256 * 256;
    if (capacities[kParams] < params_needed) {
        if (buffers[kParams] != nullptr) wgpuBufferRelease(buffers[kParams]);
        capacities[kParams] = std::max({2 * capacities[kParams], params_needed, kParamsMinimum});
        buffers[kParams] = create_buffer(capacities[kParams], WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
        replaced = true;
    }
    if (replaced || group == nullptr) create_bind_group();
}

namespace {

// Empty because wait_idle learns of completion from the future, not from the callback.
void on_done(uint32_t, WGPUStringView, void*, void*) {}

void on_mapped(uint32_t status, WGPUStringView, void* userdata, void*) {
    *static_cast<bool*>(userdata) = status == WGPUStatus_Success;
}

}  // namespace

void wait_idle() {
    WGPUQueueWorkDoneCallbackInfo callback{};
    callback.mode = kWaitedCallback;
    callback.callback = on_done;
    wait_future(the_instance, wgpuQueueOnSubmittedWorkDone(the_queue, callback));
}

// The callback writes through the pointer, so the bool must live until the wait has ended.
WGPUBufferMapCallbackInfo map_callback(bool* mapped) {
    WGPUBufferMapCallbackInfo callback{};
    callback.mode = kWaitedCallback;
    callback.callback = on_mapped;
    callback.userdata1 = mapped;
    return callback;
}

// Blocks until the copy is done, and sees the writes of work submitted earlier. The source needs
// CopySrc usage, and WebGPU wants offset and size in multiples of 4. A request beyond the readback
// size is cut short, leaving the rest of the destination untouched.
void read_buffer(WGPUBuffer source, u64 offset, void* destination, u64 bytes) {
    bytes = std::min(bytes, readback_bytes);
    WGPUCommandEncoder encoder = wgpuDeviceCreateCommandEncoder(the_device, nullptr);
    wgpuCommandEncoderCopyBufferToBuffer(encoder, source, offset, readback, 0, bytes);
    WGPUCommandBuffer commands = wgpuCommandEncoderFinish(encoder, nullptr);
    wgpuQueueSubmit(the_queue, 1, &commands);
    wgpuCommandBufferRelease(commands);
    wgpuCommandEncoderRelease(encoder);
    bool mapped = false;
    wait_future(the_instance, wgpuBufferMapAsync(readback, WGPUMapMode_Read, 0, bytes, map_callback(&mapped)));
    if (!mapped) {
        // A failed mapping yields zeros, so the caller does not see stale memory.
        std::memset(destination, 0, bytes);
        return;
    }
    std::memcpy(destination, wgpuBufferGetConstMappedRange(readback, 0, bytes), bytes);
    // The mapped pointer ends here, hence the copy first. A buffer still mapped could not be the
    // target of the next read.
    wgpuBufferUnmap(readback);
}

RenderMode mode() { return render_mode; }
void reset() {}
u64 error_count() { return errors; }
u32 scale() { return resolution_scale; }
const char* pipeline_name(Pipeline index) { return kPipelineInfo[index].entry; }
bool timestamps_supported() { return has_timestamps; }
WGPUInstance instance() { return the_instance; }
WGPUDevice device() { return the_device; }
WGPUQueue queue() { return the_queue; }
// For data and params the handle changes when ensure_buffers grows them, so it should not be kept
// across that call.
WGPUBuffer buffer(Binding binding) { return buffers[binding]; }
WGPUComputePipeline pipeline(Pipeline index) { return pipelines[index]; }
WGPUBindGroup bind_group() { return group; }

// The variable is read once, on the first call; later changes have no effect. Unset, "0" or text
// without a leading number means off.
bool decode_enabled() {
    static const bool on = [] {
        const char* text = env_text("PS2_DECODE");
        return text != nullptr && std::strtol(text, nullptr, 10) != 0;
    }();
    return on;
}

}  // namespace ps2::gpu
