#include <algorithm>
#include <cstring>
#include <vector>

#include "gpu/batch.h"
#include "gpu/draw.h"
#include "gpu/gpu.h"
#include "gs/state.h"
#include "gs/swizzle.h"

// Host-to-local transfers and CLUT loads as work items. A transfer's bytes are held until the next
// drain, then go into the data words as one upload record of whole pixels.
namespace ps2::gpu {

namespace {

struct Transfer {
    bool active = false;
    u32 id = 0;
    u32 dbp = 0, dbw = 0, dpsm = 0, dsax = 0, dsay = 0, rrw = 0;
    u64 total = 0;  // pixels of the rectangle
    u64 done = 0;  // pixels already queued
    std::vector<u8> held;
};
Transfer transfer;
u32 next_transfer_id = 0;
u32 clut_slot = 0;
u32 pending_cluts = 0;

constexpr u32 kClutFlushAt = 2046;

bool drain_some();

// The byte range and rectangle of pixels first .. first + count - 1 of the transfer's rectangle.
void place(WorkItem& item, u64 first, u64 count) {
    const u64 last = first + count - 1;
    const s32 y0 = static_cast<s32>((transfer.dsay + first / transfer.rrw) & 0x7FF);
    const s32 y1 = static_cast<s32>(transfer.dsay + last / transfer.rrw);
    s32 x0 = static_cast<s32>(transfer.dsax);
    s32 x1 = static_cast<s32>(transfer.dsax + transfer.rrw - 1);
    if (first / transfer.rrw == last / transfer.rrw) {
        x0 = static_cast<s32>(transfer.dsax + first % transfer.rrw);
        x1 = static_cast<s32>(transfer.dsax + last % transfer.rrw);
    }
    // Rows and columns past 2047 wrap to 0: the rectangle then stands for the whole band.
    if (x1 > 2047) {
        x0 = 0;
        x1 = 2047;
    }
    s32 y_end = y1;
    if (y1 > 2047 || y1 < y0) {
        item.start = 0;
        item.end = gs::kLocalMemoryBytes;
        y_end = 2047;
    } else {
        const Range r = page_range(transfer.dpsm, transfer.dbp, transfer.dbw, x0, y0, x1, y1);
        item.start = r.start;
        item.end = r.end;
    }
    item.rect[0] = x0;
    item.rect[1] = y0;
    item.rect[2] = x1;
    item.rect[3] = y_end;
}

}  // namespace

u32 begin_transfer(const gs::RegisterState& state) {
    drain_transfer();
    transfer = Transfer{};
    transfer.active = true;
    transfer.id = ++next_transfer_id;
    if (transfer.id == 0) transfer.id = ++next_transfer_id;
    transfer.dbp = static_cast<u32>((state.bitbltbuf >> 32) & 0x3FFF);
    transfer.dbw = static_cast<u32>((state.bitbltbuf >> 48) & 0x3F);
    transfer.dpsm = static_cast<u32>((state.bitbltbuf >> 56) & 0x3F);
    transfer.dsax = static_cast<u32>((state.trxpos >> 32) & 0x7FF);
    transfer.dsay = static_cast<u32>((state.trxpos >> 48) & 0x7FF);
    transfer.rrw = static_cast<u32>(state.trxreg & 0xFFF);
    const u64 rrh = (state.trxreg >> 32) & 0xFFF;
    transfer.total = u64{transfer.rrw} * rrh;
    return transfer.id;
}

void transfer_data(const u8* bytes, u64 byte_count) {
    if (!transfer.active || transfer.rrw == 0) return;
    const u64 bpp = gs::bits_per_pixel(transfer.dpsm);
    // Bytes past the rectangle's end are dropped, as the GS drops them.
    const u64 wanted = ((transfer.total - transfer.done) * bpp + 7) / 8;
    const u64 room = wanted > transfer.held.size() ? wanted - transfer.held.size() : 0;
    transfer.held.insert(transfer.held.end(), bytes, bytes + std::min(byte_count, room));
}

void drain_transfer() {
    while (transfer.active && !transfer.held.empty()) {
        if (!drain_some()) return;
    }
}

namespace {

// Queues the held bytes, at most a quarter of a submission's data words at once, submitting first
// when they would not fit; false when no whole pixel is held.
bool drain_some() {
    const u64 bpp = gs::bits_per_pixel(transfer.dpsm);
    const u64 most = kDataWordsLimit / 4 * 32 / bpp;
    u64 pixels = std::min<u64>({transfer.held.size() * 8 / bpp, transfer.total - transfer.done, most});
    // A 4-bit transfer queues whole bytes; the odd pixel waits for its partner (unless it is the last).
    if (bpp == 4 && (pixels & 1) != 0 && transfer.done + pixels < transfer.total) --pixels;
    if (pixels == 0) return false;
    const u64 bytes = (pixels * bpp + 7) / 8;
    if (data_words().size() + bytes / 4 + 2 > kDataWordsLimit) {
        record_batch();
        submit();
    }
    const u32 payload = append_data(std::span<const u8>(transfer.held.data(), bytes));
    WorkItem item{};
    item.kind = 0;
    const u32 record[kRecordWords] = {transfer.dbp,  transfer.dbw,
                                      transfer.dpsm, transfer.dsax,
                                      transfer.dsay, transfer.rrw,
                                      static_cast<u32>(transfer.done), static_cast<u32>(pixels),
                                      payload,       0,
                                      static_cast<u32>(bpp), 0};
    std::copy(std::begin(record), std::end(record), item.record);
    place(item, transfer.done, pixels);
    item.transfer_id = transfer.id;
    transfer.held.erase(transfer.held.begin(), transfer.held.begin() + static_cast<std::ptrdiff_t>(bytes));
    transfer.done += pixels;
    if (transfer.done >= transfer.total) transfer.active = false;
    queue_work(item);
    return true;
}

}  // namespace

void load_clut(u64 tex0, u32 texclut) {
    drain_transfer();
    const u32 source = clut_slot;
    clut_slot = (clut_slot + 1) % kClutSlots;
    const u32 cbp = static_cast<u32>((tex0 >> 37) & 0x3FFF);
    const u32 cpsm = static_cast<u32>((tex0 >> 51) & 0xF);
    const u32 psm = static_cast<u32>((tex0 >> 20) & 0x3F);
    WorkItem item{};
    item.kind = 1;
    const u32 record[kRecordWords] = {source, clut_slot, cbp, cpsm, static_cast<u32>((tex0 >> 55) & 1),
                                      static_cast<u32>((tex0 >> 56) & 0x1F), (psm & 0x37) == gs::kPsmT8 ? 1u : 0u,
                                      texclut & 0x3F, (texclut >> 6) & 0x3F, (texclut >> 12) & 0x3FF, 0, 0};
    std::copy(std::begin(record), std::end(record), item.record);
    // The entries come from at most a 256-pixel strip; its page-granular range is what conflicts.
    const bool csm2 = record[4] != 0;
    const s32 x0 = csm2 ? static_cast<s32>(record[8] * 16) : 0;
    const s32 y0 = csm2 ? static_cast<s32>(record[9]) : 0;
    const Range r = csm2 ? page_range(cpsm, cbp, record[7], x0, y0, x0 + 255, y0)
                         : page_range(cpsm, cbp, 1, 0, 0, 15, 15);
    item.start = r.start;
    item.end = r.end;
    queue_work(item);
    if (++pending_cluts >= kClutFlushAt) {
        record_batch();
        submit();
    }
}

u32 current_clut_slot() { return clut_slot; }
void clear_pending_cluts() { pending_cluts = 0; }

}  // namespace ps2::gpu
