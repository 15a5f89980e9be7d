/*
 * Gives C++ code the types and entry points to drive a WebGPU library. An instance yields an
 * adapter, the adapter a device and the device a queue; the two requests answer through callbacks,
 * so their results exist once events have been waited for or processed. Work flows from
 * descriptors into buffers, bind groups and pipelines, is recorded by a command encoder and its
 * passes, and reaches the GPU through a queue submit. Results return through a mapped buffer, or
 * go to a window by acquiring, drawing and presenting a surface texture. With C linkage, a wrong
 * field order, width or enum value still links and shows up as corrupt arguments at run time.
 */
#pragma once
// The part of the standard WebGPU C API (webgpu.h, mid-2025 revision) that the GPU renderer calls,
// declared here because the library ships no header. Layouts follow that revision's ABI; the
// static_asserts pin the sizes that were checked against the library.
#include <cstddef>
#include <cstdint>

extern "C" {

// Four bytes wide, unlike C++ bool; a bool in its place would change the offsets of the fields
// after it.
typedef uint32_t WGPUBool;
// Flags take 64 bits while the enums below take 32, which decides the padding. In
// WGPUBindGroupLayoutEntry, binding sits at byte 8 and visibility starts at 16, not at 12.
typedef uint64_t WGPUFlags;
typedef WGPUFlags WGPUBufferUsage;
typedef WGPUFlags WGPUShaderStage;
typedef WGPUFlags WGPUMapMode;
typedef WGPUFlags WGPUTextureUsage;
typedef WGPUFlags WGPUColorWriteMask;

// Handles point to struct types that stay incomplete, so the compiler rejects one kind of handle
// passed for another although they are all plain pointers. Null stands for no object.
typedef struct WGPUInstanceImpl* WGPUInstance;
typedef struct WGPUAdapterImpl* WGPUAdapter;
typedef struct WGPUDeviceImpl* WGPUDevice;
typedef struct WGPUQueueImpl* WGPUQueue;
typedef struct WGPUBufferImpl* WGPUBuffer;
typedef struct WGPUBindGroupLayoutImpl* WGPUBindGroupLayout;
typedef struct WGPUBindGroupImpl* WGPUBindGroup;
typedef struct WGPUPipelineLayoutImpl* WGPUPipelineLayout;
typedef struct WGPUShaderModuleImpl* WGPUShaderModule;
typedef struct WGPUComputePipelineImpl* WGPUComputePipeline;
typedef struct WGPUCommandEncoderImpl* WGPUCommandEncoder;
typedef struct WGPUComputePassEncoderImpl* WGPUComputePassEncoder;
typedef struct WGPUCommandBufferImpl* WGPUCommandBuffer;
typedef struct WGPUQuerySetImpl* WGPUQuerySet;
typedef struct WGPUSamplerImpl* WGPUSampler;
typedef struct WGPUTextureViewImpl* WGPUTextureView;
typedef struct WGPUSurfaceImpl* WGPUSurface;
typedef struct WGPUTextureImpl* WGPUTexture;
typedef struct WGPURenderPipelineImpl* WGPURenderPipeline;
typedef struct WGPURenderPassEncoderImpl* WGPURenderPassEncoder;

// As a string view's length this means the text ends at its first zero byte. With null data it
// means that no string was given, which differs from an empty string of length 0.
constexpr size_t WGPU_STRLEN = SIZE_MAX;

// Of the other usages, only CopyDst may be combined with this one. Shader output therefore has to
// be copied from its storage buffer into a separate buffer before the host can map it.
constexpr WGPUBufferUsage WGPUBufferUsage_MapRead = 0x1;
constexpr WGPUBufferUsage WGPUBufferUsage_CopySrc = 0x4;
constexpr WGPUBufferUsage WGPUBufferUsage_CopyDst = 0x8;
constexpr WGPUBufferUsage WGPUBufferUsage_Uniform = 0x40;
constexpr WGPUBufferUsage WGPUBufferUsage_Storage = 0x80;
constexpr WGPUBufferUsage WGPUBufferUsage_QueryResolve = 0x200;
constexpr WGPUShaderStage WGPUShaderStage_Fragment = 0x2;
constexpr WGPUShaderStage WGPUShaderStage_Compute = 0x4;
constexpr WGPUTextureUsage WGPUTextureUsage_CopySrc = 0x1;
constexpr WGPUTextureUsage WGPUTextureUsage_RenderAttachment = 0x10;
constexpr WGPUColorWriteMask WGPUColorWriteMask_All = 0xF;
// Marks an attachment view that is not 3D. Zero would name a real slice, so a zero-initialised
// attachment does not express this.
constexpr uint32_t WGPU_DEPTH_SLICE_UNDEFINED = UINT32_MAX;
constexpr WGPUMapMode WGPUMapMode_Read = 0x1;

// The tag by which the library recognises a chained struct and decides how to read the bytes after
// its header.
typedef enum WGPUSType : uint32_t {
    WGPUSType_ShaderSourceWGSL = 2,
    WGPUSType_SurfaceSourceMetalLayer = 4,
    WGPUSType_SurfaceSourceWindowsHWND = 5,
    WGPUSType_SurfaceSourceXlibWindow = 6,
    WGPUSType_SurfaceSourceWaylandSurface = 7,
} WGPUSType;
typedef enum WGPUTextureFormat : uint32_t {
    WGPUTextureFormat_Undefined = 0,
    WGPUTextureFormat_RGBA8Unorm = 0x12,
    WGPUTextureFormat_BGRA8Unorm = 0x17,
} WGPUTextureFormat;
typedef enum WGPUPresentMode : uint32_t {
    WGPUPresentMode_Undefined = 0,
    WGPUPresentMode_Fifo = 1,
    WGPUPresentMode_FifoRelaxed = 2,
    WGPUPresentMode_Immediate = 3,
    WGPUPresentMode_Mailbox = 4,
} WGPUPresentMode;
typedef enum WGPUCompositeAlphaMode : uint32_t { WGPUCompositeAlphaMode_Auto = 0 } WGPUCompositeAlphaMode;
// Two values carry a usable texture, 1 and 2, so comparing with WGPUStatus_Success alone would
// turn away a suboptimal frame. Outdated calls for a new configuration of the surface, Lost for a
// new surface.
typedef enum WGPUSurfaceGetCurrentTextureStatus : uint32_t {
    WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal = 1,
    WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal = 2,
    WGPUSurfaceGetCurrentTextureStatus_Timeout = 3,
    WGPUSurfaceGetCurrentTextureStatus_Outdated = 4,
    WGPUSurfaceGetCurrentTextureStatus_Lost = 5,
    WGPUSurfaceGetCurrentTextureStatus_Error = 6,
} WGPUSurfaceGetCurrentTextureStatus;
typedef enum WGPUPrimitiveTopology : uint32_t { WGPUPrimitiveTopology_TriangleList = 4 } WGPUPrimitiveTopology;
typedef enum WGPUFrontFace : uint32_t { WGPUFrontFace_CCW = 1 } WGPUFrontFace;
typedef enum WGPUCullMode : uint32_t { WGPUCullMode_None = 1 } WGPUCullMode;
typedef enum WGPULoadOp : uint32_t { WGPULoadOp_Clear = 2 } WGPULoadOp;
typedef enum WGPUStoreOp : uint32_t { WGPUStoreOp_Store = 1 } WGPUStoreOp;
typedef enum WGPUTextureDimension : uint32_t { WGPUTextureDimension_2D = 2 } WGPUTextureDimension;
typedef enum WGPUTextureAspect : uint32_t { WGPUTextureAspect_All = 1 } WGPUTextureAspect;
// Decides where a callback may run: inside wgpuInstanceWaitAny only, there or inside
// wgpuInstanceProcessEvents, or at a moment and on a thread of the library's choosing. With the
// last mode, whatever the userdata points to needs its own synchronisation.
typedef enum WGPUCallbackMode : uint32_t {
    WGPUCallbackMode_WaitAnyOnly = 1,
    WGPUCallbackMode_AllowProcessEvents = 2,
    WGPUCallbackMode_AllowSpontaneous = 3,
} WGPUCallbackMode;
typedef enum WGPUPowerPreference : uint32_t {
    WGPUPowerPreference_Undefined = 0,
    WGPUPowerPreference_LowPower = 1,
    WGPUPowerPreference_HighPerformance = 2,
} WGPUPowerPreference;
// Serves both ways: as a filter in the adapter request, where Undefined accepts any backend, and
// as the answer in WGPUAdapterInfo.
typedef enum WGPUBackendType : uint32_t {
    WGPUBackendType_Undefined = 0,
    WGPUBackendType_D3D12 = 4,
    WGPUBackendType_Metal = 5,
    WGPUBackendType_Vulkan = 6,
    WGPUBackendType_OpenGL = 7,
} WGPUBackendType;
typedef enum WGPUBufferBindingType : uint32_t {
    // Zero means the slot is unused, so a zero-initialised layout entry needs just one of its four
    // binding kinds filled in.
    WGPUBufferBindingType_BindingNotUsed = 0,
    WGPUBufferBindingType_Uniform = 2,
    WGPUBufferBindingType_Storage = 3,
    WGPUBufferBindingType_ReadOnlyStorage = 4,
} WGPUBufferBindingType;
// Optional, so it has to be found with wgpuAdapterHasFeature and then listed in requiredFeatures.
// Creating a timestamp query set on a device without it is a validation error.
typedef enum WGPUFeatureName : uint32_t { WGPUFeatureName_TimestampQuery = 3 } WGPUFeatureName;
typedef enum WGPUQueryType : uint32_t { WGPUQueryType_Timestamp = 2 } WGPUQueryType;
// Success is 1 in every status enum used here.
typedef uint32_t WGPUStatusCode;
constexpr WGPUStatusCode WGPUStatus_Success = 1;
typedef uint32_t WGPUErrorType;
typedef uint32_t WGPUDeviceLostReason;

// The text need not end in a zero byte, so a string received from the library must be read by its
// length and not handed to functions that expect a C string.
typedef struct WGPUStringView {
    const char* data;
    size_t length;
} WGPUStringView;

// Header of an extension struct. It stands first in structs such as WGPUShaderSourceWGSL, so a
// pointer to the header is also a pointer to the whole struct.
typedef struct WGPUChainedStruct {
    const WGPUChainedStruct* next;
    WGPUSType sType;
} WGPUChainedStruct;

typedef struct WGPUFuture {
    uint64_t id;
} WGPUFuture;

// The caller sets future; the wait sets completed once that operation's callback has run.
typedef struct WGPUFutureWaitInfo {
    WGPUFuture future;
    WGPUBool completed;
} WGPUFutureWaitInfo;

typedef struct WGPUInstanceCapabilities {
    const WGPUChainedStruct* nextInChain;
    // Must be set at instance creation if wgpuInstanceWaitAny is to be called with a timeout other
    // than zero.
    WGPUBool timedWaitAnyEnable;
    size_t timedWaitAnyMaxCount;
} WGPUInstanceCapabilities;

typedef struct WGPUInstanceDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUInstanceCapabilities capabilities;
} WGPUInstanceDescriptor;

