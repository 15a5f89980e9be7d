/*
 * Provides counting semaphores to guest code, and the wait helpers that other kernel objects
 * share. A wait takes a unit from count if there is one, or else blocks the thread through
 * join_wait and queues a Waiter. A signal hands its unit to the first waiter still waiting and
 * raises count only if there is none. A Waiter pairs a thread id with the serial of one wait, so
 * entries left over from ended waits can be told apart and skipped.
 */
#include <limits>

#include "iop/bus.h"
#include "iop/native.h"
#include "iop/objects.h"

namespace ps2::iop::kernel {

std::map<s32, Semaphore> semaphores;
s32 next_object_id = 1;

s32 take_object_id() {
    const s32 id = next_object_id;
    next_object_id = static_cast<s32>(static_cast<u32>(id) + 1);  // wraps rather than overflowing
    return id;
}

// block_current returns nothing, so success is read from the thread's status, which it does not
// set to kWait inside a nested call. The serial is read after blocking because block_current
// advances it; an earlier value would be stale at once.
std::optional<Waiter> join_wait(Cpu& c, s32 kind, s32 object_id) {
    block_current(c, kind, object_id);
    Thread* t = current_thread();
    if (t == nullptr || t->status != kWait) return std::nullopt;
    return Waiter{t->id, t->wait_serial};
}

void write_words(u32 address, std::initializer_list<u32> words) {
    for (u32 w : words) {
        write32(address, w);
        address += 4;
    }
}

// The returned thread is off the list but still waiting, so the caller must release it: no later
// walk of this list will find it.
Thread* take_waiter(WaiterList& list) {
    while (!list.empty()) {
        const Waiter w = list.front();
        list.pop_front();
        if (Thread* t = waiting_thread(w)) return t;
    }
    return nullptr;
}

namespace {

Semaphore* find_semaphore(Cpu& c, u32 id) { return find_object(semaphores, c, id, kErrorUnknownSemaphore); }

void signal(Cpu& c, bool interrupt) {
    Semaphore* s = find_semaphore(c, c.gpr[kA0]);
    if (s == nullptr) return;
    c.gpr[kV0] = 0;
    if (Thread* t = take_waiter(s->waiters)) {
        release_wait(t, 0);
        if (!interrupt) request_reschedule();
        return;
    }
    // A max of 0 or less leaves only the largest s32 as the limit, which keeps the increment from
    // overflowing. At the limit the signal still answers 0: with max 1 and count 1, count stays 1.
    const s32 limit = s->max > 0 ? s->max : std::numeric_limits<s32>::max();
    if (s->count < limit) ++s->count;
}

void refer_status(Cpu& c) {
    Semaphore* s = find_semaphore(c, c.gpr[kA0]);
    if (s == nullptr) return;
    write_words(c.gpr[kA1], {s->attr, s->option, 0, static_cast<u32>(s->max), static_cast<u32>(s->count),
                             live_waiters(s->waiters)});
    c.gpr[kV0] = 0;
}

}  // namespace

void install_thsemap() {
    semaphores.clear();
    next_object_id = 1;
    register_native_library("thsemap", 0x101);
    def("thsemap", 4, "CreateSema", [](Cpu& c) {
        const u32 block = c.gpr[kA0];
        Semaphore s;
        s.attr = read32(block);
        s.option = read32(block + 4);
        s.count = static_cast<s32>(read32(block + 8));
        s.max = static_cast<s32>(read32(block + 12));
        insert_object(semaphores, std::move(s), c);
    });
    def("thsemap", 5, "DeleteSema", [](Cpu& c) {
        Semaphore* s = find_semaphore(c, c.gpr[kA0]);
        if (s == nullptr) return;
        release_all(s->waiters, kErrorWaitDeleted);
        semaphores.erase(static_cast<s32>(c.gpr[kA0]));
        request_reschedule();
        c.gpr[kV0] = 0;
    });
    def("thsemap", 6, "SignalSema", [](Cpu& c) { signal(c, false); });
    def("thsemap", 7, "iSignalSema", [](Cpu& c) { signal(c, true); });
    def("thsemap", 8, "WaitSema", [](Cpu& c) {
        const s32 id = static_cast<s32>(c.gpr[kA0]);
        Semaphore* s = find_semaphore(c, c.gpr[kA0]);
        if (s == nullptr) return;
        // Set before join_wait, which copies the registers into the thread's saved state;
        // release_wait later writes the result of the wait over this v0.
        c.gpr[kV0] = 0;
        if (s->count > 0) {
            --s->count;
            return;
        }
        drop_stale(s->waiters);
        if (std::optional<Waiter> w = join_wait(c, kWaitSemaphore, id)) {
            s->waiters.push_back(*w);
        } else {
            // Where no thread can wait, the caller must not go on as if it held the semaphore.
            c.gpr[kV0] = kErrorSemaphoreZero;
        }
    });
    def("thsemap", 9, "PollSema", [](Cpu& c) {
        Semaphore* s = find_semaphore(c, c.gpr[kA0]);
        if (s == nullptr) return;
        // Unlike WaitSema, a poll does not join the waiters: a count of 0 or less is answered at
        // once.
        if (s->count <= 0) {
            c.gpr[kV0] = kErrorSemaphoreZero;
            return;
        }
        --s->count;
        c.gpr[kV0] = 0;
    });
    def("thsemap", 11, "ReferSemaStatus", refer_status);
    def("thsemap", 12, "iReferSemaStatus", refer_status);
}

}  // namespace ps2::iop::kernel
