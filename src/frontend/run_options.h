#pragma once
#include <functional>
#include <string>
#include <vector>

#include "common/types.h"
#include "ee/script.h"

namespace ps2 {

// Filled once from the command line, then read from any thread; only the fields that the run set-up,
// GsSetCrt and learn mode rewrite change afterwards.
struct RunOptions {
    u8 trace_syscalls = 0;
    u8 trace_io = 0;
    u8 trace_threads = 0;
    u8 pal = 1;
    u8 widescreen = 0;
    u8 video_mode_forced = 0;
    u64 frame_limit = 0;
    std::string misses_path;
    std::string disc_path;
    u8 trace_iop = 0;
    u8 trace_iop_hle = 0;
    std::string frames_dir;
    u32 frame_every = 60;
    std::vector<PadPress> presses;
    std::vector<PadAxis> axes;
    std::vector<Patch> patches;
    std::function<void()> frame_callback;
    std::function<void(const std::string& name, const void* data, std::size_t bytes)> vu1_record_sink;
    std::string vu1_record_dir;
    std::function<void(const std::string& entry)> miss_callback;
    u8 learn = 0;
    std::string memcard_path;
    std::function<void()> card_written;
    std::string save_state_path;
    u64 save_state_frame = 0;
};

extern RunOptions options;

}  // namespace ps2
