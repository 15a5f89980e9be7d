#include "iop/thbase.h"

#include <algorithm>

#include "iop/bus.h"
#include "iop/native.h"

namespace ps2::iop::kernel {

std::map<u64, Alarm> alarms;
u64 alarm_id_counter = 1;
u64 rotation_counter = kRotationBase;

namespace {

constexpr u32 kNoThread = static_cast<u32>(-407);
constexpr u32 kNotDormant = static_cast<u32>(-414);
constexpr u32 kReleasedWait = static_cast<u32>(-418);
constexpr u64 kCyclesPerSecond = 36'864'000;

u64 read_clock(u32 address) { return read32(address) | static_cast<u64>(read32(address + 4)) << 32; }

void write_clock(u32 address, u64 value) {
    write32(address, static_cast<u32>(value));
    write32(address + 4, static_cast<u32>(value >> 32));
}

// The shortest wait of a re-armed alarm: a handler that answers less, or runs past its next time,
// fires again only once the clock has moved on.
constexpr u64 kAlarmMinimum = 100;

// Words 1-2 of the event hold the id, words 3-4 the due time that the next interval counts from.
void schedule_alarm_at(u64 id, u64 due) {
    EventArgs args;
    args.kind = kEventAlarm;
    args.word[0] = static_cast<u32>(id);
    args.word[1] = static_cast<u32>(id >> 32);
    args.word[2] = static_cast<u32>(due);
    args.word[3] = static_cast<u32>(due >> 32);
    schedule_event(due, args);
}

void schedule_alarm(u64 id, u64 delay) { schedule_alarm_at(id, due_after(delay == 0 ? 1 : delay)); }

u64 new_alarm(u32 handler, u32 argument) {
    const u64 id = alarm_id_counter++;
    alarms[id] = Alarm{handler, argument, true};
    return id;
}

// A delay that ends another way voids its pending wake-up, which would otherwise end the thread's next
// delay early. The event stays in the heap with no thread named.
void forget_delay(const Thread& t) {
    if (t.wait_kind != kWaitDelay) return;
    for (Event& e : event_heap) {
        if (e.args.kind == kEventDelay && e.args.word[0] == static_cast<u32>(t.id)) e.args.word[0] = 0;
    }
}

// The body of an export that takes a thread id in a0; v0 = -407 when it names no thread.
HleBody with_thread(void (*body)(Cpu&, Thread&)) {
    return [body](Cpu& c) {
        Thread* t = find_thread(static_cast<s32>(c.gpr[kA0]));
        if (t == nullptr) {
            c.gpr[kV0] = kNoThread;
            return;
        }
        body(c, *t);
    };
}

void create(Cpu& c) {
    const u32 p = c.gpr[kA0];
    c.gpr[kV0] = static_cast<u32>(create_thread(read32(p + thread_param::kEntry), read32(p + thread_param::kStackSize),
                                                read32(p + thread_param::kPriority), c.gpr[kGp],
                                                read32(p + thread_param::kAttr), read32(p + thread_param::kOption)));
}

void exit_delete(Cpu& c) {
    Thread* t = current_thread();
    const s32 id = t == nullptr ? 0 : t->id;
    thread_return(c);
    if (id == 0) return;
    EventArgs args;
    args.kind = kEventDeferredDelete;
    args.word[0] = static_cast<u32>(id);
    schedule_event(cycles() + 1, args);
}

void terminate(Cpu& c, Thread& t) {
    if (t.id != current_id) {
        forget_delay(t);
        t.status = kDormant;
        t.wait_kind = 0;
        // A module's start thread still reports its start, so whoever waits for it is not left waiting.
        fail_exit_function(&t);
    }
    c.gpr[kV0] = 0;
}

void change_priority(Cpu& c, Thread& t) {
    const s32 priority = static_cast<s32>(c.gpr[kA1]);
    t.priority = priority == 0 ? t.initial_priority : priority;
    request_reschedule();
    c.gpr[kV0] = 0;
}

void rotate(Cpu& c) {
    c.gpr[kV0] = 0;
    Thread* t = current_thread();
    if (t == nullptr) return;
    const s32 priority = static_cast<s32>(c.gpr[kA0]);
    if (priority != 0 && priority != t->priority) return;
    t->ready_stamp = ++rotation_counter;
    request_reschedule();
}

// Entries the ended wait leaves in message-box, pool and vblank lists are stale by their wait serial and
// release nothing later.
void release_wait_thread(Cpu& c, Thread& t) {
    const auto mine = [id = t.id](const Waiter& w) { return w.thread == id; };
    for (auto& [id, semaphore] : semaphores) std::erase_if(semaphore.waiters, mine);
    for (auto& [id, flag] : event_flags) std::erase_if(flag.waiters, mine);
    forget_delay(t);
    release_wait(&t, kReleasedWait);
    request_reschedule();
    c.gpr[kV0] = 0;
}

void refer_status(Cpu& c, Thread& t) {
    const u32 info = c.gpr[kA1];
    if (info != 0) {
        write_words(info, {t.attr, t.option, static_cast<u32>(t.status), t.entry, t.stack, t.stack_size, t.gp,
                           static_cast<u32>(t.initial_priority), static_cast<u32>(t.priority),
                           static_cast<u32>(t.wait_kind), static_cast<u32>(t.wait_value),
                           static_cast<u32>(t.wakeup_count)});
    }
    c.gpr[kV0] = 0;
}

void sleep(Cpu& c) {
    c.gpr[kV0] = 0;
    Thread* t = current_thread();
    if (t != nullptr && t->wakeup_count > 0) {
        --t->wakeup_count;
        return;
    }
    block_current(c, kWaitSleep, 0);
}

void wakeup(Cpu& c, Thread& t) {
    if (t.status == kWait && t.wait_kind == kWaitSleep) {
        release_wait(&t, 0);
        request_reschedule();
    } else {
        ++t.wakeup_count;
    }
    c.gpr[kV0] = 0;
}

void cancel_wakeup(Cpu& c, Thread& t) {
    c.gpr[kV0] = static_cast<u32>(t.wakeup_count);
    t.wakeup_count = 0;
}

void delay(Cpu& c) {
    c.gpr[kV0] = 0;
    Thread* t = current_thread();
    if (t == nullptr) return;
    block_current(c, kWaitDelay, 0);
    // Inside a nested call nothing blocked; a wake-up for it could only end a later delay early.
    if (t->status != kWait) return;
    const u64 wait = us_to_cycles(c.gpr[kA0]);
    EventArgs args;
    args.kind = kEventDelay;
    args.word[0] = static_cast<u32>(t->id);
    schedule_event(due_after(wait == 0 ? 1 : wait), args);
}

void set_alarm(Cpu& c) {
    const u64 delay = read_clock(c.gpr[kA0]);
    schedule_alarm(new_alarm(c.gpr[kA1], c.gpr[kA2]), delay);
    c.gpr[kV0] = 0;
}

void cancel_alarm(Cpu& c) {
    for (auto& [id, alarm] : alarms) {
        if (alarm.handler == c.gpr[kA0] && alarm.argument == c.gpr[kA1]) alarm.active = false;
    }
    c.gpr[kV0] = 0;
}

void sysclock_to_usec(Cpu& c) {
    // Split at whole seconds first: clock x 1000 would wrap for clocks above 2^64 / 1000.
    const u64 clock = read_clock(c.gpr[kA0]);
    const u64 seconds = clock / kCyclesPerSecond;
    const u64 rest = clock % kCyclesPerSecond;
    write32(c.gpr[kA1], static_cast<u32>(seconds));
    write32(c.gpr[kA2], static_cast<u32>(rest * 125 / 4608));
    c.gpr[kV0] = 0;
}

}  // namespace

void alarm_expired(EventArgs* args) {
    const u64 id = args->word[0] | static_cast<u64>(args->word[1]) << 32;
    auto it = alarms.find(id);
    if (it == alarms.end()) return;
    const Alarm alarm = it->second;
    // The entry goes also when it was cancelled: its event was the last thing that named it, and keeping
    // it would let a game that sets and cancels alarms grow the table without end.
    alarms.erase(it);
    if (!alarm.active) return;
    const u32 again = guest_call(alarm.handler, alarm.argument, 0, 0, 0);
    if (again == 0) return;
    // The interval counts from the time the alarm was due, so a late pass does not stretch the period.
    // Events from older snapshots carry no due time (0, which no alarm has); they count from now.
    u64 was_due = args->word[2] | static_cast<u64>(args->word[3]) << 32;
    if (was_due == 0) was_due = cycles();
    const u64 soonest = due_after(kAlarmMinimum);
    const u64 next = was_due > ~u64{0} - again ? ~u64{0} : was_due + again;
    schedule_alarm_at(new_alarm(alarm.handler, alarm.argument), std::max(next, soonest));
}

void deferred_delete(EventArgs* args) {
    const s32 id = static_cast<s32>(args->word[0]);
    // The event can come before the switch away from the ended thread; it would then be refused and the
    // thread with its stack would stay for good. It tries again once the switch had its chance.
    const Thread* t = current_thread();
    if (t != nullptr && t->id == id && t->status == kDormant) {
        schedule_event(cycles() + 1, *args);
        return;
    }
    delete_thread(id);
}

void delay_expired(EventArgs* args) {
    const s32 id = static_cast<s32>(args->word[0]);
    Thread* t = id == 0 ? nullptr : find_thread(id);
    if (t == nullptr || t->wait_kind != kWaitDelay) return;
    release_wait(t, 0);
}

void install_thbase() {
    alarms.clear();
    alarm_id_counter = 1;
    rotation_counter = kRotationBase;
    set_event_handler(kEventHardTimer, hard_timer_expired);
    set_event_handler(kEventAlarm, alarm_expired);
    set_event_handler(kEventDeferredDelete, deferred_delete);
    set_event_handler(kEventDelay, delay_expired);

    const char* lib = "thbase";
    register_native_library(lib, 0x101);
    def(lib, 4, "CreateThread", create);
    def(lib, 5, "DeleteThread", with_thread([](Cpu& c, Thread& t) {
            c.gpr[kV0] = delete_thread(t.id) ? 0 : kNotDormant;
        }));
    def(lib, 6, "StartThread", with_thread([](Cpu& c, Thread& t) {
            forget_delay(t);
            start_thread(t.id, c.gpr[kA1], 0);
            c.gpr[kV0] = 0;
        }));
    def(lib, 7, "StartThreadArgs", with_thread([](Cpu& c, Thread& t) {
            forget_delay(t);
            start_thread(t.id, c.gpr[kA1], c.gpr[kA2]);
            c.gpr[kV0] = 0;
        }));
    def(lib, 8, "ExitThread", thread_return);
    def(lib, 9, "ExitDeleteThread", exit_delete);
    def(lib, 10, "TerminateThread", with_thread(terminate));
    def(lib, 11, "iTerminateThread", with_thread(terminate));
    def(lib, 12, "DisableDispatchThread", [](Cpu& c) { c.gpr[kV0] = 0; });
    def(lib, 13, "EnableDispatchThread", [](Cpu& c) { c.gpr[kV0] = 0; });
    def(lib, 14, "ChangeThreadPriority", with_thread(change_priority));
    def(lib, 15, "iChangeThreadPriority", with_thread(change_priority));
    def(lib, 16, "RotateThreadReadyQueue", rotate);
    def(lib, 17, "iRotateThreadReadyQueue", rotate);
    def(lib, 18, "ReleaseWaitThread", with_thread(release_wait_thread));
    def(lib, 19, "iReleaseWaitThread", with_thread(release_wait_thread));
    def(lib, 20, "GetThreadId", [](Cpu& c) {
        const Thread* t = current_thread();
        c.gpr[kV0] = t == nullptr ? 0 : static_cast<u32>(t->id);
    });
    def(lib, 21, "CheckThreadStack", [](Cpu& c) { c.gpr[kV0] = 4096; });
    def(lib, 22, "ReferThreadStatus", with_thread(refer_status));
    def(lib, 23, "iReferThreadStatus", with_thread(refer_status));
    def(lib, 24, "SleepThread", sleep);
    def(lib, 25, "WakeupThread", with_thread(wakeup));
    def(lib, 26, "iWakeupThread", with_thread(wakeup));
    def(lib, 27, "CancelWakeupThread", with_thread(cancel_wakeup));
    def(lib, 28, "iCancelWakeupThread", with_thread(cancel_wakeup));
    def(lib, 29, "SuspendThread", [](Cpu& c) { c.gpr[kV0] = 0; });
    def(lib, 31, "ResumeThread", [](Cpu& c) { c.gpr[kV0] = 0; });
    def(lib, 33, "DelayThread", delay);
    def(lib, 34, "GetSystemTime", [](Cpu& c) {
        write_clock(c.gpr[kA0], cycles());
        c.gpr[kV0] = 0;
    });
    def(lib, 35, "SetAlarm", set_alarm);
    def(lib, 36, "iSetAlarm", set_alarm);
    def(lib, 37, "CancelAlarm", cancel_alarm);
    def(lib, 38, "iCancelAlarm", cancel_alarm);
    def(lib, 39, "USec2SysClock", [](Cpu& c) {
        write_clock(c.gpr[kA1], us_to_cycles(c.gpr[kA0]));
        c.gpr[kV0] = 0;
    });
    def(lib, 40, "SysClock2USec", sysclock_to_usec);
    def(lib, 41, "GetSystemStatusFlag", [](Cpu& c) { c.gpr[kV0] = 0; });
    def(lib, 43, "GetSystemTimeLow", [](Cpu& c) { c.gpr[kV0] = static_cast<u32>(cycles()); });
}

}  // namespace ps2::iop::kernel
