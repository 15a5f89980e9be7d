#pragma once
#include "common/types.h"

namespace ps2::ee {

struct Cpu;

// Guest calls nest as host calls at most this deep; deeper calls go back to the run loop.
constexpr u32 kMaxCallDepth = 192;
constexpr u32 kHandlerReturnPc = 0x1000;

void dispatch(Cpu* context, u32 entry, u32 depth);
void jump_to(Cpu* context, u32 target, u32 depth);
void bad_unit_entry(Cpu* context, u32 unit_start);
void stop_at(Cpu* context, u32 pc, const char* text);
void guest_break(Cpu* context, u32 pc);
void guest_trap(Cpu* context, u32 pc);

using HookFunction = void (*)(Cpu* context, u32 pc);
void register_hook(u32 pc, HookFunction function);
void probe(Cpu* context, u32 pc);

bool has_translated_code(u32 pc);
bool interp_hand_back(u32 pc);
void record_miss(u32 pc);
void clear_recorded_misses();
bool interpreter_fallback();

struct InterpRange {
    u32 lo = 0;
    u32 hi = 0;
};
// "%x,%x"; a single value leaves hi at 0, so the range wraps and covers everything from lo upward.
InterpRange parse_interp_range(const char* text);
// PS2_INTERP: on unless exactly "0" (an empty value is on); unset: the learn flag decides.
bool parse_interp_switch(const char* text, bool learn);

// The host stack: C++ does not promise the tail calls between units and the dispatcher, so every
// entry checks how deep the host stack is and hands back to the run loop (pc | 1) before it runs out.
void set_host_stack_base();
bool host_stack_low();

}  // namespace ps2::ee
