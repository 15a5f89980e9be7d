#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::gs {

void reset();
u64 primitive_count();
// Waits until all GPU work submitted so far has finished; nothing without a GPU renderer.
void finish_gpu();
// The display registers of one displayed frame, as ring record 6 carries them (48 bytes).
struct DisplayRegs {
    u64 pmode;
    u64 smode2;
    u64 dispfb1;
    u64 dispfb2;
    u64 display1;
    u64 display2;
};
static_assert(sizeof(DisplayRegs) == 48);
// The current privileged display registers (emulation side).
DisplayRegs display_registers();

// The displayed picture, one word per pixel (red in the low byte, alpha 255); false when nothing is
// displayed. read_display_image reads the rectangle; compose_display also blends interlaced fields
// with the previous frame. The "current" forms take the registers from display_registers(), so they
// are for the thread that owns both the GS and the privileged registers.
bool read_display_image(const DisplayRegs& regs, std::vector<u32>& pixels, u32& width, u32& height);
bool compose_display(const DisplayRegs& regs, std::vector<u32>& pixels, u32& width, u32& height);
bool read_current_display(std::vector<u32>& pixels, u32& width, u32& height);
bool compose_current_display(std::vector<u32>& pixels, u32& width, u32& height);
// The GPU presenter on the window thread: attach_window makes the window's surface (GPU-only mode; a
// kind and four native handles as gpu::WindowDescription holds them) before the threads start;
// present_display draws a displayed frame into it (true without presenting when nothing is displayed,
// false without a surface); present_current does so for the current registers (single-thread mode).
bool attach_window(s32 kind, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c, std::uintptr_t d, s32 width,
                   s32 height);
bool present_display(const DisplayRegs& regs);
bool present_current();
// End of run: the PS2_DUMP_VRAM image and the "[gs]" statistics line, written on the render thread
// (ring record 15) while one runs.
void dump_stats();
void dump_stats_on_render_thread();

// The privileged registers at 0x12000000-0x12001FFF (CSR 0x12001000, IMR 0x12001010 ...).
constexpr u32 kCsr = 0x12001000;
constexpr u32 kImr = 0x12001010;
u64 read_privileged(u32 address);
void write_privileged(u32 address, u64 value);
// SIGNAL (0x60), FINISH (0x61) and LABEL (0x62) as GS packets carry them; bits 32-63 are a mask.
void write_event_register(u32 number, u64 value);
// The emulation side's copies of BITBLTBUF, TRXPOS, TRXREG and TRXDIR (0x50-0x53).
void write_transfer_register(u32 number, u64 value);
// Start (true) or end of vertical sync.
void vsync(bool start);
// The FIELD bit, toggled at each vertical sync.
u32 field();
// Quadwords of the current local-to-host image transfer; zeros while none runs.
void read_image(void* destination, u32 quadwords);

// The "gs" snapshot section: the drawing registers and vertex queue, the privileged registers, the
// primitive count, the transfer in progress and local memory. With threaded rendering the body runs
// on the render thread (ring record 11) and its error comes back here as an exception.
void save_state(state::Stream& s);
void serialize_state(state::Stream& s);
// The render side of record 11: the payload holds the stream's address.
void save_state_on_render_thread(const u8* payload, u32 length);

// Threaded rendering. enable_render_ring gives the render ring its buffer (before the emulation
// thread starts); from then on the GS state belongs to whoever drains the ring.
void enable_render_ring();
// Emulation thread, once per frame: posts the displayed frame and waits while more than two posted
// frames are not yet shown; returns how many are unshown.
u32 post_display();
u32 frames_shown();
// Render side: executes records until the ring is empty (0), a displayed frame went to on_display
// (1), or the budget in milliseconds ran out (2; the clock is read every eighth record).
using DisplayCallback = std::function<void(const DisplayRegs&)>;
s32 drain_render_ring(const DisplayCallback& on_display, double budget_ms);

// One primitive as the widescreen vertex hook sees it before it is drawn. Positions are in pixels
// relative to the frame (the context's XYOFFSET taken off); the hook may change only x.
struct VertexHookInfo {
    u32 path;  // GIF path of the packet: 1, 2 or 3
    u32 prim;  // PRIM bits 0-10
    s32 count;  // vertices, 1 to 3
    float q[3];
    u32 z[3];
    float x[3];
    float y[3];
    u32 frame;  // FRAME bits 0-31
    float ofx;  // OFX / 16
    float packet_left;  // smallest X of the whole GIF packet minus OFX / 16 (PATH1 only)
    float packet_right;  // largest such X
    u32 texture_runs;  // runs of equal consecutive TEX0 values in the packet (PATH1 only)
    u64 tex0;
};

// True: draw with the record's x values.
using VertexHook = bool (*)(VertexHookInfo& record);
void set_vertex_hook(VertexHook hook);
VertexHook vertex_hook();
// An adjusted x back to the GS's 12.4 fixed-point X: (x + OFX / 16) x 16 + 0.5, clamped to 0-65535.
u16 fixed_x(float x, float ofx);

}  // namespace ps2::gs