typedef struct WGPURequestAdapterOptions {
    const WGPUChainedStruct* nextInChain;
    uint32_t featureLevel;
    WGPUPowerPreference powerPreference;
    WGPUBool forceFallbackAdapter;
    // The enums and WGPUBool around this field are four bytes each, so the surface pointer after
    // it lands at byte 24 with no padding.
    WGPUBackendType backendType;
    // Null when nothing is presented. Otherwise the surface has to exist before the adapter
    // request, because the choice of adapter depends on it.
    WGPUSurface compatibleSurface;
} WGPURequestAdapterOptions;

// The adapter is valid only with status 1, and the callback's receiver then owns it. The message
// lives no longer than the call, so text that is kept has to be copied.
typedef void (*WGPURequestAdapterCallback)(uint32_t status, WGPUAdapter adapter, WGPUStringView message,
                                           void* userdata1, void* userdata2);
typedef struct WGPURequestAdapterCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPURequestAdapterCallback callback;
    void* userdata1;
    void* userdata2;
} WGPURequestAdapterCallbackInfo;

// Filled in by the library, with strings that it allocates. Zero it before the query, because
// nextInChain is read as input, and give it back to wgpuAdapterInfoFreeMembers after copying what
// is needed.
typedef struct WGPUAdapterInfo {
    WGPUChainedStruct* nextInChain;
    WGPUStringView vendor;
    WGPUStringView architecture;
    WGPUStringView device;
    WGPUStringView description;
    WGPUBackendType backendType;
    uint32_t adapterType;
    uint32_t vendorID;
    uint32_t deviceID;
    uint32_t subgroupMinSize;
    uint32_t subgroupMaxSize;
    // Room for fields a newer library appends.
    uint64_t reserved[8];
} WGPUAdapterInfo;

