// EE counting semaphores: the only synchronisation objects of the EE kernel.
#include "common/log.h"
#include "ee/kernel/kernel.h"
#include "ee/store.h"

namespace ps2::kernel {

std::map<s32, Semaphore> semaphores;
// The pointers lead into nodes of the semaphores map, which stay put while other ids come and go.
// An entry goes stale once its own node is erased, so whoever adds, erases or reloads semaphores
// must call rebuild_sema_index afterwards.
std::array<Semaphore*, 256> sema_index{};

namespace {

constexpr s32 kMaxSemaId = 255;
constexpr s32 kDeleted = -425;

// Ids 0 to 255 are answered from the array without a map search. Any other id, such as -1 or 300,
// goes to the map, so it can never index outside the array.
Semaphore* indexed(s32 id) {
    if (id >= 0 && id <= kMaxSemaId) return sema_index[static_cast<std::size_t>(id)];
    auto it = semaphores.find(id);
    return it == semaphores.end() ? nullptr : &it->second;
}

Semaphore* mapped(s32 id) {
    auto it = semaphores.find(id);
    return it == semaphores.end() ? nullptr : &it->second;
}

// A waiter list entry whose thread has since been restarted, terminated or made to wait elsewhere
// holds no claim on a signal.
Thread* still_waiting(s32 thread_id, s32 sema_id) {
    Thread* t = find_thread(thread_id);
    if (t == nullptr) return nullptr;
    const bool waiting = t->status == kWait || t->status == kWaitSuspend;
    return waiting && t->wait_kind == kWaitSema && t->wait_id == sema_id ? t : nullptr;
}

}  // namespace

void rebuild_sema_index() {
    sema_index.fill(nullptr);
    for (auto& [id, s] : semaphores) {
        if (id >= 0 && id <= kMaxSemaId) sema_index[static_cast<std::size_t>(id)] = &s;
    }
}

void leave_wait_lists(s32 thread_id) {
    for (auto& [id, s] : semaphores) std::erase(s.waiters, thread_id);
}

void create_sema(ee::Cpu& c) {
    const u32 p = arg(c, 0);
    Semaphore s;
    s.max_count = static_cast<s32>(ee::load_sized<u32>(p + 4));
    s.initial_count = static_cast<s32>(ee::load_sized<u32>(p + 8));
    s.attr = ee::load_sized<u32>(p + 16);
    s.option = ee::load_sized<u32>(p + 20);
    s.count = s.initial_count;
    // Takes the lowest free id: with 0, 1 and 3 in use the new semaphore gets 2. Once 0 to 255 are
    // all taken, the loop ends at 256 and the call returns -1.
    s32 id = 0;
    while (id <= kMaxSemaId && semaphores.count(id) != 0) ++id;
    if (id > kMaxSemaId) return set_v0(c, -1);
    semaphores[id] = s;
    rebuild_sema_index();
    set_v0(c, id);
}

void delete_sema(ee::Cpu& c) {
    const s32 id = static_cast<s32>(arg(c, 0));
    Semaphore* s = mapped(id);
    if (s == nullptr) return set_v0(c, -1);
    // Each thread still waiting here resumes with -425 as the result of its wait. end_wait does
    // not touch the waiter list, so the loop may run over it.
    for (s32 waiter : s->waiters) {
        if (Thread* t = still_waiting(waiter, id)) end_wait(*t, kDeleted);
    }
    semaphores.erase(id);
    rebuild_sema_index();
    set_v0(c, id);
    reschedule(c);
}

// A signal goes straight to the first valid waiter and the count stays as it was; only when no
// waiter is left does the count rise. With waiters 5 and 7, where 5 has been restarted, 5 is
// dropped and 7 wakes.
void signal_sema(ee::Cpu& c, s32 id, bool interrupt_form) {
    Semaphore* s = indexed(id);
    if (s == nullptr) return set_v0(c, -1);
    set_v0(c, id);
    while (!s->waiters.empty()) {
        const s32 waiter = s->waiters.front();
        s->waiters.pop_front();
        Thread* t = still_waiting(waiter, id);
        if (t == nullptr) continue;
        end_wait(*t, id);
        if (!interrupt_form) reschedule(c);
        return;
    }
    ++s->count;
}

void wait_sema(ee::Cpu& c, s32 id) {
    Semaphore* s = indexed(id);
    if (s == nullptr) return set_v0(c, -1);
    // The result must be in place before block_current saves the registers. When the wait ends,
    // end_wait overwrites it in the saved context.
    set_v0(c, id);
    if (s->count > 0) {
        --s->count;
        return;
    }
    // The current thread is the one that was interrupted, so blocking here would put the wrong
    // code to sleep.
    if (in_handler) {
        log("[kernel] WaitSema(%d) inside an interrupt handler (ra 0x%08X, thread %d, handler 0x%08X)\n", id,
            c.gpr[ee::kRa].uw[0], current_thread_id, handler_stack.empty() ? 0u : handler_stack.back());
        return;
    }
    if (current_record() == nullptr) {
        log("[kernel] WaitSema(%d) with no current thread (ra 0x%08X)\n", id, c.gpr[ee::kRa].uw[0]);
        return;
    }
    // Waiters queue in order of arrival and signal_sema takes them from the front; thread priority
    // plays no part.
    s->waiters.push_back(current_thread_id);
    block_current(c, kWaitSema, id);
}

void poll_sema(ee::Cpu& c) {
    const s32 id = static_cast<s32>(arg(c, 0));
    Semaphore* s = mapped(id);
    if (s == nullptr || s->count <= 0) return set_v0(c, -1);
    --s->count;
    set_v0(c, id);
}

void refer_sema_status(ee::Cpu& c) {
    const s32 id = static_cast<s32>(arg(c, 0));
    Semaphore* s = mapped(id);
    if (s == nullptr) return set_v0(c, -1);
    const u32 out = arg(c, 1);
    const u32 words[6] = {static_cast<u32>(s->count), static_cast<u32>(s->max_count),
                          static_cast<u32>(s->initial_count), static_cast<u32>(s->waiters.size()),
                          s->attr, s->option};
    for (u32 i = 0; i < 6; ++i) ee::store32(out + 4 * i, words[i]);
    set_v0(c, id);
}

}  // namespace ps2::kernel
