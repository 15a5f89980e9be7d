#include "sio2/sio2.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/log.h"
#include "frontend/run_options.h"
#include "iop/bus.h"
#include "sio2/card.h"
#include "sio2/pads.h"
#include "state/stream.h"

namespace ps2::sio2 {

namespace {

constexpr u32 kBase = 0x1F808200;
constexpr u32 kInputFifo = 0x1F808260;
constexpr u32 kOutputFifo = 0x1F808264;
constexpr u32 kControl = 0x1F808268;
constexpr u32 kStatus = 0x1F80826C;
constexpr u32 kFifoStatus = 0x1F808270;
constexpr u32 kInterruptLine = 17;
// The control words B that a port with nothing plugged in is given.
constexpr u32 kNoDevice[2] = {0x5FFFF, 0x30064};
// A batch is at most 16 transfers of 511 command bytes; a channel-11 start is cut well above that, so a
// guest's block size and count cannot make the host move gigabytes.
constexpr u64 kMaxDmaBytes = 0x10000;
// Replies nobody reads are dropped from the oldest on past this length.
constexpr std::size_t kMaxOutput = 0x10000;
// Snapshot files before this version hold the old register array and two DMA flags.
constexpr u32 kProtocolVersion = 15;

// Stored byte for byte in the "sio2" section.
struct Controller {
    u32 descriptors[16];
    u32 control_a[4];
    u32 control_b[4];
    u32 index;
    u32 status;
};
static_assert(sizeof(Controller) == 104);

Controller ctrl;
std::vector<u8> input;
std::deque<u8> output;
DmaRequest dma[2];  // channels 11 and 12
bool dma_capped_logged = false;
bool output_capped_logged = false;

bool trace_pad() {
    static const bool on = env_text("PS2_TRACE_PAD") != nullptr;
    return on;
}

u32 command_length(u32 d) { return (d >> 8) & 0x1FF; }
u32 reply_length(u32 d) { return (d >> 18) & 0x1FF; }

bool answers_absent(u32 b) { return b == kNoDevice[0] || b == kNoDevice[1]; }

void log_pad(u32 port, std::span<const u8> reply) {
    std::string line;
    char item[40];
    std::snprintf(item, sizeof item, "[pad] port %u ctrl2 %08X in", port, ctrl.control_b[port]);
    line += item;
    for (u8 b : input) {
        std::snprintf(item, sizeof item, " %02X", b);
        line += item;
    }
    line += " out";
    for (u8 b : reply) {
        std::snprintf(item, sizeof item, " %02X", b);
        line += item;
    }
    log("%s\n", line.c_str());
}

void bound_output() {
    if (output.size() <= kMaxOutput) return;
    if (!output_capped_logged) {
        output_capped_logged = true;
        log("[sio2] %zu reply bytes wait unread: the oldest beyond %zu are dropped\n", output.size(), kMaxOutput);
    }
    output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(output.size() - kMaxOutput));
}

void sio2_transfer() {
    const u32 slot = ctrl.index % 16;
    const u32 d = ctrl.descriptors[slot];
    if (input.size() < command_length(d)) return;
    std::vector<u8> reply(reply_length(d), 0xFF);
    if (ctrl.index == 0) ctrl.status = 0x1100;
    const u32 port = d & 3;
    bool answered = false;
    if (port == 2) {
        answered = card_transfer(input, reply);
    } else if (port < 2 && !answers_absent(ctrl.control_b[port])) {
        answered = pad_transfer(port, input, reply);
    }
    if (!answered) {
        std::fill(reply.begin(), reply.end(), 0xFF);
        ctrl.status |= 0xC000 | (0x10000u << slot);
    }
    if (port < 2 && trace_pad()) log_pad(port, reply);
    output.insert(output.end(), reply.begin(), reply.end());
    bound_output();
    input.clear();
    ++ctrl.index;
}

void run_channel_11() {
    const DmaRequest r = dma[0];
    dma[0].pending = 0;
    const u64 block_bytes = u64{r.block_words} * 4;
    u64 left = block_bytes * r.blocks;
    if (left > kMaxDmaBytes) {
        if (!dma_capped_logged) {
            dma_capped_logged = true;
            log("[sio2] channel 11 start of %llu bytes: only the first %llu are sent\n", static_cast<unsigned long long>(left),
                static_cast<unsigned long long>(kMaxDmaBytes));
        }
        left = kMaxDmaBytes;
    }
    for (u32 b = 0; b < r.blocks && left != 0; ++b) {
        const u64 take = std::min(block_bytes, left);
        const u32 from = r.address + static_cast<u32>(b * block_bytes);
        for (u64 i = 0; i < take; ++i) input.push_back(iop::read8(from + static_cast<u32>(i)));
        left -= take;
        sio2_transfer();
    }
    iop::dma_finish(11);
}

void run_channel_12() {
    const DmaRequest r = dma[1];
    dma[1].pending = 0;
    for (u32 i = 0; i < r.blocks && i < 16; ++i) {
        const u32 to = r.address + i * r.block_words * 4;
        const u32 n = reply_length(ctrl.descriptors[i]);
        // The byte leaves the queue before its store, which may reach the SIO2 and empty the queue.
        for (u32 k = 0; k < n && !output.empty(); ++k) {
            const u8 b = output.front();
            output.pop_front();
            iop::write8(to + k, b);
        }
    }
    iop::dma_finish(12);
}

void write_control(u32 value) {
    if ((value & 0xC) == 0xC) {
        ctrl.index = 0;
        input.clear();
        output.clear();
    }
    if ((value & 1) == 0) return;
    // A channel aimed at the SIO2's or the DMA controller's own registers can re-arm itself and start
    // again from inside its transfer: such a start moves nothing, so no guest can make the host recurse.
    static bool starting = false;
    if (!starting) {
        starting = true;
        if (dma[0].pending) run_channel_11();
        if (dma[1].pending) run_channel_12();
        starting = false;
    }
    iop::raise_interrupt(kInterruptLine);
}

// The control words of port k lie at 0x240 + 8k (A) and + 4 (B).
u32* control_word(u32 address) {
    const u32 at = address - 0x1F808240;
    return (at & 4) ? &ctrl.control_b[at / 8] : &ctrl.control_a[at / 8];
}

}  // namespace

