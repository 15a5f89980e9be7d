/*
 * Serves guest calls on event flags, words of bits that threads wait on by pattern and mode. A
 * wait that is met at once ends in succeed; otherwise the thread blocks through join_wait, leaves
 * its condition in its own Thread record and joins the flag's waiters. set_flag later walks that
 * list and wakes the threads whose condition holds. Arguments come in from a0 upwards and the
 * answer goes out in v0.
 */
#include "iop/bus.h"
#include "iop/native.h"
#include "iop/objects.h"

namespace ps2::iop::kernel {

std::map<s32, EventFlag> event_flags;

namespace {

constexpr u32 kModeOr = 0x01;
constexpr u32 kModeClearPattern = 0x10;
constexpr u32 kModeClearAll = 0x20;

EventFlag* find_flag(Cpu& c, u32 id) { return find_object(event_flags, c, id, kErrorUnknownEventFlag); }

// An AND wait on pattern 0 is met at once; an OR wait on pattern 0 never is.
bool satisfied(u32 bits, u32 pattern, u32 mode) {
    // With bits 0x5 and pattern 0x6, an OR wait is met because 0x4 is shared, while an AND wait is
    // not because 0x2 is missing.
    return (mode & kModeOr) != 0 ? (bits & pattern) != 0 : (bits & pattern) == pattern;
}

// The waiter sees the bits as they were before its own clearing.
void succeed(EventFlag& f, u32 pattern, u32 mode, u32 result_address) {
    if (result_address != 0) write32(result_address, f.bits);
    if ((mode & kModeClearPattern) != 0) f.bits &= ~pattern;
    if ((mode & kModeClearAll) != 0) f.bits = 0;
}

void set_flag(Cpu& c, bool interrupt) {
    EventFlag* f = find_flag(c, c.gpr[kA0]);
    if (f == nullptr) return;
    f->bits |= c.gpr[kA1];
    c.gpr[kV0] = 0;
    // Front to back, each waiter against the bits that earlier waiters' clearing left.
    for (auto it = f->waiters.begin(); it != f->waiters.end();) {
        Thread* t = waiting_thread(*it);
        if (t == nullptr) {
            it = f->waiters.erase(it);
            continue;
        }
        if (!satisfied(f->bits, t->event_pattern, t->event_mode)) {
            ++it;
            continue;
        }
        // With bits 0x3, a first waiter on 0x1 that clears its pattern leaves 0x2, so a second
        // waiter on 0x1 stays queued and a third on 0x2 still wakes.
        succeed(*f, t->event_pattern, t->event_mode, t->event_result_address);
        release_wait(t, 0);
        if (!interrupt) request_reschedule();
        it = f->waiters.erase(it);
    }
}

// a1 holds the bits to keep, not those to clear: bits 0x7 with a1 0xFFFFFFFD leave 0x5. Waiters
// are not checked, since losing bits cannot newly meet an AND or an OR wait.
void clear_flag(Cpu& c) {
    EventFlag* f = find_flag(c, c.gpr[kA0]);
    if (f == nullptr) return;
    f->bits &= c.gpr[kA1];
    c.gpr[kV0] = 0;
}

void poll_flag(Cpu& c) {
    EventFlag* f = find_flag(c, c.gpr[kA0]);
    if (f == nullptr) return;
    // A failed poll changes neither the flag nor the word at a3.
    if (!satisfied(f->bits, c.gpr[kA1], c.gpr[kA2])) {
        c.gpr[kV0] = kErrorEventFlagCondition;
        return;
    }
    succeed(*f, c.gpr[kA1], c.gpr[kA2], c.gpr[kA3]);
    c.gpr[kV0] = 0;
}

void refer_status(Cpu& c) {
    EventFlag* f = find_flag(c, c.gpr[kA0]);
    if (f == nullptr) return;
    write_words(c.gpr[kA1], {f->attr, f->option, 0, f->bits, live_waiters(f->waiters)});
    c.gpr[kV0] = 0;
}

}  // namespace

void install_thevent() {
    event_flags.clear();
    register_native_library("thevent", 0x101);
    def("thevent", 4, "CreateEventFlag", [](Cpu& c) {
        const u32 block = c.gpr[kA0];
        EventFlag f;
        f.attr = read32(block);
        f.option = read32(block + 4);
        f.bits = read32(block + 8);
        insert_object(event_flags, std::move(f), c);
    });
    def("thevent", 5, "DeleteEventFlag", [](Cpu& c) {
        EventFlag* f = find_flag(c, c.gpr[kA0]);
        if (f == nullptr) return;
        // Must come before the erase, which destroys the waiter list together with the flag and
        // leaves f dangling.
        release_all(f->waiters, kErrorWaitDeleted);
        event_flags.erase(static_cast<s32>(c.gpr[kA0]));
        c.gpr[kV0] = 0;
    });
    def("thevent", 6, "SetEventFlag", [](Cpu& c) { set_flag(c, false); });
    def("thevent", 7, "iSetEventFlag", [](Cpu& c) { set_flag(c, true); });
    def("thevent", 8, "ClearEventFlag", clear_flag);
    def("thevent", 9, "iClearEventFlag", clear_flag);
    def("thevent", 10, "WaitEventFlag", [](Cpu& c) {
        const s32 id = static_cast<s32>(c.gpr[kA0]);
        EventFlag* f = find_flag(c, c.gpr[kA0]);
        if (f == nullptr) return;
        const u32 pattern = c.gpr[kA1];
        const u32 mode = c.gpr[kA2];
        const u32 result_address = c.gpr[kA3];
        c.gpr[kV0] = 0;
        if (satisfied(f->bits, pattern, mode)) {
            succeed(*f, pattern, mode, result_address);
            return;
        }
        // Where no thread can wait, the caller learns that the condition is not met rather than
        // going on as if it were.
        std::optional<Waiter> w;
        // join_wait gives nullopt inside a nested call. With no current thread it is not called at
        // all, which also avoids the log line block_current would write.
        if (current_thread() != nullptr) w = join_wait(c, kWaitEventFlag, id);
        if (!w) {
            c.gpr[kV0] = kErrorEventFlagCondition;
            return;
        }
        drop_stale(f->waiters);
        Thread* t = current_thread();
        // set_flag reads the condition from the thread, not from the list entry, so these fields
        // must be filled before the next set walks the list.
        t->event_pattern = pattern;
        t->event_mode = mode;
        t->event_result_address = result_address;
        f->waiters.push_back(*w);
    });
    def("thevent", 11, "PollEventFlag", poll_flag);
    def("thevent", 12, "iPollEventFlag", poll_flag);
    def("thevent", 13, "ReferEventFlagStatus", refer_status);
    def("thevent", 14, "iReferEventFlagStatus", refer_status);
}

}  // namespace ps2::iop::kernel
