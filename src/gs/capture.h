#pragma once
#include <optional>
#include <string>

#include "common/types.h"
#include "gs/state.h"

// The GS capture: for a window of frames, every batch of drawing with its registers and extents in
// "draws.tsv", with PPM images of render targets and textures. It runs where the drawing runs (the
// render-ring consumer when rendering is threaded); any renderer calls the same four entry points.
namespace ps2::gs {

// PS2_CAPTURE: "first,directory" or "first,directory,count".
struct CaptureSettings {
    bool on = false;
    u64 first = 0;
    std::string directory;
    u64 count = 1;
    bool every = false;  // PS2_CAPTURE_EVERY: a target image after every batch
    bool textures = false;  // PS2_CAPTURE_TEXTURES: an image of each batch's texture
    bool operator==(const CaptureSettings&) const = default;
};
CaptureSettings parse_capture(const char* text);

// PS2_DUMP_VRAM: "block pointer (hex),buffer width,format,width,height,path".
struct VramDump {
    u32 block_pointer = 0;
    u32 buffer_width = 0;
    u32 psm = 0;
    u32 width = 0;
    u32 height = 0;
    std::string path;
    bool operator==(const VramDump&) const = default;
};
std::optional<VramDump> parse_vram_dump(const char* text);

// Replaces the settings the environment gave and forgets any capture in progress (tests).
void configure_capture(const CaptureSettings& settings);

// Target images and local-memory dumps read the GPU's local memory in GPU-only mode; this makes them
// read it whenever a GPU renders (tests compare the two copies).
void read_pictures_from_gpu(bool on);

// Whether the current frame lies in the capture window; opens the table the first time it does.
bool capture_active();
// After each drawn primitive, with the vertices it was drawn with.
void capture_draw(const RegisterState& state, const Vertex* vertices, u32 count);
// At each TRXDIR write.
void capture_transfer(u64 trxdir);
// At each vertical sync, with the frame number it starts.
void capture_vblank(u64 frame);

// A run that stops inside the window still gets its last batch, its target image and its end line.
void capture_end_of_run();

// Writes a local-memory rectangle as a PPM image; a malformed text does nothing.
void dump_vram(const char* text);

}  // namespace ps2::gs
