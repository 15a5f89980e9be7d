// The IOP-to-EE side: the packet queue, the pump that hands one packet per armed receive buffer to the
// EE, and the transfers and packets that IOP code sends.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/guest_span.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "ee/clock.h"
#include "ee/hw/hw.h"
#include "ee/memory.h"
#include "iop/bus.h"
#include "iop/kernel.h"
#include "iop/memory.h"
#include "iop/native.h"
#include "sif/link.h"
#include "sif/sif.h"

namespace ps2::sif {

using namespace link;

namespace link {

// The words are copied, so a caller may pass an array on its own stack even if the packet waits a
// long time.
void queue_words(const u32* words, u32 count) {
    std::vector<u8> bytes(4 * std::size_t{count});
    std::memcpy(bytes.data(), words, bytes.size());
    state.packets.push_back(std::move(bytes));
}

// Packets leave in the order they were queued, so this pump may deliver an older one and leave the
// new packet waiting.
void queue_and_pump(const u32* words, u32 count) {
    queue_words(words, count);
    pump();
}

}  // namespace link

namespace {

// A word that does not fit wholly inside the packet reads as 0, which lets the trace ask for the
// command word of a short packet.
u32 packet_word(const std::vector<u8>& packet, std::size_t n) {
    return span_fits(4 * n, 4, packet.size()) ? load_le<u32>(packet.data() + 4 * n) : 0;
}

// An expired bind is still answered, but with 0 in word 9 where the server handle would be. The
// packet is only queued, because pump calls this function and pumping from here would re-enter it
// while the map is being walked.
void expire_binds() {
    const u64 now = hw::cycle_now();
    for (auto it = state.pending_binds.begin(); it != state.pending_binds.end();) {
        // The deadline is inclusive: a bind whose timeout equals the current cycle waits on.
        if (it->second.timeout >= now) {
            ++it;
            continue;
        }
        log("[sif] bind to 0x%08X timed out\n", it->first);
        PendingBind bind = it->second;
        bind.answer[9] = 0;
        queue_words(bind.answer, 12);
        // erase returns the next entry, so the loop must not advance the iterator itself.
        it = state.pending_binds.erase(it);
    }
}

}  // namespace

void pump() {
    // Expiry comes first so that a timeout answer can go out in this same pump if the EE is ready.
    expire_binds();
    if (iop::kernel::trace_iop_hle && !state.packets.empty() && !state.receive_armed) {
        log("[sif] %zu packets wait for the EE\n", state.packets.size());
    }
    // Delivery needs an armed receiver, a waiting packet and a buffer address from the EE's init
    // command. If one is missing the packets stay queued and a later pump tries again.
    if (!state.receive_armed || state.packets.empty() || state.receive_buffer == 0) return;
    std::vector<u8> packet = std::move(state.packets.front());
    state.packets.pop_front();
    if (iop::kernel::trace_iop) {
        std::string line;
        char word[16];
        for (std::size_t i = 0; i < 16 && 4 * i < packet.size(); ++i) {
            std::snprintf(word, sizeof word, " %08X", packet_word(packet, i));
            line += word;
        }
        log("[sif] to EE: command 0x%08X:%s\n", packet_word(packet, 2), line.c_str());
    }
    // A packet that would run past the end of EE RAM is cut there. The buffer address was masked
    // when it was stored, so it lies inside RAM.
    const u64 n = clip_span(state.receive_buffer, packet.size(), kEeRamSize);
    std::memcpy(ee::ram + state.receive_buffer, packet.data(), n);
    ee::watch_span(state.receive_buffer, static_cast<u32>(n), "sif:pump");
    // One packet uses up the armed buffer. Without clearing the flag, the next pump could
    // overwrite a packet the EE has not read yet; set_dchain sets it again.
    state.receive_armed = false;
    // The interrupt is raised last, when the packet is in RAM and the receiver is marked as used.
    hw::raise_dmac(5);
}

// Arming the receiver pumps at once, so a packet that was held back does not have to wait for new
// traffic.
void set_dchain() {
    state.receive_armed = true;
    pump();
}

// A0 points to descriptors of 16 bytes, of which the first three words are used: IOP source, EE
// destination and size. The copies are complete before the function returns; the callback alone is
// delayed.
void dma_from_iop(iop::Cpu& c, u32 callback, u32 argument) {
    const u32 list = c.gpr[iop::kA0];
    u32 count = c.gpr[iop::kA1];
    if (count > kMaxTransfers) {
        log("[sif] sceSifSetDma of %u transfers: only the first %u are made\n", count, kMaxTransfers);
        count = kMaxTransfers;
    }
    for (u32 i = 0; i < count; ++i) {
        const u32 at = list + 16 * i;
        const u32 source = iop::read32(at);
        const u32 destination = iop::read32(at + 4);
        const u32 size = iop::read32(at + 8);
        if (iop::kernel::trace_iop_hle) {
            const u32 from = source & kIopMask;
            const u64 inside = clip_span(from, size, kIopRamSize);
            const u32 nonzero =
                static_cast<u32>(std::count_if(iop::ram + from, iop::ram + from + inside, [](u8 b) { return b != 0; }));
            log("[sif] iop dma 0x%08X -> ee 0x%08X size 0x%X nonzero %u words %08X %08X %08X %08X\n", source,
                destination, size, nonzero, iop::read32(source), iop::read32(source + 4), iop::read32(source + 8),
                iop::read32(source + 12));
        }
        const u64 n = copy_iop_to_ee(source & kIopMask, destination & kEeMask, size);
        ee::watch_span(destination, static_cast<u32>(n), "sif:iop_dma");
    }
    // The id is returned before the increment, so the first list after a reset gets 1. A list of
    // zero descriptors also gets an id.
    c.gpr[iop::kV0] = state.next_iop_transfer++;
    // The callback is scheduled 32 cycles ahead instead of being called here, so the guest has its
    // transfer id before the callback runs.
    if (callback != 0) {
        iop::kernel::EventArgs args;
        args.kind = kEventSifDmaDone;
        args.word[0] = callback;
        args.word[1] = argument;
        iop::kernel::schedule_event(iop::cycles() + 32, args);
    }
}

// Runs the guest callback with the two words dma_from_iop stored: the function address and its one
// argument.
void link::dma_done_event(iop::kernel::EventArgs* e) { iop::kernel::guest_call(e->word[0], e->word[1], 0, 0, 0); }

void send_cmd(iop::Cpu& c) {
    const u32 id = c.gpr[iop::kA0];
    const u32 packet_address = c.gpr[iop::kA1];
    // The size lives in the header's low byte; a packet is at least its 16-byte header.
    const u32 size = std::max<u32>(c.gpr[iop::kA2] & 0xFF, 16);
    const u32 extra = c.gpr[iop::kA3];
    const u32 destination = iop::kernel::argument(c, 4);
    // The extra-data size shares the header word with the packet size: 24 bits.
    const u32 extra_size = iop::kernel::argument(c, 5) & 0xFFFFFF;
    // The extra data is copied before the packet is queued, so it is already in EE RAM when the
    // command that refers to it arrives.
    if (extra_size != 0) {
        const u64 n = copy_iop_to_ee(extra & kIopMask, destination & kEeMask, extra_size);
        ee::watch_span(destination, static_cast<u32>(n), "sif:send_cmd");
    }
    // The buffer starts as zeros, so bytes beyond the end of IOP RAM arrive as 0.
    std::vector<u8> packet(size, 0);
    const u32 from = packet_address & kIopMask;
    const u64 n = clip_span(from, size, kIopRamSize);
    std::memcpy(packet.data(), iop::ram + from, n);
    // The first three header words are rebuilt in the queued copy and the guest's own packet stays
    // untouched. With 0x40 extra bytes and a packet size of 0x20, the first word is 0x4020. The
    // fourth word is kept from the guest.
    const u32 header[3] = {(extra_size << 8) | (c.gpr[iop::kA2] & 0xFF), destination, id};
    std::memcpy(packet.data(), header, sizeof header);
    state.packets.push_back(std::move(packet));
    pump();
    // The result is 1 even when the packet is still waiting for the EE.
    c.gpr[iop::kV0] = 1;
}

}  // namespace ps2::sif
