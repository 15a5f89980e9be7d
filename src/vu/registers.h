#pragma once
#include <cstddef>

#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::vu {

// One vector unit's register file. Snapshots store it byte for byte, so the layout is a file format.
struct Registers {
    u32 vf[32][4];  // x, y, z, w float bit patterns; vf[0] reads (0, 0, 0, 1)
    u32 acc[4];
    u16 vi[16];
    u32 q;
    u32 p;
    u32 i;
    u32 r;
    u32 mac;
    u32 status;
    u32 clip;
    u32 cmsar0;
    u32 tpc;
    u8 reserved[12];
};
static_assert(sizeof(Registers) == 608);
static_assert(offsetof(Registers, acc) == 512);
static_assert(offsetof(Registers, vi) == 528);
static_assert(offsetof(Registers, q) == 560);
static_assert(offsetof(Registers, mac) == 576);
static_assert(offsetof(Registers, tpc) == 592);

constexpr u32 kOneFloat = 0x3F800000;

// Micro-memory change tracking: every cache derived from a unit's micro memory is keyed by its generation.
void note_micro_write(u32 unit);
u32 micro_generation(u32 unit);
bool micro_changed(u32 unit);
void clear_micro_changed(u32 unit);

// VU1's register file and reset; VU0's lives inside the EE context. Unit 0 is VU0, any other VU1.
// Off the VU worker while it runs, the reset travels as a worker-ring record, in order with the work
// queued before it.
Registers& registers(int unit);
void reset_vu1();

// Where the unit's last interpreted program stopped (MSCNT starts there).
u32 read_tpc(int unit);
// TOP and ITOP as VIF last handed them to the unit when it started a program.
void set_top_itop(int unit, u32 top, u32 itop);
u32 read_top(int unit);
u32 read_itop(int unit);

// The "vu" snapshot section: VU1's registers, TOP and ITOP of both units, the four memories. Loading
// counts as a change of both micro memories, so every cache built over the old code is dropped.
void save_state(state::Stream& s);

}  // namespace ps2::vu
