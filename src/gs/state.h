#pragma once
#include <cstddef>
#include <vector>

#include "common/types.h"

// The GS as the render side sees it: the drawing registers, the vertex queue, the software CLUT and
// the 4 MiB local memory. Everything here belongs to the thread that consumes the render ring (the
// only thread when no ring is active); other threads reach it only through ring records.
namespace ps2::gs {

constexpr u32 kLocalMemoryBytes = 4u << 20;
constexpr u32 kBlockBytes = 256;
constexpr u32 kPageBytes = 8192;
constexpr u32 kPages = 512;

// Pixel storage formats.
enum Psm : u32 {
    kPsmCt32 = 0x00,
    kPsmCt24 = 0x01,
    kPsmCt16 = 0x02,
    kPsmCt16s = 0x0A,
    kPsmT8 = 0x13,
    kPsmT4 = 0x14,
    kPsmT8h = 0x1B,
    kPsmT4hl = 0x24,
    kPsmT4hh = 0x2C,
    kPsmZ32 = 0x30,
    kPsmZ24 = 0x31,
    kPsmZ16 = 0x32,
    kPsmZ16s = 0x3A,
};

// One drawing context's registers, in the order snapshots store them.
struct Context {
    u64 tex0;
    u64 clamp;
    u64 tex1;
    u64 reserved;  // no write touches it
    u64 xyoffset;
    u64 miptbp1;
    u64 miptbp2;
    u64 scissor;
    u64 alpha;
    u64 test;
    u64 fba;
    u64 frame;
    u64 zbuf;
};
static_assert(sizeof(Context) == 104);

// One queued vertex, handed as an array to the renderers.
struct Vertex {
    u32 x;  // 12.4 fixed point
    u32 y;
    u32 z;  // 24 bits from XYZF2/XYZF3, 32 from XYZ2/XYZ3
    u32 rgba;
    float q;
    float s;
    float t;
    u32 u;  // 14 bits
    u32 v;
    u8 f;
    u8 unused[3];
};
static_assert(sizeof(Vertex) == 40);

// The drawing register file. Snapshots store it byte for byte, so its layout is a file format.
struct RegisterState {
    u64 prim;
    u64 prmode;
    u64 prmodecont;
    u64 rgbaq;
    u64 st;
    u64 uv;
    u64 fog;  // byte 7 (F) is the fog of XYZ2 and XYZ3 vertices
    u64 texclut;
    u64 scanmsk;
    u64 texa;
    u64 fogcol;
    u64 dimx;
    u64 dthe;
    u64 colclamp;
    u64 pabe;
    u64 bitbltbuf;
    u64 trxpos;
    u64 trxreg;
    u64 trxdir;
    Context context[2];
    float internal_q;  // 1.0 at every GIF tag, set by PACKED ST, read by PACKED RGBAQ
    Vertex queue[3];
    u32 queued;  // 0-3
    u32 clut[512];
};
static_assert(sizeof(RegisterState) == 2536);
static_assert(offsetof(RegisterState, fog) == 48);
static_assert(offsetof(RegisterState, trxdir) == 144);
static_assert(offsetof(RegisterState, context) == 152);
static_assert(offsetof(RegisterState, internal_q) == 360);
static_assert(offsetof(RegisterState, queue) == 364);
static_assert(offsetof(RegisterState, queued) == 484);
static_assert(offsetof(RegisterState, clut) == 488);
// A soft reset clears everything before the CLUT.
constexpr std::size_t kSoftResetBytes = offsetof(RegisterState, clut);

// The host-to-local and local-to-host transfer in progress.
struct TransferState {
    bool active = false;
    u32 x = 0;  // pixel counters inside the TRXREG rectangle
    u32 y = 0;
    u8 reserved[8] = {};
    u8 partial[3] = {};  // a 24-bit pixel split across two calls
    u64 partial_bytes = 0;
};

// Renderer mode: 0 software only, 1 software and GPU, 2 GPU only.
u32 gpu_mode();
// The mode PS2_GS asks for: unset or "gpu" 2, "both" 1, any other text 0.
u32 requested_gpu_mode(const char* text);

// Render-side state.
RegisterState& registers();
u8* local_memory();
TransferState& transfer_state();
// Raised by every write that changes drawing state (not by vertex data), by resets and by each pass
// of the snapshot section; the GPU side rebuilds its drawing state when it moves.
u32 state_generation();
void bump_state_generation();
// What the GIF tells the GS before it writes a packet's registers: the path, and for the vertex hook
// the packet's X range and its TEX0 run count.
void set_packet_info(u32 path, float min_x, float max_x, u32 count);
struct PacketInfo {
    u32 path = 3;
    float min_x = 1.0f;
    float max_x = 0.0f;
    u32 count = 0;
};
const PacketInfo& packet_info();

// Builds the swizzle tables and chooses the renderer from PS2_GS; only the first call does anything.
void init();
// The renderer-side reset: registers, local memory, transfer state and primitive count cleared.
void reset_renderer();
// Clears the registers before the CLUT.
void soft_reset_renderer();

// Pixel addressing. Buffer widths count 64 pixels, block pointers 256 bytes; every address wraps
// modulo 4 MiB. Reads are zero-extended and 16-bit values raw; writes keep the bits a format does
// not own (the top byte of 24-bit pixels, the rest of the word for 8H/4HL/4HH, the other nibble).
u32 read_pixel(u32 psm, s32 block_pointer, u32 buffer_width, s32 x, s32 y);
void write_pixel(u32 psm, s32 block_pointer, u32 buffer_width, s32 x, s32 y, u32 value);
// Byte offset of the pixel in local memory; for PSMT4 the offset in nibbles (odd = high nibble). For
// 24-bit, 8H, 4HL and 4HH pixels it is the offset of their 32-bit word.
u32 pixel_address(u32 psm, s32 block_pointer, u32 buffer_width, s32 x, s32 y);
u32 bits_per_pixel(u32 psm);
// The eight tables in the order the GPU side uploads them (45,056 words).
void export_swizzle_tables(std::vector<u32>& words);
// Builds the tables once (init does it first; later calls do nothing).
void build_swizzle_tables();
bool swizzle_tables_built();

// Image transfers on the render side: a TRXDIR write starts one; host-to-local data arrives in
// quadwords (GIF IMAGE) or bytes (HWREG passes 8); local-to-host data leaves through read_local.
void start_transfer(u64 trxdir);
void write_image(const u8* data, u32 quadwords);
void write_image_bytes(const u8* data, u64 bytes);
void read_local(u8* destination, u32 quadwords);

// Register writes and the kick.
void write_register(u32 number, u64 value);
void write_packed(u32 descriptor, const u8* item);
// Writes of one register number (modulo 128) since the process started.
u64 register_write_count(u32 number);
// The primitive attributes a kick draws with: PRIM when PRMODECONT bit 0 is set, else PRMODE with
// PRIM's type; bit 9 (CTXT) selects the context.
u64 effective_attributes(const RegisterState& state);
// Primitives drawn since the last reset; the snapshot restores it.
void set_primitive_count(u64 count);

}  // namespace ps2::gs
