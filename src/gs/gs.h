#pragma once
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
void dump_stats();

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
// primitive count and the transfer in progress.
void save_state(state::Stream& s);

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
