#pragma once
#include <functional>
#include <map>
#include <set>

#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::hw {

// The EE register block (physical 0x10000000-0x12FFFFFF), reached from the memory slow paths.
u32 read32(u32 address);
void write32(u32 address, u32 value);
u64 read64(u32 address);
void write64(u32 address, u64 value);
void read128(u32 address, void* destination);
void write128(u32 address, const void* source);

// Registers no device handles: a read returns the last value written.
extern std::map<u32, u64> io_values;
extern std::set<u64> io_logged;
// "[io]" line, once per address unless --trace-io.
void log_io(const char* operation, u32 address, u64 value);

// Interrupt controller and DMA status, as the devices raise them and the kernel delivers them.
extern u32 i_stat;
extern u32 i_mask;
extern u32 d_stat;
extern u32 raised_latch;  // causes raised since the guest last cleared them through I_STAT
void raise_intc(u32 cause);
void raise_dmac(u32 channel);
u32 intc_pending();
u32 dmac_pending();
void ack_intc(u32 cause);
void ack_dmac(u32 channel);
// 1 when the enable bit changed, else 0.
u32 enable_intc(u32 cause, bool on);
u32 enable_dmac(u32 channel, bool on);

// The GS registers the kernel's GsGetIMR, GsPutIMR and SetVSyncFlag use.
u64 gs_get_imr();
void gs_put_imr(u64 value);
u64 gs_csr();

// The display mode of the last GsSetCrt; kept across reset.
struct GsCrt {
    u32 interlace = 0;
    u32 mode = 0;
    u32 field = 0;
};
extern GsCrt gs_crt;
void set_gs_crt(u32 interlace, u32 mode, u32 field);

// The four EE timers; the snapshot stores the array raw, so the layout is a file format.
struct Timer {
    u32 mode;
    u32 compare;
    u32 hold;
    u32 reserved0;
    u64 base;  // EE cycle at which the count would have been 0
    u32 held;  // the count while CUE is clear
    u32 reserved1;
};
static_assert(sizeof(Timer) == 32);
extern Timer timers[4];

enum TimerMode : u32 {
    kTimerClock = 3,
    kTimerZret = 1u << 6,
    kTimerCue = 1u << 7,
    kTimerCmpe = 1u << 8,
    kTimerOvfe = 1u << 9,
    kTimerEquf = 1u << 10,
    kTimerOvff = 1u << 11,
};

// The COUNT register as the guest reads it.
u32 timer_count(u32 n);
// The count now, whether or not the timer's event is overdue.
u32 timer_now(u32 n);
void set_timer_count(u32 n, u32 value);
// Puts the timer's next compare or overflow point in the scheduler (event n + 2).
void timer_schedule(u32 n);
void timer_event(u32 n, u64 due);

// The frame event's part: vertical blank start now, its end (event 1) 22 scan lines later.
void vblank_start();
void vblank_end();

void reset();

// The action of scheduler event id 1-16 rebuilt after a snapshot load.
std::function<void()> event_action(s32 id, u64 due);

// The "eehw" snapshot section; the scheduler's own section carries the timer and vertical-blank events.
void save_state(state::Stream& s);
// The stored values of registers no device decodes: u32 count, then each address and value.
void save_io_values(state::Stream& s);

}  // namespace ps2::hw
