#include "gs/gs.h"

#include <cstring>
#include <map>

#include "common/log.h"
#include "ee/hw/hw.h"
#include "state/stream.h"

namespace ps2::gs {

namespace {

u64 primitives = 0;

// CSR bits: the interrupt flags are cleared by writing 1; FIELD flips at every vertical sync.
constexpr u64 kCsrFlags = 0x1F;
constexpr u64 kCsrVsint = 1u << 3;
constexpr u64 kCsrField = 1u << 13;
constexpr u64 kImrVsyncMask = 1u << 11;
// The console's kernel leaves every GS interrupt masked until the game unmasks one.
constexpr u64 kImrAtReset = 0x7F00;
constexpr u32 kBusdir = 0x12001040;
constexpr u32 kSiglblid = 0x12001080;

u64 csr = 0;
u64 imr = kImrAtReset;
// The display registers and the rest are only remembered until the GS core draws with them.
std::map<u32, u64> registers;

VertexHook installed_hook = nullptr;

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
    csr = 0;
    imr = kImrAtReset;
    registers.clear();
}

u64 primitive_count() { return primitives; }

DisplayRegs display_registers() { return {}; }

void finish_gpu() {}

void dump_stats() { log("[gs] %llu primitives drawn, register writes:\n", static_cast<unsigned long long>(primitives)); }

u64 read_privileged(u32 address) {
    address &= ~7u;
    if (address == kCsr) return csr;
    if (address == kImr) return imr;
    if (address == kBusdir || address == kSiglblid) {
        auto it = registers.find(address);
        return it == registers.end() ? 0 : it->second;
    }
    return 0;
}

void write_privileged(u32 address, u64 value) {
    address &= ~7u;
    if (address == kCsr) {
        csr &= ~(value & kCsrFlags);
        return;
    }
    if (address == kImr) {
        imr = value;
        return;
    }
    registers[address] = value;
}

void vsync(bool start) {
    if (!start) return;
    csr ^= kCsrField;
    csr |= kCsrVsint;
    if ((imr & kImrVsyncMask) == 0) hw::raise_intc(0);
}

void save_state(state::Stream& s) {
    s.section("gs");
    s.io_field(csr);
    s.io_field(imr);
    s.io_map(registers);
}

}  // namespace ps2::gs
