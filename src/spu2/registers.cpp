#include <cstring>

#include "common/guest_word.h"
#include "iop/kernel.h"
#include "spu2/spu2.h"
#include "state/stream.h"

namespace ps2::spu2 {

namespace {

constexpr u32 kRegisterBase = 0x1F900000;
constexpr u32 kRegisterBytes = 0x800;
// Until the sound processor runs, its registers read back what was written.
u8 registers[kRegisterBytes + 4];

}  // namespace

u32 read(u32 address, u32 width) {
    const u32 off = (address - kRegisterBase) & (kRegisterBytes - 1);
    if (width == 1) return registers[off];
    if (width == 2) return load_le<u16>(registers + off);
    return load_le<u32>(registers + off);
}

void write(u32 address, u32 value, u32 width) {
    const u32 off = (address - kRegisterBase) & (kRegisterBytes - 1);
    if (width == 1) {
        registers[off] = static_cast<u8>(value);
    } else if (width == 2) {
        store_le<u16>(registers + off, static_cast<u16>(value));
    } else {
        store_le<u32>(registers + off, value);
    }
}

void reset() {
    std::memset(registers, 0, sizeof registers);
}

void dma_write(u32, u32, u32 words, u32, u32 channel) {
    // No data moves yet; the transfer still takes time (a word per IOP cycle) and completes, so a
    // driver waiting for it runs on.
    iop::kernel::EventArgs args;
    args.kind = iop::kernel::kEventDmaComplete;
    args.word[0] = channel;
    iop::kernel::schedule_event(iop::cycles() + words, args);
}

// Nothing is queued while no data moves; the completion event of a cleared transfer finds the channel
// idle and leaves it alone.
void clear_dma_queue(u32) {}

void save_state(state::Stream& s) {
    s.section("spu2");
    s.io(registers, kRegisterBytes);
    s.io_memory(ram(), kRamWords * sizeof(u16));
}

}  // namespace ps2::spu2