// Used in both directions: wgpuAdapterGetLimits reports what the adapter can do, and
// requiredLimits asks for it. In a request, a field that should keep its default holds the
// all-ones value of its type, not zero.
typedef struct WGPULimits {
    WGPUChainedStruct* nextInChain;
    uint32_t maxTextureDimension1D;
    uint32_t maxTextureDimension2D;
    uint32_t maxTextureDimension3D;
    uint32_t maxTextureArrayLayers;
    uint32_t maxBindGroups;
    uint32_t maxBindGroupsPlusVertexBuffers;
    uint32_t maxBindingsPerBindGroup;
    uint32_t maxDynamicUniformBuffersPerPipelineLayout;
    uint32_t maxDynamicStorageBuffersPerPipelineLayout;
    uint32_t maxSampledTexturesPerShaderStage;
    uint32_t maxSamplersPerShaderStage;
    uint32_t maxStorageBuffersPerShaderStage;
    uint32_t maxStorageTexturesPerShaderStage;
    uint32_t maxUniformBuffersPerShaderStage;
    uint64_t maxUniformBufferBindingSize;
    uint64_t maxStorageBufferBindingSize;
    uint32_t minUniformBufferOffsetAlignment;
    uint32_t minStorageBufferOffsetAlignment;
    uint32_t maxVertexBuffers;
    // Eight-byte alignment puts four bytes of padding before this field, since the three 32-bit
    // fields above it end at byte 92.
    uint64_t maxBufferSize;
    uint32_t maxVertexAttributes;
    uint32_t maxVertexBufferArrayStride;
    uint32_t maxInterStageShaderVariables;
    uint32_t maxColorAttachments;
    uint32_t maxColorAttachmentBytesPerSample;
    uint32_t maxComputeWorkgroupStorageSize;
    uint32_t maxComputeInvocationsPerWorkgroup;
    uint32_t maxComputeWorkgroupSizeX;
    uint32_t maxComputeWorkgroupSizeY;
    uint32_t maxComputeWorkgroupSizeZ;
    uint32_t maxComputeWorkgroupsPerDimension;
    uint32_t maxImmediateSize;
} WGPULimits;
// With 64-bit pointers: 8 for the chain, 14 x 4 reaches 64, two 64-bit sizes reach 80, 3 x 4 plus
// 4 of padding reach 96, maxBufferSize reaches 104 and 12 x 4 reach 152. Adding, dropping or
// widening a field breaks the sum, but swapping two of equal width does not, so the order must be
// kept by hand.
static_assert(sizeof(WGPULimits) == 152);

