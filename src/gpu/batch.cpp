/*
 * Collects memory transfers, CLUT loads and primitives, and turns them into an ordered list of
 * compute dispatches that go to the GPU together. Queued work sits in front of the pending batch,
 * so queue_work first records the batch when a new item would touch memory that the batch uses.
 * record_batch then empties the work queue, bins the primitives, writes their words, and pushes
 * the decode, snapshot and raster dispatches in that order. The recording is shared file-level
 * state: dispatches name parameter slots, and the slots hold offsets into the data words, so the
 * three are filled and cleared together. flush drains, records and submits, and finish also waits.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "gpu/batch.h"
#include "gpu/device.h"
#include "gpu/draw.h"
#include "gpu/events.h"
#include "gpu/gpu.h"
#include "gpu/profile.h"
#include "gs/state.h"
#include "gs/swizzle.h"

// Batching and submission: the work queue's ordering rules, the grouping of uploads, tile binning
// into 16 x 16-sample tiles, the snapshot of pixels a batch both reads and writes, and the one compute
// pass per submission.
namespace ps2::gpu {

namespace {

constexpr u32 kTile = 16;
// Budget of decoded texels, one word each, for one recording: 4,194,304 words hold 64 textures of
// 256 x 256. discard_recording starts the count again from zero.
constexpr u64 kDecodeWords = 4u << 20;

Batch the_batch;
std::vector<WorkItem> work_items;
std::vector<DispatchItem> items;
std::vector<u32> params_ring;
std::vector<u32> data;
u64 decoded_total = 0;
u32 binning_scale = 1;
// One flag per page of local memory, kept across submissions. predecode consults it when the scale
// is above one.
std::array<u8, gs::kPages> drawn_at_scale{};

// Binning scratch, per tile (rows of tiles_per_side): count changes along the row and marks where a
// span starts or ends, so each primitive costs a few words per row however wide it is. Between two
// marks every tile has the same list, so only the segment's first tile is written (its next segment's
// column and its list's place in the compact lists) and the others are copies of it.
std::vector<s32> tile_delta(128 * 128, 0);
// Needed beside the counts because a change can cancel out: where one span ends and another starts
// on the same tile the delta is 0, yet the list differs and a new segment must begin.
std::vector<u8> tile_edge(128 * 128, 0);
// Valid at the first tile of a segment: the column where the next segment of the row starts.
std::vector<u16> segment_next(128 * 128, 0);
// Valid at the first tile of a segment: where its list starts. The fill loop in bin uses it as a
// write cursor, so afterwards it points past the list.
std::vector<u32> tile_positions(128 * 128, 0);
// A run of neighbouring tiles in one row with the same non-empty list. The list is stored once
// here and repeated per tile when record_batch writes the data words.
struct Segment {
    u32 source;  // first entry of its list in the compact lists
    u32 count;   // entries per tile
    u32 length;  // touched tiles
};
std::vector<Segment> segments;
std::vector<u32> touched;
// Both column bounds are inclusive.
struct Span {
    s16 row, first, last;
};
std::vector<Span> spans;
// The spans of primitive i run from entry i up to entry i + 1, hence one entry more than there are
// primitives.
std::vector<u32> span_begin;
// Primitive indices in 16 bits, so a batch must not hold more than 65536 primitives.
std::vector<u16> lists;

u32 tiles_per_side() { return 128 * binning_scale; }

void append_words(const u32* words, std::size_t count) { data.insert(data.end(), words, words + count); }

bool rects_intersect(const WorkItem& a, const WorkItem& b) {
    return a.rect[2] >= b.rect[0] && b.rect[2] >= a.rect[0] && a.rect[3] >= b.rect[1] && b.rect[3] >= a.rect[1];
}

// Pieces of one transfer never conflict, nor do items whose byte ranges are apart. Where the
// ranges overlap and one of the first three record words differs, the rectangles cannot be
// compared and a conflict is assumed; otherwise the rectangles decide.
bool conflicts(const WorkItem& a, const WorkItem& b) {
    if (a.transfer_id == b.transfer_id) return false;
    if (!overlaps({a.start, a.end}, {b.start, b.end})) return false;
    if (a.record[2] != b.record[2] || a.record[0] != b.record[0] || a.record[1] != b.record[1]) return true;
    return rects_intersect(a, b);
}

// Cuts the queue into runs that can share a dispatch, keeping queue order. Neighbouring items of
// kind 1 go together; items of kind 0 go together until one conflicts with an item already in the
// group, and that one starts the next group.
void record_work() {
    std::size_t i = 0;
    while (i < work_items.size()) {
        std::size_t end = i + 1;
        if (work_items[i].kind == 1) {
            while (end < work_items.size() && work_items[end].kind == 1) ++end;
        } else {
            // A transfer fed in many small pieces gives as many items: while the group holds pieces of
            // one transfer only, the next piece of it joins without a check against each.
            bool one_transfer = true;
            while (end < work_items.size() && work_items[end].kind == 0) {
                const WorkItem& next = work_items[end];
                if (!(one_transfer && next.transfer_id == work_items[i].transfer_id)) {
                    if (std::any_of(work_items.begin() + static_cast<std::ptrdiff_t>(i),
                                    work_items.begin() + static_cast<std::ptrdiff_t>(end),
                                    [&](const WorkItem& w) { return conflicts(next, w); })) {
                        break;
                    }
                    // Once a second transfer has joined, the flag stays false and later items are
                    // checked against the whole group, because they may overlap the newcomer.
                    one_transfer = one_transfer && next.transfer_id == work_items[i].transfer_id;
                }
                ++end;
            }
        }
        // Taken before the records are appended, so it is the index of the group's first record.
        const u32 offset = static_cast<u32>(data.size());
        u64 total = 0;
        for (std::size_t k = i; k < end; ++k) {
            u32 record[kRecordWords];
            std::copy(std::begin(work_items[k].record), std::end(work_items[k].record), record);
            if (work_items[i].kind == 0) {
                // Each record learns where its share of the group starts. Sizes of 100, 28 and 64
                // give 0, 100 and 128 with a total of 192, which makes 3 workgroups of 64.
                record[11] = static_cast<u32>(total);
                total += record[7];
            }
            append_words(record, kRecordWords);
        }
        const u32 count = static_cast<u32>(end - i);
        if (work_items[i].kind == 1) {
            const u32 slot[] = {offset, count};
            push_dispatch({kLoadClut, 1, 1, push_params(slot)});
        } else if (total != 0) {
            // A group with a total of zero gets no dispatch, though its records stay in the data
            // words.
            const u32 slot[] = {offset, count, static_cast<u32>(total)};
            push_dispatch(workgroups(kUpload, (total + 63) / 64, push_params(slot)));
        }
        i = end;
    }
    work_items.clear();
}

// Row spans of a wide triangle: per tile row, the columns where its three edge functions can all be
// non-negative, widened by a pixel.
void triangle_spans(const u32* p, s32 c0, s32 c1, s32 r0, s32 r1) {
    // The primitive words hold the bits of floats. Doubles keep the products of coordinates
    // accurate.
    const auto f = [&](u32 w) { return static_cast<double>(std::bit_cast<float>(p[w])); };
    const double x[3] = {f(4), f(6), f(8)};
    const double y[3] = {f(5), f(7), f(9)};
    // Before this scaling, each edge function equals the signed doubled area at its own vertex.
    // Word 10 must carry that sign for the inside to be non-negative in both windings.
    const double inv = 1.0 / f(10);
    // w_i = A px + B py + C, for the edge opposite vertex i.
    double a[3], b[3], c[3];
    for (u32 i = 0; i < 3; ++i) {
        const u32 j = (i + 1) % 3, k = (i + 2) % 3;
        a[i] = (y[j] - y[k]) * inv;
        b[i] = (x[k] - x[j]) * inv;
        c[i] = (x[j] * y[k] - x[k] * y[j]) * inv;
    }
    // A zero divisor gives infinities or NaN, which no comparison below could bound. The triangle
    // then takes the full width of its box in each row, which costs extra entries but loses no
    // tile.
    bool finite = true;
    for (u32 i = 0; i < 3; ++i) finite = finite && std::isfinite(a[i]) && std::isfinite(b[i]) && std::isfinite(c[i]);
    const double n = binning_scale;
    for (s32 row = r0; row <= r1; ++row) {
        if (!finite) {
            spans.push_back({static_cast<s16>(row), static_cast<s16>(c0), static_cast<s16>(c1)});
            continue;
        }
        // The row's extent in unscaled pixels, a pixel wider on both sides: row 3 at scale 2 gives
        // 16 * 3 / 2 - 1 = 23 to 16 * 4 / 2 + 1 = 33.
        const double top = kTile * row / n - 1;
        const double bottom = kTile * (row + 1) / n + 1;
        double lo = -1e30, hi = 1e30;
        bool empty = false;
        for (u32 i = 0; i < 3 && !empty; ++i) {
            // The largest value that B y + C reaches within the row; being linear in y, it peaks
            // at one of the two ends. The edge can be non-negative only where A x + m >= 0, a
            // lower bound on x for positive A and an upper bound for negative A. With A zero, a
            // negative m rules out the whole row.
            const double m = std::max(b[i] * top, b[i] * bottom) + c[i];
            if (a[i] > 0) {
                lo = std::max(lo, -m / a[i]);
            } else if (a[i] < 0) {
                hi = std::min(hi, -m / a[i]);
            } else if (m < 0) {
                empty = true;
            }
        }
        if (empty) continue;
        // The clamps also replace bounds that no edge has set, still at 1e30 in size, so that the
        // conversions to s32 below stay in range.
        lo = std::max(lo - 1, -1.0);
        hi = std::min(hi + 1, 4096.0);
        if (lo > hi) continue;
        // At scale 1 a widened range of 36.5 to 91.2 gives columns 2 to 5, then cut to the box's
        // columns.
        const s32 first = std::max(c0, static_cast<s32>(std::floor(lo * n / kTile)));
        const s32 last = std::min(c1, static_cast<s32>(std::floor(hi * n / kTile)));
        if (first > last) continue;
        spans.push_back({static_cast<s16>(row), static_cast<s16>(first), static_cast<s16>(last)});
    }
}

// Marks each span's edges in its row, finds the segments of the batch's box that share one list, and
// fills the compact lists; returns the total of list entries.
u32 bin() {
    const u32 count = the_batch.primitive_count();
    const u32 n = binning_scale;
    const u32 per_side = tiles_per_side();
    spans.clear();
    span_begin.assign(count + 1, 0);
    for (u32 i = 0; i < count; ++i) {
        const u32* p = the_batch.primitives.data() + std::size_t{i} * kPrimWords;
        const s32 x0 = static_cast<s32>(p[2] & 0xFFFF), y0 = static_cast<s32>(p[2] >> 16);
        const s32 x1 = static_cast<s32>(p[3] & 0xFFFF), y1 = static_cast<s32>(p[3] >> 16);
        // Box corners are inclusive pixels, so the last tile comes from the last sample of pixel
        // x1. At scale 2, x0 = 10 and x1 = 31 give samples 20 to 63 and tiles 1 to 3.
        const s32 c0 = static_cast<s32>(n * x0 / kTile), c1 = static_cast<s32>((n * (x1 + 1) - 1) / kTile);
        const s32 r0 = static_cast<s32>(n * y0 / kTile), r1 = static_cast<s32>((n * (y1 + 1) - 1) / kTile);
        span_begin[i] = static_cast<u32>(spans.size());
        // Only triangles more than two columns wide are worth the edge arithmetic. Other
        // primitives take their whole box, one span per row.
        if (p[1] == 0 && c1 - c0 + 1 > 2) {
            triangle_spans(p, c0, c1, r0, r1);
        } else {
            for (s32 row = r0; row <= r1; ++row) {
                spans.push_back({static_cast<s16>(row), static_cast<s16>(c0), static_cast<s16>(c1)});
            }
        }
        for (u32 s = span_begin[i]; s < spans.size(); ++s) {
            const u32 at = static_cast<u32>(spans[s].row) * per_side + static_cast<u32>(spans[s].first);
            // The counts are kept as differences: a span over columns 2 to 5 adds 1 at column 2
            // and takes 1 away at column 6, and the running sum below restores the count of each
            // tile.
            ++tile_delta[at];
            tile_edge[at] = 1;
            // A span ending at the grid's last column closes its row: nothing to mark.
            if (static_cast<u32>(spans[s].last) + 1 < per_side) {
                const u32 end = at + static_cast<u32>(spans[s].last - spans[s].first) + 1;
                --tile_delta[end];
                tile_edge[end] = 1;
            }
        }
    }
    span_begin[count] = static_cast<u32>(spans.size());

    // Segments and touched tiles in raster order inside the batch's box; the scan also clears the marks
    // (up to the column after the box, where spans ending at its edge leave theirs).
    const Batch& b = the_batch;
    // The batch's box has to cover the box of each primitive. The scan reads and clears marks
    // within it alone, so marks left outside would spoil the next batch's lists.
    const u32 c0 = n * static_cast<u32>(b.box[0]) / kTile, c1 = (n * static_cast<u32>(b.box[2] + 1) - 1) / kTile;
    const u32 r0 = n * static_cast<u32>(b.box[1]) / kTile, r1 = (n * static_cast<u32>(b.box[3] + 1) - 1) / kTile;
    segments.clear();
    u32 compact = 0, entries = 0;
    for (u32 row = r0; row <= r1; ++row) {
        const u32 base = row * per_side;
        s32 running = 0;
        u32 start = c0;
        bool open = false;  // the last segment of this row has list entries
        for (u32 column = c0; column <= c1; ++column) {
            const u32 t = base + column;
            running += tile_delta[t];
            if (tile_edge[t] != 0) {
                // Links the segment that ends here to its successor. With a mark on the very first
                // column the link points to itself for the moment, and is overwritten when that
                // segment closes.
                segment_next[base + start] = static_cast<u16>(column);
                start = column;
                open = running > 0;
                if (open) {
                    segments.push_back({compact, static_cast<u32>(running), 0});
                    tile_positions[t] = compact;
                    compact += static_cast<u32>(running);
                }
            }
            tile_delta[t] = 0;
            tile_edge[t] = 0;
            if (open) {
                touched.push_back(t);
                ++segments.back().length;
                // Counts list entries per tile, while compact counts them once per segment: 3
                // primitives over a segment of 10 tiles add 30 here and 3 there.
                entries += static_cast<u32>(running);
            }
        }
        segment_next[base + start] = static_cast<u16>(c1 + 1);
        if (c1 + 1 < per_side) {
            tile_delta[base + c1 + 1] = 0;
            tile_edge[base + c1 + 1] = 0;
        }
    }

    // Each span writes its primitive once per segment it covers: its edges are segment edges.
    lists.resize(compact);
    // Primitives are visited in ascending order, so each tile's list keeps the batch's drawing
    // order.
    for (u32 i = 0; i < count; ++i) {
        for (u32 s = span_begin[i]; s < span_begin[i + 1]; ++s) {
            const u32 base = static_cast<u32>(spans[s].row) * per_side;
            u32 column = static_cast<u32>(spans[s].first);
            const u32 last = static_cast<u32>(spans[s].last);
            do {
                lists[tile_positions[base + column]++] = static_cast<u16>(i);
                // Jumps from segment start to segment start. The span's end is itself a segment
                // edge, so the walk cannot stop in the middle of a segment.
                column = segment_next[base + column];
            } while (column <= last);
        }
    }
    return entries;
}

// Texture pre-decoding: each textured setup's level-0 image converted once to RGBA8.
void predecode(u32 setup_offset) {
    // Works in two passes: the first picks the setups and writes their place in the decoded words
    // to setup word 24, the second pushes the dispatches. Small batches, up to 64 primitives, are
    // left out.
    if (!decode_enabled() || the_batch.primitive_count() <= 64) return;
    const u32 setups = static_cast<u32>(the_batch.setups.size() / kSetupWords);
    std::vector<u32> listed;
    for (u32 i = 0; i < setups; ++i) {
        u32* s = the_batch.setups.data() + std::size_t{i} * kSetupWords;
        if ((s[0] & 2) == 0) continue;
        bool reused = false;
        for (u32 j : listed) {
            const u32* t = the_batch.setups.data() + std::size_t{j} * kSetupWords;
            // Setups that agree in these texture words share one decoded image, so only the first
            // of them is listed and charged to the budget.
            if ((s[0] & 0x8000) == (t[0] & 0x8000) && std::equal(s + 12, s + 18, t + 12) && s[20] == t[20] &&
                s[22] == t[22]) {
                s[24] = t[24];
                reused = true;
                break;
            }
        }
        if (reused) continue;
        const u32 tw = s[15] & 0xFF, th = (s[15] >> 8) & 0xFF;
        // Modes 0 and 1 pass as they are. For the others both region values must lie inside the
        // image: with a size of 64, 63 passes and 64 does not.
        const auto region_ok = [](u32 mode, u32 mn, u32 mx, u32 size) { return mode < 2 || (mn < size && mx < size); };
        if (!region_ok((s[7] >> 24) & 3, s[18] & 0xFFFF, s[18] >> 16, 1u << tw) ||
            !region_ok((s[7] >> 26) & 3, s[19] & 0xFFFF, s[19] >> 16, 1u << th)) {
            continue;
        }
        const u64 size = u64{1} << (tw + th);
        // Skips just this texture; a smaller one later in the batch may still fit.
        if (decoded_total + size > kDecodeWords) continue;
        // At a scale above one, a texture found on pages marked as drawn is left without a decoded
        // image.
        if (binning_scale > 1) {
            const Range r = page_range(s[14], s[12], s[13], 0, 0, (1 << tw) - 1, (1 << th) - 1);
            bool drawn = false;
            for (u64 a = r.start; a < r.end && !drawn; a += gs::kPageBytes) drawn = drawn_at_scale[(a >> 13) % gs::kPages];
            if (drawn) continue;
        }
        s[24] = static_cast<u32>(decoded_total);
        decoded_total += size;
        listed.push_back(i);
    }
    for (u32 i : listed) {
        const u32* s = the_batch.setups.data() + std::size_t{i} * kSetupWords;
        const u32 count = 1u << ((s[15] & 0xFF) + ((s[15] >> 8) & 0xFF));
        // The setups are not in the data words yet; setup_offset is where record_batch appends
        // them right after this call.
        const u32 slot[] = {setup_offset + i * kSetupWords, s[24], count};
        push_dispatch(workgroups(kDecode, (count + 63) / 64, push_params(slot)));
    }
}

// The texels of these formats lie in the same 32-bit words of memory, so equal coordinates with an
// equal base and width reach the same word.
bool in_32bit_family(u32 psm) {
    return psm == gs::kPsmCt32 || psm == gs::kPsmCt24 || psm == gs::kPsmT8h || psm == gs::kPsmT4hl ||
           psm == gs::kPsmT4hh;
}

// A sprite that copies its own frame buffer texel for pixel reads nothing another primitive wrote.
bool reads_itself(const u32* p, const u32* s) {
    if (p[1] != 1 || (s[0] & 0x10) == 0 || (s[0] & 0x4000) != 0) return false;
    // The texture must have the frame's base, width and a matching word layout, or equal
    // coordinates would mean different memory.
    if (s[12] != s[1] || s[13] != s[2] || !(s[14] == s[3] || (in_32bit_family(s[14]) && in_32bit_family(s[3])))) {
        return false;
    }
    const auto f = [&](u32 w) { return std::bit_cast<float>(p[w]); };
    const float dx = f(6), dy = f(7);
    if (dx == 0.0f || dy == 0.0f) return false;
    // Texture coordinates are in sixteenths of a texel. The sprite must step one texel per pixel
    // within 0.05 percent.
    const float du = (f(18) - f(15)) / 16.0f, dv = (f(19) - f(16)) / 16.0f;
    if (std::fabs(du - dx) > std::fabs(dx) * 0.0005f || std::fabs(dv - dy) > std::fabs(dy) * 0.0005f) return false;
    const float x0 = f(4), y0 = f(5);
    const s32 bx[2] = {static_cast<s32>(p[2] & 0xFFFF), static_cast<s32>(p[3] & 0xFFFF)};
    const s32 by[2] = {static_cast<s32>(p[2] >> 16), static_cast<s32>(p[3] >> 16)};
    // Checks the first and last pixel of the box, since the mapping is linear between them. With
    // x0 = 0, a width of 640 and u from 8 to 10248, pixel 639 samples 639.5, whose floor is 639.
    for (s32 x : bx) {
        const float u = f(15) / 16.0f + (f(18) - f(15)) / 16.0f * ((static_cast<float>(x) - x0) / dx);
        if (static_cast<s32>(std::floor(u)) != x) return false;
    }
    for (s32 y : by) {
        const float v = f(16) / 16.0f + (f(19) - f(16)) / 16.0f * ((static_cast<float>(y) - y0) / dy);
        if (static_cast<s32>(std::floor(v)) != y) return false;
    }
    return true;
}

// The linear snapshot of pre-batch pixels that the batch's textures read and its primitives write:
// word bounds [lo, hi), or an empty range.
Range snapshot_range() {
    Batch& b = the_batch;
    update_ranges();
    // A cheap test on the batch's texture ranges first; the walk over the primitives runs only
    // when one of them meets a target.
    const bool any = std::any_of(b.textures.begin(), b.textures.end(), [&](const Range& t) {
        return overlaps(t, b.frame) || (b.depth_write && overlaps(t, b.depth));
    });
    if (!any) return {0, 0};
    u64 lo = ~u64{0}, hi = 0;
    const auto widen = [&](const Range& r, const Range& target) {
        if (!overlaps(r, target)) return;
        // Grows one range around each overlap, gaps included: overlaps at bytes 8192-16384 and
        // 32768-40960 give words 2048 to 10240.
        lo = std::min(lo, std::max(r.start, target.start));
        hi = std::max(hi, std::min(r.end, target.end));
    };
    for (u32 i = 0; i < b.primitive_count(); ++i) {
        const u32* p = b.primitives.data() + std::size_t{i} * kPrimWords;
        const u32* s = b.setups.data() + std::size_t{p[0]} * kSetupWords;
        if ((s[0] & 2) == 0 || reads_itself(p, s)) continue;
        const u32 clamp_u = s[18] >> 16, clamp_v = s[19] >> 16;
        // The larger of the clamp limit and the texture size counts: a limit of 639 with a size of
        // 512 gives a width of 640.
        const s32 width = static_cast<s32>(std::max(clamp_u + 1, 1u << (s[15] & 0xFF)));
        const s32 height = static_cast<s32>(std::max(clamp_v + 1, 1u << ((s[15] >> 8) & 0xFF)));
        const Range r = page_range(s[14], s[12], s[13], 0, 0, width - 1, height - 1);
        if (b.depth_write) widen(r, b.depth);
        widen(r, b.frame);
    }
    if (hi <= lo) return {0, 0};
    // Page ranges can run past the end of local memory, so the end is cut there and the range
    // tested again for being empty.
    hi = std::min<u64>(hi, gs::kLocalMemoryBytes);
    if (hi <= lo) return {0, 0};
    return {lo / 4, (hi + 3) / 4};
}

}  // namespace

// Spreads the groups over two dimensions in rows of 1024, rounding the rows up: 2500 groups become
// 1024 x 3, which is 572 more than asked for. A count of zero gives 0 x 0.
DispatchItem workgroups(u32 pipeline, u64 count, u32 slot) {
    const u32 x = static_cast<u32>(std::min<u64>(count, 1024));
    const u32 y = static_cast<u32>((count + 1023) / 1024);
    return {pipeline, x, y, slot};
}

void mark_drawn(const Range& r) {
    for (u64 a = r.start & ~u64{gs::kPageBytes - 1}; a < r.end; a += gs::kPageBytes) drawn_at_scale[(a >> 13) % gs::kPages] = 1;
}
void clear_drawn_page(u32 page) { drawn_at_scale[page % gs::kPages] = 0; }
bool page_drawn(u32 page) { return drawn_at_scale[page % gs::kPages] != 0; }

void set_drawn_at_scale(bool drawn) { drawn_at_scale.fill(drawn ? 1 : 0); }

// The bytes from the page of the first corner to the end of the page of the last, with the pages
// between them in memory order, also those beside the rectangle. For a 32-bit format 640 pixels
// wide, pages are 64 x 32 and a row has 10, so (0, 0) to (639, 63) covers pages 0 to 19. Negative
// coordinates count as zero.
Range page_range(u32 psm, u32 base_block, u32 buffer_width, s32 x0, s32 y0, s32 x1, s32 y1) {
    const gs::PixelLayout& layout = gs::pixel_layout(psm);
    const u64 base = u64{base_block} * gs::kBlockBytes;
    // A buffer narrower than one page would give zero and put all rows on the same pages, hence at
    // least 1.
    const u64 per_row = std::max<u64>(1, (u64{buffer_width} * 64) >> layout.width_shift);
    const auto page = [&](s32 x, s32 y) {
        const u64 ux = static_cast<u64>(std::max(x, 0)), uy = static_cast<u64>(std::max(y, 0));
        return per_row * (uy >> layout.height_shift) + (ux >> layout.width_shift);
    };
    return {base + page(x0, y0) * gs::kPageBytes, base + page(x1, y1) * gs::kPageBytes + gs::kPageBytes};
}

Batch& batch() { return the_batch; }

// Computes the frame and depth ranges when they are out of date. widen_box and clear_batch drop
// the flag; code that changes the target's base, width or format must drop it as well.
void update_ranges() {
    Batch& b = the_batch;
    if (b.ranges_valid) return;
    b.frame = page_range(b.fpsm, b.fbp, b.fbw, b.box[0], b.box[1], b.box[2], b.box[3]);
    b.depth = page_range(b.zpsm, b.zbp, b.fbw, b.box[0], b.box[1], b.box[2], b.box[3]);
    b.ranges_valid = true;
}

// Takes two inclusive corners with x in the low half and y in the high half. The cached ranges
// stay valid when the box does not grow.
void widen_box(u32 low, u32 high) {
    Batch& b = the_batch;
    const s32 box[4] = {static_cast<s32>(low & 0xFFFF), static_cast<s32>(low >> 16), static_cast<s32>(high & 0xFFFF),
                        static_cast<s32>(high >> 16)};
    if (box[0] < b.box[0] || box[1] < b.box[1] || box[2] > b.box[2] || box[3] > b.box[3]) {
        b.box[0] = std::min(b.box[0], box[0]);
        b.box[1] = std::min(b.box[1], box[1]);
        b.box[2] = std::max(b.box[2], box[2]);
        b.box[3] = std::max(b.box[3], box[3]);
        b.ranges_valid = false;
    }
}

void clear_batch() {
    Batch& b = the_batch;
    b.primitives.clear();
    b.boxes.clear();
    b.setups.clear();
    b.textures.clear();
    b.tile_entries = 0;
    b.has_target = false;
    // An inverted box, so that the first widen_box replaces all four sides.
    b.box[0] = b.box[1] = 0x40000000;
    b.box[2] = b.box[3] = -1;
    b.ranges_valid = false;
}

// Sizes the tile grids for the clamped scale, up to 768 x 768 tiles at scale 6, and zeroes the
// marks that bin expects to find clear.
void set_binning_scale(u32 scale) {
    binning_scale = std::clamp(scale, 1u, 6u);
    const std::size_t tiles = std::size_t{tiles_per_side()} * tiles_per_side();
    tile_delta.assign(tiles, 0);
    tile_edge.assign(tiles, 0);
    segment_next.assign(tiles, 0);
    tile_positions.assign(tiles, 0);
}

u32 scale_for_binning() { return binning_scale; }

// A queued item runs before the pending primitives, so one that meets their targets, or an upload
// over their textures, first forces the batch out. The depth range matters only while the batch
// tests depth. The item itself is queued last and so runs after that batch.
void queue_work(const WorkItem& item) {
    Batch& b = the_batch;
    if (b.primitive_count() != 0) {
        update_ranges();
        const Range r{item.start, item.end};
        const auto reads_texture = [&] {
            return std::any_of(b.textures.begin(), b.textures.end(), [&](const Range& t) { return overlaps(r, t); });
        };
        bool record = overlaps(r, b.frame);
        if (!record && b.depth_test) {
            record = overlaps(r, b.depth) || (item.kind == 0 && reads_texture());
        } else if (!record) {
            record = item.kind == 0 && reads_texture();
        }
        if (record) record_batch();
    }
    work_items.push_back(item);
}

void record_batch() {
    // Comes first even with no primitives pending, so that queued work reaches the dispatch list
    // ahead of the draw.
    record_work();
    Batch& b = the_batch;
    const u32 count = b.primitive_count();
    if (count == 0) {
        b.has_target = false;
        return;
    }
    const u32 entries = bin();
    const u32 primitives_offset = static_cast<u32>(data.size());
    append_words(b.primitives.data(), b.primitives.size());
    data.push_back(0);
    const u32 setups_offset = static_cast<u32>(data.size());
    // Must run before the setups are copied, because it writes word 24 into them, and must not
    // grow the data words, because setups_offset is already taken.
    predecode(setups_offset);
    append_words(b.setups.data(), b.setups.size());
    data.push_back(0);

    // Tile pairs, the closing pair, then the 16-bit list entries grouped by tile: a segment's tiles
    // repeat its list, copied in doubling blocks (low half of a word first, as the words are read).
    const u32 pairs_offset = static_cast<u32>(data.size());
    const u32 per_side = tiles_per_side();
    // Two words per tile and two for the closing pair. With 10 tiles and 31 entries the lists
    // start 22 words on and take 16 words plus a spare one.
    const u32 entries_offset = pairs_offset + 2 * static_cast<u32>(touched.size()) + 2;
    data.resize(entries_offset + (entries + 1) / 2 + 1, 0);
    static_assert(std::endian::native == std::endian::little);
    // Raw pointers into the data words: nothing may append to them until the closing pair is
    // written.
    u32* pair = data.data() + pairs_offset;
    u8* out = reinterpret_cast<u8*>(data.data() + entries_offset);
    const u32* tile = touched.data();
    u32 first = 0;
    for (const Segment& seg : segments) {
        for (u32 k = 0; k < seg.length; ++k, ++tile, pair += 2, first += seg.count) {
            // Column in the low half, row in the high half: tile 300 at 128 per side is column 44,
            // row 2.
            pair[0] = (*tile % per_side) | (*tile / per_side) << 16;
            pair[1] = first;
        }
        const std::size_t bytes = std::size_t{seg.count} * 2, total = bytes * seg.length;
        std::memcpy(out, lists.data() + seg.source, bytes);
        for (std::size_t done = bytes; done < total;) {
            // The source is the part already written and the step never exceeds it, so the blocks
            // do not overlap. For 6 bytes over 10 tiles the filled length goes 6, 12, 24, 48, 60.
            const std::size_t step = std::min(done, total - done);
            std::memcpy(out + done, out, step);
            done += step;
        }
        out += total;
    }
    pair[0] = 0;
    // The total stands where another tile's first entry would, so the difference between
    // neighbouring pairs gives the last tile's count too.
    pair[1] = entries;
    const u32 tiles = static_cast<u32>(touched.size());
    // bin appends to this list without clearing it, so it has to be emptied before the next batch.
    touched.clear();

    const Range snap = snapshot_range();
    const u32 samples = binning_scale * binning_scale;
    // The copy is pushed ahead of the raster dispatch, while memory still holds the pixels from
    // before the batch. At scale 2 a run of 2048 words makes 8192 words and 128 workgroups.
    if (snap.end > snap.start) {
        const u32 run = static_cast<u32>(snap.end - snap.start);
        const u64 total = u64{samples} * run;
        const u32 slot[] = {static_cast<u32>(snap.start), static_cast<u32>(total), run, run};
        push_dispatch(workgroups(kSnapshot, (total + 63) / 64, push_params(slot)));
    }
    const u32 run = static_cast<u32>(snap.end - snap.start);
    const u32 slot[] = {pairs_offset,
                        primitives_offset,
                        setups_offset,
                        tiles,
                        entries_offset,
                        static_cast<u32>(snap.start),
                        static_cast<u32>(snap.end),
                        run,
                        run};
    push_dispatch(workgroups(kRaster, tiles, push_params(slot)));
    if (profile_open()) {
        const u32* lead = b.primitives.data();
        const u32* setup = b.setups.data() + std::size_t{lead[0]} * kSetupWords;
        u32 textured = 0;
        for (u32 i = 0; i < count; ++i) {
            textured += (b.setups[std::size_t{b.primitives[std::size_t{i} * kPrimWords]} * kSetupWords] & 2) != 0;
        }
        add_profile_row({items.size() - 1,
                         {count, tiles, entries, run, lead[1], setup[6] << 16 | setup[14] << 8 | setup[3], setup[0],
                          textured}});
    }

    update_ranges();
    // Marked after predecode has run, so this batch's textures were tested against earlier
    // drawing, and before clear_batch resets the box behind the ranges.
    mark_drawn(b.frame);
    if (b.depth_write) mark_drawn(b.depth);
    clear_batch();
}

// Appends one zero-padded slot of fixed size and returns its index, not its word offset. Words
// beyond the slot size are dropped.
u32 push_params(std::span<const u32> words) {
    const std::size_t at = params_ring.size();
    params_ring.resize(at + kParamsSlotWords, 0);
    std::copy_n(words.begin(), std::min<std::size_t>(words.size(), kParamsSlotWords), params_ring.begin() + static_cast<std::ptrdiff_t>(at));
    return static_cast<u32>(at / kParamsSlotWords);
}

void push_dispatch(const DispatchItem& item) { items.push_back(item); }

// Returns the word offset of the copied bytes. The length is rounded up and one zero word added,
// so 10 bytes take 4 words and an empty span still takes one.
u32 append_data(std::span<const u8> bytes) {
    const u32 at = static_cast<u32>(data.size());
    data.resize(data.size() + (bytes.size() + 3) / 4 + 1, 0);
    if (!bytes.empty()) std::memcpy(data.data() + at, bytes.data(), bytes.size());
    return at;
}

// Drops the recording but not the pending batch or the work queue, which belong to the next one.
void discard_recording() {
    items.clear();
    params_ring.clear();
    data.clear();
    decoded_total = 0;
    clear_pending_cluts();
}

// Sends the recording, with an optional blit to a view, and leaves it empty on each way out.
// Without a device, or with nothing to do, it is simply dropped.
void submit(const BlitPass* blit) {
    if ((items.empty() && blit == nullptr) || device() == nullptr) {
        discard_recording();
        return;
    }
    // The buffers must be large enough before the writes below, which start at offset zero and
    // replace the previous submission's words.
    ensure_buffers(u64{4} * data.size(), u64{4} * params_ring.size());
    wgpuQueueWriteBuffer(queue(), buffer(kData), 0, data.data(), data.size() * 4);
    wgpuQueueWriteBuffer(queue(), buffer(kParams), 0, params_ring.data(), params_ring.size() * 4);
    // A profiled submission times each dispatch in a pass of its own; a frame with its blit goes as one.
    if (blit == nullptr && submit_profiled(items)) {
        discard_recording();
        return;
    }
    WGPUCommandEncoder encoder = wgpuDeviceCreateCommandEncoder(device(), nullptr);
    if (!items.empty()) {
        WGPUComputePassEncoder pass = wgpuCommandEncoderBeginComputePass(encoder, begin_timing());
        // A start value that stands for no pipeline, so the first dispatch sets its own; later
        // ones set it only on a change.
        u32 current = kPipelines;
        for (const DispatchItem& d : items) {
            if (d.pipeline != current) {
                wgpuComputePassEncoderSetPipeline(pass, pipeline(static_cast<Pipeline>(d.pipeline)));
                current = d.pipeline;
            }
            // Turns the slot index into a byte offset, so a slot of kParamsSlotWords words must be
            // 256 bytes long.
            const u32 offset = d.slot * 256;
            wgpuComputePassEncoderSetBindGroup(pass, 0, bind_group(), 1, &offset);
            // WebGPU lets a dispatch see the storage writes of those before it in the pass, so
            // list order is enough to keep uploads, snapshots and draws in sequence.
            wgpuComputePassEncoderDispatchWorkgroups(pass, d.x, d.y, 1);
        }
        wgpuComputePassEncoderEnd(pass);
        wgpuComputePassEncoderRelease(pass);
        end_timing(encoder);
    }
    if (blit != nullptr) {
        WGPURenderPassColorAttachment colour{};
        colour.view = blit->view;
        colour.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
        // The clear covers the whole view and the viewport limits the draw, so the area around the
        // picture comes out black.
        colour.loadOp = WGPULoadOp_Clear;
        colour.storeOp = WGPUStoreOp_Store;
        colour.clearValue = {0.0, 0.0, 0.0, 1.0};
        WGPURenderPassDescriptor descriptor{};
        descriptor.colorAttachmentCount = 1;
        descriptor.colorAttachments = &colour;
        WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(encoder, &descriptor);
        wgpuRenderPassEncoderSetViewport(pass, blit->x, blit->y, blit->width, blit->height, 0.0f, 1.0f);
        wgpuRenderPassEncoderSetPipeline(pass, blit->pipeline);
        wgpuRenderPassEncoderSetBindGroup(pass, 0, blit->group, 0, nullptr);
        wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
        wgpuRenderPassEncoderEnd(pass);
        wgpuRenderPassEncoderRelease(pass);
    }
    WGPUCommandBuffer commands = wgpuCommandEncoderFinish(encoder, nullptr);
    wgpuQueueSubmit(queue(), 1, &commands);
    wgpuCommandBufferRelease(commands);
    wgpuCommandEncoderRelease(encoder);
    submitted(items);
    poll_events(instance());
    discard_recording();
}

// The transfer is drained first, so that work it queues is still picked up by record_batch and
// goes out with this submission.
void flush() {
    if (mode() == 0) return;
    drain_transfer();
    record_batch();
    submit();
}

void finish() {
    if (mode() == 0) return;
    flush();
    wait_idle();
}

// These return the live vectors, not copies: submitting or discarding empties the first three, and
// recording empties the work queue.
const std::vector<DispatchItem>& dispatches() { return items; }
const std::vector<u32>& data_words() { return data; }
const std::vector<u32>& params_words() { return params_ring; }
const std::vector<WorkItem>& work_queue() { return work_items; }

}  // namespace ps2::gpu
