/*
 * Provides dmacman's exports as native functions that drive the DMA registers through the bus. A
 * transfer takes two calls: sceSetSliceDMA loads the address, size and direction, then sceStartDMA
 * writes CHCR, which starts the channel before the call returns.
 */
#include "iop/bus.h"
#include "iop/native.h"
#include "iop/thbase.h"

namespace ps2::iop::kernel {

u32 slice_directions[kSliceChannels];

namespace {

constexpr u32 kMadr = 0;
constexpr u32 kBcr = 4;
constexpr u32 kChcr = 8;
constexpr u32 kSliceStart = 0x01000200;  // bit 24 start, bits 9-10 slice mode

// The second bank begins with channel 7: 0x1F801490 + 0x70 is 0x1F801500.
u32 dma_channel_base(u32 channel) { return channel < 7 ? 0x1F801080 + 16 * channel : 0x1F801490 + 16 * channel; }

}  // namespace

void install_dmacman() {
    const char* lib = "dmacman";
    register_native_library(lib, 0x101);
    def(lib, 16, "dmac_set_dpcr2", [](Cpu& c) { c.gpr[kV0] = 0; });
    def(lib, 17, "dmac_get_dpcr2", [](Cpu& c) { c.gpr[kV0] = 0; });
    def(lib, 28, "sceSetSliceDMA", [](Cpu& c) {
        const u32 channel = c.gpr[kA0] & (kSliceChannels - 1);
        const u32 base = dma_channel_base(channel);
        write32(base + kMadr, c.gpr[kA1]);
        write32(base + kBcr, (c.gpr[kA2] & 0xFFFF) | c.gpr[kA3] << 16);
        // The direction is held back because it belongs in CHCR, which is not written until the
        // start.
        slice_directions[channel] = argument(c, 4);
        c.gpr[kV0] = 1;
    });
    def(lib, 32, "sceStartDMA", [](Cpu& c) {
        const u32 channel = c.gpr[kA0] & (kSliceChannels - 1);
        write32(dma_channel_base(channel) + kChcr, (slice_directions[channel] & 1) | kSliceStart);
        c.gpr[kV0] = 1;
    });
    // These three report success and change nothing, as channels here need no enabling.
    def(lib, 33, "sceSetDMAPriority", [](Cpu& c) { c.gpr[kV0] = 1; });
    def(lib, 34, "sceEnableDMAChannel", [](Cpu& c) { c.gpr[kV0] = 1; });
    def(lib, 35, "sceDisableDMAChannel", [](Cpu& c) { c.gpr[kV0] = 1; });
}

}  // namespace ps2::iop::kernel