typedef struct WGPUQueueDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUQueueDescriptor;

typedef void (*WGPUDeviceLostCallback)(const WGPUDevice* device, WGPUDeviceLostReason reason, WGPUStringView message,
                                       void* userdata1, void* userdata2);
typedef struct WGPUDeviceLostCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUDeviceLostCallback callback;
    void* userdata1;
    void* userdata2;
} WGPUDeviceLostCallbackInfo;

typedef void (*WGPUUncapturedErrorCallback)(const WGPUDevice* device, WGPUErrorType type, WGPUStringView message,
                                            void* userdata1, void* userdata2);
// Has no mode field, unlike the other callback infos: errors may be reported at any time while the
// device lives, so the userdata must stay valid that long.
typedef struct WGPUUncapturedErrorCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUUncapturedErrorCallback callback;
    void* userdata1;
    void* userdata2;
} WGPUUncapturedErrorCallbackInfo;

typedef struct WGPUDeviceDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t requiredFeatureCount;
    const WGPUFeatureName* requiredFeatures;
    // Null grants the default limits, not the adapter's. For example, a storage binding is then
    // held to 128 MiB even on hardware that allows more. Asking for more than the adapter reports
    // makes the device request fail.
    const WGPULimits* requiredLimits;
    WGPUQueueDescriptor defaultQueue;
    WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
    WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
} WGPUDeviceDescriptor;

typedef void (*WGPURequestDeviceCallback)(uint32_t status, WGPUDevice device, WGPUStringView message, void* userdata1,
                                          void* userdata2);
typedef struct WGPURequestDeviceCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPURequestDeviceCallback callback;
    void* userdata1;
    void* userdata2;
} WGPURequestDeviceCallbackInfo;

// The usage is fixed at creation, and using the buffer in a way not listed there is a validation
// error. A new buffer reads as zeros.
typedef struct WGPUBufferDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUBufferUsage usage;
    uint64_t size;
    WGPUBool mappedAtCreation;
} WGPUBufferDescriptor;

typedef struct WGPUBufferBindingLayout {
    const WGPUChainedStruct* nextInChain;
    WGPUBufferBindingType type;
    // When set, the offset is passed with SetBindGroup, so one bind group can serve many positions
    // in the same buffer.
    WGPUBool hasDynamicOffset;
    // Zero moves the size check from pipeline creation to the time of the draw or dispatch.
    uint64_t minBindingSize;
} WGPUBufferBindingLayout;
typedef struct WGPUSamplerBindingLayout {
    const WGPUChainedStruct* nextInChain;
    uint32_t type;
} WGPUSamplerBindingLayout;
typedef struct WGPUTextureBindingLayout {
    const WGPUChainedStruct* nextInChain;
    uint32_t sampleType;
    uint32_t viewDimension;
    WGPUBool multisampled;
} WGPUTextureBindingLayout;
typedef struct WGPUStorageTextureBindingLayout {
    const WGPUChainedStruct* nextInChain;
    uint32_t access;
    uint32_t format;
    uint32_t viewDimension;
} WGPUStorageTextureBindingLayout;

// Describes one slot, of which exactly one of the four binding kinds may be in use. Its binding
// number and type must agree with the shader's declaration, and visibility must include each stage
// that uses it.
typedef struct WGPUBindGroupLayoutEntry {
    const WGPUChainedStruct* nextInChain;
    uint32_t binding;
    WGPUShaderStage visibility;
    uint32_t bindingArraySize;
    WGPUBufferBindingLayout buffer;
    WGPUSamplerBindingLayout sampler;
    WGPUTextureBindingLayout texture;
    WGPUStorageTextureBindingLayout storageTexture;
} WGPUBindGroupLayoutEntry;

typedef struct WGPUBindGroupLayoutDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t entryCount;
    const WGPUBindGroupLayoutEntry* entries;
} WGPUBindGroupLayoutDescriptor;

// Fills one slot with a buffer range, a sampler or a texture view, leaving the other two handles
// null. A buffer offset has to be a multiple of the device's minimum alignment for that binding
// type: with 256, offsets 0 and 512 pass and 128 fails.
typedef struct WGPUBindGroupEntry {
    const WGPUChainedStruct* nextInChain;
    uint32_t binding;
    WGPUBuffer buffer;
    uint64_t offset;
    uint64_t size;
    WGPUSampler sampler;
    WGPUTextureView textureView;
} WGPUBindGroupEntry;

