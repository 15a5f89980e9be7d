// EE guest threads: the table, creation and start-up context, blocking, the scheduler and the
// end-of-run dump.
#include <cstring>

#include "common/guest_span.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "ee/dispatch.h"
#include "ee/kernel/kernel.h"
#include "ee/memory.h"
#include "ee/store.h"
#include "frontend/run_options.h"

namespace ps2::kernel {

// Pointers to records stay valid while other threads are created or deleted, and end only when
// their own record is erased.
std::map<s32, Thread> threads;
s32 current_thread_id = 0;
u64 ready_counter = 0;
bool reschedule_pending = false;
bool threads_changed = true;
bool in_handler = false;
s32 boot_argc = 0;
u32 boot_argv = 0;

namespace {

constexpr s32 kMaxThreadId = 255;
constexpr u32 kStartFrame = 0x2A0;
constexpr u32 kBootStatus = 0x70010C01;
constexpr u32 kPRId = 0x2E20;
constexpr u64 kStackDumpWords = 512;

Thread blank_thread(s32 id) {
    Thread t;
    std::memset(&t, 0, sizeof t);
    t.id = id;
    t.status = kDormant;
    return t;
}

// A dormant thread is left out: its registers are of no more use, as prepare_thread_context builds
// new ones when it starts.
bool saves_context(s32 status) {
    return status == kRun || status == kReady || status == kWait || status == kSuspend || status == kWaitSuspend;
}

// Words of a thread's stack that look like return addresses into translated code. The stack pointer is a
// guest value: it is folded to EE RAM through the memory map, and the walk is clipped to the array.
void dump_stack(u32 sp) {
    std::string line = "[thread]   stack:";
    char item[16];
    const std::optional<u32> start = ee::ram_offset(sp);
    // The walk covers up to 2048 bytes, fewer near the end of RAM, and none if the address does
    // not fold to RAM.
    const u64 words = start ? clip_span(*start, 4 * kStackDumpWords, ee::kRamSize) / 4 : 0;
    for (u64 i = 0; i < words; ++i) {
        const u32 word = load_le<u32>(ee::ram + *start + 4 * i);
        if (word >= 0x100000 && word <= 0x617A13 && (word & 3) == 0 && ee::has_translated_code(word)) {
            std::snprintf(item, sizeof item, " %08X", word);
            line += item;
        }
    }
    log("%s\n", line.c_str());
}

}  // namespace

void reset() {
    threads.clear();
    semaphores.clear();
    rebuild_sema_index();
    intc_handlers.clear();
    dmac_handlers.clear();
    alarms.clear();
    fired_alarms.clear();
    current_thread_id = 0;
    next_handler_id = 1;
    reschedule_pending = false;
    threads_changed = true;
    in_handler = false;
    osd_config = options.widescreen ? 4 : 0;
    // 0x400 bytes are 256 entries of four bytes; a zero entry means the native syscall answers.
    std::memset(ee::ram + kSyscallTable, 0, 0x400);
}

void boot_main_thread(u32 entry, u32 gp, u32 argc, u32 argv) {
    boot_argc = static_cast<s32>(argc);
    boot_argv = argv;
    Thread& t = threads[1];
    t = blank_thread(1);
    // The boot thread starts out running, so its registers go straight into ee::cpu and its saved
    // context stays blank until the first switch.
    t.status = kRun;
    t.entry = entry;
    t.gp = gp;
    current_thread_id = 1;
    threads_changed = true;
    ee::Cpu& c = ee::cpu;
    std::memset(&c, 0, sizeof c);
    // Register vf0 is constant with w equal to 1.0, which the memset above has just cleared.
    c.vu0.vf[0][3] = vu::kOneFloat;
    c.pc = entry;
    set_reg(c, ee::kA0, argc);
    set_reg(c, ee::kA1, argv);
    c.cop0[ee::kCop0Status] = kBootStatus;
    c.cop0[ee::kCop0PRId] = kPRId;
}

s32 current_thread() { return current_thread_id; }

bool in_interrupt() { return in_handler; }

Thread* current_record() {
    auto it = threads.find(current_thread_id);
    return it == threads.end() ? nullptr : &it->second;
}

Thread* find_thread(s32 id) {
    if (id == 0) return current_record();
    auto it = threads.find(id);
    return it == threads.end() ? nullptr : &it->second;
}

// Stamps only grow, so among threads of equal priority the lowest stamp marks the one that has
// been ready longest.
u64 next_ready_stamp() { return ++ready_counter; }

s32 create_thread(u32 p) {
    // Ids start at 1 because 0 stands for the current thread in find_thread and for idle in
    // current_thread_id.
    s32 id = 1;
    while (id <= kMaxThreadId && threads.count(id) != 0) ++id;
    if (id > kMaxThreadId) return -1;
    Thread t = blank_thread(id);
    t.entry = ee::load_sized<u32>(p + 4);
    t.stack = ee::load_sized<u32>(p + 8);
    t.stack_size = ee::load_sized<u32>(p + 12);
    t.gp = ee::load_sized<u32>(p + 16);
    t.initial_priority = static_cast<s32>(ee::load_sized<u32>(p + 20));
    t.priority = t.initial_priority;
    t.attr = ee::load_sized<u32>(p + 28);
    t.option = ee::load_sized<u32>(p + 32);
    // EndOfHeap reads the calling thread's own record, so a new thread needs its creator's value
    // to get the same answer.
    if (const Thread* creator = current_record()) t.heap_end = creator->heap_end;
    threads[id] = t;
    threads_changed = true;
    if (options.trace_threads) {
        log("[thread] create %d entry 0x%08X stack 0x%08X+0x%X prio %d\n", id, t.entry, t.stack, t.stack_size,
            t.initial_priority);
    }
    return id;
}

void prepare_thread_context(Thread& t, u32 argument) {
    std::memset(&t.context, 0, sizeof t.context);
    t.context.pc = t.entry;
    t.context.gpr[ee::kA0].sd[0] = static_cast<s32>(argument);
    t.context.gpr[ee::kGp].sd[0] = static_cast<s32>(t.gp);
    // The stack grows down from its end, less the start frame: base 0x200000 with size 0x4000
    // gives 0x203D60. The casts to s32 sign-extend each value into the 64-bit register.
    t.context.gpr[ee::kSp].sd[0] = static_cast<s32>(t.stack + t.stack_size - kStartFrame);
    // An entry function that simply returns arrives at the idle address.
    t.context.gpr[ee::kRa].sd[0] = static_cast<s32>(kIdle);
    t.priority = t.initial_priority;
    t.wakeup_count = 0;
    t.wait_kind = kWaitNone;
}

// The status has to change before reschedule, or the scheduler could pick the same thread again.
// Callers set their result first, since the context saved here is what the thread resumes with.
void block_current(ee::Cpu& c, s32 wait_kind, s32 wait_id) {
    Thread* t = current_record();
    if (t == nullptr) return;
    t->status = kWait;
    threads_changed = true;
    t->wait_kind = wait_kind;
    t->wait_id = wait_id;
    ee::save_context(c, t->context);
    reschedule(c);
}

void exit_thread(ee::Cpu& c, bool remove) {
    Thread* t = current_record();
    if (t == nullptr) return;
    // Dormant before the switch, so reschedule neither picks the thread nor saves its registers.
    t->status = kDormant;
    threads_changed = true;
    if (remove) {
        leave_wait_lists(t->id);
        threads.erase(t->id);
        current_thread_id = 0;
        // Id 0 together with a pending switch is how reschedule recognises code whose thread is
        // gone.
        reschedule_pending = true;
    }
    reschedule(c);
    // Inside a handler the switch waits for the delivery after it; it must not be forgotten there.
    if (in_handler) reschedule_pending = true;
}

void end_wait(Thread& t, s32 result) {
    threads_changed = true;
    t.wait_kind = kWaitNone;
    // Register 2 holds a syscall's result. It goes into the saved context because the thread is
    // not the one running now.
    t.context.gpr[2].sd[0] = result;
    // The wait is over but the suspension is not; resume_thread makes the thread ready later.
    if (t.status == kWaitSuspend) {
        t.status = kSuspend;
        return;
    }
    t.status = kReady;
    t.ready_stamp = next_ready_stamp();
    reschedule_pending = true;
}

void reschedule(ee::Cpu& c) {
    // Code whose thread was removed (ExitDeleteThread, DeleteThread of itself) has id 0 and a switch
    // asked for while its pc is not the idle address: it must go idle, never run on as if current.
    const bool ended = current_thread_id == 0 && reschedule_pending && (c.pc & ~1u) != kIdle;
    reschedule_pending = false;
    // A handler runs on the interrupted thread's behalf; the switch waits for the next delivery.
    if (in_handler) return;
    threads_changed = false;
    Thread* best = nullptr;
    for (auto& [id, t] : threads) {
        if (t.status != kRun && t.status != kReady) continue;
        // The lowest priority number wins, and ties go to the oldest stamp. The running thread
        // competes with the stamp it already had, so an equal that has just become ready does not
        // displace it.
        if (best == nullptr || t.priority < best->priority ||
            (t.priority == best->priority && t.ready_stamp < best->ready_stamp)) {
            best = &t;
        }
    }
    const s32 best_id = best ? best->id : 0;
    // With no thread ready, best_id is 0 and equals the id of code whose thread was removed;
    // without the ended test that code would carry on here.
    if (best_id == current_thread_id && !ended) return;
    if (Thread* cur = current_record(); cur != nullptr && saves_context(cur->status)) {
        ee::save_context(c, cur->context);
        // The stamp is kept, so a thread displaced by a higher priority stays ahead of equals that
        // became ready after it.
        if (cur->status == kRun) cur->status = kReady;
    }
    if (best != nullptr) {
        best->status = kRun;
        current_thread_id = best->id;
        ee::load_context(c, best->context);
        if (options.trace_threads) log("[thread] -> %d at 0x%08X\n", best->id, c.pc);
    } else {
        current_thread_id = 0;
        c.pc = kIdle;
        if (options.trace_threads) log("[thread] -> idle\n");
    }
    // Instruction addresses are aligned, so bit 0 is free to mark that control must return to the
    // run loop. Comparisons with kIdle have to mask it off.
    c.pc |= 1;
}

void dump_threads() {
    for (const auto& [id, t] : threads) {
        // The current thread's registers are in ee::cpu; its saved context dates from the last
        // switch.
        const bool live = id == current_thread_id;
        const u32 pc = live ? ee::cpu.pc : t.context.pc;
        const u32 ra = live ? ee::cpu.gpr[ee::kRa].uw[0] : t.context.gpr[ee::kRa].uw[0];
        const u32 sp = live ? ee::cpu.gpr[ee::kSp].uw[0] : t.context.gpr[ee::kSp].uw[0];
        log("[thread] %d status %d prio %d wait %d/%d pc 0x%08X ra 0x%08X\n", id, t.status, t.priority, t.wait_kind,
            t.wait_id, pc, ra);
        dump_stack(sp);
    }
    for (const auto& [id, s] : semaphores) {
        if (!s.waiters.empty()) log("[sema] %d count %d waiters %zu\n", id, s.count, s.waiters.size());
    }
}

}  // namespace ps2::kernel
