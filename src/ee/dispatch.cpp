/*
 * Routes guest execution to the code for the current pc. dispatch tries the forced interpreter
 * range, then translated units, then relocated ones, and finally records a miss and either
 * interprets or halts. Bit 0 of ctx->pc is the shared signal to unwind to the run loop; both the
 * host stack check and the stop functions use it. Misses are reported once each, in a form that
 * can be matched again on a later run, and hooks let other code watch chosen addresses.
 */
#include "ee/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/file.h"
#include "common/log.h"
#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/interpreter.h"
#include "ee/registry.h"
#include "ee/templates.h"
#include "frontend/run_options.h"

namespace ps2::ee {

namespace {

InterpRange read_interp_range();
// Read once at start-up, before anything dispatches.
const InterpRange interp_range = read_interp_range();

// One unsigned comparison tests lo <= pc < hi, since a pc below lo wraps to a huge number. Equal
// bounds make the range empty.
bool in_interp_range(u32 pc) { return pc - interp_range.lo < interp_range.hi - interp_range.lo; }

std::unordered_set<u32> recorded_misses;
std::unordered_set<std::string> recorded_relocated_misses;

std::unordered_map<u32, HookFunction>& hooks() {
    // Created on first use, so hooks can be registered from static initialisers in other files,
    // and never deleted, so the table stays usable during exit.
    static std::unordered_map<u32, HookFunction>* table = [] {
        auto* t = new std::unordered_map<u32, HookFunction>;
        t->max_load_factor(1.0f);
        return t;
    }();
    return *table;
}

// Roughly 1 MiB of host stack for nested guest code: enough for 192 guest calls even in
// sanitizer builds, and far below the smallest thread stack the runtime runs on.
constexpr std::uintptr_t kHostStackBudget = 1u << 20;
// While this is 0, host_stack_low is false. It is one global, so it fits only the stack of the
// thread that called set_host_stack_base.
std::uintptr_t host_stack_limit = 0;

void append_miss_line(const char* text) {
    if (!options.misses_path.empty()) append_line(options.misses_path, text);
}

void emit_miss(const std::string& text) {
    if (options.miss_callback) options.miss_callback(text);
    append_miss_line(text.c_str());
}

InterpRange read_interp_range() { return parse_interp_range(std::getenv("PS2_INTERP_RANGE")); }

// With the fallback off: the register dump and the halt.
[[gnu::cold, gnu::noinline]] void stop_missing(Cpu* ctx, u32 pc) {
    const u32 ra = ctx->gpr[kRa].uw[0];
    char reason[64];
    std::snprintf(reason, sizeof reason, "missing code at 0x%08X (ra 0x%08X)", pc, ra);
    log("[ee] no translated code at 0x%08X (ra 0x%08X)\n", pc, ra);
    for (u32 r = 1; r <= 25; r += 4) {
        log("[ee]   r%-2u %08X %08X %08X %08X\n", r, ctx->gpr[r].uw[0], ctx->gpr[r + 1].uw[0], ctx->gpr[r + 2].uw[0],
            ctx->gpr[r + 3].uw[0]);
    }
    // The loop printed r1 to r28 in rows of four; this row has three registers left and a zero as
    // filler.
    log("[ee]   r%-2d %08X %08X %08X %08X\n", 29, ctx->gpr[29].uw[0], ctx->gpr[30].uw[0], ctx->gpr[31].uw[0], 0u);
    halt(reason);
    // dispatch has already turned away odd addresses, so adding 1 sets bit 0 and makes the callers
    // unwind.
    ctx->pc = pc + 1;
}

// Everything after the unit lookup missed: relocated code, then the miss and the fallback.
[[gnu::noinline]] void dispatch_without_unit(Cpu* ctx, u32 pc, u32 depth) {
    RelocatedEntry relocated;
    if (find_relocated_entry(pc, relocated)) {
        // The unit can run at any load address, so its base must be in place before it is entered.
        ctx->code_base = relocated.load_address;
        return relocated.unit->function(ctx, relocated.entry, depth);
    }
    // Recorded even if the interpreter then copes, so the address can be learned.
    record_miss(pc);
    if (interpreter_fallback()) return interpret(ctx, 0, depth);
    stop_missing(ctx, pc);
}

}  // namespace

InterpRange parse_interp_range(const char* text) {
    InterpRange range;
    if (text == nullptr) return range;
    unsigned lo = 0;
    unsigned hi = 0;
    // One number is enough: "100000" leaves hi at 0, and the wrapping comparison in
    // in_interp_range then accepts everything from 0x100000 upwards. Text without a leading hex
    // number keeps the default range.
    if (std::sscanf(text, "%x,%x", &lo, &hi) >= 1) range = {lo, hi};
    return range;
}

bool parse_interp_switch(const char* text, bool learn) {
    if (text == nullptr) return learn;
    // Only the exact text "0" switches it off; "off" or "00" switch it on.
    return std::strcmp(text, "0") != 0;
}

bool interpreter_fallback() {
    // Evaluated at the first call and then fixed, so options.learn must be set before that.
    static const bool on = parse_interp_switch(std::getenv("PS2_INTERP"), options.learn != 0);
    return on;
}

void set_host_stack_base() {
    // Stacks grow downwards on the hosts this assumes, so the limit lies below the current frame.
    // Call it before entering guest code, from a frame outside all guest nesting.
    host_stack_limit = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - kHostStackBudget;
}

bool host_stack_low() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < host_stack_limit; }

