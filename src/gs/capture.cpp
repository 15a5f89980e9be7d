/*
 * Folds consecutive primitives drawn with the same registers into one table row and writes
 * pictures of the memory they drew to. Each drawn primitive is compared with the open batch: a
 * difference closes that batch, which writes its row, and a change of target also writes an image
 * of the target before it. Transfers and vertical syncs close the batch too, so the rows keep the
 * order of events. The table opens at the first event inside the window; the first vertical sync
 * past the window, or the end of the run, closes it and leaves the capture off until
 * configure_capture is called.
 */
#include "gs/capture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/env.h"
#include "common/file.h"
#include "common/log.h"
#include "ee/run_loop.h"
#include "gpu/gpu.h"
#include "gs/gs.h"
#include "gs/swizzle.h"

namespace ps2::gs {

namespace {

// Local memory addresses at most 2048 pixels on a side; nothing larger is written.
constexpr u32 kImageSide = 2048;
constexpr u32 kTextureSide = 1024;
// The bits left out include the upper half of FRAME, the write mask, so changing only that starts
// a new batch but not a new target.
constexpr u64 kTargetMask = 0x3F3F01FF;  // FBP, FBW and PSM
constexpr u64 kTextureMapping = 1u << 4;
constexpr u64 kFixedTexels = 1u << 8;

// Two primitives share a batch only if every field here is equal, so a register added here also
// splits batches more finely.
struct BatchKey {
    u64 attributes;
    u32 context;
    u32 path;
    u64 frame, zbuf, tex0, tex1, clamp, alpha, test;
    bool operator==(const BatchKey&) const = default;
};

// record_draw fills this by position, so the order of the members matters there.
struct Batch {
    bool open = false;
    u64 primitives = 0;
    u64 first = 0;
    BatchKey key{};
    float box[4]{};  // min x, min y, max x, max y
    float texels[4]{};
    float q[2]{};
    u32 z[2]{};
};

// Everything below belongs to the thread that draws (the render-ring consumer when there is one).
struct Capture {
    bool parsed = false;
    // Set when no capture is asked for, when the table cannot be opened and when the window has
    // passed.
    bool off = false;
    CaptureSettings settings;
    // Non-null exactly while a capture is in progress; image and batch rows are written without
    // checking it again.
    std::FILE* table = nullptr;
    // Counts closed batches, so it is also the number the open batch will get.
    u64 draws = 0;
    u64 images = 0;
    bool frame_known = false;  // a vertical sync has said which frame runs
    u64 frame = 0;
    bool has_target = false;
    u64 target = 0;
    // One more than the lowest row a vertex has reached since this target was set.
    u32 target_height = 0;
    Batch batch;
};
Capture capture;

// Reads the environment once. configure_capture also sets the parsed flag, so its settings are not
// overwritten here.
void load_settings() {
    if (capture.parsed) return;
    capture.parsed = true;
    capture.settings = parse_capture(env_text("PS2_CAPTURE"));
    capture.settings.every = env_text("PS2_CAPTURE_EVERY") != nullptr;
    capture.settings.textures = env_text("PS2_CAPTURE_TEXTURES") != nullptr;
    capture.off = !capture.settings.on;
}

u64 current_frame() { return capture.frame_known ? capture.frame : frame_count(); }

// Subtracting first avoids the overflow that first + count could have. With first 100 and count 3,
// frame 102 gives 2 < 3 and is inside, while frame 103 is outside.
bool in_window(u64 frame) {
    const CaptureSettings& s = capture.settings;
    return frame >= s.first && frame - s.first < s.count;
}

// The three low bytes of each pixel, row by row.
void write_image(const std::string& path, u32 width, u32 height, u32 (*pixel)(const void*, s32, s32),
                 const void* context) {
    std::vector<u32> pixels;
    pixels.reserve(std::size_t{width} * height);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) pixels.push_back(pixel(context, static_cast<s32>(x), static_cast<s32>(y)));
    }
    write_ppm(path, width, height, pixels);
}

// The block pointer counts blocks and the buffer width counts units of 64 pixels.
struct Surface {
    u32 psm;
    s32 block_pointer;
    u32 buffer_width;
    const u8* memory;
};

u32 surface_pixel(const void* context, s32 x, s32 y) {
    const Surface& s = *static_cast<const Surface*>(context);
    return load_pixel(s.memory, swizzle_tables(), s.psm, s.block_pointer, s.buffer_width, x, y);
}

bool gpu_source = false;
// Kept outside picture_memory so that the pointer it returns stays valid after the call; the next
// read-back overwrites the contents.
std::vector<u8> gpu_copy;

// The local memory that holds the picture: with GPU-only drawing the software copy is stale, so the
// GPU's is read back first.
const u8* picture_memory() {
    if (gpu::mode() == 0 || (gpu::mode() != 2 && !gpu_source)) return local_memory();
    gpu_copy.resize(kLocalMemoryBytes);
    gpu::read_local_memory(gpu_copy.data());
    return gpu_copy.data();
}

