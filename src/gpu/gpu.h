#pragma once
#include "common/types.h"
#include "gs/state.h"

// The GPU renderer: GS local memory in one storage buffer and every drawing operation a compute
// dispatch over it. Every function belongs to the thread that consumes the render ring.
namespace ps2::gpu {

// 0 software only, 1 software and GPU, 2 GPU only.
using RenderMode = u32;

// Creates the device, buffers and pipelines; false (mode stays 0) when any of it fails.
bool init(u8 mode);
RenderMode mode();
// After a GS reset: GPU local memory keeps its contents.
void reset();
// Validation and device errors reported since the process started.
u64 error_count();
// The resolution scale (samples per pixel side), fixed at init.
u32 scale();

// One completed primitive of the GS's kick: count vertices (1 to 3) of the queue.
void draw_primitive(const gs::RegisterState& state, const gs::Vertex* vertices, s32 count);
// A TEXFLUSH write.
void count_write();

// A host-to-local transfer to the destination of BITBLTBUF, TRXPOS and TRXREG; its bytes follow in
// transfer_data and become upload work at the next drain.
u32 begin_transfer(const gs::RegisterState& state);
void transfer_data(const u8* bytes, u64 byte_count);
// A local-to-local transfer of BITBLTBUF, TRXPOS and TRXREG.
void local_copy(const gs::RegisterState& state);
// A CLUT load of TEX0 with TEXCLUT.
void load_clut(u64 tex0, u32 texclut);

// Records the pending work and submits it; nothing while the mode is 0.
void flush();
// As flush, then waits until the GPU has done everything submitted.
void finish();
// The end-of-run line of submissions and dispatches per pipeline; nothing while the mode is 0.
void print_stats();
// The estimated GPU time of all submissions so far in milliseconds (0 before any was measured); any
// thread may ask.
double busy_ms();

// GPU local memory at scale 1 (sample 0 of every word), 4 MiB; waits for the GPU.
void read_local_memory(u8* destination);

}  // namespace ps2::gpu
