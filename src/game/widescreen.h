#pragma once
// The game's widescreen hooks: on a display wider than 4:3 the camera hook widens the 3D view before the
// game sets up its projection, and the vertex hook keeps 2D elements (text, overlays, edge elements, the
// lower screen area) in shape and in place instead of stretched.
#include <unordered_map>

#include "common/types.h"
#include "gs/gs.h"

namespace ps2::ee {
struct Cpu;
}

namespace ps2::game {

constexpr u32 kCameraHookPc = 0x001C9420;
constexpr u32 kMainCamera = 0x005E2950;
constexpr u32 kAreaWord = 0x0036C120;
constexpr u32 kSceneWord = 0x00301E7C;
constexpr u32 kViewWidthWord = 0x00368C9C;
constexpr u32 kViewWidth43 = 0xC3D55555;  // -426.66666, the game's 4:3 view
constexpr u64 kNever = ~u64{0};

// QFSG_WS_*: unset means the default; 3D and 2D take a number, FOV is off for a value starting with 'm',
// DIALOG on for one starting with '1', LOG on for a non-zero number.
struct WidescreenSettings {
    bool camera = true;
    bool vertices = true;
    bool fov = true;
    bool log = false;
    bool dialog = false;
};
WidescreenSettings parse_widescreen_settings(const char* ws_3d, const char* ws_2d, const char* ws_fov,
                                             const char* ws_log, const char* ws_dialog);
const WidescreenSettings& widescreen_settings();
// Unset: on; set: on when atoi of the value is not 0.
bool parse_env_switch(const char* text);
bool env_switch(const char* name);

// How much wider than 4:3 the display is, exactly 1.0 when it is not (above 1.001).
float widen_factor(float aspect);
// The run's factor from the display aspect; says so once when the picture is widened.
float widescreen_factor();

struct CameraState {
    u32 area = 0xFFFFFFFF;
    u32 scene = 0xFFFFFFFF;
    u32 camera = 0xFFFFFFFF;
    u32 last_written = kViewWidth43;
};
// f12, f13, f14 hold the game's projection values and a0 the camera object; guest words from EE RAM.
void adjust_camera(ee::Cpu& cpu, float s, const WidescreenSettings& settings, CameraState& state);
void camera_hook(ee::Cpu* cpu, u32 pc);

struct VertexState {
    // The text line being drawn: glyphs of one line are narrowed about the line's start.
    float anchor_y = -1.0e9f;
    float anchor_x = -1.0e9f;
    float last_x = -1.0e9f;
    u64 lower_area_frame = kNever;
    u64 full_screen_frame = kNever;
    std::unordered_map<u64, u64> wide_textures;  // TEX0 bits 0-33 -> frame it last spanned the width
    VertexState() { wide_textures.max_load_factor(1.0f); }
};
// True when the record's x values were changed and should be drawn.
bool adjust_vertices(gs::VertexHookInfo& r, float s, const WidescreenSettings& settings, u64 frame,
                     VertexState& state);
bool widescreen_vertex_hook(gs::VertexHookInfo& r);

// The camera hook at its guest address and the vertex hook in the GS; run by a static initialiser.
bool register_game_hooks();

}  // namespace ps2::game
