/*
 * Corrects the picture on displays wider than 4:3 at two points: a hook in the guest code changes
 * the 3D camera's projection registers and view width, and a hook in the GS moves the x values of
 * 2D primitives. A static initialiser installs both. Each hook only passes the run's factor, the
 * settings and its own static state to an adjust function that does the work. The vertex rules are
 * tried in order and the first that applies decides, with detections from earlier primitives and
 * frames steering later ones.
 */
#include "game/widescreen.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "common/log.h"
#include "ee/cpu.h"
#include "ee/dispatch.h"
#include "ee/run_loop.h"
#include "ee/store.h"
#include "frontend/host.h"

namespace ps2::game {

namespace {

// One float step below the value nearest 4/3, which is what widen_factor returns for 16.0f / 9.0f,
// so the s > kSixteenNine tests stay false at exactly 16:9.
constexpr float kSixteenNine = std::bit_cast<float>(0x3FAAAAAAu);  // the factor of a 16:9 display
constexpr float kOneThird = 0.33333325f;
// Covers the base address, buffer width, format and size fields of TEX0 but not the palette
// fields, so a texture keeps its key when only its palette changes.
constexpr u64 kTextureKeyMask = (u64{1} << 34) - 1;

float fpr(const ee::Cpu& cpu, u32 r) { return std::bit_cast<float>(cpu.fpr[r]); }
void set_fpr(ee::Cpu& cpu, u32 r, float v) { cpu.fpr[r] = std::bit_cast<u32>(v); }
u32 ram_word(u32 address) { return ee::load_sized<u32>(address); }

// A detection holds for its own frame and the next one.
bool recent(u64 remembered, u64 frame) { return remembered != kNever && frame - remembered <= 1; }

// The frame the game draws into: c is half its width, h its visible height.
struct FrameMeasures {
    float c;
    float width;
    float h;
    float m;  // what the wide display adds at each side
};
// FBW counts units of 64 pixels. FBW 8 gives c 256, width 512 and h 448; with s = 4/3 the 4:3
// picture takes 192 pixels each side of the centre and m is the other 64. FBW 0 falls back to the
// same 512 by 448.
FrameMeasures measures(u32 frame_register, float s) {
    const u32 fbw = (frame_register >> 16) & 0x3F;
    FrameMeasures f;
    f.c = fbw != 0 ? static_cast<float>(fbw * 32) : 256.0f;
    f.width = 2.0f * f.c;
    f.h = fbw != 0 ? static_cast<float>(fbw * 0x7000 / 512) : 448.0f;
    f.m = f.c - f.c / s;
    return f;
}

struct Bounds {
    float min_x, max_x, min_y, max_y;
    float ext_x() const { return max_x - min_x; }
    float ext_y() const { return max_y - min_y; }
    float mid_x() const { return (min_x + max_x) / 2.0f; }
};

bool same_q(const gs::VertexHookInfo& r, s32 n) {
    for (s32 i = 1; i < n; ++i) {
        if (r.q[i] != r.q[0]) return false;
    }
    return true;
}

void shift_all(gs::VertexHookInfo& r, s32 n, float d) {
    for (s32 i = 0; i < n; ++i) r.x[i] += d;
}

// Every vertex away from the centre, or the whole primitive by where its middle lies.
void push_each(gs::VertexHookInfo& r, s32 n, float c, float d) {
    for (s32 i = 0; i < n; ++i) r.x[i] += r.x[i] < c ? -d : d;
}
void push_whole(gs::VertexHookInfo& r, s32 n, const Bounds& b, float c, float d) {
    shift_all(r, n, b.mid_x() < c ? -d : d);
}

}  // namespace

// atoi reads a word such as "on" as 0, so only a non-zero number switches on explicitly.
bool parse_env_switch(const char* text) { return text == nullptr || std::atoi(text) != 0; }

bool env_switch(const char* name) { return parse_env_switch(std::getenv(name)); }

WidescreenSettings parse_widescreen_settings(const char* ws_3d, const char* ws_2d, const char* ws_fov,
                                             const char* ws_log, const char* ws_dialog) {
    WidescreenSettings s;
    s.camera = parse_env_switch(ws_3d);
    s.vertices = parse_env_switch(ws_2d);
    s.fov = ws_fov == nullptr || ws_fov[0] != 'm';
    s.log = ws_log != nullptr && std::atoi(ws_log) != 0;
    s.dialog = ws_dialog != nullptr && ws_dialog[0] == '1';
    return s;
}

// Read once, at the first call; the language makes that initialisation safe if the two hooks reach
// it from different threads.
const WidescreenSettings& widescreen_settings() {
    static const WidescreenSettings settings =
        parse_widescreen_settings(std::getenv("QFSG_WS_3D"), std::getenv("QFSG_WS_2D"), std::getenv("QFSG_WS_FOV"),
                                  std::getenv("QFSG_WS_LOG"), std::getenv("QFSG_WS_DIALOG"));
    return settings;
}

// The result for 4:3 must be exactly 1.0, because both adjust functions compare s with 1.0f to
// leave everything untouched.
float widen_factor(float aspect) {
    const float s = aspect / 1.3333334f;
    return s <= 1.001f ? 1.0f : s;
}

float widescreen_factor() {
    static const float s = [] {
        const float aspect = display_aspect();
        const float f = widen_factor(aspect);
        if (f > 1.001f) {
            log("[qfsg] widescreen: proporção %.3f, cena %.3fx mais larga\n", static_cast<double>(aspect),
                static_cast<double>(f));
        }
        return f;
    }();
    return s;
}

// Normally f13 is divided by s. Beyond 16:9 the main camera is held at the 16:9 width and f14
// grows instead: s = 1.75 gives b = 1.3125, so f13 is scaled by 0.75 and f14 by 1.3125. While zoom
// holds, only f14 changes, by s.
void adjust_camera(ee::Cpu& cpu, float s, const WidescreenSettings& settings, CameraState& state) {
    if (!settings.camera || s == 1.0f) return;
    const u32 a0 = cpu.gpr[ee::kA0].uw[0];
    const bool main_camera = a0 == kMainCamera;
    const bool zoom = main_camera && (ram_word(kAreaWord) == 1 || ram_word(kSceneWord) == 7);
    const float f12 = fpr(cpu, 12);
    const float f13 = fpr(cpu, 13);
    const float f14 = fpr(cpu, 14);
    // The game sets up this projection every frame; logging it would only repeat.
    const bool routine = f12 == 512.0f && f13 == 1.0f && std::fabs(f14 - 0.47f) < 0.0001f;
    if (settings.log && !routine) {
        const u32 area = ram_word(kAreaWord);
        const u32 scene = ram_word(kSceneWord);
        if (area != state.area || scene != state.scene || (main_camera && state.camera != kMainCamera)) {
            log("[qfsg] área %u cenário %u câmera %08X zoom %d\n", area, scene, a0, zoom ? 1 : 0);
            state.area = area;
            state.scene = scene;
            state.camera = a0;
        }
    }
    float b = 1.0f;
    if (settings.fov && s > kSixteenNine && main_camera && !zoom) b = s / kSixteenNine;
    if (zoom) {
        set_fpr(cpu, 14, f14 * s);
    } else {
        set_fpr(cpu, 13, f13 / s * b);
        set_fpr(cpu, 14, f14 * b);
    }
    if (!main_camera) return;
    // The view width is the game's to change: it is rewritten only while it holds the 4:3 value or ours.
    const u32 w = ram_word(kViewWidthWord);
    if (w != kViewWidth43 && w != state.last_written) return;
    const u32 value = zoom ? kViewWidth43 : std::bit_cast<u32>(s * -426.66666f / b);
    // Since s / b never passes 16:9 for the main camera with fov on, this stops near -568.9. The
    // value is remembered bit for bit so the next call recognises its own word, also when zoom
    // starts or ends and the width must switch.
    state.last_written = value;
    ee::store32(kViewWidthWord, value);
}

void camera_hook(ee::Cpu* cpu, u32) {
    static CameraState state;
    adjust_camera(*cpu, widescreen_factor(), widescreen_settings(), state);
}

bool adjust_vertices(gs::VertexHookInfo& r, float s, const WidescreenSettings& settings, u64 frame,
                     VertexState& state) {
    if (!settings.vertices || s == 1.0f) return false;
    // A record without vertices must leave before r.x[0] is read for the bounds. The bounds are
    // taken before x changes, so every rule judges the positions the game sent.
    const s32 n = std::clamp(r.count, 0, 3);
    if (n == 0) return false;
    const FrameMeasures f = measures(r.frame, s);
    const float c = f.c;
    const float m = f.m;
    Bounds b{r.x[0], r.x[0], r.y[0], r.y[0]};
    for (s32 i = 1; i < n; ++i) {
        b.min_x = std::min(b.min_x, r.x[i]);
        b.max_x = std::max(b.max_x, r.x[i]);
        b.min_y = std::min(b.min_y, r.y[i]);
        b.max_y = std::max(b.max_y, r.y[i]);
    }

    // Rule 1: PATH2 sprites at the front are squeezed toward the centre.
    if (r.path == 2) {
        // Only textured sprites with both corners at this depth qualify. With c = 256 and s = 4/3,
        // x 0 becomes 64 and 512 becomes 448.
        if ((r.prim & 0x17) != 0x16 || r.z[0] != 0xFFFF00 || r.z[1] != 0xFFFF00) return false;
        for (s32 i = 0; i < n; ++i) r.x[i] = (r.x[i] - c) / s + c;
        return true;
    }
    if (r.path != 1) return false;

    // Rule 2: text glyphs keep their shape about the start of their line.
    if ((r.prim & 0x107) == 0x106) {
        bool glyph = true;
        for (s32 i = 0; i < n; ++i) glyph = glyph && r.q[i] == 1.0f && r.z[i] >= 0xFFFF00;
        if (glyph) {
            const float left = b.min_x;
            const float step = left - state.last_x;
            // A glyph continues the line when it starts 10 to 20 pixels right of the previous one
            // or 1 to 3 left of it. last_x keeps the unsqueezed position, so these distances are
            // in the game's own spacing.
            const bool next_glyph = (step >= 10.0f && step <= 20.0f) || (step >= -3.0f && step <= -1.0f);
            if (std::fabs(b.min_y - state.anchor_y) > 3.0f || !next_glyph) {
                state.anchor_y = b.min_y;
                state.anchor_x = left;
            }
            state.last_x = left;
            float g = 0.0f;
            if (recent(state.lower_area_frame, frame) && b.min_y >= 0.6f * f.h && b.max_y <= 1.02f * f.h) {
                // Moves text left by the same amount rule 5 moves the lower area's left side, so
                // the two must change together. Both formulas give 64 at 16:9 with c = 256.
                g = settings.dialog && s > kSixteenNine ? (c / s) * kOneThird : c - c / s;
            }
            const float ax = state.anchor_x;
            // With the line starting at 100 and s = 4/3, a glyph at 112 lands at 109, less g.
            for (s32 i = 0; i < n; ++i) r.x[i] = (r.x[i] - ax) / s + (ax - g);
            return true;
        }
    }

    // Rule 3: full-screen overlays reach the edges of the wide display.
    if (r.q[0] > 3.5714285e-5f && r.q[0] < 3.8461538e-5f && same_q(r, n)) {
        // The overlay arrives already narrowed: at s = 4/3 on a 512-pixel frame it must span 364.8
        // by 425.6, and x 64 to 448 becomes 0 to 512. Smaller primitives with this q then move
        // whole, during this frame and the next.
        if (b.ext_x() >= 0.95f * f.width / s && b.ext_y() >= 0.95f * f.width * 448.0f / 512.0f) {
            state.full_screen_frame = frame;
            push_each(r, n, c, m);
            return true;
        }
        if (recent(state.full_screen_frame, frame)) {
            push_whole(r, n, b, c, m);
            return true;
        }
    }

    const bool edge_q = r.q[0] > 3.030303e-5f && r.q[0] < 3.3333334e-5f && same_q(r, n);
    if (!edge_q) return false;
    const bool textured = (r.prim & 0x10) != 0;

    // Rule 4: edge elements stay at the edges.
    if (textured) {
        const u64 key = r.tex0 & kTextureKeyMask;
        // The whole packet must reach both edges of the 4:3 picture with a single texture. Its
        // texture then stays marked for 30 frames, so primitives using it are stretched about the
        // centre even when their own packet doesn't span the width.
        if (r.packet_left <= r.packet_right && r.packet_left <= 2.0f + m && r.texture_runs <= 1 &&
            r.packet_right >= f.width - m - 2.0f) {
            state.wide_textures[key] = frame;
        }
        auto it = state.wide_textures.find(key);
        if (it != state.wide_textures.end() && frame - it->second <= 30) {
            for (s32 i = 0; i < n; ++i) r.x[i] = (r.x[i] - c) * s + c;
            return true;
        }
    }
    const float inner_left = 1.5f + m;
    const float inner_right = f.width - m - 1.5f;
    if (b.min_x <= inner_left || b.max_x >= inner_right) {
        // Takes nearly full-width elements, or bars at most 64 high and a quarter of the 4:3
        // width. Only vertices at an edge move, so the element grows outward while its inner
        // vertices stay put.
        if (b.ext_x() >= 0.9f * f.width / s || (b.ext_y() <= 64.0f && b.ext_x() >= 0.25f * f.width / s)) {
            for (s32 i = 0; i < n; ++i) {
                if (r.x[i] <= inner_left) {
                    r.x[i] -= m;
                } else if (r.x[i] >= inner_right) {
                    r.x[i] += m;
                }
            }
            return true;
        }
    }

    // Rule 5: the lower screen area (the dialogue box and what sits on it).
    const float ext = b.ext_x();
    const float sw = f.width / s;
    const float fh = f.width * 448.0f / 512.0f;
    // A narrow, tall element standing on the bottom of the screen; it may start above the lower
    // area's 60% line, which the next test would otherwise refuse.
    const bool full = 0.6f * sw > ext && b.max_y >= 0.95f * fh && b.ext_y() >= 0.4f * fh && b.min_y >= 0.25f * fh &&
                      b.max_y <= 1.1f * fh;
    if (!full && (b.max_y > 1.02f * f.h || b.min_y < 0.6f * f.h)) return false;
    const u32 tw = static_cast<u32>(r.tex0 >> 26) & 0xF;
    // A wide primitive with a texture at most 32 texels across marks the area. The mark comes
    // before the check below so that this primitive is itself moved.
    if (ext >= 0.8f * sw && tw <= 5) state.lower_area_frame = frame;
    if (!recent(state.lower_area_frame, frame)) return false;
    if (!(ext < sw / 2.0f || full || !textured || tw <= 5)) return false;
    const float j = s > kSixteenNine && settings.dialog ? (c / s) * kOneThird : m;
    // Tall, narrow elements move as one piece to keep their width; the rest are split at the
    // centre, which widens whatever crosses it.
    if (full || (ext < sw / 2.0f && b.ext_y() > 40.0f)) {
        push_whole(r, n, b, c, j);
    } else {
        push_each(r, n, c, j);
    }
    return true;
}

bool widescreen_vertex_hook(gs::VertexHookInfo& r) {
    static VertexState state;
    return adjust_vertices(r, widescreen_factor(), widescreen_settings(), frame_count(), state);
}

// Returns a value only so that a constant's initialiser can call it.
bool register_game_hooks() {
    ee::register_hook(kCameraHookPc, camera_hook);
    gs::set_vertex_hook(widescreen_vertex_hook);
    return true;
}

namespace {

// Before main: the translated code and the GS may call the hooks from their first instruction on.
[[maybe_unused]] const bool registered = register_game_hooks();

}  // namespace

}  // namespace ps2::game
