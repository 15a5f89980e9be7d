/*
 * Measures GPU work in two ways that share one query set, one resolve buffer and one map buffer.
 * Inside the profiling window, submit_profiled gives each dispatch its own compute pass, waits for
 * the timestamps and writes the lines before it returns. An ordinary submission goes through
 * begin_timing, end_timing and submitted in that order, and its timestamp pair is collected by a
 * later call, so the render thread does not wait for it. Only one such pair is in flight at a
 * time, and the busy estimate scales the measured average up to the submission count.
 */
#include "gpu/profile.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "ee/run_loop.h"
#include "gpu/device.h"
#include "gpu/events.h"
#include "gpu/gpu.h"

namespace ps2::gpu {

namespace {

// Each timed dispatch takes a begin and an end query of 8 bytes each, so 4096 queries time 2048
// dispatches and fill 32768 bytes.
constexpr u32 kQueries = 4096;
constexpr u32 kTimedDispatches = kQueries / 2;
constexpr u64 kQueryBytes = u64{kQueries} * 8;

// Counters from process start. The window thread reads the three of the busy estimate while the
// render thread raises them; each is read on its own, so relaxed order is enough.
std::atomic<u64> submissions{0};
std::atomic<u64> busy_submissions{0};
std::atomic<u64> measured{0};
std::atomic<u64> gpu_time_ns{0};
u64 dispatch_counts[kPipelines] = {};

bool timestamps_allowed = true;
ProfileSettings settings;
std::FILE* profile_file = nullptr;
// Rows of the submission being recorded, in ascending dispatch order, which the walk in
// submit_profiled relies on.
std::vector<ProfileRow> rows;

WGPUQuerySet queries = nullptr;
WGPUBuffer resolve_buffer = nullptr;
WGPUBuffer map_buffer = nullptr;

// The ordinary submission's pair: written by this submission, or waiting in the map buffer.
bool timing_this = false;
// Set from submitted until collect_pair sees the mapping end. Meanwhile the map buffer belongs to
// that mapping and no new pair may be copied into it.
bool pair_waiting = false;
// Set by the map callback on success. Still false after the wait is over, it means the mapping
// failed.
bool pair_mapped = false;
WGPUFuture pair_future{};
// These two outlive begin_timing because it returns a pointer to timed_pass, which in turn points
// at pass_writes.
WGPUPassTimestampWrites pass_writes{};
WGPUComputePassDescriptor timed_pass{};

bool timestamps() { return timestamps_allowed && timestamps_supported(); }

// Creates the objects at first use. Two buffers are needed because WebGPU lets a map-read buffer
// be a copy destination but not a query resolve target.
bool create_objects() {
    if (queries != nullptr) return true;
    WGPUQuerySetDescriptor set{};
    set.type = WGPUQueryType_Timestamp;
    set.count = kQueries;
    queries = wgpuDeviceCreateQuerySet(device(), &set);
    WGPUBufferDescriptor resolve{};
    resolve.usage = WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc;
    resolve.size = kQueryBytes;
    resolve_buffer = wgpuDeviceCreateBuffer(device(), &resolve);
    WGPUBufferDescriptor map{};
    map.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    map.size = kQueryBytes;
    map_buffer = wgpuDeviceCreateBuffer(device(), &map);
    return queries != nullptr && resolve_buffer != nullptr && map_buffer != nullptr;
}

// Reads the waiting pair once its mapping is done; with wait, blocks until it is.
void collect_pair(bool wait) {
    if (!pair_waiting) return;
    if (wait) {
        wait_future(instance(), pair_future);
    } else {
        // A timeout of zero only asks: completed stays 0 while the mapping is in flight, and the
        // pair is left for a later call.
        WGPUFutureWaitInfo info{pair_future, 0};
        wgpuInstanceWaitAny(instance(), 1, &info, 0);
        if (info.completed == 0) return;
    }
    pair_waiting = false;
    // A failed mapping frees the pair without counting it, so the average covers only pairs that
    // were read.
    if (!pair_mapped) return;
    u64 pair[2];
    std::memcpy(pair, wgpuBufferGetConstMappedRange(map_buffer, 0, sizeof pair), sizeof pair);
    wgpuBufferUnmap(map_buffer);
    // An end stamp before its begin counts as 0 ns instead of wrapping around to a huge unsigned
    // value.
    gpu_time_ns.fetch_add(pair[1] >= pair[0] ? pair[1] - pair[0] : 0, std::memory_order_relaxed);
    measured.fetch_add(1, std::memory_order_relaxed);
}

// The window is half open: settings of "10,12,path" profile frames 10 and 11.
bool in_window() {
    const u64 frame = frame_count();
    return profile_file != nullptr && timestamps() && settings.first <= frame && frame < settings.end;
}

}  // namespace

std::optional<ProfileSettings> parse_profile(const char* text) {
    if (text == nullptr) return std::nullopt;
    unsigned long long first = 0, end = 0;
    char path[512] = {};
    // All three fields must parse or there are no settings. The limit of 511 leaves room for the
    // terminator, and %s ends the path at the first whitespace.
    if (std::sscanf(text, "%llu,%llu,%511s", &first, &end, path) != 3) return std::nullopt;
    return ProfileSettings{first, end, path};
}

void configure_profile(const char* text) {
    if (profile_file != nullptr) std::fclose(profile_file);
    profile_file = nullptr;
    rows.clear();
    const std::optional<ProfileSettings> parsed = parse_profile(text);
    if (!parsed) return;
    settings = *parsed;
    profile_file = std::fopen(settings.path.c_str(), "w");
    // The null file is what keeps profiling off, since in_window and profile_open both test it.
    if (profile_file == nullptr) log("[gpu] cannot write %s: no profile\n", settings.path.c_str());
}

void set_timestamps_available(bool available) { timestamps_allowed = available; }

bool profile_open() { return profile_file != nullptr; }

void add_profile_row(const ProfileRow& row) { rows.push_back(row); }

// The average of the measured submissions times all of them, in milliseconds. With 10 submissions,
// 4 of them measured at 8,000,000 ns together, the average is 2,000,000 ns and the result 20.
// Nothing measured gives 0 rather than a division by zero.
double busy_estimate_ms(u64 submission_count, u64 measured_count, u64 total_ns) {
    if (measured_count == 0) return 0;
    const double per_submission = static_cast<double>(total_ns) / static_cast<double>(measured_count);
    return static_cast<double>(submission_count) * per_submission / 1e6;
}

// Fields are separated by spaces: frame, index, pipeline name, nanoseconds, x, y, then the eight
// row values if there is a row. Stamps 100 and 350 give 250; an end before its begin gives 0.
std::string profile_line(u64 frame, u32 index, u32 pipeline, u64 begin, u64 end, u32 x, u32 y,
                         const ProfileRow* row) {
    char text[256];
    int n = std::snprintf(text, sizeof text, "%llu %u %s %llu %u %u", static_cast<unsigned long long>(frame), index,
                          pipeline_name(static_cast<Pipeline>(std::min<u32>(pipeline, kPipelines - 1))),
                          static_cast<unsigned long long>(end >= begin ? end - begin : 0), x, y);
    std::string line(text, static_cast<std::size_t>(std::max(n, 0)));
    if (row != nullptr) {
        for (u32 v : row->values) line += " " + std::to_string(v);
    }
    line += '\n';
    return line;
}

// False comes back before anything is encoded, so the caller can still take the ordinary path with
// the same dispatches.
bool submit_profiled(std::span<const DispatchItem> dispatches) {
    if (!in_window() || !create_objects()) return false;
    // The map buffer is shared with the ordinary pair.
    collect_pair(true);
    // Dispatches past the first 2048 still run, but get no timestamps and no line.
    const u32 timed = static_cast<u32>(std::min<std::size_t>(dispatches.size(), kTimedDispatches));
    WGPUCommandEncoder encoder = wgpuDeviceCreateCommandEncoder(device(), nullptr);
    for (std::size_t i = 0; i < dispatches.size(); ++i) {
        // Dispatch i owns queries 2i and 2i + 1, so dispatch 3 writes 6 and 7. The stamps are read
        // back by the same rule.
        WGPUPassTimestampWrites writes{nullptr, queries, static_cast<u32>(2 * i), static_cast<u32>(2 * i + 1)};
        WGPUComputePassDescriptor descriptor{};
        if (i < timed) descriptor.timestampWrites = &writes;
        WGPUComputePassEncoder pass = wgpuCommandEncoderBeginComputePass(encoder, &descriptor);
        const DispatchItem& d = dispatches[i];
        wgpuComputePassEncoderSetPipeline(pass, pipeline(static_cast<Pipeline>(d.pipeline)));
        // The dynamic offset of the dispatch's parameters: slot 3 starts at byte 768.
        const u32 offset = d.slot * 256;
        wgpuComputePassEncoderSetBindGroup(pass, 0, bind_group(), 1, &offset);
        wgpuComputePassEncoderDispatchWorkgroups(pass, d.x, d.y, 1);
        wgpuComputePassEncoderEnd(pass);
        wgpuComputePassEncoderRelease(pass);
    }
    const u64 bytes = u64{timed} * 16;
    if (timed != 0) {
        wgpuCommandEncoderResolveQuerySet(encoder, queries, 0, 2 * timed, resolve_buffer, 0);
        wgpuCommandEncoderCopyBufferToBuffer(encoder, resolve_buffer, 0, map_buffer, 0, bytes);
    }
    WGPUCommandBuffer commands = wgpuCommandEncoderFinish(encoder, nullptr);
    wgpuQueueSubmit(queue(), 1, &commands);
    wgpuCommandBufferRelease(commands);
    wgpuCommandEncoderRelease(encoder);
    // An empty list has no stamps to map, so only its rows need dropping.
    if (timed == 0) {
        rows.clear();
        return true;
    }
    bool mapped = false;
    // The callback writes to the local flag, so the wait must finish before this function may
    // return.
    wait_future(instance(), wgpuBufferMapAsync(map_buffer, WGPUMapMode_Read, 0, bytes, map_callback(&mapped)));
    if (mapped) {
        std::vector<u64> stamps(2 * std::size_t{timed});
        std::memcpy(stamps.data(), wgpuBufferGetConstMappedRange(map_buffer, 0, bytes), bytes);
        wgpuBufferUnmap(map_buffer);
        const u64 frame = frame_count();
        // Rows and dispatches are walked together, and a dispatch without a row gets a line
        // without values. With rows for dispatches 1 and 4, the first is used at i = 1 and skipped
        // at i = 2, and the second waits until i = 4.
        std::size_t next_row = 0;
        for (u32 i = 0; i < timed; ++i) {
            const DispatchItem& d = dispatches[i];
            while (next_row < rows.size() && rows[next_row].dispatch < i) ++next_row;
            const ProfileRow* row = next_row < rows.size() && rows[next_row].dispatch == i ? &rows[next_row] : nullptr;
            std::fputs(profile_line(frame, i, d.pipeline, stamps[2 * i], stamps[2 * i + 1], d.x, d.y, row).c_str(),
                       profile_file);
        }
        // A run that ends without closing the file still has every window it profiled.
        std::fflush(profile_file);
    }
    rows.clear();
    return true;
}

// Returns null, for an untimed pass, when timestamps are off or the previous pair has not arrived.
// Skipping a measurement costs less than waiting, and the estimate allows for it.
const WGPUComputePassDescriptor* begin_timing() {
    collect_pair(false);
    timing_this = !pair_waiting && timestamps() && create_objects();
    if (!timing_this) return nullptr;
    pass_writes = {nullptr, queries, 0, 1};
    timed_pass = {};
    timed_pass.timestampWrites = &pass_writes;
    return &timed_pass;
}

// Call it after the compute pass has ended and before the encoder is finished, because the resolve
// and the copy are recorded on the encoder itself.
void end_timing(WGPUCommandEncoder encoder) {
    if (!timing_this) return;
    wgpuCommandEncoderResolveQuerySet(encoder, queries, 0, 2, resolve_buffer, 0);
    wgpuCommandEncoderCopyBufferToBuffer(encoder, resolve_buffer, 0, map_buffer, 0, 16);
}

// Call it after the queue submit. The copy into the map buffer must already be submitted, since
// WebGPU rejects a submission that uses a buffer with a mapping pending.
void submitted(std::span<const DispatchItem> dispatches) {
    submissions.fetch_add(1, std::memory_order_relaxed);
    busy_submissions.fetch_add(1, std::memory_order_relaxed);
    for (const DispatchItem& d : dispatches) ++dispatch_counts[std::min<u32>(d.pipeline, kPipelines - 1)];
    // Row indices refer to the dispatches of this submission, so they mean nothing for the next
    // one.
    rows.clear();
    if (!timing_this) return;
    timing_this = false;
    pair_waiting = true;
    // Cleared before the mapping starts, so that a true value can only come from this mapping's
    // callback.
    pair_mapped = false;
    pair_future = wgpuBufferMapAsync(map_buffer, WGPUMapMode_Read, 0, 16, map_callback(&pair_mapped));
}

// Dispatch counts are listed in pipeline order, zeros included; mode 0 prints nothing.
void print_stats() {
    if (mode() == 0) return;
    std::string line;
    for (u32 i = 0; i < kPipelines; ++i) {
        line += " " + std::string(pipeline_name(static_cast<Pipeline>(i))) + " " + std::to_string(dispatch_counts[i]);
    }
    log("[gpu] %llu submits, dispatches:%s\n",
        static_cast<unsigned long long>(submissions.load(std::memory_order_relaxed)), line.c_str());
}

TimingCounts timing_counts() {
    return {busy_submissions.load(std::memory_order_relaxed), measured.load(std::memory_order_relaxed),
            gpu_time_ns.load(std::memory_order_relaxed)};
}

u64 submission_count() { return submissions.load(std::memory_order_relaxed); }

// The three loads are separate, so a reading taken during an update can mix a new count with an
// older total.
double busy_ms() {
    return busy_estimate_ms(busy_submissions.load(std::memory_order_relaxed), measured.load(std::memory_order_relaxed),
                            gpu_time_ns.load(std::memory_order_relaxed));
}

}  // namespace ps2::gpu
