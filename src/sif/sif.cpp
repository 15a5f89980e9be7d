#include "sif/sif.h"

#include <cstddef>

#include "common/log.h"
#include "state/stream.h"

namespace ps2::sif {

namespace {

constexpr u32 kIopCommandBuffer = 0x1E000;
constexpr u32 kRpcReady = 0x80000002;

u32 ee_command_buffer = 0;
u32 msflag = 0;
u32 smflag = 0;
u32 last_transfer = 0;
bool receive_armed = false;

}  // namespace

// Nothing travels between the processors until the SIF is built.
void pump() {}

void dump() { log("[sif] %zu packets wait for the EE (processed %d)\n", std::size_t{0}, 0); }

u32 read_reg(u32 reg) {
    switch (reg) {
    case 1: return ee_command_buffer;
    case 2: return kIopCommandBuffer;
    case 3: return msflag;
    case 4: return smflag;
    case kRpcReady: return 1;
    default: return 0;
    }
}

void write_reg(u32 reg, u32 value) {
    if (reg == 1) ee_command_buffer = value;
    if (reg == 3) msflag |= value;
}

u32 dma_from_ee(u32, u32 count) {
    // Said once, so that a run that needs the IOP shows why it waits.
    static bool told = false;
    if (!told && count != 0) {
        told = true;
        log("[sif] EE-to-IOP transfers are not carried by this build\n");
    }
    return ++last_transfer;
}

s32 dma_stat(s32) { return -1; }

void set_dchain() { receive_armed = true; }

void save_state(state::Stream& s) {
    s.section("sif");
    s.io_field(ee_command_buffer);
    s.io_field(msflag);
    s.io_field(smflag);
    s.io_flag(receive_armed);
    s.io_field(last_transfer);
}

}  // namespace ps2::sif
