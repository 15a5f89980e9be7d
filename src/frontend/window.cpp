#include "frontend/window.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>

#include "common/env.h"
#include "common/log.h"
#include "frontend/host.h"
#include "frontend/input.h"
#include "frontend/run_options.h"
#include "frontend/sound.h"
#include "frontend/title.h"
#include "frontend/vu_worker.h"
#include "gs/gs.h"
#include "gs/state.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace ps2 {

namespace {

// The dispatcher keeps 1 MiB of host stack for nested guest calls below the run loop's frame.
constexpr std::size_t kEmulationStackBytes = 16u << 20;
constexpr std::size_t kWorkerStackBytes = 4u << 20;

SDL_Window* window = nullptr;
bool webgpu_presenter = false;
SDL_Renderer* renderer = nullptr;
SDL_Texture* texture = nullptr;
u32 texture_width = 0;
u32 texture_height = 0;
std::vector<u32> frame_pixels;

// A decimal int as "%d" reads one, except that a number out of range is not read.
bool read_int(const char*& text, s32& value) {
    if (text == nullptr) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<s32>(v);
    text = end;
    return true;
}

void sdl_error() { log("SDL: %s\n", SDL_GetError()); }

// SDL's drivers that show nothing count as a display only when the user chose one.
bool shows_nothing(const char* driver) {
    if (env_text("SDL_VIDEODRIVER") != nullptr) return false;
    return std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0;
}

// Nothing is drawn until the first picture arrives: the window shows black.
void clear_to_black() {
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    SDL_RenderPresent(renderer);
}

}  // namespace

void present_sdl_frame(const u32* pixels, u32 width, u32 height) {
    if (width != texture_width || height != texture_height) {
        if (texture != nullptr) SDL_DestroyTexture(texture);
        texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING,
                                    static_cast<int>(width), static_cast<int>(height));
        // Letterboxed to the display aspect whatever the window's shape (a logical height of 0 would turn
        // the letterbox off).
        int logical_height = std::max(1, static_cast<int>(static_cast<float>(width) / display_aspect()));
        SDL_RenderSetLogicalSize(renderer, static_cast<int>(width), logical_height);
        texture_width = width;
        texture_height = height;
    }
    if (texture == nullptr) return;
    SDL_UpdateTexture(texture, nullptr, pixels, static_cast<int>(width * 4));
    SDL_RenderClear(renderer);
    SDL_RenderCopy(renderer, texture, nullptr, nullptr);
    SDL_RenderPresent(renderer);
}

bool create_sdl_presenter() {
    renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
    if (renderer == nullptr) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    if (renderer == nullptr) {
        sdl_error();
        return false;
    }
    clear_to_black();
    return true;
}

namespace {

s32 chosen_display() {
    std::vector<DisplayBounds> displays(static_cast<std::size_t>(std::max(0, SDL_GetNumVideoDisplays())));
    for (std::size_t i = 0; i < displays.size(); ++i) {
        SDL_Rect r{};
        if (SDL_GetDisplayBounds(static_cast<int>(i), &r) == 0) displays[i] = {r.x, r.y, r.w, r.h};
    }
    return choose_display(env_text("PS2_DISPLAY_RANK"), env_text("PS2_DISPLAY"), displays);
}

// Presenter choice: a WebGPU surface needs the native handles of a Windows window; every other case
// presents through the SDL renderer.
bool choose_webgpu() {
    if (env_text("PS2_SDL_RENDERER") != nullptr) return false;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_WINDOWS) return false;
    // The GPU renderer has no window surface to attach in this build.
    return false;
}

void emulation_thread_main(int* exit_code, const std::function<int()>& run, std::atomic<bool>* done) {
    *exit_code = run();
    done->exchange(true);
    wake_window();
}

}  // namespace

SDL_Window* main_window() { return window; }