typedef struct WGPUBindGroupDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUBindGroupLayout layout;
    size_t entryCount;
    const WGPUBindGroupEntry* entries;
} WGPUBindGroupDescriptor;

typedef struct WGPUPipelineLayoutDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t bindGroupLayoutCount;
    // The position in this array is the group number that the shader names and that SetBindGroup
    // takes.
    const WGPUBindGroupLayout* bindGroupLayouts;
    uint32_t immediateSize;
} WGPUPipelineLayoutDescriptor;

// Carries the shader text. Set chain.sType to WGPUSType_ShaderSourceWGSL and point the module
// descriptor's nextInChain at chain, since the descriptor itself has no field for source code.
typedef struct WGPUShaderSourceWGSL {
    WGPUChainedStruct chain;
    WGPUStringView code;
} WGPUShaderSourceWGSL;

typedef struct WGPUShaderModuleDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUShaderModuleDescriptor;

// Sets a WGSL override constant at pipeline creation. The value travels as a double and is
// converted to the constant's declared type, so it must be representable there.
typedef struct WGPUConstantEntry {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView key;
    double value;
} WGPUConstantEntry;

typedef struct WGPUComputeState {
    const WGPUChainedStruct* nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    const WGPUConstantEntry* constants;
} WGPUComputeState;

typedef struct WGPUComputePipelineDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUPipelineLayout layout;
    WGPUComputeState compute;
} WGPUComputePipelineDescriptor;

// Indices into the query set for the times at which the pass begins and ends. They must differ,
// and the ticks come out of wgpuCommandEncoderResolveQuerySet as 64-bit values.
typedef struct WGPUPassTimestampWrites {
    const WGPUChainedStruct* nextInChain;
    WGPUQuerySet querySet;
    uint32_t beginningOfPassWriteIndex;
    uint32_t endOfPassWriteIndex;
} WGPUPassTimestampWrites;

typedef struct WGPUComputePassDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    const WGPUPassTimestampWrites* timestampWrites;
} WGPUComputePassDescriptor;

typedef struct WGPUCommandEncoderDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUCommandEncoderDescriptor;

typedef struct WGPUCommandBufferDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUCommandBufferDescriptor;

typedef struct WGPUQuerySetDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUQueryType type;
    uint32_t count;
} WGPUQuerySetDescriptor;

typedef void (*WGPUQueueWorkDoneCallback)(uint32_t status, WGPUStringView message, void* userdata1, void* userdata2);
typedef struct WGPUQueueWorkDoneCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUQueueWorkDoneCallback callback;
    void* userdata1;
    void* userdata2;
} WGPUQueueWorkDoneCallbackInfo;

// Status 1 means the range can now be read through wgpuBufferGetConstMappedRange; with another
// status there is nothing to read or unmap.
typedef void (*WGPUBufferMapCallback)(uint32_t status, WGPUStringView message, void* userdata1, void* userdata2);
typedef struct WGPUBufferMapCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUBufferMapCallback callback;
    void* userdata1;
    void* userdata2;
} WGPUBufferMapCallbackInfo;

// Presentation: surfaces, textures and the render pipeline of the blit.
typedef struct WGPUSurfaceDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUSurfaceDescriptor;

// The four platform sources below work alike: one of them is chained to the surface descriptor
// with its own sType. They hold borrowed native handles, so the window and its display connection
// must outlive the surface.
typedef struct WGPUSurfaceSourceXlibWindow {
    WGPUChainedStruct chain;
    void* display;
    uint64_t window;
} WGPUSurfaceSourceXlibWindow;

typedef struct WGPUSurfaceSourceWaylandSurface {
    WGPUChainedStruct chain;
    void* display;
    void* surface;
} WGPUSurfaceSourceWaylandSurface;

typedef struct WGPUSurfaceSourceMetalLayer {
    WGPUChainedStruct chain;
    void* layer;
} WGPUSurfaceSourceMetalLayer;

typedef struct WGPUSurfaceSourceWindowsHWND {
    WGPUChainedStruct chain;
    void* hinstance;
    void* hwnd;
} WGPUSurfaceSourceWindowsHWND;

// The arrays belong to the library and stay valid until wgpuSurfaceCapabilitiesFreeMembers. The
// formats come in order of preference, so the first is the natural choice.
typedef struct WGPUSurfaceCapabilities {
    WGPUChainedStruct* nextInChain;
    WGPUTextureUsage usages;
    size_t formatCount;
    const WGPUTextureFormat* formats;
    size_t presentModeCount;
    const WGPUPresentMode* presentModes;
    size_t alphaModeCount;
    const WGPUCompositeAlphaMode* alphaModes;
} WGPUSurfaceCapabilities;

typedef struct WGPUSurfaceConfiguration {
    const WGPUChainedStruct* nextInChain;
    WGPUDevice device;
    WGPUTextureFormat format;
    WGPUTextureUsage usage;
    // The size is in pixels and must not be zero, so a minimised window cannot be configured.
    uint32_t width;
    uint32_t height;
    size_t viewFormatCount;
    const WGPUTextureFormat* viewFormats;
    WGPUCompositeAlphaMode alphaMode;
    WGPUPresentMode presentMode;
} WGPUSurfaceConfiguration;

