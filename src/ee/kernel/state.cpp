/*
 * Saves and restores the EE kernel's state through one stream, with the same code serving both
 * directions and s.saving telling them apart. The order of the calls in save_state is the layout
 * of the data, so both directions depend on it. The semaphore index is not stored but rebuilt from
 * the table.
 */
#include <stdexcept>

#include "ee/kernel/kernel.h"
#include "state/stream.h"

namespace ps2::kernel {

namespace {

constexpr std::size_t kIdBytes = sizeof(s32);
constexpr std::size_t kSemaphoreBytes = kIdBytes + 5 * 4 + 4;

// Threads and alarms are stored as they are in memory.
template <typename Record>
void save_raw_records(state::Stream& s, std::map<s32, Record>& table) {
    s.io_table(table, kIdBytes + sizeof(Record), [](state::Stream& st, Record& record) { st.io_field(record); });
}

}  // namespace

void save_semaphore(state::Stream& s, Semaphore& sema) {
    s.io_field(sema.count);
    s.io_field(sema.max_count);
    s.io_field(sema.initial_count);
    s.io_field(sema.attr);
    s.io_field(sema.option);
    s.io_list(sema.waiters);
}

void save_handler_list(state::Stream& s, std::vector<Handler>& list) {
    const u32 n = s.io_count(list.size(), sizeof(Handler));
    // On loading, the list needs its full size first, because the raw transfer below writes
    // straight into its elements.
    if (!s.saving) list.assign(n, Handler{});
    s.io(list.data(), list.size() * sizeof(Handler));
}

void save_state(state::Stream& s) {
    s.section("eekern");
    // Neither in_handler nor handler_stack is stored, so a handler in progress could not be
    // resumed after a load.
    if (s.saving && (in_handler || !handler_stack.empty())) throw std::runtime_error("the EE is inside an interrupt handler");
    save_raw_records(s, threads);
    if (!s.saving) threads_changed = true;
    s.io_table(semaphores, kSemaphoreBytes, save_semaphore);
    // Loading changes the map's nodes, and the index must not keep pointers to the old ones.
    rebuild_sema_index();
    save_handler_list(s, intc_handlers);
    save_handler_list(s, dmac_handlers);
    save_raw_records(s, alarms);
    s.io_field(current_thread_id);
    s.io_field(next_handler_id);
    s.io_field(ready_counter);
    s.io_flag(reschedule_pending);
    s.io_list(fired_alarms);
    s.io_field(vsync_flag_address);
    s.io_field(vsync_csr_address);
    s.io_field(osd_config);
    s.io_field(boot_argc);
    s.io_field(boot_argv);
}

}  // namespace ps2::kernel
