#include "sio2/sio2.h"

#include <cstring>

#include "iop/bus.h"
#include "state/stream.h"

namespace ps2::sio2 {

namespace {

constexpr u32 kBase = 0x1F808200;
constexpr u32 kControl = 0x1F808268;
u32 registers[32];
bool dma_armed[2];  // channels 11 and 12

}  // namespace

u32 read(u32 address) { return registers[((address - kBase) >> 2) & 31]; }

void write(u32 address, u32 value) {
    registers[((address - kBase) >> 2) & 31] = value;
    // No pad or card answers yet: a started transfer ends at once, its DMA included.
    if (address == kControl && (value & 1)) {
        registers[((kControl - kBase) >> 2) & 31] &= ~1u;
        for (u32 i = 0; i < 2; ++i) {
            if (dma_armed[i]) iop::dma_finish(11 + i);
            dma_armed[i] = false;
        }
        iop::raise_interrupt(17);
    }
}

void reset() {
    std::memset(registers, 0, sizeof registers);
    dma_armed[0] = dma_armed[1] = false;
}

void dma_setup(u32 channel, u32, u32, u32) {
    if (channel == 11 || channel == 12) dma_armed[channel - 11] = true;
}

void save_state(state::Stream& s) {
    s.section("sio2");
    s.io(registers, sizeof registers);
    for (bool& armed : dma_armed) s.io_flag(armed);
}

}  // namespace ps2::sio2
