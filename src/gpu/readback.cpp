/*
 * Most readers here first flush recorded work, submit it, and then copy from the buffer that holds
 * the result. Asynchronous readers copy into a map-read buffer whose callback only sets flags
 * during event polling; a later call moves the bytes to the host and unmaps the buffer. Blocking
 * readers use read_buffer and leave those flags alone. The scratch buffer is shared by resolves
 * and display passes, so each result is copied out before the next use. load_vram goes the other
 * way and fills GPU memory from a saved image.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "gpu/batch.h"
#include "gpu/device.h"
#include "gpu/draw.h"
#include "gpu/events.h"
#include "gpu/gpu.h"
#include "gs/state.h"

// Pixels leaving the GPU: readbacks of local memory into the GS core's host image (one asynchronous
// and the blocking kind), the whole-memory image of snapshots, and the display readouts (three
// buffers in turn, so the frame loop never waits for the GPU).
namespace ps2::gpu {

namespace {

// 1,048,576 words of 4 bytes, counted once per word whatever the scale; the GPU buffer holds
// samples() values for each.
constexpr u64 kLocalWords = u64{1} << 20;
constexpr u32 kClutWords = 512;

// Free when pending is false, in flight when only pending is set, mapped when both flags are. The
// host pointer must stay valid until deliver has copied into it.
struct Readback {
    WGPUBuffer buffer = nullptr;
    u64 capacity = 0;
    bool pending = false;
    bool ready = false;
    WGPUFuture future{};
    u8* memory = nullptr;
    u64 offset = 0;
    u64 length = 0;
    s32 tag = 0;
};
Readback async;

// Uses the same two flags as Readback. The sequence orders the pictures by age, because slot
// positions say nothing about it.
struct ReadbackSlot {
    WGPUBuffer buffer = nullptr;
    u64 capacity = 0;
    u64 sequence = 0;
    u32 width = 0;
    u32 height = 0;
    bool pending = false;
    bool ready = false;
};
std::array<ReadbackSlot, 3> slots;
u64 display_sequence = 0;

// Samples per word: scale 2 gives 4.
u64 samples() { return u64{scale()} * scale(); }

// Outward to whole words (a buffer-copy rule) and inside local memory; false when nothing is left.
bool clip(u64& offset, u64& length) {
    if (offset >= gs::kLocalMemoryBytes || length == 0) return false;
    // The length is capped before the addition so a huge value cannot overflow. Offset 5 with
    // length 6 ends at 11, then widens to offset 4 and length 8.
    const u64 end = std::min<u64>(gs::kLocalMemoryBytes, offset + std::min<u64>(length, gs::kLocalMemoryBytes));
    offset &= ~u64{3};
    length = ((end + 3) & ~u64{3}) - offset;
    return true;
}

// Above scale 1 sample 0 of each word is gathered into the scratch work area at the word's own index.
void append_resolve(u64 offset, u64 length) {
    if (scale() == 1 || length < 4) return;
    const u32 slot[] = {static_cast<u32>(offset / 4)};
    // One group covers 64 words, rounded up: 260 bytes are 65 words and need 2 groups.
    push_dispatch(workgroups(kResolve, (length / 4 + 63) / 64, push_params(slot)));
}

// Goes with append_resolve: at scale 1 nothing is gathered and local memory is read directly. The
// byte offset is the same in both buffers.
WGPUBuffer resolved_source() { return scale() == 1 ? buffer(kVram) : buffer(kScratch); }

// A map-read buffer of at least bytes (the contents need not survive).
void ensure_capacity(WGPUBuffer& target, u64& capacity, u64 bytes) {
    // The buffer only grows. Callers get here only when its readback is not pending, so a buffer
    // in use is not released.
    if (capacity >= bytes) return;
    if (target != nullptr) wgpuBufferRelease(target);
    capacity = bytes;
    target = create_buffer(capacity, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
}

// A mapping's end, in a device poll: success makes the readback ready, failure drops it.
template <typename T>
void on_mapped(uint32_t status, WGPUStringView, void* userdata, void*) {
    auto* r = static_cast<T*>(userdata);
    if (status == WGPUStatus_Success) {
        r->ready = true;
    } else {
        r->pending = false;
    }
}

// Marks the readback pending and maps its first bytes.
template <typename T>
WGPUFuture start_mapping(T& r, u64 bytes) {
    // The flags are set before the mapping is requested, so its callback finds them in place. The
    // callback keeps the address of r, which must therefore not move or go away.
    r.pending = true;
    r.ready = false;
    WGPUBufferMapCallbackInfo callback{};
    callback.mode = kPolledCallback;
    callback.callback = on_mapped<T>;
    callback.userdata1 = &r;
    return wgpuBufferMapAsync(r.buffer, WGPUMapMode_Read, 0, bytes, callback);
}

// The copy comes before the unmap, which ends the life of the mapped pointer. Without a mapped
// range the host memory keeps its old bytes, but the readback is still freed.
void deliver(Readback& r) {
    if (const void* mapped = wgpuBufferGetConstMappedRange(r.buffer, 0, r.length)) {
        std::memcpy(r.memory + r.offset, mapped, r.length);
    }
    wgpuBufferUnmap(r.buffer);
    r.pending = false;
    r.ready = false;
}

// The buffer must be unmapped before it can be a copy destination again.
void release_slot(ReadbackSlot& s) {
    wgpuBufferUnmap(s.buffer);
    s.pending = false;
    s.ready = false;
}

// The display pass of a rectangle into the scratch work area, submitted.
void render_display(const DisplayRect& rect) {
    // Both steps come before the display dispatch is pushed, so earlier work is ahead of it in the
    // submission.
    drain_transfer();
    record_batch();
    const u32 slot[] = {rect.block_pointer, rect.buffer_width, rect.format, rect.x, rect.y,
                        rect.width,         rect.height,       rect.row_doubling, 0};
    const u32 n = scale();
    // Groups cover 8 by 8 pixels, rounded up: a width of 640 at scale 2 is 1280 pixels, or 160
    // groups.
    push_dispatch({kDisplay, (n * rect.width + 7) / 8, (n * rect.height + 7) / 8, push_params(slot)});
    submit();
}

bool displayable(const DisplayRect& rect) {
    // Widened to 64 bits so that large sides cannot wrap to a small product.
    return rect.width != 0 && rect.height != 0 && u64{rect.width} * rect.height <= kMaxDisplayPixels;
}

}  // namespace

// Starts a readback, finishing an earlier one first. False means nothing was started, either
// because the earlier one is still in flight or because there is nothing to read.
bool read_local(u8* memory, u64 offset, u64 length, s32 tag) {
    if (async.pending) {
        if (!async.ready) {
            poll_events(instance());
            // If the poll cleared pending, the earlier mapping failed; its data is dropped and the
            // new readback goes ahead.
            if (async.pending && !async.ready) return false;
        }
        if (async.ready) deliver(async);
    }
    if (mode() == 0 || memory == nullptr || !clip(offset, length)) return false;
    ensure_capacity(async.buffer, async.capacity, length);
    drain_transfer();
    record_batch();
    append_resolve(offset, length);
    // The gathered words exist only once this work is submitted, so the copy follows it.
    submit();
    copy_buffer(resolved_source(), offset, async.buffer, length);
    async.memory = memory;
    async.offset = offset;
    async.length = length;
    async.tag = tag;
    async.future = start_mapping(async, length);
    return true;
}

// Waits for the mapping if it is not finished, so a matching tag ends the readback in this call.
// Another tag leaves it untouched.
bool poll_readback(s32 tag) {
    if (!async.pending || async.tag != tag) return false;
    if (!async.ready) wait_future(instance(), async.future);
    // Not ready after the wait means the mapping failed: the readback is dropped and host memory
    // stays as it was.
    if (!async.ready) {
        async.pending = false;
        return false;
    }
    deliver(async);
    return true;
}

// The blocking counterpart of read_local. It leaves a pending asynchronous readback alone and
// writes at the same offset in host memory.
void read_vram(u8* memory, u64 offset, u64 length) {
    if (mode() == 0 || memory == nullptr || !clip(offset, length)) return;
    drain_transfer();
    record_batch();
    append_resolve(offset, length);
    submit();
    read_buffer(resolved_source(), offset, memory + offset, length);
}

void read_local_memory(u8* destination) { read_vram(destination, 0, gs::kLocalMemoryBytes); }

// Saves every sample, not just sample 0, so loading at the same scale restores the memory exactly.
// Scale 2 takes 4,194,304 words. In mode 0 the image keeps its full size, all zeros.
void save_vram(VramImage& image) {
    image.scale = scale();
    image.words.assign(samples() * kLocalWords, 0);
    image.clut.assign(kClutWords, 0);
    if (mode() == 0) return;
    drain_transfer();
    record_batch();
    submit();
    read_buffer(buffer(kVram), 0, image.words.data(), image.words.size() * 4);
    // Each slot is 512 words, or 2048 bytes, so slot 3 starts at byte 6144.
    read_buffer(buffer(kClut), u64{current_clut_slot()} * kClutWords * 4, image.clut.data(), kClutWords * 4);
}

void load_vram(u32 saved_scale, const std::vector<u32>& words, const std::vector<u32>& clut) {
    if (mode() == 0) return;
    // Earlier work has to be finished first, or it could run after the write and draw over the
    // loaded memory.
    finish();
    const u32 n = scale();
    set_drawn_at_scale(n > 1 && saved_scale == n);
    const u64 total = samples() * kLocalWords;
    if (saved_scale == n && words.size() == total) {
        wgpuQueueWriteBuffer(queue(), buffer(kVram), 0, words.data(), total * 4);
    } else {
        // Another scale: sample 0 of each saved word fills all samples of the word here.
        const u64 step = u64{saved_scale} * saved_scale;
        const u64 repeat = samples();
        std::vector<u32> rescaled(total, 0);
        for (u64 i = 0; i < kLocalWords; ++i) {
            // From scale 2 to 1, word 5 comes from saved index 20. From scale 1 to 2, it comes
            // from index 5 and fills 20 to 23. Words past the end of a short image become 0.
            const u64 at = step * i;
            const u32 value = at < words.size() ? words[at] : 0;
            std::fill_n(rescaled.begin() + static_cast<std::ptrdiff_t>(i * repeat), repeat, value);
        }
        wgpuQueueWriteBuffer(queue(), buffer(kVram), 0, rescaled.data(), total * 4);
    }
    // A shorter table is ignored and the current one stays.
    if (clut.size() >= kClutWords) {
        wgpuQueueWriteBuffer(queue(), buffer(kClut), u64{current_clut_slot()} * kClutWords * 4, clut.data(),
                             kClutWords * 4);
    }
    finish();
}

// Hands out the newest picture already finished and starts reading this one for a later call. The
// first call therefore returns false, and false leaves the outputs untouched.
bool read_display(const DisplayRect& rect, std::vector<u32>& pixels, u32& width, u32& height) {
    if (mode() == 0) return false;
    poll_events(instance());
    ReadbackSlot* newest = nullptr;
    for (ReadbackSlot& s : slots) {
        if (s.ready && (newest == nullptr || s.sequence > newest->sequence)) newest = &s;
    }
    const bool delivered = newest != nullptr;
    if (delivered) {
        const u64 bytes = u64{newest->width} * newest->height * 4;
        pixels.resize(std::size_t{newest->width} * newest->height);
        if (const void* mapped = wgpuBufferGetConstMappedRange(newest->buffer, 0, bytes)) {
            std::memcpy(pixels.data(), mapped, bytes);
        }
        width = newest->width;
        height = newest->height;
        const u64 shown = newest->sequence;
        // Older finished pictures are released along with the delivered one, which frees their
        // slots for new readouts.
        for (ReadbackSlot& s : slots) {
            if (s.ready && s.sequence <= shown) release_slot(s);
        }
    }
    ReadbackSlot* free = nullptr;
    for (s32 i = 2; i >= 0 && free == nullptr; --i) {
        if (!slots[static_cast<std::size_t>(i)].pending) free = &slots[static_cast<std::size_t>(i)];
    }
    // With all three slots in flight this picture is skipped, but one delivered above still
    // counts.
    if (free == nullptr || !displayable(rect)) return delivered;
    // Bytes for all samples: 640 by 448 at scale 2 needs 4,587,520.
    const u64 bytes = samples() * rect.width * rect.height * 4;
    ensure_capacity(free->buffer, free->capacity, bytes);
    render_display(rect);
    copy_buffer(buffer(kScratch), 0, free->buffer, bytes);
    free->sequence = ++display_sequence;
    free->width = scale() * rect.width;
    free->height = scale() * rect.height;
    // The future is not kept, because the poll at the start of the next call runs the callback.
    start_mapping(*free, bytes);
    return delivered;
}

// The blocking form: it returns the picture of this very rectangle and uses none of the three
// slots.
bool read_display_image(const DisplayRect& rect, std::vector<u32>& pixels, u32& width, u32& height) {
    if (mode() == 0 || !displayable(rect)) return false;
    render_display(rect);
    width = scale() * rect.width;
    height = scale() * rect.height;
    pixels.assign(std::size_t{width} * height, 0);
    read_buffer(buffer(kScratch), 0, pixels.data(), u64{width} * height * 4);
    return true;
}

}  // namespace ps2::gpu