// With a success status the caller owns a reference to the texture and has to release it; check
// status before using texture.
typedef struct WGPUSurfaceTexture {
    WGPUChainedStruct* nextInChain;
    WGPUTexture texture;
    WGPUSurfaceGetCurrentTextureStatus status;
} WGPUSurfaceTexture;

typedef struct WGPUExtent3D {
    uint32_t width;
    uint32_t height;
    uint32_t depthOrArrayLayers;
} WGPUExtent3D;

typedef struct WGPUOrigin3D {
    uint32_t x;
    uint32_t y;
    uint32_t z;
} WGPUOrigin3D;

typedef struct WGPUTextureDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUTextureUsage usage;
    WGPUTextureDimension dimension;
    WGPUExtent3D size;
    WGPUTextureFormat format;
    uint32_t mipLevelCount;
    uint32_t sampleCount;
    size_t viewFormatCount;
    const WGPUTextureFormat* viewFormats;
} WGPUTextureDescriptor;

typedef struct WGPUTexelCopyTextureInfo {
    WGPUTexture texture;
    uint32_t mipLevel;
    WGPUOrigin3D origin;
    WGPUTextureAspect aspect;
} WGPUTexelCopyTextureInfo;

typedef struct WGPUTexelCopyBufferLayout {
    uint64_t offset;
    // Must be a multiple of 256 when a texture is copied to a buffer. An image 100 pixels wide at
    // 4 bytes each has 400 bytes per row, so its rows lie 512 apart and a reader skips 112 bytes
    // after each.
    uint32_t bytesPerRow;
    uint32_t rowsPerImage;
} WGPUTexelCopyBufferLayout;

typedef struct WGPUTexelCopyBufferInfo {
    WGPUTexelCopyBufferLayout layout;
    WGPUBuffer buffer;
} WGPUTexelCopyBufferInfo;

typedef struct WGPUVertexState {
    const WGPUChainedStruct* nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    const WGPUConstantEntry* constants;
    // Zero when the vertex shader derives its positions from the vertex index, and buffers may
    // then be null.
    size_t bufferCount;
    const void* buffers;
} WGPUVertexState;

typedef struct WGPUPrimitiveState {
    const WGPUChainedStruct* nextInChain;
    WGPUPrimitiveTopology topology;
    uint32_t stripIndexFormat;
    WGPUFrontFace frontFace;
    WGPUCullMode cullMode;
    WGPUBool unclippedDepth;
} WGPUPrimitiveState;

// Zero initialisation is not neutral here: count has to be 1 for ordinary rendering, and a mask of
// 0 discards the samples, so the mask should have its bits set.
typedef struct WGPUMultisampleState {
    const WGPUChainedStruct* nextInChain;
    uint32_t count;
    uint32_t mask;
    WGPUBool alphaToCoverageEnabled;
} WGPUMultisampleState;

typedef struct WGPUColorTargetState {
    const WGPUChainedStruct* nextInChain;
    WGPUTextureFormat format;
    // Null turns blending off, and the fragment colour replaces what the target holds.
    const void* blend;
    // A zero mask writes no channel, so it has to be set even for plain output.
    WGPUColorWriteMask writeMask;
} WGPUColorTargetState;

typedef struct WGPUFragmentState {
    const WGPUChainedStruct* nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    const WGPUConstantEntry* constants;
    size_t targetCount;
    const WGPUColorTargetState* targets;
} WGPUFragmentState;

typedef struct WGPURenderPipelineDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUPipelineLayout layout;
    WGPUVertexState vertex;
    WGPUPrimitiveState primitive;
    // Null for a pipeline without depth or stencil; the render pass must then have no such
    // attachment either.
    const void* depthStencil;
    WGPUMultisampleState multisample;
    const WGPUFragmentState* fragment;
} WGPURenderPipelineDescriptor;

typedef struct WGPUColor {
    double r;
    double g;
    double b;
    double a;
} WGPUColor;

// The view's format must equal the format of the pipeline's colour target. A surface that changes
// its format therefore needs another pipeline.
typedef struct WGPURenderPassColorAttachment {
    const WGPUChainedStruct* nextInChain;
    WGPUTextureView view;
    uint32_t depthSlice;
    WGPUTextureView resolveTarget;
    WGPULoadOp loadOp;
    WGPUStoreOp storeOp;
    WGPUColor clearValue;
} WGPURenderPassColorAttachment;

typedef struct WGPURenderPassDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t colorAttachmentCount;
    const WGPURenderPassColorAttachment* colorAttachments;
    const void* depthStencilAttachment;
    WGPUQuerySet occlusionQuerySet;
    const WGPUPassTimestampWrites* timestampWrites;
} WGPURenderPassDescriptor;