u32 read(u32 address) {
    if (address < kBase + 0x40) return ctrl.descriptors[(address - kBase) / 4];
    if (address < kInputFifo) return *control_word(address & ~3u);
    switch (address) {
    case kOutputFifo: {
        if (output.empty()) return 0xFF;
        const u8 b = output.front();
        output.pop_front();
        return b;
    }
    case kStatus: return ctrl.status;
    case kFifoStatus: return 0xF;
    default: return 0;
    }
}

void write(u32 address, u32 value) {
    if (address < kBase + 0x40) {
        ctrl.descriptors[(address - kBase) / 4] = value;
        return;
    }
    if (address < kInputFifo) {
        *control_word(address & ~3u) = value;
        return;
    }
    if (address == kInputFifo) {
        input.push_back(static_cast<u8>(value));
        sio2_transfer();
    } else if (address == kControl) {
        write_control(value);
    }
}

void reset() {
    ctrl = Controller{};
    std::memset(dma, 0, sizeof dma);
    input.clear();
    output.clear();
    reset_pads();
    load_card(options.memcard_path);
}

void dma_setup(u32 channel, u32 madr, u32 block_words, u32 blocks) {
    DmaRequest& r = dma[channel == 11 ? 0 : 1];
    r.pending = 1;
    r.address = madr;
    r.block_words = block_words;
    r.blocks = blocks;
}

void save_state(state::Stream& s) {
    s.section("sio2");
    if (!s.saving && s.version < kProtocolVersion) {
        // The earlier layout: the 32 register words, then the two armed channels as flags.
        u32 registers[32];
        s.io(registers, sizeof registers);
        ctrl = Controller{};
        std::memcpy(ctrl.descriptors, registers, sizeof ctrl.descriptors);
        for (u32 k = 0; k < 4; ++k) {
            ctrl.control_a[k] = registers[16 + 2 * k];
            ctrl.control_b[k] = registers[17 + 2 * k];
        }
        ctrl.status = registers[(kStatus - kBase) / 4];
        std::memset(dma, 0, sizeof dma);
        for (DmaRequest& r : dma) {
            bool armed = false;
            s.io_flag(armed);
            r.pending = armed ? 1 : 0;
        }
        input.clear();
        output.clear();
        return;
    }
    s.io_field(ctrl);
    s.io_list(input);
    s.io_list(output);
    save_pads(s);
    for (DmaRequest& r : dma) s.io_field(r);
    save_card(s);
}

}  // namespace ps2::sio2