// A target without width, or one no vertex reached at row 0 or below, gives no image and uses up
// no image number. The table must be open.
void target_image(u64 frame, u32 height, const char* reason) {
    const u32 fbw = static_cast<u32>(frame >> 16) & 0x3F;
    if (fbw == 0 || height < 1) return;
    // FBW 10 gives 640 pixels; the largest, 63, would give 4032 and is cut to 2048.
    const u32 width = std::min(fbw * 64, kImageSide);
    height = std::min(height, kImageSide);
    const u32 fbp = static_cast<u32>(frame) & 0x1FF;
    const u32 psm = static_cast<u32>(frame >> 24) & 0x3F;
    char name[64];
    std::snprintf(name, sizeof name, "%06llu_fbp%03X_psm%02X.ppm", static_cast<unsigned long long>(++capture.images),
                  fbp, psm);
    // FBP counts pages of 32 blocks, so 0x8C becomes block 0x1180.
    const Surface surface{psm, static_cast<s32>(fbp * 32), fbw, picture_memory()};
    write_image(capture.settings.directory + "/" + name, width, height, surface_pixel, &surface);
    std::fprintf(capture.table, "image\t%s\t%s\n", name, reason);
}

struct Texture {
    Surface surface;
    const u32* clut;
    u32 csa;
};

u32 texel_colour(const void* context, s32 x, s32 y) {
    const Texture& t = *static_cast<const Texture*>(context);
    const u32 v = surface_pixel(&t.surface, x, y);
    // The mask drops bit 3, so the 8-bit format kept in the high byte (0x1B) matches as well as
    // plain T8 (0x13). CSA plays no part for 8-bit indices.
    if ((t.surface.psm & 0x37) == kPsmT8) return t.clut[v & 0x1FF];
    if (t.surface.psm == kPsmT4 || t.surface.psm == kPsmT4hl || t.surface.psm == kPsmT4hh) {
        // CSA picks a group of 16 entries: CSA 3 with index 5 reads entry 53. The mask keeps the
        // result within 512 entries.
        return t.clut[(t.csa * 16 + v) & 0x1FF];
    }
    return v;
}

void texture_image(const RegisterState& state, u64 tex0) {
    const u32 tw = static_cast<u32>(tex0 >> 26) & 0xF;
    // This field straddles bit 32, so the shift must happen on the 64-bit value before it is
    // narrowed.
    const u32 th = static_cast<u32>(tex0 >> 30) & 0xF;
    // The field is an exponent: 8 gives 256 texels. Four bits reach 32768, hence the limit.
    const u32 width = std::min(1u << tw, kTextureSide);
    const u32 height = std::min(1u << th, kTextureSide);
    const u32 tbp = static_cast<u32>(tex0) & 0x3FFF;
    const u32 psm = static_cast<u32>(tex0 >> 20) & 0x3F;
    char name[64];
    std::snprintf(name, sizeof name, "tex_%06llu_%04X_psm%02X.ppm", static_cast<unsigned long long>(++capture.images),
                  tbp, psm);
    // Textures are read as the software renderer keeps them, with its CLUT.
    const Texture texture{{psm, static_cast<s32>(tbp), static_cast<u32>(tex0 >> 14) & 0x3F, local_memory()},
                          state.clut, static_cast<u32>(tex0 >> 56) & 0x1F};
    write_image(capture.settings.directory + "/" + name, width, height, texel_colour, &texture);
    std::fprintf(capture.table, "texture\t%s\tdraw %llu\n", name, static_cast<unsigned long long>(capture.draws));
}

// Does nothing when no batch is open, so callers may call it at any boundary without checking.
void close_batch() {
    Batch& b = capture.batch;
    if (!b.open) return;
    b.open = false;
    const BatchKey& k = b.key;
    // The columns must stay in the order of the header line that capture_active writes. Batch rows
    // start with a number, the other rows with a word.
    std::fprintf(capture.table,
                 "%llu\t%llu\t%llu\t%d\t%d\t%03llX\t%016llX\t%016llX\t%016llX\t%016llX\t%016llX\t%016llX\t%016llX\t"
                 "%.1f,%.1f-%.1f,%.1f\t%.1f,%.1f-%.1f,%.1f\t%g..%g\t%06X..%06X\n",
                 static_cast<unsigned long long>(capture.draws++), static_cast<unsigned long long>(b.primitives),
                 static_cast<unsigned long long>(b.first), static_cast<int>(k.path), static_cast<int>(k.context),
                 static_cast<unsigned long long>(k.attributes), static_cast<unsigned long long>(k.frame),
                 static_cast<unsigned long long>(k.zbuf), static_cast<unsigned long long>(k.tex0),
                 static_cast<unsigned long long>(k.tex1), static_cast<unsigned long long>(k.clamp),
                 static_cast<unsigned long long>(k.alpha), static_cast<unsigned long long>(k.test),
                 static_cast<double>(b.box[0]), static_cast<double>(b.box[1]), static_cast<double>(b.box[2]),
                 static_cast<double>(b.box[3]), static_cast<double>(b.texels[0]), static_cast<double>(b.texels[1]),
                 static_cast<double>(b.texels[2]), static_cast<double>(b.texels[3]), static_cast<double>(b.q[0]),
                 static_cast<double>(b.q[1]), b.z[0], b.z[1]);
    if (capture.settings.every) target_image(k.frame, capture.target_height, "after draw");
}

