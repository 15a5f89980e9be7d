#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "common/bits.h"
#include "common/log.h"
#include "gpu/batch.h"
#include "gpu/device.h"
#include "gpu/draw.h"
#include "gpu/gpu.h"
#include "gpu/work.h"
#include "gs/state.h"
#include "gs/swizzle.h"

// Host-to-local transfers, local copies and CLUT loads as GPU work. Transfer bytes become upload work
// as soon as whole pixels are there, straight from the caller's buffer; only a tail that does not
// finish a pixel waits in the buffered bytes. The shader unpacks the bit stream, so no pixel is
// touched on the host.
namespace ps2::gpu {

namespace {

constexpr u32 kSpan = 2048;  // coordinates wrap here
// The pixels of one local copy that the work area of `scratch` holds (times the samples per pixel).
constexpr u64 kCopyPixels = 1u << 20;

struct Transfer {
    bool active = false;
    u32 id = 0;
    u32 dbp = 0, dbw = 0, dpsm = 0, dsax = 0, dsay = 0, rrw = 0, rrh = 0;
    u64 total = 0;  // pixels of the rectangle
    u64 done = 0;   // pixels already pushed
    u32 bpp = 32;
    std::vector<u8> buffered;
    u32 bit_offset = 0;  // of the next pixel in buffered[0]
};
Transfer transfer;
u32 last_transfer_id = 0;
u32 clut_slot = 0;
u32 pending_cluts = 0;

// The byte range of a rectangle of a surface; a rectangle that wraps past 2047 or whose pages run
// past the end of local memory comes back to the start, so it stands for all of it.
Range surface_range(u32 psm, u32 base, u32 width, s32 x0, s32 y0, s32 x1, s32 y1) {
    const Range whole{0, gs::kLocalMemoryBytes};
    if (x1 >= static_cast<s32>(kSpan) || y1 >= static_cast<s32>(kSpan)) return whole;
    const Range r = page_range(psm, base, width, x0, y0, x1, y1);
    return r.end > gs::kLocalMemoryBytes ? whole : r;
}

// Rows of pixels first .. first + count - 1 of the transfer: whole rows of the rectangle.
void place(WorkItem& item, u64 first, u64 count) {
    s32 x0 = static_cast<s32>(transfer.dsax);
    s32 x1 = static_cast<s32>(transfer.dsax + transfer.rrw - 1);
    s32 y0 = static_cast<s32>(transfer.dsay + first / transfer.rrw);
    s32 y1 = static_cast<s32>(transfer.dsay + (first + count - 1) / transfer.rrw);
    const Range r = surface_range(transfer.dpsm, transfer.dbp, transfer.dbw, x0, y0, x1, y1);
    // A band that wraps touches every column or row of the space.
    if (x1 >= static_cast<s32>(kSpan)) {
        x0 = 0;
        x1 = kSpan - 1;
    }
    if (y1 >= static_cast<s32>(kSpan)) {
        y0 = 0;
        y1 = kSpan - 1;
    }
    item.start = r.start;
    item.end = r.end;
    item.rect[0] = x0;
    item.rect[1] = y0;
    item.rect[2] = x1;
    item.rect[3] = y1;
}

// Pushes whole pixels from bit `at` of bytes[0, length) until none is left; returns the bit reached.
u64 consume(const u8* bytes, u64 length, u64 at) {
    while (at / 8 < length) {
        const u64 byte = at / 8;
        const u64 used = push_transfer_words(bytes + byte, length - byte, static_cast<u32>(at % 8));
        if (used == 0) break;
        at = byte * 8 + used;
    }
    return at;
}

// Buffers bytes for the next drain, no more than the rest of the rectangle needs.
void keep(const u8* bytes, u64 count) {
    const u64 needed = ((transfer.total - transfer.done) * transfer.bpp + transfer.bit_offset + 7) / 8;
    const u64 room = needed > transfer.buffered.size() ? needed - transfer.buffered.size() : 0;
    transfer.buffered.insert(transfer.buffered.end(), bytes, bytes + std::min(count, room));
}

// Formats whose uploads rewrite every bit of the pages they cover.
bool rewrites_whole_pages(u32 psm) {
    switch (psm) {
    case gs::kPsmCt32:
    case gs::kPsmCt16:
    case gs::kPsmCt16s:
    case gs::kPsmT8:
    case gs::kPsmT4:
    case gs::kPsmZ32:
    case gs::kPsmZ16:
    case gs::kPsmZ16s: return true;
    default: return false;
    }
}

// Clears the drawn-at-scale flag of every page lying wholly inside the finished transfer's rectangle.
// Only a page-aligned base lines the rectangle's pages up with pages of memory, and pixels past 2047
// wrap elsewhere, so neither case counts.
void clear_uploaded_pages() {
    if (!rewrites_whole_pages(transfer.dpsm) || transfer.dbp % 32 != 0) return;
    const gs::PixelLayout& layout = gs::pixel_layout(transfer.dpsm);
    const u32 pw = 1u << layout.width_shift, ph = 1u << layout.height_shift;
    const u32 x_end = std::min(transfer.dsax + transfer.rrw, kSpan);
    const u32 y_end = std::min(transfer.dsay + transfer.rrh, kSpan);
    const u32 per_row = std::max(1u, transfer.dbw * 64 / pw);
    for (u32 row = (transfer.dsay + ph - 1) / ph; row < y_end / ph; ++row) {
        for (u32 column = (transfer.dsax + pw - 1) / pw; column < x_end / pw; ++column) {
            clear_drawn_page((transfer.dbp / 32 + row * per_row + column) % gs::kPages);
        }
    }
}

}  // namespace

u32 begin_transfer(const gs::RegisterState& state) {
    drain_transfer();
    transfer.buffered.clear();
    transfer.bit_offset = 0;
    transfer.done = 0;
    transfer.dbp = field(state.bitbltbuf, 32, 14);
    transfer.dbw = field(state.bitbltbuf, 48, 6);
    transfer.dpsm = field(state.bitbltbuf, 56, 6);
    transfer.dsax = field(state.trxpos, 32, 11);
    transfer.dsay = field(state.trxpos, 48, 11);
    transfer.rrw = field(state.trxreg, 0, 12);
    transfer.rrh = field(state.trxreg, 32, 12);
    transfer.total = u64{transfer.rrw} * transfer.rrh;
    transfer.bpp = gs::bits_per_pixel(transfer.dpsm);
    transfer.id = ++last_transfer_id;
    if (transfer.id == 0) transfer.id = ++last_transfer_id;
    transfer.active = transfer.total != 0;
    return transfer.id;
}

void transfer_data(const u8* bytes, u64 byte_count) {
    if (!transfer.active || byte_count == 0) return;
    if (!transfer.buffered.empty() || transfer.bit_offset != 0) {
        keep(bytes, byte_count);
        return;
    }
    const u64 used = consume(bytes, byte_count, 0);
    const u64 whole = used / 8;
    transfer.bit_offset = static_cast<u32>(used % 8);
    if (whole < byte_count && transfer.done < transfer.total) keep(bytes + whole, byte_count - whole);
    close_transfer();
}

void drain_transfer() {
    if (!transfer.active || transfer.buffered.empty()) return;
    const u64 used = consume(transfer.buffered.data(), transfer.buffered.size(), transfer.bit_offset);
    transfer.buffered.erase(transfer.buffered.begin(), transfer.buffered.begin() + static_cast<std::ptrdiff_t>(used / 8));
    transfer.bit_offset = static_cast<u32>(used % 8);
    close_transfer();
}

u64 push_transfer_words(const u8* bytes, u64 length, u32 bit_offset) {
    if (!transfer.active || 8 * length <= bit_offset) return 0;
    // One item's inline payload stays within a quarter of a submission's data words.
    const u64 most = (kDataWordsLimit / 4 * 32 - bit_offset) / transfer.bpp;
    const u64 count = std::min({(8 * length - bit_offset) / transfer.bpp, transfer.total - transfer.done, most});
    if (count == 0) return 0;
    const u64 used = transfer.bpp * count + bit_offset;
    const u64 payload_bytes = (used + 7) / 8;
    std::optional<u32> payload;
    if (used >= kCachedPayloadBits) payload = cache_payload(bytes, payload_bytes, used);
    const bool cached = payload.has_value();
    if (!cached) {
        if (data_words().size() + payload_bytes / 4 + 2 > kDataWordsLimit) {
            record_batch();
            submit();
        }
        payload = append_data(std::span<const u8>(bytes, payload_bytes));
    }
    WorkItem item{};
    item.kind = 0;
    const u32 record[kRecordWords] = {transfer.dbp,
                                      transfer.dbw,
                                      transfer.dpsm,
                                      transfer.dsax,
                                      transfer.dsay,
                                      transfer.rrw,
                                      static_cast<u32>(transfer.done),
                                      static_cast<u32>(count),
                                      *payload,
                                      bit_offset,
                                      transfer.bpp | (cached ? kFromCache : 0),
                                      0};
    std::copy(std::begin(record), std::end(record), item.record);
    place(item, transfer.done, count);
    item.transfer_id = transfer.id;
    queue_work(item);
    transfer.done += count;
    return used;
}

void close_transfer() {
    if (!transfer.active || transfer.done < transfer.total) return;
    transfer.active = false;
    transfer.buffered.clear();
    transfer.bit_offset = 0;
    clear_uploaded_pages();
}

bool transfer_active() { return transfer.active; }
u64 transfer_buffered() { return transfer.buffered.size(); }
u32 transfer_bit_offset() { return transfer.bit_offset; }

void local_copy(const gs::RegisterState& state) {
    drain_transfer();
    record_batch();
    const u32 rrw = field(state.trxreg, 0, 12), rrh = field(state.trxreg, 32, 12);
    if (rrw == 0 || rrh == 0) return;
    const u32 sbp = field(state.bitbltbuf, 0, 14), sbw = field(state.bitbltbuf, 16, 6), spsm = field(state.bitbltbuf, 24, 6);
    const u32 dbp = field(state.bitbltbuf, 32, 14), dbw = field(state.bitbltbuf, 48, 6), dpsm = field(state.bitbltbuf, 56, 6);
    const u32 ssax = field(state.trxpos, 0, 11), ssay = field(state.trxpos, 16, 11);
    const u32 dsax = field(state.trxpos, 32, 11), dsay = field(state.trxpos, 48, 11);
    const u32 dir = field(state.trxpos, 59, 2);
    // Past 2048 columns or rows an element reads the source pixel and writes the destination pixel of
    // the one 2048 before it, and last: one period of the wrap is the whole copy. A mirrored axis then
    // starts its source where the period's last element reads.
    const u32 columns = std::min(rrw, kSpan), rows = std::min(rrh, kSpan);
    const u32 sx = (dir & 1) != 0 ? (ssax + rrw - columns) % kSpan : ssax;
    const u32 sy = (dir & 2) != 0 ? (ssay + rrh - rows) % kSpan : ssay;
    const s32 right = static_cast<s32>(dsax + columns - 1), bottom = static_cast<s32>(dsay + rows - 1);
    const Range target = surface_range(dpsm, dbp, dbw, static_cast<s32>(dsax), static_cast<s32>(dsay), right, bottom);
    // A copy larger than the work area goes in bands of rows, which is the same copy only while no
    // band's source is written by an earlier band.
    const u32 band = static_cast<u32>(std::min<u64>(rows, kCopyPixels / columns));
    if (band < rows) {
        const Range source = surface_range(spsm, sbp, sbw, static_cast<s32>(sx), static_cast<s32>(sy),
                                           static_cast<s32>(sx + columns - 1), static_cast<s32>(sy + rows - 1));
        static std::set<u64> reported;
        if (overlaps(source, target)) {
            if (first_sighting(reported, u64{columns} << 32 | rows)) {
                log("[gpu] local copy of %u x %u pixels over its own source is larger than the work area; skipped\n",
                    columns, rows);
            }
            return;
        }
    }
    mark_drawn(target);
    const u64 samples = u64{scale()} * scale();
    for (u32 first = 0; first < rows; first += band) {
        const u32 height = std::min(band, rows - first);
        const u32 source_row = (dir & 2) != 0 ? rows - first - height : first;
        const u32 read[] = {sbp, sbw, spsm, sx, (sy + source_row) % kSpan, columns, height};
        const u32 write[] = {dbp, dbw, dpsm, dsax, (dsay + first) % kSpan, columns, height, dir};
        const u64 groups = (u64{columns} * height * samples + 63) / 64;
        push_dispatch(workgroups(kCopyRead, groups, push_params(read)));
        push_dispatch(workgroups(kCopyWrite, groups, push_params(write)));
    }
}

void load_clut(u64 tex0, u32 texclut) {
    drain_transfer();
    if (pending_cluts >= kClutSubmitAt) {
        record_batch();
        submit();
    }
    const u32 source = clut_slot;
    const u32 destination = (clut_slot + 1) % kClutSlots;
    const u32 cbp = field(tex0, 37, 14), cpsm = field(tex0, 51, 4), csm = field(tex0, 55, 1), csa = field(tex0, 56, 5);
    const u32 cbw = texclut & 0x3F, cou = (texclut >> 6) & 0x3F, cov = (texclut >> 12) & 0x3FF;
    const u32 eight_bit = (tex0 & 0x3700000) == 0x1300000 ? 1 : 0;
    WorkItem item{};
    item.kind = 1;
    const u32 record[kRecordWords] = {source, destination, cbp, cpsm, csm, csa, eight_bit, cbw, cou, cov, 0, 0};
    std::copy(std::begin(record), std::end(record), item.record);
    item.start = u64{cbp} * gs::kBlockBytes;
    if (csm == 0) {
        item.end = item.start + gs::kPageBytes;
    } else {
        const u32 shift = cpsm == gs::kPsmCt16 || cpsm == gs::kPsmCt16s ? 6 : 5;
        const u64 pages = ((cou * 16 + 240) >> 6) + u64{cov >> shift} * std::max(cbw, 1u);
        item.end = item.start + (pages << 13) + gs::kPageBytes;
    }
    // The entries' pages wrap to the start of local memory past its end.
    if (item.end > gs::kLocalMemoryBytes) {
        item.start = 0;
        item.end = gs::kLocalMemoryBytes;
    }
    queue_work(item);
    clut_slot = destination;
    ++pending_cluts;
}

u32 current_clut_slot() { return clut_slot; }
void clear_pending_cluts() { pending_cluts = 0; }

}  // namespace ps2::gpu
