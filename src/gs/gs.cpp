#include "gs/gs.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "common/env.h"
#include "common/log.h"
#include "dma/ring.h"
#include "ee/hw/hw.h"
#include "ee/run_loop.h"
#include "gpu/gpu.h"
#include "gs/capture.h"
#include "gs/state.h"
#include "gs/transfer.h"
#include "state/stream.h"

// The emulation side of the GS: the privileged registers the EE reads and writes, the events GS
// packets raise and the vertical sync.
namespace ps2::gs {

// Revision and id in the top half, as the console reports them after reset.
constexpr u64 kCsrAtReset = 0x551B4000;
// The console's kernel leaves every GS interrupt masked until the game unmasks one.
constexpr u64 kImrAtReset = 0x7F00;

struct PrivilegedRegs {
    u64 pmode = 0;
    u64 smode1 = 0;
    u64 smode2 = 0;
    u64 srfsh = 0;
    u64 synch1 = 0;
    u64 synch2 = 0;
    u64 syncv = 0;
    u64 dispfb1 = 0;
    u64 display1 = 0;
    u64 dispfb2 = 0;
    u64 display2 = 0;
    u64 extbuf = 0;
    u64 extdata = 0;
    u64 extwrite = 0;
    u64 bgcolor = 0;
    u64 csr = kCsrAtReset;
    u64 imr = kImrAtReset;
    u64 busdir = 0;
    u64 siglblid = 0;  // SIGID bits 0-31, LBLID bits 32-63
};

namespace {

constexpr u64 kCsrSignal = 1u << 0;
constexpr u64 kCsrFinish = 1u << 1;
constexpr u64 kCsrVsint = 1u << 3;
constexpr u64 kCsrEvents = 0x1F;
constexpr u64 kCsrReset = 1u << 9;
constexpr u32 kCsrFieldShift = 13;
constexpr u64 kImrSignalMask = 1u << 8;
constexpr u64 kImrFinishMask = 1u << 9;
constexpr u64 kImrVsyncMask = 1u << 11;
constexpr u32 kImrEventShift = 8;
constexpr u32 kSignal = 0x60;
constexpr u32 kFinish = 0x61;
constexpr u32 kLabel = 0x62;

// Files before this version kept CSR, IMR and a table of the other registers by address, and no
// drawing state.
constexpr u32 kDrawingStateVersion = 11;
// Files from this version on carry local memory and the (empty) GPU copy behind the drawing state.
constexpr u32 kLocalMemoryVersion = 13;

// The hand-back of a synchronous request to the render thread (the snapshot section, the end-of-run
// dumps): raised (acq_rel) after the body ran there and waited on by the emulation thread; the error
// text is written before the raise and read after it.
std::atomic<u32> section_done{0};
std::string section_error;

// Runs a record's body on the render thread after every GS record posted before it, and waits for it.
bool run_on_render_thread(s32 kind, const void* payload, u32 length) {
    section_error.clear();
    const u32 seen = section_done.load(std::memory_order_acquire);
    if (!hw::gs_ring_post(kind, 0, 0, payload, length)) return false;
    while (section_done.load(std::memory_order_acquire) == seen) hw::wait_on_value(section_done, seen);
    return true;
}

void render_thread_done() {
    section_done.fetch_add(1, std::memory_order_acq_rel);
    hw::wake_all(section_done);
}

void print_stats() {
    capture_end_of_run();
    if (const char* text = env_text("PS2_DUMP_VRAM")) dump_vram(text);
    gpu::print_stats();
    std::string line;
    for (u32 n = 0; n < 128; ++n) {
        if (const u64 count = register_write_count(n)) {
            char item[32];
            std::snprintf(item, sizeof item, " %02X:%llu", n, static_cast<unsigned long long>(count));
            line += item;
        }
    }
    log("[gs] %llu primitives drawn, register writes:%s\n", static_cast<unsigned long long>(primitive_count()),
        line.c_str());
}

PrivilegedRegs regs;
VertexHook installed_hook = nullptr;
u8 field_bit = 0;
u32 pending_finish = 0;

struct RegisterSlot {
    u32 offset;
    u64 PrivilegedRegs::*field;
    const char* trace;  // the PS2_TRACE_DISPLAY name, null when untraced
    bool readable;
};

constexpr RegisterSlot kSlots[] = {
    {0x0000, &PrivilegedRegs::pmode, "pmode", false},
    {0x0010, &PrivilegedRegs::smode1, nullptr, false},
    {0x0020, &PrivilegedRegs::smode2, "smode2", false},
    {0x0030, &PrivilegedRegs::srfsh, nullptr, false},
    {0x0040, &PrivilegedRegs::synch1, nullptr, false},
    {0x0050, &PrivilegedRegs::synch2, nullptr, false},
    {0x0060, &PrivilegedRegs::syncv, nullptr, false},
    {0x0070, &PrivilegedRegs::dispfb1, "dispfb1", false},
    {0x0080, &PrivilegedRegs::display1, "display1", false},
    {0x0090, &PrivilegedRegs::dispfb2, "dispfb2", false},
    {0x00A0, &PrivilegedRegs::display2, "display2", false},
    {0x00B0, &PrivilegedRegs::extbuf, nullptr, false},
    {0x00C0, &PrivilegedRegs::extdata, nullptr, false},
    {0x00D0, &PrivilegedRegs::extwrite, nullptr, false},
    {0x00E0, &PrivilegedRegs::bgcolor, nullptr, false},
    {0x1000, &PrivilegedRegs::csr, nullptr, true},
    {0x1010, &PrivilegedRegs::imr, nullptr, true},
    {0x1040, &PrivilegedRegs::busdir, nullptr, true},
    {0x1080, &PrivilegedRegs::siglblid, nullptr, true},
};

const RegisterSlot* slot_at(u32 offset) {
    for (const RegisterSlot& slot : kSlots) {
        if (slot.offset == offset) return &slot;
    }
    return nullptr;
}

void raise_unless(u64 mask_bit) {
    if ((regs.imr & mask_bit) == 0) hw::raise_intc(0);
}

void write_csr(u64 value) {
    regs.csr &= ~(value & kCsrEvents);
    // A FINISH that arrived while the last one was still flagged comes back once it is cleared.
    if ((value & kCsrFinish) != 0 && pending_finish > 0) {
        --pending_finish;
        regs.csr |= kCsrFinish;
        raise_unless(kImrFinishMask);
    }
    if ((value & kCsrReset) != 0) {
        pending_finish = 0;
        regs.csr = kCsrAtReset;
        if (hw::render_ring_active()) {
            hw::gs_ring_post(hw::kRecordGsSoftReset, 0, 0, nullptr, 0);
        } else {
            soft_reset_renderer();
        }
    }
}

void write_imr(u64 value) {
    regs.imr = value;
    const u64 unmasked = ~(regs.imr >> kImrEventShift) & kCsrEvents;
    if ((regs.csr & unmasked) != 0) hw::raise_intc(0);
}

void store(const RegisterSlot& slot, u64 value) {
    static const bool trace = env_switch("PS2_TRACE_DISPLAY");
    u64& stored = regs.*slot.field;
    if (trace && slot.trace != nullptr && value != stored) {
        log("[gs] %s 0x%llX\n", slot.trace, static_cast<unsigned long long>(value));
    }
    stored = value;
}

// The value's bits 32-63 choose which of bits 0-31 it replaces in a 32-bit half of SIGLBLID.
void masked_id(u32 shift, u64 value) {
    const u64 mask = (value >> 32) << shift;
    regs.siglblid = (regs.siglblid & ~mask) | ((value << shift) & mask);
}

void move_transfer_state(state::Stream& s) {
    TransferState& t = transfer_state();
    u8 active = t.active ? 1 : 0;
    u8 reserved[3] = {};
    s.io_field(active);
    s.io(reserved, sizeof reserved);
    s.io_field(t.x);
    s.io_field(t.y);
    s.io(t.reserved, sizeof t.reserved);
    u8 partial_reserved = 0;
    s.io(t.partial, sizeof t.partial);
    s.io_field(partial_reserved);
    s.io_field(t.partial_bytes);
    if (s.saving) return;
    t.active = active != 0;
    // A file cannot hold more of a pixel than there is room for.
    if (t.partial_bytes > sizeof t.partial) t.partial_bytes = 0;
}

// The layout before the drawing state was saved: CSR with FIELD inside, IMR, then the other
// registers by their full address.
void load_before_drawing_state(state::Stream& s) {
    std::map<u32, u64> by_address;
    s.io_field(regs.csr);
    s.io_field(regs.imr);
    s.io_map(by_address);
    field_bit = static_cast<u8>((regs.csr >> kCsrFieldShift) & 1);
    regs.csr &= ~(u64{1} << kCsrFieldShift);
    for (const auto& [address, value] : by_address) {
        const RegisterSlot* slot = (address & 0xF) == 0 ? slot_at(address & 0x1FF0) : nullptr;
        if (slot != nullptr) regs.*slot->field = value;
    }
    pending_finish = 0;
    std::memset(&registers(), 0, sizeof(RegisterState));
    bump_state_generation();
}

}  // namespace

void set_vertex_hook(VertexHook hook) { installed_hook = hook; }

VertexHook vertex_hook() { return installed_hook; }

u16 fixed_x(float x, float ofx) {
    const float v = (x + ofx) * 16.0f + 0.5f;
    // The comparisons also catch a NaN, which would otherwise be undefined to convert.
    if (!(v > 0.0f)) return 0;
    if (!(v < 65535.0f)) return 65535;
    return static_cast<u16>(v);
}

void reset() {
    reset_readback();
    regs.csr = kCsrAtReset;
    regs.imr = kImrAtReset;
    pending_finish = 0;
    if (hw::render_ring_active()) {
        hw::gs_ring_post(hw::kRecordGsReset, 0, 0, nullptr, 0);
    } else {
        reset_renderer();
    }
}

DisplayRegs display_registers() {
    return {regs.pmode, regs.smode2, regs.dispfb1, regs.dispfb2, regs.display1, regs.display2};
}

void finish_gpu() { gpu::finish(); }

void dump_stats() {
    // Local memory belongs to the render thread while it runs.
    if (!hw::render_ring_active() || !run_on_render_thread(hw::kRecordGsEndOfRun, nullptr, 0)) print_stats();
}

void dump_stats_on_render_thread() {
    print_stats();
    render_thread_done();
}

u64 read_privileged(u32 address) {
    if ((address & 0xF) != 0) return 0;
    const RegisterSlot* slot = slot_at(address & 0x1FF0);
    if (slot == nullptr || !slot->readable) return 0;
    if (slot->field == &PrivilegedRegs::csr) return regs.csr | u64{field_bit} << kCsrFieldShift;
    return regs.*slot->field;
}

void write_privileged(u32 address, u64 value) {
    const RegisterSlot* slot = slot_at(address & 0x1FF0);
    if (slot == nullptr) return;
    if (slot->field == &PrivilegedRegs::csr) return write_csr(value);
    if (slot->field == &PrivilegedRegs::imr) return write_imr(value);
    store(*slot, value);
}

void write_event_register(u32 number, u64 value) {
    switch (number) {
    case kSignal:
        masked_id(0, value);
        regs.csr |= kCsrSignal;
        raise_unless(kImrSignalMask);
        break;
    case kFinish:
        if ((regs.csr & kCsrFinish) != 0) {
            ++pending_finish;
            break;
        }
        regs.csr |= kCsrFinish;
        raise_unless(kImrFinishMask);
        break;
    case kLabel:
        masked_id(32, value);
        break;
    default:
        break;
    }
}

void vsync(bool start) {
    if (!start) return;
    field_bit ^= 1;
    regs.csr |= kCsrVsint;
    raise_unless(kImrVsyncMask);
    // The GPU renderer submits its queued work once a frame, on the thread that owns it; the capture
    // follows the frames on that side too, so the record carries the frame number.
    const u64 frame = frame_count();
    if (!hw::render_ring_active()) {
        gpu::flush();
        return capture_vblank(frame);
    }
    hw::gs_ring_post(hw::kRecordVsyncFlush, static_cast<s32>(frame), static_cast<s32>(frame >> 32), nullptr, 0);
}

u32 field() { return field_bit; }

void save_state(state::Stream& s) {
    s.section("gs");
    if (!hw::render_ring_active()) return serialize_state(s);
    // The drawing state belongs to the render thread: the body runs there while this thread waits,
    // after every GS record posted before it.
    state::Stream* stream = &s;
    if (!run_on_render_thread(hw::kRecordGsSnapshot, &stream, sizeof stream)) {
        throw std::runtime_error("the render ring did not take the GS section");
    }
    if (!section_error.empty()) throw std::runtime_error(section_error);
}

void save_state_on_render_thread(const u8* payload, u32 length) {
    state::Stream* stream = nullptr;
    if (length >= sizeof stream) std::memcpy(&stream, payload, sizeof stream);
    if (stream != nullptr) {
        try {
            serialize_state(*stream);
        } catch (const std::exception& e) {
            section_error = e.what();
        }
    }
    render_thread_done();
}

void serialize_state(state::Stream& s) {
    if (!s.saving && s.version < kDrawingStateVersion) return load_before_drawing_state(s);
    RegisterState& drawing = registers();
    s.io_field(drawing);
    // A file may name any count; the queue has three slots.
    if (!s.saving && drawing.queued > 3) drawing.queued = 0;
    bump_state_generation();
    for (u64* r : {&regs.pmode, &regs.smode1, &regs.smode2, &regs.srfsh, &regs.synch1, &regs.synch2, &regs.syncv,
                   &regs.dispfb1, &regs.dispfb2, &regs.display1, &regs.display2, &regs.extbuf, &regs.extdata,
                   &regs.extwrite, &regs.bgcolor, &regs.csr, &regs.imr, &regs.busdir, &regs.siglblid}) {
        s.io_field(*r);
    }
    s.io_field(pending_finish);
    u64 primitives = primitive_count();
    s.io_field(primitives);
    if (!s.saving) set_primitive_count(primitives);
    s.io_field(field_bit);
    if (!s.saving) field_bit &= 1;
    move_transfer_state(s);
    if (s.version < kLocalMemoryVersion) return;
    // The render thread draws on once the section is done, so with threaded rendering the writer
    // must copy local memory now rather than note where it lies.
    if (hw::render_ring_active()) {
        s.io(local_memory(), kLocalMemoryBytes);
    } else {
        s.io_memory(local_memory(), kLocalMemoryBytes);
    }
    // The GPU's copy of local memory and its CLUT store: scale 1 and none while only software draws;
    // a file saved with them loads here from local memory alone.
    u32 scale = 1;
    s.io_field(scale);
    std::vector<u32> gpu_words;
    s.io_list(gpu_words);
    s.io_list(gpu_words);
}

}  // namespace ps2::gs
