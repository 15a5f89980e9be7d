/*
 * Applies GS register writes to the drawing state and turns vertex writes into primitives.
 * write_register counts a write, marks the drawing state as changed unless it is vertex data, and
 * dispatches through a table of handlers; write_packed unpacks 16-byte items and either stores
 * them directly or passes them to write_register. A position write latches the current colour and
 * texture coordinates into the vertex queue, and a full queue goes through the optional hook to
 * the active renderer and then to the capture. init chooses that renderer once and builds the
 * pixel tables, so it must run before CLUT loads read local memory.
 */
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "common/env.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "dma/ring.h"
#include "gpu/gpu.h"
#include "gs/capture.h"
#include "gs/gs.h"
#include "gs/renderer.h"
#include "gs/state.h"
#include "gs/transfer.h"

// The render side of general register writes: the register file, the vertex queue and its kick, and
// the CLUT loads that TEX0 and TEX2 ask for.
namespace ps2::gs {

namespace {

// Not owned; while set it overrides the choice by mode, so it has to outlive its use here.
Renderer* installed_renderer = nullptr;
bool initialised = false;
// 0 draws in software, 1 on both renderers and 2 on the GPU alone. Stays 0 when the GPU cannot be
// started.
u32 mode = 0;

// Written only by the render side; other threads read them for the title and the end-of-run line,
// so they are atomics that the one writer bumps with a relaxed load and store (no locked add).
std::atomic<u64> primitives{0};
// Indexed by register number modulo 128. Resets leave these running, unlike the primitive count.
std::array<std::atomic<u64>, 128> write_counts{};

void bump(std::atomic<u64>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
// The CLUT compare registers of CLD 4 and 5; the first such load always happens, and no reset or
// snapshot touches them.
u32 cbp0 = 0xFFFFFFFF;
// A CBP has 14 bits, so this start value can never equal one and the first compare fails.
u32 cbp1 = 0xFFFFFFFF;

constexpr u32 kTraceWindow = 100000;

struct SequenceTrace {
    bool on = false;
    u64 start = 0;
};

// Text that is not a number, or a negative one, still turns the trace on and starts it at 0.
SequenceTrace parse_sequence_trace(const char* text) {
    if (text == nullptr) return {};
    const long long start = std::strtoll(text, nullptr, 10);
    return {true, start > 0 ? static_cast<u64>(start) : 0};
}

// The environment is read at the first call only; later changes to the variable have no effect.
const SequenceTrace& sequence_trace() {
    static const SequenceTrace trace = parse_sequence_trace(env_text("PS2_TRACE_GSSEQ"));
    return trace;
}

// Register writes and PACKED items count separately; the first of each is 1.
void trace_write(u64& counter, u32 number, u64 value) {
    const SequenceTrace& trace = sequence_trace();
    if (!trace.on) return;
    ++counter;
    // Testing the lower bound first keeps the unsigned subtraction from wrapping. A start of 500
    // logs writes 500 to 100499.
    if (counter >= trace.start && counter - trace.start < kTraceWindow) {
        log("[gs] w %02X %016llX\n", number, static_cast<unsigned long long>(value));
    }
}

// A PACKED item that ends in write_register advances both counters and is logged twice, once with
// its descriptor and once with the register number.
u64 register_trace_count = 0;
u64 packed_trace_count = 0;

// Vertices a primitive of each PRIM type needs; type 7 completes at every vertex.
constexpr u32 kVerticesNeeded[8] = {1, 2, 2, 3, 3, 3, 2, 1};
enum PrimType : u32 { kLineStrip = 2, kTriangleStrip = 4, kTriangleFan = 5 };

float as_float(u32 bits) { return std::bit_cast<float>(bits); }

// Bit 9 of the attributes in force selects the context, so PRMODE can switch it as well as PRIM.
const Context& context_of(const RegisterState& state) { return state.context[(effective_attributes(state) >> 9) & 1]; }

// The vertex hook sees positions in pixels relative to the frame and may move them sideways only.
// Returns the vertices to draw: the queue itself, or the hook's copy with its X values.
const Vertex* apply_vertex_hook(const RegisterState& state, u32 needed, Vertex (&moved)[3]) {
    const VertexHook hook = vertex_hook();
    if (hook == nullptr) return state.queue;
    const Context& context = context_of(state);
    const PacketInfo& packet = packet_info();
    // Offsets and vertex positions are fixed point with four fraction bits. An offset of 0x7000 is
    // 1792 pixels, so a vertex X of 0x7100 (1808) reaches the hook as 16.
    const float ofx = static_cast<float>(context.xyoffset & 0xFFFF) / 16.0f;
    const float ofy = static_cast<float>((context.xyoffset >> 32) & 0xFFFF) / 16.0f;
    VertexHookInfo record{};
    record.path = packet.path;
    record.prim = static_cast<u32>(effective_attributes(state) & 0x7FF);
    record.count = static_cast<s32>(needed);
    for (u32 i = 0; i < needed; ++i) {
        const Vertex& v = state.queue[i];
        record.q[i] = v.q;
        record.z[i] = v.z;
        record.x[i] = static_cast<float>(v.x) / 16.0f - ofx;
        record.y[i] = static_cast<float>(v.y) / 16.0f - ofy;
    }
    record.frame = static_cast<u32>(context.frame);
    record.ofx = ofx;
    record.packet_left = packet.min_x - ofx;
    record.packet_right = packet.max_x - ofx;
    record.texture_runs = packet.count;
    record.tex0 = context.tex0;
    // When the hook declines, the queue is drawn as it stands, whatever the hook wrote into its
    // record.
    if (!hook(record)) return state.queue;
    for (u32 i = 0; i < needed; ++i) {
        moved[i] = state.queue[i];
        // Only x is taken back from the record; the other fields come from the queue, so changes
        // to them are lost. The queue keeps the unmoved X, so a strip's shared vertices reach the
        // hook unadjusted next time.
        moved[i].x = fixed_x(record.x[i], ofx);
    }
    return moved;
}

// Draws once the queue holds enough vertices for the PRIM type, then drops those the next
// primitive does not share. The second step also runs when draw is false, so a vertex that does
// not draw still moves a strip or fan along.
void vertex_kick(bool draw) {
    RegisterState& state = registers();
    const u32 type = static_cast<u32>(state.prim & 7);
    const u32 needed = kVerticesNeeded[type];
    if (state.queued < needed) return;
    if (draw) {
        // Backing store for the hook's copy; the pointer below may refer to it, so it has to live
        // until the capture has read the vertices.
        Vertex moved[3];
        const Vertex* vertices = apply_vertex_hook(state, needed, moved);
        renderer().draw_primitive(state, vertices, needed);
        capture_draw(state, vertices, needed);
        bump(primitives);
    }
    // After vertices A, B, C a triangle strip keeps B, C and a fan keeps A, C, so one more vertex
    // completes the next triangle. Separate primitives start from an empty queue.
    Vertex* q = state.queue;
    switch (type) {
    case kLineStrip:
        q[0] = q[1];
        state.queued = 1;
        break;
    case kTriangleStrip:
        q[0] = q[1];
        q[1] = q[2];
        state.queued = 2;
        break;
    case kTriangleFan:
        q[1] = q[2];  // vertex 0 stays the centre
        state.queued = 2;
        break;
    default:
        state.queued = 0;
        break;
    }
}

void add_vertex(u32 x, u32 y, u32 z, u8 f, bool draw) {
    RegisterState& state = registers();
    // A loaded snapshot may hold a count of 3. Holding the slot at 2 then overwrites the last
    // vertex instead of running past the queue.
    const u32 slot = state.queued < 2 ? state.queued : 2;
    state.queued = slot + 1;
    Vertex& v = state.queue[slot];
    v.x = x;
    v.y = y;
    v.z = z;
    v.f = f;
    // Colour, Q and texture coordinates are copied at the moment of the position write, so they
    // must be written before it; later writes affect only later vertices.
    v.rgba = static_cast<u32>(state.rgbaq);
    v.q = as_float(static_cast<u32>(state.rgbaq >> 32));
    v.s = as_float(static_cast<u32>(state.st));
    v.t = as_float(static_cast<u32>(state.st >> 32));
    v.u = static_cast<u32>(state.uv & 0x3FFF);
    v.v = static_cast<u32>((state.uv >> 16) & 0x3FFF);
    vertex_kick(draw);
}

// Copies palette entries from local memory into the state's CLUT as raw pixel values of format
// psm. The source is either a row placed by TEXCLUT (csm 1) or a block arrangement starting at
// cbp.
void clut_pixels(u32 psm, u32 cbp, u32 entries, u32 csm, u32 csa) {
    RegisterState& state = registers();
    const s32 bp = static_cast<s32>(cbp);
    if (csm == 1) {
        const u64 texclut = state.texclut;
        const u32 cbw = static_cast<u32>(texclut & 0x3F);
        // COU counts in units of 16 pixels, while COV below is a plain line number.
        const s32 cou = static_cast<s32>((texclut >> 6) & 0x3F) * 16;
        const s32 cov = static_cast<s32>((texclut >> 12) & 0x3FF);
        for (u32 k = 0; k < entries; ++k) {
            // The modulo wraps a load that starts high: csa 31 with 256 entries begins at 496 and
            // goes on at 0 after 16 entries.
            state.clut[(csa * 16 + k) % 512] = read_pixel(psm, bp, cbw, cou + static_cast<s32>(k), cov);
        }
        return;
    }
    if (entries == 256) {
        // Each 16 x 2 strip holds two runs of eight entries side by side.
        for (u32 k = 0; k < 256; ++k) {
            // Entry 24 lies at x 8, y 1 and entry 40 at x 0, y 3. csa plays no part in a load of
            // 256 entries.
            const u32 x = k % 8 + ((k / 16) % 2) * 8;
            const u32 y = (k / 32) * 2 + (k / 8) % 2;
            state.clut[k] = read_pixel(psm, bp, 1, static_cast<s32>(x), static_cast<s32>(y));
        }
        return;
    }
    for (u32 k = 0; k < 16; ++k) {
        // Sixteen entries form an 8 x 2 rectangle. Only the low four bits of csa count, so the
        // target stays within the first 256 entries.
        state.clut[(csa % 16) * 16 + k] = read_pixel(psm, bp, 1, static_cast<s32>(k % 8), static_cast<s32>(k / 8));
    }
}

// The CLD field decides whether a TEX0 or TEX2 write loads the palette. 1 loads, 2 and 3 load and
// remember the CBP, 4 and 5 load only if the CBP differs from the remembered one, and the rest
// load nothing. With 4 or 5, new palette data at the same address is therefore not picked up.
void load_clut(u64 tex0) {
    const u32 cbp = static_cast<u32>((tex0 >> 37) & 0x3FFF);
    const u32 cld = static_cast<u32>(tex0 >> 61);
    switch (cld) {
    case 1:
        break;
    case 2:
        cbp0 = cbp;
        break;
    case 3:
        cbp1 = cbp;
        break;
    case 4:
        if (cbp == cbp0) return;
        cbp0 = cbp;
        break;
    case 5:
        if (cbp == cbp1) return;
        cbp1 = cbp;
        break;
    default:
        return;
    }
    // The GPU side gets its own load, but the CLUT in the register state is filled in every mode.
    if (gpu_mode() != 0) gpu::load_clut(tex0, static_cast<u32>(registers().texclut));
    const u32 psm = static_cast<u32>((tex0 >> 20) & 0x3F);
    // Bit 3 of the format is masked out, so 0x13 and 0x1B are treated alike and both take 256
    // entries.
    const u32 entries = (psm & 0x37) == kPsmT8 ? 256 : 16;
    clut_pixels(static_cast<u32>((tex0 >> 51) & 0xF), cbp, entries, static_cast<u32>((tex0 >> 55) & 1),
                static_cast<u32>((tex0 >> 56) & 0x1F));
}

// One entry per register number: the effect beyond counting and the generation rule.
using Handler = void (*)(u32 number, u64 value);

// Fills table slots without a handler; such writes are still counted, traced and noted as a state
// change.
void ignore(u32, u64) {}

template <u64 RegisterState::*Field>
void store(u32, u64 value) {
    registers().*Field = value;
}

// Register and context are template arguments, so each table entry is a plain function pointer
// with nothing to look up at run time.
template <u64 Context::*Field, u32 Index>
void store_context(u32, u64 value) {
    registers().context[Index].*Field = value;
}

void write_prim(u32, u64 value) {
    RegisterState& state = registers();
    state.prim = value;
    // A new PRIM drops vertices still waiting, even if the type is the same, so no primitive mixes
    // vertices from before and after it.
    state.queued = 0;
}

// Z has 24 bits here and the top byte is the vertex's own fog value.
template <bool Draw>
void write_xyzf(u32, u64 value) {
    add_vertex(static_cast<u32>(value & 0xFFFF), static_cast<u32>((value >> 16) & 0xFFFF),
               static_cast<u32>((value >> 32) & 0xFFFFFF), static_cast<u8>(value >> 56), Draw);
}

// Z takes all 32 upper bits, leaving no room for fog, so it comes from the FOG register as last
// written.
template <bool Draw>
void write_xyz(u32, u64 value) {
    add_vertex(static_cast<u32>(value & 0xFFFF), static_cast<u32>((value >> 16) & 0xFFFF),
               static_cast<u32>(value >> 32), static_cast<u8>(registers().fog >> 56), Draw);
}

template <u32 Index>
void write_tex0(u32, u64 value) {
    registers().context[Index].tex0 = value;
    load_clut(value);
}

// TEX2 replaces the format and CLUT fields and keeps the base, width, size and function fields.
constexpr u64 kTex2Bits = (u64{0x3F} << 20) | (~u64{0} << 37);

// The merged value is what gets loaded, so the GPU receives a complete TEX0 with the kept base,
// width and size fields.
template <u32 Index>
void write_tex2(u32, u64 value) {
    u64& tex0 = registers().context[Index].tex0;
    tex0 = (tex0 & ~kTex2Bits) | (value & kTex2Bits);
    load_clut(tex0);
}

void write_trxdir(u32, u64 value) { start_transfer(value); }

void write_texflush(u32, u64) {
    if (gpu_mode() != 0) gpu::count_write();
}

// The eight bytes enter the same path as other image data, lowest byte first.
void write_hwreg(u32, u64 value) {
    u8 bytes[8];
    store_le(bytes, value);
    write_image_bytes(bytes, sizeof bytes);
}

// With the render ring active the GIF applied these on the emulation side already.
void write_event(u32 number, u64 value) {
    if (!hw::render_ring_active()) write_event_register(number, value);
}

// One more than the highest handled register, 0x62; the bounds check in write_register relies on
// it.
constexpr std::size_t kHandlerCount = 0x63;

constexpr std::array<Handler, kHandlerCount> kHandlers = [] {
    std::array<Handler, kHandlerCount> t{};
    // Filling first means no entry is null, so write_register can call through the table without a
    // test.
    t.fill(&ignore);
    t[0x00] = &write_prim;
    t[0x01] = &store<&RegisterState::rgbaq>;
    t[0x02] = &store<&RegisterState::st>;
    t[0x03] = &store<&RegisterState::uv>;
    t[0x04] = &write_xyzf<true>;
    t[0x05] = &write_xyz<true>;
    t[0x06] = &write_tex0<0>;
    t[0x07] = &write_tex0<1>;
    t[0x08] = &store_context<&Context::clamp, 0>;
    t[0x09] = &store_context<&Context::clamp, 1>;
    t[0x0A] = &store<&RegisterState::fog>;
    // 0x0C and 0x0D queue a vertex as 0x04 and 0x05 do, but complete no drawing.
    t[0x0C] = &write_xyzf<false>;
    t[0x0D] = &write_xyz<false>;
    t[0x14] = &store_context<&Context::tex1, 0>;
    t[0x15] = &store_context<&Context::tex1, 1>;
    t[0x16] = &write_tex2<0>;
    t[0x17] = &write_tex2<1>;
    t[0x18] = &store_context<&Context::xyoffset, 0>;
    t[0x19] = &store_context<&Context::xyoffset, 1>;
    t[0x1A] = &store<&RegisterState::prmodecont>;
    t[0x1B] = &store<&RegisterState::prmode>;
    t[0x1C] = &store<&RegisterState::texclut>;
    t[0x22] = &store<&RegisterState::scanmsk>;
    t[0x34] = &store_context<&Context::miptbp1, 0>;
    t[0x35] = &store_context<&Context::miptbp1, 1>;
    t[0x36] = &store_context<&Context::miptbp2, 0>;
    t[0x37] = &store_context<&Context::miptbp2, 1>;
    t[0x3B] = &store<&RegisterState::texa>;
    t[0x3D] = &store<&RegisterState::fogcol>;
    // TEXFLUSH only counts a texture flush for the GPU renderer.
    t[0x3F] = &write_texflush;
    t[0x40] = &store_context<&Context::scissor, 0>;
    t[0x41] = &store_context<&Context::scissor, 1>;
    t[0x42] = &store_context<&Context::alpha, 0>;
    t[0x43] = &store_context<&Context::alpha, 1>;
    t[0x44] = &store<&RegisterState::dimx>;
    t[0x45] = &store<&RegisterState::dthe>;
    t[0x46] = &store<&RegisterState::colclamp>;
    t[0x47] = &store_context<&Context::test, 0>;
    t[0x48] = &store_context<&Context::test, 1>;
    t[0x49] = &store<&RegisterState::pabe>;
    t[0x4A] = &store_context<&Context::fba, 0>;
    t[0x4B] = &store_context<&Context::fba, 1>;
    t[0x4C] = &store_context<&Context::frame, 0>;
    t[0x4D] = &store_context<&Context::frame, 1>;
    t[0x4E] = &store_context<&Context::zbuf, 0>;
    t[0x4F] = &store_context<&Context::zbuf, 1>;
    t[0x50] = &store<&RegisterState::bitbltbuf>;
    t[0x51] = &store<&RegisterState::trxpos>;
    t[0x52] = &store<&RegisterState::trxreg>;
    // The three registers before this one are only stored; writing TRXDIR is what starts a
    // transfer.
    t[0x53] = &write_trxdir;
    t[0x54] = &write_hwreg;
    t[0x60] = &write_event;
    t[0x61] = &write_event;
    t[0x62] = &write_event;
    return t;
}();

// Vertex data does not change the drawing state the GPU side builds.
bool is_vertex_data(u32 number) {
    switch (number) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x0A: case 0x0C: case 0x0D:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Unset selects GPU-only mode. The comparison is exact, so any text other than "gpu" or "both"
// selects software.
u32 requested_gpu_mode(const char* text) {
    if (text == nullptr || std::strcmp(text, "gpu") == 0) return 2;
    if (std::strcmp(text, "both") == 0) return 1;
    return 0;
}

u32 gpu_mode() { return mode; }

void init() {
    if (initialised) return;
    // Set before the work, so a failed GPU start is not tried again at the next reset.
    initialised = true;
    // Needed in every mode, since CLUT loads read local memory through these tables even when only
    // the GPU draws.
    build_swizzle_tables();
    const u32 requested = requested_gpu_mode(env_text("PS2_GS"));
    mode = requested != 0 && gpu::init(static_cast<u8>(requested)) ? requested : 0;
    if (requested != 0 && mode == 0) log("[gs] WebGPU unavailable, using the software renderer\n");
}

// Full reset on the render side: registers, local memory, transfer position and primitive count.
// init comes first because mode decides whether there is a GPU to reset.
void reset_renderer() {
    init();
    if (mode != 0) gpu::reset();
    std::memset(&registers(), 0, sizeof(RegisterState));
    std::memset(local_memory(), 0, kLocalMemoryBytes);
    // The memset bypasses write_register, so the change has to be announced here, or users of the
    // generation would keep state built from the old registers.
    bump_state_generation();
    TransferState& transfer = transfer_state();
    transfer.active = false;
    transfer.x = 0;
    transfer.y = 0;
    std::memset(transfer.reserved, 0, sizeof transfer.reserved);
    reset_gpu_readback();
    primitives.store(0, std::memory_order_relaxed);
}

void soft_reset_renderer() {
    // Clears only the leading part of RegisterState, so the order of its fields decides what
    // survives a soft reset. Local memory, the transfer and the counters are untouched.
    std::memset(&registers(), 0, kSoftResetBytes);
    bump_state_generation();
}

namespace {

// GPU-only mode draws on the GPU alone: local memory is then only a host image of GPU memory, brought
// in by readbacks. "both" draws on both, and local memory stays the software renderer's.
class GpuRenderer final : public Renderer {
public:
    void draw_primitive(const RegisterState& state, const Vertex* vertices, u32 count) override {
        gpu::draw_primitive(state, vertices, static_cast<s32>(count));
    }
};
GpuRenderer gpu_renderer;

class BothRenderer final : public Renderer {
public:
    void draw_primitive(const RegisterState& state, const Vertex* vertices, u32 count) override {
        software_renderer().draw_primitive(state, vertices, count);
        gpu::draw_primitive(state, vertices, static_cast<s32>(count));
    }
};
BothRenderer both_renderer;

}  // namespace

// Looked up again for each primitive, so a renderer installed between two primitives takes effect
// at the next one.
Renderer& renderer() {
    if (installed_renderer != nullptr) return *installed_renderer;
    if (mode == 2) return gpu_renderer;
    if (mode == 1) return both_renderer;
    return software_renderer();
}
void set_renderer(Renderer* installed) { installed_renderer = installed; }

u64 primitive_count() { return primitives.load(std::memory_order_relaxed); }
// Puts back the count stored in a snapshot.
void set_primitive_count(u64 count) { primitives.store(count, std::memory_order_relaxed); }
u64 register_write_count(u32 number) { return write_counts[number % 128].load(std::memory_order_relaxed); }

// With PRMODECONT bit 0 clear, the attributes come from PRMODE but the primitive type still comes
// from PRIM: PRMODE 0x250 and PRIM 0x00C give 0x254.
u64 effective_attributes(const RegisterState& state) {
    if ((state.prmodecont & 1) != 0) return state.prim;
    return (state.prmode & ~u64{7}) | (state.prim & 7);
}

// The generation moves before the handler runs. Numbers of 0x63 and above are counted and traced
// but change no register.
void write_register(u32 number, u64 value) {
    bump(write_counts[number % 128]);
    if (!is_vertex_data(number)) bump_state_generation();
    trace_write(register_trace_count, number, value);
    if (number < kHandlerCount) kHandlers[number](number, value);
}

// Reads 16 bytes at item and rearranges them into the layout of the register that the low four
// descriptor bits name. Colour, ST, UV and fog are stored directly, so they appear in the PACKED
// trace but not in the register write counts; as vertex data they need no generation change.
void write_packed(u32 descriptor, const u8* item) {
    const u32 w0 = load_le<u32>(item);
    const u32 w1 = load_le<u32>(item + 4);
    const u32 w2 = load_le<u32>(item + 8);
    const u32 w3 = load_le<u32>(item + 12);
    const u64 low = load_le<u64>(item);
    descriptor &= 0xF;
    trace_write(packed_trace_count, descriptor, low);
    RegisterState& state = registers();
    const bool adc = (w3 & 0x8000) != 0;  // item bit 111: the vertex does not draw
    const u64 xy = (w0 & 0xFFFF) | u64{w1 & 0xFFFF} << 16;
    // Z and fog sit four bits up in their words: w2 0x00123450 gives Z 0x012345.
    const u64 xyzf = xy | u64{(w2 >> 4) & 0xFFFFFF} << 32 | u64{(w3 >> 4) & 0xFF} << 56;
    const u64 xyz = xy | u64{w2} << 32;
    switch (descriptor) {
    case 0x0:
        write_register(0x00, low & 0x7FF);
        break;
    case 0x1:
        // Q is not part of the packed colour item; it comes from the last packed ST item, which
        // must therefore precede the colour for the vertex to get the right Q.
        state.rgbaq = (w0 & 0xFF) | (w1 & 0xFF) << 8 | (w2 & 0xFF) << 16 | u64{w3 & 0xFF} << 24 |
                      u64{std::bit_cast<u32>(state.internal_q)} << 32;
        break;
    case 0x2:
        state.st = low;
        // Held back here until a packed colour item copies it into RGBAQ, where add_vertex reads
        // it.
        state.internal_q = as_float(w2);
        break;
    case 0x3:
        state.uv = (w0 & 0x3FFF) | u64{w1 & 0x3FFF} << 16;
        break;
    case 0x4:
        // The flag picks the register number that queues without drawing, so strips still advance
        // past such a vertex.
        write_register(adc ? 0x0C : 0x04, xyzf);
        break;
    case 0x5:
        write_register(adc ? 0x0D : 0x05, xyz);
        break;
    case 0xA:
        state.fog = u64{(w3 >> 4) & 0xFF} << 56;
        break;
    case 0xC:
        write_register(0x0C, xyzf);
        break;
    case 0xD:
        write_register(0x0D, xyz);
        break;
    case 0xE:
        // The item names its own register in the low byte of its third word, with the value in the
        // lower eight bytes.
        write_register(w2 & 0xFF, low);
        break;
    case 0xF:
        break;
    default:  // 0x6-0x9 and 0xB carry a whole register value
        write_register(descriptor, low);
        break;
    }
}

}  // namespace ps2::gs