void widen(float (&box)[4], float x, float y) {
    box[0] = std::min(box[0], x);
    box[1] = std::min(box[1], y);
    box[2] = std::max(box[2], x);
    box[3] = std::max(box[3], y);
}

// The batch and the last target must be written before the table closes, as both add rows to it.
// Turning the capture off keeps a later call from reopening the file with "w" and erasing it.
void end_capture() {
    close_batch();
    if (capture.has_target) target_image(capture.target, capture.target_height, "end of capture");
    std::fclose(capture.table);
    capture.table = nullptr;
    capture.off = true;
    log("[gs] captured %llu draws and %llu images in %s\n", static_cast<unsigned long long>(capture.draws),
        static_cast<unsigned long long>(capture.images), capture.settings.directory.c_str());
}

}  // namespace

// "120,out,3" captures frames 120 to 122 into "out". Without a comma the capture stays off; a
// missing, zero or unreadable count gives one frame. The directory ends at the second comma, so
// its name cannot contain one.
CaptureSettings parse_capture(const char* text) {
    CaptureSettings s;
    if (text == nullptr) return s;
    const char* comma = std::strchr(text, ',');
    if (comma == nullptr) return s;
    s.on = true;
    s.first = std::strtoull(text, nullptr, 10);
    const char* second = std::strchr(comma + 1, ',');
    s.directory = second != nullptr ? std::string(comma + 1, second) : std::string(comma + 1);
    if (second != nullptr) s.count = std::max<u64>(std::strtoull(second + 1, nullptr, 10), 1);
    return s;
}

std::optional<VramDump> parse_vram_dump(const char* text) {
    if (text == nullptr) return std::nullopt;
    VramDump d;
    char path[256] = {};
    // All six fields must convert. The path ends at the first white space and is cut at 255
    // characters, leaving room for the terminator.
    if (std::sscanf(text, "%x,%u,%u,%u,%u,%255s", &d.block_pointer, &d.buffer_width, &d.psm, &d.width, &d.height,
                    path) != 6) {
        return std::nullopt;
    }
    d.path = path;
    return d;
}

void read_pictures_from_gpu(bool on) { gpu_source = on; }

void configure_capture(const CaptureSettings& settings) {
    // The table must be closed before the state is replaced, or its handle would be lost. An open
    // batch is dropped without a row.
    if (capture.table != nullptr) std::fclose(capture.table);
    capture = Capture{};
    capture.parsed = true;
    capture.settings = settings;
    capture.off = !settings.on;
}

bool capture_active() {
    load_settings();
    if (capture.off || !in_window(current_frame())) return false;
    if (capture.table == nullptr) {
        const std::string path = capture.settings.directory + "/draws.tsv";
        // fopen creates no directories, so a missing one ends the capture here, with one log line
        // instead of a retry at each draw.
        capture.table = std::fopen(path.c_str(), "w");
        if (capture.table == nullptr) {
            log("[gs] cannot write %s: no capture\n", path.c_str());
            capture.off = true;
            return false;
        }
        std::fputs("draw\tprims\tfirst\tpath\tctx\tprim\tframe\tzbuf\ttex0\ttex1\tclamp\talpha\ttest\tbox\ttexels"
                   "\tq\tz\n",
                   capture.table);
    }
    return true;
}

