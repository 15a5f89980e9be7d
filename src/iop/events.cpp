/*
 * Drives IOP time. run converts EE cycles into a target on the IOP clock, then repeats one round
 * until it gets there: due events, pending interrupts, a requested reschedule, and a slice of the
 * current thread or a jump over idle time. Events wait in a heap ordered by due cycle, with the
 * sequence number settling ties in the order of scheduling. The clock, the heap and the handler
 * tables are shared by all of this.
 */
#include <algorithm>

#include "common/log.h"
#include "iop/bus.h"
#include "iop/kernel.h"

namespace ps2::iop {

u64 cycle_count = 0;
u64 target_cycles = 0;
// EE cycles, 0 to 7, too few to make an IOP cycle; carried into the next run.
u64 ee_remainder = 0;

u64 cycles() { return cycle_count; }

}  // namespace ps2::iop

namespace ps2::iop::kernel {

std::vector<Event> event_heap;
u64 event_sequence = 0;
EventHandler event_handlers[kEventKinds];
std::map<u32, IntrHandler> interrupt_handlers;

namespace {

constexpr s64 kMaxStep = 512;
constexpr int kMaxDeliveries = 64;

// std::push_heap keeps the largest on top; "larger" here is the later (due, sequence).
bool later(const Event& a, const Event& b) { return a.due != b.due ? a.due > b.due : a.sequence > b.sequence; }

void push(Event e) {
    event_heap.push_back(std::move(e));
    std::push_heap(event_heap.begin(), event_heap.end(), later);
}

// pop_heap moves the earliest event to the back, from where it can be moved out.
Event pop() {
    std::pop_heap(event_heap.begin(), event_heap.end(), later);
    Event e = std::move(event_heap.back());
    event_heap.pop_back();
    return e;
}

void run_event(Event& e) {
    // Kind 0 marks a host function from schedule_call; other kinds go through the handler table,
    // and one out of range or without a handler is dropped.
    if (e.args.kind == 0) {
        if (e.function) e.function();
        return;
    }
    EventHandler h = e.args.kind > 0 && e.args.kind < kEventKinds ? event_handlers[e.args.kind] : nullptr;
    if (h != nullptr) h(&e.args);
}

bool runs_while_suspended(s32 kind) { return kind == kEventSpu2Mix || kind == kEventDmaComplete; }

void run_due_events(bool deliverable) {
    // Events that can't run yet wait outside the heap, as pushing them back inside the loop would
    // pop them again without end. They return with their old due time and sequence, so their order
    // holds.
    std::vector<Event> set_aside;
    while (!event_heap.empty() && event_heap.front().due <= cycle_count) {
        Event e = pop();
        if (deliverable || runs_while_suspended(e.args.kind)) {
            run_event(e);
        } else {
            set_aside.push_back(std::move(e));
        }
    }
    for (Event& e : set_aside) push(std::move(e));
}

}  // namespace

// This is 36.864 cycles per microsecond, rounded down: 1000 gives 36864 and 1 gives 36.
// Multiplying first keeps the fraction until the end.
u64 us_to_cycles(u64 microseconds) { return microseconds * 4608 / 125; }

void schedule_event(u64 due, const EventArgs& args) {
    Event e;
    e.due = due;
    e.sequence = ++event_sequence;
    e.args = args;
    push(std::move(e));
}

void schedule_call(u64 due, std::function<void()> function) {
    if (!function) return;
    Event e;
    e.due = due;
    e.sequence = ++event_sequence;
    e.function = std::move(function);
    push(std::move(e));
}

void set_event_handler(s32 kind, EventHandler handler) {
    if (kind >= 0 && kind < kEventKinds) event_handlers[kind] = handler;
}

void clear_events() { event_heap.clear(); }

void register_interrupt(u32 line, u32 handler, u32 argument, u32 mode) {
    interrupt_handlers[line] = {handler, argument, mode};
    if (trace_iop) log("[iop] interrupt %u -> 0x%08X (arg 0x%X)\n", line, handler, argument);
}

void release_interrupt(u32 line) { interrupt_handlers.erase(line); }

void enable_interrupt(u32 line, bool on) { enable_line(line, on); }

void deliver_interrupts() {
    // Handlers are not started while interrupts are suspended or another guest call is running;
    // the lines stay pending for a later round.
    if (intr_suspended() || in_guest_call()) return;
    // The limit lets the run go on even if a handler keeps raising its own line.
    for (int i = 0; i < kMaxDeliveries; ++i) {
        const s32 line = next_pending_line();
        if (line < 0) return;
        // Acknowledged before the handler runs, so a line raised again meanwhile stays pending
        // instead of being lost.
        acknowledge_line(static_cast<u32>(line));
        auto it = interrupt_handlers.find(static_cast<u32>(line));
        if (it == interrupt_handlers.end() || it->second.handler == 0) continue;
        const IntrHandler h = it->second;
        if (line == 9 && trace_iop) {
            log("[iop] spu2 interrupt -> 0x%08X at %llu\n", h.handler, static_cast<unsigned long long>(cycle_count));
        }
        const u32 result = guest_call(h.handler, h.argument, 0, 0, 0);
        // A handler that answers 0 asks for its line to stay off, as the IOP's intrman does.
        if (line < 32 && result == 0) enable_line(static_cast<u32>(line), false);
    }
}

// Keeps the event's own sequence number, where schedule_event would give it a new one.
void insert_event(Event e) { push(std::move(e)); }

bool is_quiet() {
    // A raised line counts even when no handler takes it: delivery acknowledges it all the same.
    const bool line_raised = i_ctrl != 0 && (i_stat & i_mask) != 0;
    return current_thread() == nullptr && event_heap.empty() && !reschedule_requested && !line_raised;
}

}  // namespace ps2::iop::kernel