s32 choose_display(const char* rank_text, const char* index_text, const std::vector<DisplayBounds>& displays) {
    const s32 count = static_cast<s32>(displays.size());
    int k = 0;
    int n = 0;
    if (rank_text != nullptr && std::sscanf(rank_text, "%d/%d", &k, &n) == 2 && n == count && k >= 0 && k < n) {
        std::vector<s32> order(displays.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](s32 a, s32 b) {
            const DisplayBounds& da = displays[static_cast<std::size_t>(a)];
            const DisplayBounds& db = displays[static_cast<std::size_t>(b)];
            return da.x != db.x ? da.x < db.x : da.y < db.y;
        });
        return order[static_cast<std::size_t>(k)];
    }
    if (index_text != nullptr) {
        int index = std::atoi(index_text);
        return index >= 0 && index < count ? index : 0;
    }
    return 0;
}

WindowSize window_size(float aspect, const char* size_text, s32 usable_width, s32 usable_height) {
    WindowSize size{static_cast<s32>(aspect * 720.0f), 720};
    s32 w = 0;
    s32 h = 0;
    const char* rest = size_text;
    if (read_int(rest, w) && *rest == 'x' && read_int(++rest, h) && w >= 320 && h >= 240) size = {w, h};
    if (usable_width > 0 && usable_height > 0) {
        double scale = std::min({1.0, 0.95 * usable_width / size.width, 0.92 * usable_height / size.height});
        // An extreme shape would shrink one side to nothing.
        size.width = std::max(1, static_cast<s32>(size.width * scale));
        size.height = std::max(1, static_cast<s32>(size.height * scale));
    }
    return size;
}

bool single_thread_mode() {
    return env_text("PS2_ONE_THREAD") != nullptr || env_text("PS2_TIME") != nullptr || !options.frames_dir.empty();
}

void threaded_frame() {
    post_frame();
    pace_frame();
}

void single_thread_frame() {
    update_title();
    pump_events();
    u32 width = 0;
    u32 height = 0;
    if (!webgpu_presenter && read_display(frame_pixels, width, height)) present_sdl_frame(frame_pixels.data(), width, height);
    pace_frame();
}

}  // namespace ps2

using namespace ps2;

bool open_window(bool fullscreen) {
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
        sdl_error();
        return false;
    }
    // Without a display SDL falls back to a driver that shows nothing: the window asked for cannot be opened.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr || shows_nothing(driver)) {
        log("SDL: no display to open the window on (video driver %s)\n", driver != nullptr ? driver : "none");
        SDL_Quit();
        return false;
    }
    u32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    if (fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    read_input_settings();
    read_title_settings();
    s32 display = chosen_display();
    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(display, &usable) != 0) usable = {};
    WindowSize size = window_size(display_aspect(), env_text("PS2_WINDOW_SIZE"), usable.w, usable.h);
    window = SDL_CreateWindow(window_title().c_str(), static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(display)),
                              static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(display)), size.width, size.height, flags);
    if (window == nullptr) {
        sdl_error();
        return false;
    }
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    open_audio();
    open_attached_controllers();
    if (fullscreen) SDL_ShowCursor(SDL_DISABLE);
    return true;
}

int run_window(std::function<int()> run) {
    webgpu_presenter = choose_webgpu();
    log("[window] %s\n", webgpu_presenter ? "presenting through WebGPU" : "presenting through SDL");
    if (!webgpu_presenter && !create_sdl_presenter()) return 1;
    if (single_thread_mode()) {
        options.frame_callback = single_thread_frame;
        return run();
    }
    options.frame_callback = threaded_frame;
    // From here on the GS state belongs to this thread: the emulation thread posts its GS work.
    gs::init();
    gs::enable_render_ring();
    // VIF1, VU1 and the GIF data they make move to a worker of their own; it is never joined.
    if (env_text("PS2_NO_VU_THREAD") == nullptr) {
        enable_vu_queue();
        platform::start_thread(vu_thread_main, kWorkerStackBytes);
    }
    int exit_code = 0;
    std::atomic<bool> done{false};
    std::unique_ptr<platform::HostThread> emulation =
        platform::start_thread([&] { emulation_thread_main(&exit_code, run, &done); }, kEmulationStackBytes);
    PresentCallback present;
    if (!webgpu_presenter) present = present_sdl_frame;
    std::function<void()> title = update_title;
    while (!done.load(std::memory_order_acquire)) {
        pump_events();
        if (render_pending(webgpu_presenter, present, title, 8.0) == 0) wait_for_gs_work(4);
    }
    emulation->join();
    SDL_Quit();
    platform::exit_now(exit_code);
}
