#include "iop/libraries_state.h"

#include <algorithm>
#include <deque>

#include "iop/objects.h"
#include "iop/thbase.h"
#include "state/stream.h"

namespace ps2::iop::kernel {

namespace {

constexpr std::size_t kWord = 4;

// A loaded waiter joins the wait its thread is in now: thread records come back with fresh serials.
u32 current_serial(s32 thread) {
    const Thread* t = find_thread(thread);
    return t != nullptr ? t->wait_serial : 0;
}

// u32 count, then per waiter front first its thread id and what more_fields moves. Only threads still
// in the wait are saved, so a stale entry cannot turn into a live one when its thread's serial starts
// again after a load.
template <typename List, typename More>
void io_waiters(state::Stream& s, List& list, std::size_t entry_bytes, More more_fields) {
    if (s.saving) {
        u32 n = live_waiters(list);
        s.io_field(n);
        for (auto& w : list) {
            if (waiting_thread(w) == nullptr) continue;
            s.io_field(w.thread);
            more_fields(w);
        }
        return;
    }
    const u32 n = s.io_count(0, entry_bytes);
    list.assign(n, {});
    for (auto& w : list) {
        s.io_field(w.thread);
        more_fields(w);
        w.wait_serial = current_serial(w.thread);
    }
}

template <typename List>
void io_waiters(state::Stream& s, List& list) {
    io_waiters(s, list, kWord, [](auto&) {});
}

void io_semaphore(state::Stream& s, Semaphore& m) {
    s.io_field(m.count);
    s.io_field(m.max);
    s.io_field(m.attr);
    s.io_field(m.option);
    io_waiters(s, m.waiters);
}

void io_message_box(state::Stream& s, MessageBox& box) {
    s.io_field(box.attr);
    s.io_field(box.option);
    s.io_list(box.messages);
    io_waiters(s, box.waiters);
}

// A heap's blocks in ascending order: u32 count, then the addresses.
void io_heap(state::Stream& s, Heap& heap) {
    const u32 n = s.io_count(heap.size(), kWord);
    if (s.saving) {
        for (u32 block : heap) s.io_field(block);
        return;
    }
    heap.clear();
    for (u32 i = 0; i < n; ++i) {
        u32 block = 0;
        s.io_field(block);
        heap.insert(heap.end(), block);
    }
}

void io_fixed_pool(state::Stream& s, FixedPool& pool) {
    s.io_field(pool.attr);
    s.io_field(pool.option);
    s.io_field(pool.block_size);
    s.io_field(pool.block_count);
    s.io_field(pool.base);
    s.io_list(pool.free_blocks);
    io_waiters(s, pool.waiters);
}

void io_variable_pool(state::Stream& s, VariablePool& pool) {
    s.io_field(pool.attr);
    s.io_field(pool.option);
    s.io_field(pool.base);
    s.io_field(pool.size);
    s.io_map(pool.allocations);
    io_waiters(s, pool.waiters, 2 * kWord, [&s](VariablePoolRequest& r) { s.io_field(r.size); });
}

void io_alarm(state::Stream& s, Alarm& alarm) {
    s.io_field(alarm.handler);
    s.io_field(alarm.argument);
    s.io_flag(alarm.active);
    u8 padding[3] = {0, 0, 0};
    s.io(padding, sizeof padding);
}

// From format version 5 on the record carries the mode, the status and the interrupt-mode flag.
constexpr u32 kTimerModeVersion = 5;
constexpr std::size_t kTimerRecordBytes = 38;
constexpr std::size_t kOldTimerRecordBytes = 32;

void io_hard_timer(state::Stream& s, HardTimer& t) {
    s.io_field(t.compare);
    s.io_field(t.handler);
    s.io_field(t.argument);
    s.io_field(t.source);
    s.io_field(t.prescale);
    if (s.version >= kTimerModeVersion) {
        s.io_field(t.mode);
        s.io_field(t.status);
        s.io_flag(t.running);
        s.io_flag(t.interrupt_mode);
    } else {
        s.io_flag(t.running);
        u8 padding[3] = {0, 0, 0};
        s.io(padding, sizeof padding);
        t.mode = 0;
        t.status = 0;
        t.interrupt_mode = false;
    }
    s.io_field(t.generation);
}

constexpr u32 kVariablePoolVersion = 3;

}  // namespace

void save_libs(state::Stream& s) {
    s.section("ioplibs");
    // The least each record takes: its id, its fixed fields and the counts of its lists.
    s.io_table(semaphores, 6 * kWord, io_semaphore);
    s.io_table(event_flags, 5 * kWord, [](state::Stream& st, EventFlag& flag) {
        st.io_field(flag.bits);
        st.io_field(flag.attr);
        st.io_field(flag.option);
        io_waiters(st, flag.waiters);
    });
    s.io_table(message_boxes, 5 * kWord, io_message_box);
    s.io_table(fixed_pools, 8 * kWord, io_fixed_pool);
    if (s.version >= kVariablePoolVersion) s.io_table(variable_pools, 7 * kWord, io_variable_pool);
    s.io_table(heaps, 2 * kWord, io_heap);
    static_assert(sizeof(VblankHandler) == 3 * kWord, "edge, handler and argument, 12 bytes each");
    s.io_list(vblank_handlers);
    io_waiters(s, vblank_start_waiters);
    io_waiters(s, vblank_end_waiters);
    s.io_table(alarms, 8 + 12, io_alarm);
    const std::size_t timer_bytes = s.version >= kTimerModeVersion ? kTimerRecordBytes : kOldTimerRecordBytes;
    s.io_table(hard_timers, kWord + timer_bytes, io_hard_timer);
    if (!s.saving) {
        for (auto& [id, timer] : hard_timers) timer.id = id;
    }
    s.io_field(alarm_id_counter);
    s.io_field(next_object_id);
    s.io_field(rotation_counter);
    s.io_field(strtok_next);
    s.io_field(timer_id_counter);
    s.io(slice_directions, sizeof slice_directions);
}

}  // namespace ps2::iop::kernel
