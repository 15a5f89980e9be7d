#pragma once
#include <span>
#include <vector>

#include "common/types.h"

// What the GPU renderer records between submissions: the batch of primitives, the work queue of
// uploads and CLUT loads, and the dispatch list with its params ring and data words. Host side only;
// submit hands the recording to the device.
namespace ps2::gpu {

constexpr u32 kPrimWords = 28;
constexpr u32 kSetupWords = 25;
constexpr u32 kRecordWords = 12;
constexpr u32 kParamsSlotWords = 64;
// Past this many bytes of primitive records (65,536 primitives) the batch is flushed, so the 16-bit
// indices of the tile lists never overflow.
constexpr u64 kPrimitiveBytesLimit = 0x6FFFFC;
// Bounds that keep a batch's data inside what the GPU buffers can bind whatever the guest draws:
// the tile-list entries of one batch (each primitive counts the tiles of its box), and the data words
// of one submission, past which the recording is submitted first.
constexpr u64 kTileEntriesLimit = 8u << 20;
constexpr u64 kDataWordsLimit = 16u << 20;
constexpr u32 kNoDecode = 0xFFFFFFFF;
constexpr u32 kClutSlots = 2048;

struct DispatchItem {
    u32 pipeline;
    u32 x;
    u32 y;
    u32 slot;
};

struct WorkItem {
    u8 kind;  // 0 upload, 1 CLUT load
    u32 record[kRecordWords];
    u64 start;
    u64 end;
    s32 rect[4];  // x0, y0, x1, y1 inclusive
    u32 transfer_id;
};

// A byte range of local memory, [start, end).
struct Range {
    u64 start;
    u64 end;
};
inline bool overlaps(const Range& a, const Range& b) { return a.start < b.end && b.start < a.end; }

// Page-granular byte range of a rectangle of pixels of a surface (corners inclusive; negative
// coordinates count as 0).
Range page_range(u32 psm, u32 base_block, u32 buffer_width, s32 x0, s32 y0, s32 x1, s32 y1);

// The open batch.
struct Batch {
    std::vector<u32> primitives;
    std::vector<u32> boxes;  // two words per primitive, as words 2 and 3 of its record
    std::vector<u32> setups;
    s32 box[4] = {0x40000000, 0x40000000, -1, -1};
    u64 tile_entries = 0;  // the most list entries the primitives' boxes can give
    bool has_target = false;
    u64 target = 0;
    u32 fbp = 0, fbw = 0, fpsm = 0, zbp = 0, zpsm = 0;
    bool depth_test = false;
    bool depth_write = false;
    u64 texflush_at_start = 0;
    std::vector<Range> textures;
    // Cached frame and depth ranges, valid while ranges_valid holds.
    bool ranges_valid = false;
    Range frame{0, 0};
    Range depth{0, 0};

    u32 primitive_count() const { return static_cast<u32>(primitives.size() / kPrimWords); }
};
Batch& batch();
// Brings the batch's frame and depth ranges up to date with its union box.
void update_ranges();
// Widens the union box by a primitive's box words.
void widen_box(u32 low, u32 high);
// Empties the batch (after recording it).
void clear_batch();

// The resolution scale binning counts samples with (set by init; tests set it directly).
void set_binning_scale(u32 scale);

// The drawn-at-scale flags of the 512 pages: set for what batches and local copies write (its samples
// may differ), cleared for pages an upload rewrote whole.
void mark_drawn(const Range& r);
void clear_drawn_page(u32 page);
bool page_drawn(u32 page);

void queue_work(const WorkItem& item);
// Turns the work queue and the batch into dispatches; empties both.
void record_batch();
u32 push_params(std::span<const u32> words);
void push_dispatch(const DispatchItem& item);
// A dispatch of count workgroups, spread over rows of 1024.
DispatchItem workgroups(u32 pipeline, u64 count, u32 slot);
// Submits the recording to the device (nothing without dispatches) and starts a new one.
void submit();
// Appends bytes to the data words (padded with zeros to whole words and one more, so a kernel
// reading a pixel that straddles the last word stays inside); returns the first word's offset.
u32 append_data(std::span<const u8> bytes);
// The CLUT slot the next draw samples, and the end of a submission for the CLUT-load count.
u32 current_clut_slot();
void clear_pending_cluts();

// The recording, as tests and the presenter see it.
const std::vector<DispatchItem>& dispatches();
const std::vector<u32>& data_words();
const std::vector<u32>& params_words();
const std::vector<WorkItem>& work_queue();
// Drops the recording without submitting it (tests without a device).
void discard_recording();
u64 submission_count();

}  // namespace ps2::gpu
