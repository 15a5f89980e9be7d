#include "iop/state.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "cdvd/cdvd.h"
#include "cdvd/ioman.h"
#include "common/guest_span.h"
#include "iop/bus.h"
#include "iop/kernel.h"
#include "iop/libraries_state.h"
#include "iop/memory.h"
#include "iop/modules.h"
#include "sio2/sio2.h"
#include "spu2/spu2.h"
#include "state/stream.h"

namespace ps2::iop {

void save_state(state::Stream& s) {
    s.section("iop");
    s.io_field(cpu);
    s.io_memory(ram, kRamSize);
    kernel::save_state(s);
    kernel::save_libs(s);
    cdvd::save_state(s);
    cdvd::fsv_save_state(s);
    hw_save_state(s);
    sio2::save_state(s);
    spu2::save_state(s);
    kernel::io_save_state(s);
}

}  // namespace ps2::iop

namespace ps2::iop::kernel {

namespace {

constexpr std::size_t kWord = 4;
constexpr std::size_t kThreadBytes = kWord + 13 * kWord + 8 + sizeof(Cpu) + 6 * kWord + 1;
constexpr std::size_t kModuleBytes = 2 * kWord + kWord + 4 * kWord;
constexpr std::size_t kLibraryBytes = kWord + kWord;
constexpr std::size_t kHandlerBytes = 4 * kWord;
// Far beyond one catch-up of the IOP (an EE slice or an idle step is a few thousand IOP cycles).
constexpr u64 kFarIopCycles = u64{1} << 33;
constexpr std::size_t kEventBytes = 8 + 8 + sizeof(EventArgs);
constexpr u32 kJumpOpcode = 2;

void save_thread(state::Stream& s, Thread& t) {
    if (s.saving && t.exit_function) throw std::runtime_error("an IOP module is still starting");
    s.io_field(t.id);
    s.io_field(t.status);
    s.io_field(t.priority);
    s.io_field(t.initial_priority);
    s.io_field(t.entry);
    s.io_field(t.stack);
    s.io_field(t.stack_size);
    s.io_field(t.gp);
    s.io_field(t.attr);
    s.io_field(t.option);
    s.io_field(t.wakeup_count);
    s.io_field(t.wait_kind);
    s.io_field(t.wait_value);
    s.io_field(t.ready_stamp);
    s.io_field(t.saved);
    s.io_field(t.rpc_queue);
    s.io_field(t.rpc_request);
    s.io_field(t.event_pattern);
    s.io_field(t.event_mode);
    s.io_field(t.event_result_address);
    s.io_field(t.message_result_address);
    s.io_flag(t.intr_suspended);
}

void save_module(state::Stream& s, Module& m) {
    s.io_field(m.id);
    s.io_text(m.name);
    s.io_field(m.base);
    s.io_field(m.size);
    s.io_field(m.entry);
    s.io_field(m.gp);
}

void save_interrupt_handler(state::Stream& s, IntrHandler& h) {
    s.io_field(h.handler);
    s.io_field(h.argument);
    s.io_field(h.mode);
}

bool has_handler(s32 kind) { return kind > 0 && kind < kEventKinds && event_handlers[kind] != nullptr; }

void save_events(state::Stream& s) {
    std::vector<Event> in_order;
    if (s.saving) {
        for (const Event& e : event_heap) {
            // A callable cannot be written; only events that dispatch by kind survive a snapshot.
            if (e.args.kind == 0) throw std::runtime_error("an IOP event cannot be saved");
            in_order.push_back({e.due, e.sequence, e.args, {}});
        }
        std::sort(in_order.begin(), in_order.end(), [](const Event& a, const Event& b) {
            return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
        });
    }
    const u32 n = s.io_count(in_order.size(), kEventBytes);
    if (!s.saving) in_order.resize(n);
    for (Event& e : in_order) {
        s.io_field(e.due);
        s.io_field(e.sequence);
        s.io_field(e.args);
        // An event whose kind this build cannot dispatch would wait in the heap and do nothing.
        if (!s.saving && !has_handler(e.args.kind)) {
            throw std::runtime_error("an IOP event of kind " + std::to_string(e.args.kind) + " has no handler");
        }
    }
    if (s.saving) return;
    clear_events();
    for (Event& e : in_order) insert_event(std::move(e));
}

void save_scalars(state::Stream& s) {
    s.io_field(current_id);
    s.io_field(next_thread_id);
    s.io_field(next_module_id);
    s.io_field(ready_counter);
    s.io_flag(reschedule_requested);
    s.io_field(kernel_area_next);
    s.io_field(event_sequence);
    s.io_field(cycle_count);
    s.io_field(target_cycles);
    s.io_field(ee_remainder);
    // Every catch-up ends with the clock at its target; a target far ahead would run the IOP for ever.
    if (!s.saving && target_cycles > cycle_count && target_cycles - cycle_count > kFarIopCycles) {
        throw std::runtime_error("the IOP's target cycle " + std::to_string(target_cycles) + " lies far ahead of its clock at " +
                                 std::to_string(cycle_count));
    }
    bool suspended = intr_suspended();
    s.io_flag(suspended);
    set_intr_suspended(suspended);
    s.io_flag(guest_call_returned);
    s.io_field(guest_return_stub);
    s.io_field(thread_return_stub);
}

// HLE ids belong to the running build, not to the file: every trap of a loaded module is rewritten
// from its (library, number) pair, and every native stub from its id.
void rebind_module_traps(const Module& m) {
    // Only the part of the image that lies in IOP RAM is scanned, whatever base and size the file gives.
    const u64 end = m.base + clip_span(m.base, m.size, kRamSize);
    for (u64 a = m.base; a + 20 <= end; a += 4) {
        if (ram_read32(static_cast<u32>(a)) != kImportMagic) continue;
        std::string library;
        for (u32 i = 0; i < 8; ++i) {
            const char c = static_cast<char>(ram[a + 12 + i]);
            if (c == 0) break;
            library.push_back(c);
        }
        for (u64 stub = a + 20; stub + 8 <= end; stub += 8) {
            const u32 first = ram_read32(static_cast<u32>(stub));
            const u32 second = ram_read32(static_cast<u32>(stub + 4));
            if ((first >> 26) == kJumpOpcode && second == 0) continue;
            if (first < kHleTrap || (second & 0xFFFF0000) != kStubNumber) break;
            const s32 id = hle_id_for(library, second & 0xFFFF);
            ram_write32(static_cast<u32>(stub), kHleTrap | static_cast<u32>(id));
        }
    }
}

void rebind_traps() {
    for (const auto& [id, m] : modules) rebind_module_traps(m);
    for (const NativeStub& stub : native_stubs) ram_write32(stub.address, kHleTrap | static_cast<u32>(stub.id));
}

}  // namespace

void save_state(state::Stream& s) {
    s.section("iopkern");
    if (s.saving && in_guest_call()) throw std::runtime_error("the IOP is inside a guest call");
    s.io_table(threads, kThreadBytes, save_thread);
    s.io_table(modules, kModuleBytes, save_module);
    s.io_table(guest_libraries, kLibraryBytes, [](state::Stream& st, u32& table) { st.io_field(table); });
    s.io_map(allocations);
    s.io_table(interrupt_handlers, kHandlerBytes, save_interrupt_handler);
    save_events(s);
    save_scalars(s);
    if (!s.saving) rebind_traps();
}

}  // namespace ps2::iop::kernel