namespace ps2::iop {

void run(u64 ee_cycles) {
    using namespace kernel;
    const u64 t = ee_cycles + ee_remainder;
    // Eight EE cycles make one IOP cycle: 20 with a remainder of 5 adds 3 to the target and
    // carries 1.
    target_cycles += t >> 3;
    ee_remainder = t & 7;
    // An earlier run may have gone past its target; the excess is paid back here before anything
    // else runs.
    if (cycle_count >= target_cycles) return;
    // Handlers called from here (events, interrupts, exports of the running thread) that run long take
    // the IOP time they used: one that loops would otherwise run again and again at one point of the
    // clock, and the run would never reach its target.
    u64 charged = guest_call_cycles;
    const auto charge_guest_calls = [&charged] {
        cycle_count += guest_call_cycles - charged;
        charged = guest_call_cycles;
    };
    while (true) {
        Thread* running = current_thread();
        // With interrupts suspended by the running thread, only the event kinds in
        // runs_while_suspended get through.
        const bool deliverable = !(running != nullptr && running->status == kRun && intr_suspended());
        run_due_events(deliverable);
        if (deliverable) {
            deliver_interrupts();
            if (reschedule_requested) {
                // Cleared before the call, so a request made during reschedule is kept for the
                // next round.
                reschedule_requested = false;
                reschedule();
            }
        }
        charge_guest_calls();
        if (cycle_count >= target_cycles) return;
        if (current_thread() != nullptr) {
            s64 step = static_cast<s64>(std::min<u64>(target_cycles - cycle_count, kMaxStep));
            // The slice ends at the next event, so with 1000 cycles to go and an event due in 200
            // it is 200. An event set aside is already past due and must not count, as the
            // unsigned difference would wrap.
            if (!event_heap.empty() && event_heap.front().due > cycle_count) {
                step = std::min<s64>(step, static_cast<s64>(event_heap.front().due - cycle_count));
            }
            if (step < 1) step = 1;
            s64 budget = step;
            interpret(cpu, budget);
            // A used-up budget comes back as -1 and counts as 0 left, so the whole step is
            // charged.
            s64 used = step - (budget < 0 ? 0 : budget);
            // Even a step that executed nothing costs a cycle; otherwise the loop could stand
            // still.
            if (used < 1) used = 1;
            cycle_count += static_cast<u64>(used);
            charge_guest_calls();
            if (cycle_count >= target_cycles) return;
        } else {
            // With no thread to run, the clock jumps to the next event or the target, whichever is
            // sooner.
            u64 next = target_cycles;
            if (!event_heap.empty()) next = std::min(next, event_heap.front().due);
            cycle_count = std::max(cycle_count, next);
            if (cycle_count >= target_cycles) return;
        }
    }
}

}  // namespace ps2::iop