WGPUInstance wgpuCreateInstance(const WGPUInstanceDescriptor* descriptor);
WGPUFuture wgpuInstanceRequestAdapter(WGPUInstance instance, const WGPURequestAdapterOptions* options,
                                      WGPURequestAdapterCallbackInfo callbackInfo);
// Runs the callbacks of finished futures before it returns. A timeout of 0 only polls, and a
// longer one needs timedWaitAnyEnable on the instance.
uint32_t wgpuInstanceWaitAny(WGPUInstance instance, size_t futureCount, WGPUFutureWaitInfo* futures,
                             uint64_t timeoutNS);
void wgpuInstanceProcessEvents(WGPUInstance instance);
WGPUStatusCode wgpuAdapterGetInfo(WGPUAdapter adapter, WGPUAdapterInfo* info);
void wgpuAdapterInfoFreeMembers(WGPUAdapterInfo value);
WGPUStatusCode wgpuAdapterGetLimits(WGPUAdapter adapter, WGPULimits* limits);
WGPUBool wgpuAdapterHasFeature(WGPUAdapter adapter, WGPUFeatureName feature);
WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter adapter, const WGPUDeviceDescriptor* descriptor,
                                    WGPURequestDeviceCallbackInfo callbackInfo);
// Returns a new reference to the device's single queue.
WGPUQueue wgpuDeviceGetQueue(WGPUDevice device);
// Like the other create calls, this one reports invalid arguments through the device's error
// callback and still returns a handle, so a non-null result does not prove success.
WGPUBuffer wgpuDeviceCreateBuffer(WGPUDevice device, const WGPUBufferDescriptor* descriptor);
WGPUBindGroupLayout wgpuDeviceCreateBindGroupLayout(WGPUDevice device, const WGPUBindGroupLayoutDescriptor* descriptor);
WGPUBindGroup wgpuDeviceCreateBindGroup(WGPUDevice device, const WGPUBindGroupDescriptor* descriptor);
WGPUPipelineLayout wgpuDeviceCreatePipelineLayout(WGPUDevice device, const WGPUPipelineLayoutDescriptor* descriptor);
WGPUShaderModule wgpuDeviceCreateShaderModule(WGPUDevice device, const WGPUShaderModuleDescriptor* descriptor);
WGPUComputePipeline wgpuDeviceCreateComputePipeline(WGPUDevice device,
                                                    const WGPUComputePipelineDescriptor* descriptor);
WGPUCommandEncoder wgpuDeviceCreateCommandEncoder(WGPUDevice device, const WGPUCommandEncoderDescriptor* descriptor);
WGPUQuerySet wgpuDeviceCreateQuerySet(WGPUDevice device, const WGPUQuerySetDescriptor* descriptor);
// Copies the data before returning, so the caller may reuse its memory at once. The write takes
// effect before command buffers submitted later, not between commands already recorded. Offset and
// size must be multiples of 4.
void wgpuQueueWriteBuffer(WGPUQueue queue, WGPUBuffer buffer, uint64_t bufferOffset, const void* data, size_t size);
// A command buffer can be submitted once. Buffers that it uses must be unmapped at this point.
void wgpuQueueSubmit(WGPUQueue queue, size_t commandCount, const WGPUCommandBuffer* commands);
// Covers the work submitted before this call; later submissions need a callback of their own.
WGPUFuture wgpuQueueOnSubmittedWorkDone(WGPUQueue queue, WGPUQueueWorkDoneCallbackInfo callbackInfo);
// While the pass is open, the encoder accepts no copies or other passes; end the pass first.
WGPUComputePassEncoder wgpuCommandEncoderBeginComputePass(WGPUCommandEncoder encoder,
                                                          const WGPUComputePassDescriptor* descriptor);
void wgpuCommandEncoderCopyBufferToBuffer(WGPUCommandEncoder encoder, WGPUBuffer source, uint64_t sourceOffset,
                                          WGPUBuffer destination, uint64_t destinationOffset, uint64_t size);
// Writes 8 bytes per query to a buffer with QueryResolve usage, at an offset that is a multiple of
// 256. That buffer cannot be mapped, so reading the values takes one more copy.
void wgpuCommandEncoderResolveQuerySet(WGPUCommandEncoder encoder, WGPUQuerySet querySet, uint32_t firstQuery,
                                       uint32_t queryCount, WGPUBuffer destination, uint64_t destinationOffset);
// Ends recording: the encoder takes no further commands but still has to be released.
WGPUCommandBuffer wgpuCommandEncoderFinish(WGPUCommandEncoder encoder, const WGPUCommandBufferDescriptor* descriptor);
void wgpuComputePassEncoderSetPipeline(WGPUComputePassEncoder pass, WGPUComputePipeline pipeline);
void wgpuComputePassEncoderSetBindGroup(WGPUComputePassEncoder pass, uint32_t groupIndex, WGPUBindGroup group,
                                        size_t dynamicOffsetCount, const uint32_t* dynamicOffsets);
