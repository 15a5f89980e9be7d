#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "gpu/batch.h"
#include "gpu/webgpu_api.h"

// GPU statistics and profiling: submission and dispatch counters, the GPU time of ordinary
// submissions from timestamp queries, and, for a window of frames, one timing line per dispatch.
// Everything but busy_ms belongs to the render thread.
namespace ps2::gpu {

// One raster dispatch of the recording, for its profile line.
struct ProfileRow {
    u64 dispatch;
    u32 values[8];  // primitives, tiles, list entries, snapshot words, first kind, formats, flags, textured
};

// PS2_GPU_PROFILE: "first frame,end frame,path".
struct ProfileSettings {
    u64 first = 0;
    u64 end = 0;
    std::string path;
    bool operator==(const ProfileSettings&) const = default;
};
std::optional<ProfileSettings> parse_profile(const char* text);

// Opens the profile file for the settings text (null: profiling off). Called once at init; tests
// call it again.
void configure_profile(const char* text);
// Tests use this to act as an adapter without timestamp queries.
void set_timestamps_available(bool available);

// The counters of the busy estimate.
struct TimingCounts {
    u64 submissions;
    u64 measured;
    u64 total_ns;
};
TimingCounts timing_counts();

// Whether raster dispatches should leave profile rows.
bool profile_open();
void add_profile_row(const ProfileRow& row);

// The milliseconds of GPU time of all submissions so far, estimated from the measured ones.
double busy_estimate_ms(u64 submissions, u64 measured, u64 total_ns);
// A dispatch's profile line, newline included.
std::string profile_line(u64 frame, u32 index, u32 pipeline, u64 begin, u64 end, u32 x, u32 y,
                         const ProfileRow* row);

// Hooks of the submission. A submission inside the profiling window is encoded, submitted and
// written out here (true: nothing more to do). Otherwise begin_timing gives the compute pass its
// descriptor (with timestamp writes when this submission is timed), end_timing resolves them into the
// encoder, and submitted counts the submission and starts reading its timestamps.
bool submit_profiled(std::span<const DispatchItem> dispatches);
const WGPUComputePassDescriptor* begin_timing();
void end_timing(WGPUCommandEncoder encoder);
void submitted(std::span<const DispatchItem> dispatches);

}  // namespace ps2::gpu
