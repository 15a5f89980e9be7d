// Interrupt and DMA handler lists, alarms, and their delivery as nested guest calls.
#include <algorithm>
#include <bit>

#include "common/env.h"
#include "common/log.h"
#include "ee/clock.h"
#include "ee/dispatch.h"
#include "ee/hw/hw.h"
#include "ee/kernel/kernel.h"
#include "ee/store.h"

namespace ps2::kernel {

std::vector<Handler> intc_handlers;
std::vector<Handler> dmac_handlers;
s32 next_handler_id = 1;
std::map<s32, Alarm> alarms;
std::deque<s32> fired_alarms;
std::vector<u32> handler_stack;
u32 vsync_flag_address = 0;
u32 vsync_csr_address = 0;

namespace {

constexpr u32 kDeliverableMask = 0x10007;
constexpr u32 kDeliverable = 0x10001;
constexpr u32 kHandlerStatusClear = 0x10003;
constexpr u32 kStatusExl = 2;
constexpr s32 kMaxAlarmId = 63;
constexpr int kDeliveryPasses = 16;

bool deliverable(const ee::Cpu& c) { return (c.cop0[ee::kCop0Status] & kDeliverableMask) == kDeliverable; }

bool trace_dma() {
    static const bool on = env_switch("PS2_TRACE_DMA");
    return on;
}

void run_list(ee::Cpu& c, const std::vector<Handler>& list, u32 cause) {
    // Handlers may add or remove handlers while they run.
    const std::vector<Handler> copy = list;
    for (const Handler& h : copy) {
        if (h.cause != static_cast<s32>(cause)) continue;
        if (call_handler(c, h.handler, cause, h.arg, 0, h.gp, 0) < 0) break;
        if (halted()) break;
    }
}

void report_refused_call(u32 handler, const char* why) {
    static std::set<u64> told;
    if (first_sighting(told, handler)) log("[kernel] handler 0x%08X not called: %s\n", handler, why);
}

}  // namespace

void add_handler(ee::Cpu& c, std::vector<Handler>& list) {
    const Handler h{next_handler_id++, static_cast<s32>(arg(c, 0)), arg(c, 1), arg(c, 3), c.gpr[ee::kGp].uw[0]};
    const s32 next = static_cast<s32>(arg(c, 2));
    if (next == -1) {
        list.push_back(h);
    } else if (next == 0) {
        list.insert(list.begin(), h);
    } else {
        auto at = std::find_if(list.begin(), list.end(), [next](const Handler& r) { return r.id == next; });
        list.insert(at, h);
    }
    set_v0(c, h.id);
}

void remove_handler(ee::Cpu& c, std::vector<Handler>& list) {
    const s32 cause = static_cast<s32>(arg(c, 0));
    const s32 id = static_cast<s32>(arg(c, 1));
    std::erase_if(list, [id](const Handler& r) { return r.id == id; });
    set_v0(c, static_cast<s32>(std::count_if(list.begin(), list.end(), [cause](const Handler& r) { return r.cause == cause; })));
}

s32 call_handler(ee::Cpu& c, u32 handler, u32 a0, u32 a1, u32 a2, u32 gp, u32 a3, const char* kind) {
    const u32 depth = static_cast<u32>(handler_stack.size());
    // Each level has a stack of its own, and a handler that calls itself through SetSyscall ends
    // at a fixed depth instead of at the end of the host stack.
    if (depth >= kMaxHandlerNesting) {
        report_refused_call(handler, "handlers nested too deep");
        return -1;
    }
    if (ee::host_stack_low()) {
        report_refused_call(handler, "host stack exhausted");
        return -1;
    }
    SavedContext saved;
    ee::save_context(c, saved);
    const bool nested = in_handler;
    in_handler = true;
    const u32 status = c.cop0[ee::kCop0Status];
    c.cop0[ee::kCop0Status] = (status & ~kHandlerStatusClear) | kStatusExl;
    set_reg(c, 4, a0);
    set_reg(c, 5, a1);
    set_reg(c, 6, a2);
    set_reg(c, 7, a3);
    if (gp != 0) set_reg(c, ee::kGp, gp);
    set_reg(c, ee::kSp, kHandlerStack - depth * kHandlerStackSize);
    set_reg(c, ee::kRa, kHandlerReturn);
    c.pc = handler;
    handler_stack.push_back(handler);
    while (true) {
        // A handler that never returns still ends with the run: at the frame limit, a quit or a closed window.
        if (halted()) {
            log("[kernel] %s handler at 0x%08X cut short: %s\n", kind, handler, halt_reason().c_str());
            break;
        }
        c.pc &= ~1u;
        if (c.pc == kHandlerReturn) break;
        // Nothing runs at the idle address: a handler that goes there has ended.
        if (c.pc == kIdle) {
            report_refused_call(handler, "it went to the idle address instead of returning");
            break;
        }
        if (ee::host_stack_low()) break;
        if (c.budget <= 0) {
            // Time goes on while the handler runs, so the frame events that end a run still come.
            hw::run_due_events();
            hw::set_slice(c, hw::kMaxSlice);
            continue;
        }
        ee::dispatch(&c, 0, 0);
    }
    handler_stack.pop_back();
    const s32 result = static_cast<s32>(c.gpr[2].uw[0]);
    ee::load_context(c, saved);
    c.cop0[ee::kCop0Status] = status;
    in_handler = nested;
    return result;
}

void request_reschedule() { reschedule_pending = true; }

bool interrupt_pending() {
    if (in_handler) return false;
    if (reschedule_pending) return true;
    if (!fired_alarms.empty()) return true;
    if (!deliverable(ee::cpu)) return false;
    return hw::intc_pending() != 0 || hw::dmac_pending() != 0;
}

void deliver_interrupts(ee::Cpu& c) {
    if (in_handler) return;
    while (!fired_alarms.empty() && !halted()) {
        const s32 id = fired_alarms.front();
        fired_alarms.pop_front();
        auto it = alarms.find(id);
        if (it == alarms.end()) continue;
        const Alarm a = it->second;
        alarms.erase(it);
        const u32 scan_lines = static_cast<u32>(hw::cycle_now() / hw::cycles_per_scanline());
        call_handler(c, a.handler, static_cast<u32>(id), scan_lines, a.arg, a.gp, 0, "alarm");
        reschedule_pending = true;
    }
    if (deliverable(c)) {
        for (int pass = 0; pass < kDeliveryPasses && !halted(); ++pass) {
            const u32 i = hw::intc_pending();
            const u32 d = hw::dmac_pending();
            if (i == 0 && d == 0) break;
            if (d != 0) {
                const u32 channel = static_cast<u32>(std::countr_zero(d));
                hw::ack_dmac(channel);
                if (trace_dma()) log("[dmac] interrupt ch%u thread %d\n", channel, current_thread_id);
                run_list(c, dmac_handlers, channel);
            } else {
                const u32 cause = static_cast<u32>(std::countr_zero(i));
                hw::ack_intc(cause);
                run_list(c, intc_handlers, cause);
            }
        }
    }
    if (halted()) return;
    Thread* t = current_record();
    if ((c.pc & ~1u) == kIdle) {
        // The current thread's entry function returned.
        if (t != nullptr && t->status == kRun) {
            t->status = kDormant;
            threads_changed = true;
        }
        // While every thread waits, the table is only scanned again once something in it changed.
        if (t != nullptr || reschedule_pending || threads_changed) reschedule(c);
    } else if (reschedule_pending || (t != nullptr && t->status == kDormant)) {
        // A thread that ended inside a handler does not resume after it.
        reschedule(c);
    }
    c.pc &= ~1u;
}

void set_alarm(ee::Cpu& c) {
    s32 id = 1;
    while (id <= kMaxAlarmId && alarms.count(id) != 0) ++id;
    if (id > kMaxAlarmId) return set_v0(c, -1);
    Alarm a{};
    a.handler = arg(c, 1);
    a.arg = arg(c, 2);
    a.gp = c.gpr[ee::kGp].uw[0];
    a.due = hw::cycle_now() + static_cast<u64>(arg(c, 0) & 0xFFFF) * hw::cycles_per_scanline();
    alarms[id] = a;
    arm_alarm(id);
    set_v0(c, id);
}

void release_alarm(ee::Cpu& c) {
    const s32 id = static_cast<s32>(arg(c, 0));
    alarms.erase(id);
    // An alarm that fired but was not delivered yet must not hand its place to the next alarm of that id.
    std::erase(fired_alarms, id);
    set_v0(c, 0);
}

std::function<void()> alarm_action(s32 id) {
    return [id] {
        if (alarms.count(id) != 0) fired_alarms.push_back(id);
    };
}

void arm_alarm(s32 id) {
    auto it = alarms.find(id);
    if (it == alarms.end()) return;
    hw::schedule_event(hw::kAlarmEvent + id, it->second.due, alarm_action(id));
}

void vsync_flag_update() {
    if (vsync_flag_address == 0) return;
    ee::store32(vsync_flag_address, 1);
    if (vsync_csr_address != 0) ee::store64(vsync_csr_address, hw::gs_csr());
    vsync_flag_address = 0;
    vsync_csr_address = 0;
}

}  // namespace ps2::kernel