// The arguments count workgroups, not pixels. local_copy uses 64 elements per group and rounds up,
// so 640 x 448 pixels at one sample need 4480 groups. No dimension may exceed
// maxComputeWorkgroupsPerDimension, so larger counts have to be spread over y or z.
void wgpuComputePassEncoderDispatchWorkgroups(WGPUComputePassEncoder pass, uint32_t x, uint32_t y, uint32_t z);
void wgpuComputePassEncoderEnd(WGPUComputePassEncoder pass);
// Returns at once and finishes after the GPU work already submitted on the buffer. Until the
// buffer is unmapped again, it must not appear in a submission.
WGPUFuture wgpuBufferMapAsync(WGPUBuffer buffer, WGPUMapMode mode, size_t offset, size_t size,
                              WGPUBufferMapCallbackInfo callbackInfo);
// The pointer is valid until wgpuBufferUnmap, so copy out what is needed before that.
const void* wgpuBufferGetConstMappedRange(WGPUBuffer buffer, size_t offset, size_t size);
void wgpuBufferUnmap(WGPUBuffer buffer);

WGPUSurface wgpuInstanceCreateSurface(WGPUInstance instance, const WGPUSurfaceDescriptor* descriptor);
WGPUStatusCode wgpuSurfaceGetCapabilities(WGPUSurface surface, WGPUAdapter adapter,
                                          WGPUSurfaceCapabilities* capabilities);
void wgpuSurfaceCapabilitiesFreeMembers(WGPUSurfaceCapabilities capabilities);
// Width and height come from the configuration, so a resized window needs another call. Release
// views and textures of the previous frame first.
void wgpuSurfaceConfigure(WGPUSurface surface, const WGPUSurfaceConfiguration* config);
void wgpuSurfaceGetCurrentTexture(WGPUSurface surface, WGPUSurfaceTexture* surfaceTexture);
// Shows the texture acquired last, so the commands that draw to it must be submitted before this
// call.
void wgpuSurfacePresent(WGPUSurface surface);
WGPUTexture wgpuDeviceCreateTexture(WGPUDevice device, const WGPUTextureDescriptor* descriptor);
// A null descriptor gives a view of the whole texture in its own format.
WGPUTextureView wgpuTextureCreateView(WGPUTexture texture, const void* descriptor);
WGPURenderPipeline wgpuDeviceCreateRenderPipeline(WGPUDevice device, const WGPURenderPipelineDescriptor* descriptor);
WGPURenderPassEncoder wgpuCommandEncoderBeginRenderPass(WGPUCommandEncoder encoder,
                                                        const WGPURenderPassDescriptor* descriptor);
void wgpuCommandEncoderCopyTextureToBuffer(WGPUCommandEncoder encoder, const WGPUTexelCopyTextureInfo* source,
                                           const WGPUTexelCopyBufferInfo* destination, const WGPUExtent3D* copySize);
void wgpuRenderPassEncoderSetPipeline(WGPURenderPassEncoder pass, WGPURenderPipeline pipeline);
void wgpuRenderPassEncoderSetBindGroup(WGPURenderPassEncoder pass, uint32_t groupIndex, WGPUBindGroup group,
                                       size_t dynamicOffsetCount, const uint32_t* dynamicOffsets);
// Clip space is mapped onto this rectangle, so a triangle covering the screen fills just this part
// and the rest keeps the clear colour. That is how an image can be shown with borders.
void wgpuRenderPassEncoderSetViewport(WGPURenderPassEncoder pass, float x, float y, float width, float height,
                                      float minDepth, float maxDepth);
void wgpuRenderPassEncoderDraw(WGPURenderPassEncoder pass, uint32_t vertexCount, uint32_t instanceCount,
                               uint32_t firstVertex, uint32_t firstInstance);
void wgpuRenderPassEncoderEnd(WGPURenderPassEncoder pass);

// Each release gives up one reference, and the handle must not be used through that reference
// again. Submitted work keeps the objects it needs, so they may be released right after the
// submit.
void wgpuInstanceRelease(WGPUInstance instance);
void wgpuAdapterRelease(WGPUAdapter adapter);
void wgpuBufferRelease(WGPUBuffer buffer);
void wgpuBindGroupRelease(WGPUBindGroup group);
void wgpuShaderModuleRelease(WGPUShaderModule module);
void wgpuCommandEncoderRelease(WGPUCommandEncoder encoder);
void wgpuComputePassEncoderRelease(WGPUComputePassEncoder pass);
void wgpuCommandBufferRelease(WGPUCommandBuffer buffer);
void wgpuBindGroupLayoutRelease(WGPUBindGroupLayout layout);
void wgpuPipelineLayoutRelease(WGPUPipelineLayout layout);
void wgpuRenderPipelineRelease(WGPURenderPipeline pipeline);
void wgpuRenderPassEncoderRelease(WGPURenderPassEncoder pass);
// Adds an owner, and each call needs its own wgpuTextureRelease.
void wgpuTextureAddRef(WGPUTexture texture);
void wgpuTextureRelease(WGPUTexture texture);
void wgpuTextureViewRelease(WGPUTextureView view);
void wgpuSurfaceRelease(WGPUSurface surface);

}  // extern "C"
