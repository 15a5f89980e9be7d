#pragma once
#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::gif {

// The EE-visible reset (GIF_CTRL and the hardware reset); reset_worker and reset_render are its halves
// on the thread that owns VIF1 and on the render side when a ring carries the reset between them.
void reset();
void reset_worker();
void reset_render();
// "[gif] path %d tags: ..." for paths 1-3, at the end of the run.
void dump_stats();

// The GIF registers at 0x10003000-0x100037FF.
u32 read_register(u32 address);
void write_register(u32 address, u32 value);

// GIF data of a path (1-3), in quadwords; a packet may be split over any number of calls.
void transfer(int path, const void* data, u32 quadwords);
// PATH2 went idle (VIF1's DMA ended): held PATH3 data may go on.
void path2_idle();
// VIF1's MSKPATH3.
void set_path3_mask(u8 mask);
// Sends held PATH3 data: one packet, or all while PATH3 is free.
void drain_path3(bool one_packet);

// Data qwords that follow a GIF tag: PACKED NLOOP x NREG, REGLIST (NLOOP x NREG + 1) / 2, IMAGE NLOOP.
u64 tag_data_qwords(const void* tag);

// The render side's walk of the tags into the GS.
void execute(int path, const void* data, u32 quadwords);
// The emulation side's walk: SIGNAL, FINISH, LABEL and the transfer registers reach the EE at once.
void track_tags(int path, const void* data, u32 quadwords);

// The "gif" snapshot section: the path states, the mode word and the tag counters.
void save_state(state::Stream& s);

// Where the walks' GS writes go; tests install a recorder, null is the real GS.
struct GsSink {
    void (*write_register)(u32 number, u64 value);
    void (*write_packed)(u32 descriptor, const u8* item);
    void (*write_image)(const u8* data, u32 quadwords);
    void (*write_event_register)(u32 number, u64 value);
    void (*write_transfer_register)(u32 number, u64 value);
};
void set_gs_sink(const GsSink* sink);
// Tests of the GIF's sources record what reaches the paths instead; null removes the recorder.
using TransferHook = void (*)(u32 path, const void* data, u32 quadwords);
void set_transfer_hook(TransferHook hook);

}  // namespace ps2::gif