void dispatch(Cpu* ctx, u32, u32 depth) {
    const u32 pc = ctx->pc;
    // An odd pc is already asking to unwind. The mask also ignores bit 4, so kHandlerReturnPc and
    // the address 0x10 above it both end the nested run here.
    if ((pc & 1) || (pc & ~0x11u) == kHandlerReturnPc) return;
    if (host_stack_low()) {
        // Keeps the target and asks for an unwind, so the run loop can continue from it with the
        // host stack free again.
        ctx->pc = pc | 1;
        return;
    }
    // Comes before the unit lookup so that the range overrides translated code.
    if (in_interp_range(pc)) return interpret(ctx, 0, depth);
    const UnitHit hit = lookup_unit(pc);
    if (hit.unit != nullptr) [[likely]] return hit.unit->function(ctx, hit.entry, depth);
    return dispatch_without_unit(ctx, pc, depth);
}

void jump_to(Cpu* ctx, u32 target, u32 depth) {
    ctx->pc = target;
    // At the depth limit this returns with ctx->pc at the target, bit 0 clear, and outer code has
    // to carry on from there.
    if (depth < kMaxCallDepth) return dispatch(ctx, target, depth);
}

void bad_unit_entry(Cpu* ctx, u32 unit_start) {
    log("[ee] bad entry into unit 0x%08X for pc 0x%08X\n", unit_start, ctx->pc);
    halt("bad entry");
    ctx->pc |= 1;
}

void stop_at(Cpu* ctx, u32 pc, const char* text) {
    log("[ee] stopped at 0x%08X: %s\n", pc, text);
    halt(text);
    ctx->pc = pc | 1;
}

// Only logs: unlike stop_at it neither halts nor touches pc, so the guest carries on. guest_trap
// does the same.
void guest_break(Cpu* ctx, u32 pc) { log("[ee] break at 0x%08X (ra 0x%08X)\n", pc, ctx->gpr[kRa].uw[0]); }

void guest_trap(Cpu* ctx, u32 pc) { log("[ee] trap at 0x%08X (ra 0x%08X)\n", pc, ctx->gpr[kRa].uw[0]); }

// A second registration for a pc replaces the first, and a null function brings back the default
// log line in probe.
void register_hook(u32 pc, HookFunction function) { hooks()[pc] = function; }

void probe(Cpu* ctx, u32 pc) {
    auto it = hooks().find(pc);
    if (it != hooks().end() && it->second != nullptr) return it->second(ctx, pc);
    log("[probe] 0x%08X a0 %08X a1 %08X a2 %08X a3 %08X ra %08X v0 %08X\n", pc, ctx->gpr[4].uw[0], ctx->gpr[5].uw[0],
        ctx->gpr[6].uw[0], ctx->gpr[7].uw[0], ctx->gpr[31].uw[0], ctx->gpr[2].uw[0]);
}

bool has_translated_code(u32 pc) {
    UnitHit hit;
    RelocatedEntry relocated;
    return find_unit(pc, hit) || find_relocated_entry(pc, relocated);
}

bool interp_hand_back(u32 pc) {
    // Must be checked first: dispatch would send such a pc straight back to the interpreter, even
    // if it has translated code.
    if (in_interp_range(pc)) return false;
    return has_translated_code(pc);
}

void record_miss(u32 pc) {
    char text[96];
    const std::optional<Piece> piece = find_relocated(pc);
    if (piece && piece->relocatable()) {
        // Relocatable code is named by its module and offset, wherever it was loaded this time.
        std::snprintf(text, sizeof text, "%s:%x", piece->module->name, pc - piece->load_address);
        // Deduplicated by text, not pc: a module loaded at 0x200000 and later at 0x300000 reports
        // its offset 0x40 once, as the same name:40.
        if (recorded_relocated_misses.insert(text).second) emit_miss(text);
        return;
    }
    // Fixed addresses identify the code by themselves, so the pc is the key for all the cases
    // below.
    if (!recorded_misses.insert(pc).second) return;
    if (piece) {
        // A module at its fixed address: the learn sink gets the module's name, the misses file the pc.
        std::snprintf(text, sizeof text, "%s:%x", piece->module->name, pc - piece->load_address);
        if (options.miss_callback) options.miss_callback(text);
        std::snprintf(text, sizeof text, "%x", pc);
        append_miss_line(text);
        return;
    }
    if (!current_executable().empty()) {
        std::snprintf(text, sizeof text, "%s:%x", current_executable().c_str(), pc);
    } else {
        std::snprintf(text, sizeof text, "%x", pc);
    }
    emit_miss(text);
}

// Afterwards the same misses are reported and written again.
void clear_recorded_misses() {
    recorded_misses.clear();
    recorded_relocated_misses.clear();
}

}  // namespace ps2::ee
