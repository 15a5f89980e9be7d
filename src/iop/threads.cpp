#include <cstring>

#include "common/log.h"
#include "iop/kernel.h"

namespace ps2::iop::kernel {

std::map<s32, Thread> threads;
s32 current_id = 0;
bool reschedule_requested = false;
u64 ready_counter = 0;
s32 next_thread_id = 1;
u32 thread_return_stub = 0;

namespace {
bool intr_suspended_flag = false;
}

Thread* current_thread() {
    auto it = threads.find(current_id);
    return it == threads.end() ? nullptr : &it->second;
}

Thread* find_thread(s32 id) {
    if (id == 0) return current_thread();
    auto it = threads.find(id);
    return it == threads.end() ? nullptr : &it->second;
}

s32 create_thread(u32 entry, u32 stack_size, u32 priority, u32 gp, u32 attr, u32 option) {
    // In 64 bits so a size near 4 GiB stays near 4 GiB and the allocation fails rather than wrapping to 0.
    const u64 rounded = (static_cast<u64>(stack_size) + 255) & ~u64{255};
    const u32 size = rounded > 0xFFFFFF00u ? 0xFFFFFF00u : static_cast<u32>(rounded);
    // A thread without a stack would run with sp below address 0: like the console, nothing is created.
    const u32 stack = alloc(size, 1, 0);
    if (stack == 0) return kNoMemory;
    const s32 id = next_thread_id++;
    Thread t;
    t.id = id;
    t.status = kDormant;
    t.priority = t.initial_priority = static_cast<s32>(priority);
    t.entry = entry;
    t.stack = stack;
    t.stack_size = size;
    t.gp = gp;
    t.attr = attr;
    t.option = option;
    threads.emplace(id, std::move(t));
    if (trace_iop) log("[iop] thread %d entry 0x%08X prio %d\n", id, entry, static_cast<s32>(priority));
    return id;
}

Thread* start_thread(s32 id, u32 a0, u32 a1) {
    Thread* t = find_thread(id);
    if (t == nullptr) return nullptr;
    std::memset(&t->saved, 0, sizeof t->saved);
    t->saved.pc = t->entry;
    t->saved.next_pc = t->entry + 4;
    t->saved.gpr[kA0] = a0;
    t->saved.gpr[kA1] = a1;
    t->saved.gpr[kGp] = t->gp;
    t->saved.gpr[kSp] = t->stack + t->stack_size - 16;
    t->saved.gpr[kRa] = thread_return_stub;
    t->saved.sr = 0x401;
    t->priority = t->initial_priority;
    t->wakeup_count = 0;
    t->wait_kind = 0;
    ++t->wait_serial;
    t->status = kReady;
    t->ready_stamp = ++ready_counter;
    request_reschedule();
    return t;
}

bool delete_thread(s32 id) {
    auto it = threads.find(id);
    if (it == threads.end() || it->second.status != kDormant || id == current_id) return false;
    if (it->second.stack != 0) free(it->second.stack);
    threads.erase(it);  // the exit function goes without running
    return true;
}

void block_current(Cpu& registers, s32 wait_kind, s32 wait_value) {
    Thread* t = current_thread();
    if (t == nullptr || in_guest_call()) {
        log("[iop] blocking call outside a thread (kind %d)\n", wait_kind);
        return;
    }
    t->status = kWait;
    t->wait_kind = wait_kind;
    t->wait_value = wait_value;
    ++t->wait_serial;
    t->saved = registers;
    request_reschedule();
}

void release_wait(Thread* t, u32 result) {
    if (t == nullptr || (t->status != kWait && t->status != kWaitSuspend)) return;
    t->wait_kind = 0;
    t->saved.gpr[kV0] = result;
    if (t->status == kWaitSuspend) {
        t->status = kSuspend;
        return;
    }
    make_ready(t);
}

bool release_if_waiting(s32 id, u32 wait_serial, u32 result) {
    Thread* t = waiting_thread(id, wait_serial);
    if (t == nullptr) return false;
    release_wait(t, result);
    return true;
}

Thread* waiting_thread(s32 id, u32 wait_serial) {
    Thread* t = id == 0 ? nullptr : find_thread(id);
    if (t == nullptr || t->wait_serial != wait_serial || (t->status != kWait && t->status != kWaitSuspend)) {
        return nullptr;
    }
    return t;
}

void make_ready(Thread* t) {
    t->status = kReady;
    t->ready_stamp = ++ready_counter;
    request_reschedule();
}

void request_reschedule() { reschedule_requested = true; }

void set_intr_suspended(bool on) { intr_suspended_flag = on; }
bool intr_suspended() { return intr_suspended_flag; }

void reschedule() {
    Thread* outgoing = current_thread();
    Thread* best = nullptr;
    for (auto& [id, t] : threads) {
        if (t.status != kRun && t.status != kReady) continue;
        if (best == nullptr || t.priority < best->priority ||
            (t.priority == best->priority && t.ready_stamp < best->ready_stamp)) {
            best = &t;
        }
    }
    if (outgoing != nullptr && outgoing == best && outgoing->status == kRun) return;
    if (outgoing != nullptr && outgoing->status != kDormant) {
        // A thread released or restarted since it last ran has its saved copy written already (the
        // released v0, the fresh start): the live registers would undo that.
        if (outgoing->status == kRun || outgoing->status == kWait || outgoing->status == kWaitSuspend) {
            outgoing->saved = cpu;
        }
        if (outgoing->status == kRun) outgoing->status = kReady;  // keeps its stamp: stays ahead of its peers
        outgoing->intr_suspended = intr_suspended_flag;
    }
    if (best != nullptr) {
        best->status = kRun;
        current_id = best->id;
        cpu = best->saved;
        intr_suspended_flag = best->intr_suspended;
    } else {
        current_id = 0;
        intr_suspended_flag = false;
    }
}

void thread_return(Cpu& c) {
    Thread* t = current_thread();
    if (t == nullptr) return;
    t->saved = c;
    t->status = kDormant;
    run_exit_function(t);
    request_reschedule();
}

void run_exit_function(Thread* t) {
    std::function<void()> exit_function = std::move(t->exit_function);
    t->exit_function = nullptr;
    if (exit_function) exit_function();
}

void fail_exit_function(Thread* t) {
    if (!t->exit_function) return;
    t->saved.gpr[kV0] = static_cast<u32>(-1);
    run_exit_function(t);
}

bool is_idle() { return current_thread() == nullptr && event_heap.empty(); }

void dump() {
    for (const auto& [id, t] : threads) {
        const u32 pc = id == current_id ? cpu.pc : t.saved.pc;
        log("[iop] thread %d status %d prio %d wait %d/%d pc 0x%08X\n", id, t.status, t.priority, t.wait_kind,
            t.wait_value, pc);
    }
}

}  // namespace ps2::iop::kernel

namespace ps2::iop {

void fault(const char* reason) {
    using namespace kernel;
    log("[iop] fault: %s (pc 0x%08X thread %d)\n", reason, cpu.pc, current_id);
    if (Thread* t = current_thread()) {
        t->status = kDormant;
        current_id = 0;
        // A module's start thread still reports, with result -1, so whoever asked for the start does not
        // wait for ever.
        fail_exit_function(t);
    }
    request_reschedule();
    // A fault inside a nested call also ends the call: its code would otherwise fault again at every
    // instruction until the call's limit, one log line each.
    if (in_guest_call()) guest_call_returned = true;
}

u32 fetch_fault(u32 address) {
    log("[iop] fetch from 0x%08X\n", address);
    fault("fetch outside RAM");
    return 0;
}

}  // namespace ps2::iop
