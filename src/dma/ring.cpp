#include "dma/ring.h"

// Placeholder until the rings are built: both stay inactive, so every device acts at once.
namespace ps2::hw {

namespace {
GsRing render;
GsRing worker;
thread_local s32 kind_word = 0;
}  // namespace

GsRing& render_ring() { return render; }
GsRing& worker_ring() { return worker; }
bool render_ring_active() { return render.buffer != nullptr; }
bool worker_ring_active() { return worker.buffer != nullptr; }
void gs_ring_allocate(GsRing&, u64) {}
s32& thread_kind() { return kind_word; }
bool gs_ring_push(GsRing&, s32, s32, s32, const void*, u32) { return false; }
bool gs_ring_post(s32, s32, s32, const void*, u32) { return false; }
bool gs_ring_peek(GsRing&, GsRingHeader&, const u8*&) { return false; }
void gs_ring_pop(GsRing&, const GsRingHeader&) {}
void gs_ring_wait(GsRing&, s32) {}
void gs_ring_notify(GsRing&) {}
void wait_on_value(const std::atomic<u32>&, u32) {}
void wake_all(std::atomic<u32>&) {}
u64 stall_us(s32) { return 0; }
double stall_ms(s32) { return 0.0; }
void add_stall_us(s32, u64) {}

}  // namespace ps2::hw