namespace {

// Kept out of line so that a kick with the capture off pays only the test of the flags.
[[gnu::noinline]] void record_draw(const RegisterState& state, const Vertex* vertices, u32 count) {
    if (!capture_active()) return;
    const u64 attributes = effective_attributes(state);
    const u32 ctx = static_cast<u32>(attributes >> 9) & 1;
    const Context& c = state.context[ctx];
    if (!capture.has_target || (c.frame & kTargetMask) != capture.target) {
        // Must come before target_height is reset: with an image asked for after every batch,
        // closing the batch still uses the old target's height.
        close_batch();
        if (capture.has_target) target_image(capture.target, capture.target_height, "before another target");
        capture.has_target = true;
        capture.target = c.frame & kTargetMask;
        capture.target_height = 0;
    }
    const BatchKey key{attributes & 0x7FF, ctx, packet_info().path, c.frame, c.zbuf, c.tex0,
                       c.tex1, c.clamp, c.alpha, c.test};
    Batch& b = capture.batch;
    if (!b.open || !(b.key == key)) {
        close_batch();
        // The ranges start inverted, minimum above maximum, so the first vertex sets both ends.
        b = Batch{true, 0, primitive_count(), key, {1e30f, 1e30f, -1e30f, -1e30f}, {1e30f, 1e30f, -1e30f, -1e30f},
                  {1e30f, -1e30f}, {0xFFFFFFFF, 0}};
        // Taken as the batch opens, while the register state still holds the CLUT this primitive
        // used. The old batch is already closed, so the row's draw number is the new batch's.
        if (capture.settings.textures && (attributes & kTextureMapping) != 0) texture_image(state, c.tex0);
    }
    ++b.primitives;
    // Positions and offsets have four fraction bits: x 34560 with offset 32768 gives 2160 - 2048 =
    // 112 pixels.
    const float ofx = static_cast<float>(c.xyoffset & 0xFFFF) / 16.0f;
    const float ofy = static_cast<float>((c.xyoffset >> 32) & 0xFFFF) / 16.0f;
    const float tw = static_cast<float>(1u << ((c.tex0 >> 26) & 0xF));
    const float th = static_cast<float>(1u << ((c.tex0 >> 30) & 0xF));
    for (u32 i = 0; i < count; ++i) {
        const Vertex& v = vertices[i];
        b.z[0] = std::min(b.z[0], v.z);
        b.z[1] = std::max(b.z[1], v.z);
        const float x = static_cast<float>(v.x) / 16.0f - ofx;
        const float y = static_cast<float>(v.y) / 16.0f - ofy;
        widen(b.box, x, y);
        if ((attributes & kFixedTexels) != 0) {
            widen(b.texels, static_cast<float>(v.u) / 16.0f, static_cast<float>(v.v) / 16.0f);
        } else {
            // A zero Q would divide by zero, so 1 stands in for it here; the q column still
            // records the raw value. S 1 with Q 2 on a 256-texel texture gives texel 128.
            const float q = v.q != 0.0f ? v.q : 1.0f;
            widen(b.texels, v.s / q * tw, v.t / q * th);
        }
        b.q[0] = std::min(b.q[0], v.q);
        b.q[1] = std::max(b.q[1], v.q);
        // y lies within -4096..4096, so the line count stays small.
        if (y >= 0.0f) capture.target_height = std::max(capture.target_height, static_cast<u32>(y) + 1);
    }
}

}  // namespace

void capture_draw(const RegisterState& state, const Vertex* vertices, u32 count) {
    if (capture.parsed && capture.off) return;
    record_draw(state, vertices, count);
}

void capture_transfer(u64 trxdir) {
    if (!capture_active()) return;
    close_batch();
    const RegisterState& r = registers();
    std::fprintf(capture.table, "transfer\tdir %llu\tbitbltbuf %016llX\ttrxpos %016llX\ttrxreg %016llX\n",
                 static_cast<unsigned long long>(trxdir & 3), static_cast<unsigned long long>(r.bitbltbuf),
                 static_cast<unsigned long long>(r.trxpos), static_cast<unsigned long long>(r.trxreg));
    // Direction 2 copies within local memory and may overwrite the target, so its picture is taken
    // now.
    if ((trxdir & 3) == 2 && capture.has_target) {
        target_image(capture.target, capture.target_height, "before a local copy");
        // Makes the next draw start a target afresh, with its height counted from zero, even if
        // the registers are unchanged.
        capture.has_target = false;
    }
}

void capture_vblank(u64 frame) {
    load_settings();
    capture.frame_known = true;
    // Must be set before capture_active, which tests the window against it. With first 10 and
    // count 2, the sync for frame 12 falls outside and ends the capture.
    capture.frame = frame;
    if (capture.off) return;
    if (capture_active()) {
        close_batch();
        std::fprintf(capture.table, "vblank\t%llu\n", static_cast<unsigned long long>(frame));
    } else if (capture.table != nullptr) {
        end_capture();
    }
}

void capture_end_of_run() {
    if (capture.table != nullptr) end_capture();
}

// Independent of the capture window and its table; the sides are cut to 2048 pixels whatever the
// text asks for.
void dump_vram(const char* text) {
    const std::optional<VramDump> d = parse_vram_dump(text);
    if (!d) return;
    const Surface surface{d->psm, static_cast<s32>(d->block_pointer), d->buffer_width, picture_memory()};
    write_image(d->path, std::min(d->width, kImageSide), std::min(d->height, kImageSide), surface_pixel, &surface);
}

}  // namespace ps2::gs
