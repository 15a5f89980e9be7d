/*
 * Expands the packed vectors behind a VIF UNPACK command into whole qwords of VU data memory.
 * unpack sends plain uploads to a table of templated writers; masked, colour, ROW-adding and
 * filling (WL above CL) uploads go to unpack_general, which decides component by component.
 * Neither path checks the payload's length, so a caller sizes it first with unpack_payload_words,
 * under the CYCLE value the upload will run with.
 */
#include "vif/unpack.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/guest_word.h"
#include "ee/memory.h"

namespace ps2::vif {

namespace {

// Qword address masks of VU0 (4 KiB) and VU1 (16 KiB) data memory: uploads wrap around.
constexpr u32 kQwordMask[2] = {0xFF, 0x3FF};

constexpr u32 kUnsignedBit = 1u << 14;
constexpr u32 kTopsBit = 1u << 15;
constexpr u32 kMaskedBit = 1u << 28;

// NUM has eight bits, so 0 stands for 256 vectors.
u32 vector_count(u32 command) {
    const u32 n = (command >> 16) & 0xFF;
    return n == 0 ? 256 : n;
}
// vl 3 counts as 16 bits whatever vn is; with vn 3 it is the packed colour, which callers test for
// separately.
u32 component_width(u32 command) {
    const u32 vl = (command >> 24) & 3;
    return vl == 0 ? 32 : vl == 2 ? 8 : 16;
}
u32 components(u32 command) { return ((command >> 26) & 3) + 1; }
bool is_colour(u32 command) { return ((command >> 24) & 0xF) == 0xF; }
u32 write_length(u32 cycle) { return (cycle >> 8) & 0xFF; }
u32 cycle_length(u32 cycle) { return cycle & 0xFF; }

// A qword address; only VU1 can add TOPS. The sum may pass the end of memory, because the writers
// mask it at each store.
u32 start_address(u32 unit, const State& s, u32 command) {
    u32 a = command & 0x3FF;
    if (unit == 1 && (command & kTopsBit) != 0) a += s.tops;
    return a;
}

// The signed forms narrow before they widen, so that the sign bit spreads: byte 0x80 becomes
// 0xFFFFFF80, or 0x00000080 when Unsigned.
template <u32 Bits, bool Unsigned>
u32 component(const u8* p) {
    if constexpr (Bits == 32) {
        return load_le<u32>(p);
    } else if constexpr (Bits == 16) {
        const u16 h = load_le<u16>(p);
        return Unsigned ? h : static_cast<u32>(static_cast<s32>(static_cast<s16>(h)));
    } else {
        return Unsigned ? *p : static_cast<u32>(static_cast<s32>(static_cast<s8>(*p)));
    }
}

// S repeats x, V2 repeats (x, y), V3 leaves w zero.
template <u32 Bits, u32 Count, bool Unsigned>
void read_vector(const u8* in, u32 v[4]) {
    constexpr u32 step = Bits / 8;
    const u32 x = component<Bits, Unsigned>(in);
    if constexpr (Count == 1) {
        v[0] = v[1] = v[2] = v[3] = x;
    } else {
        const u32 y = component<Bits, Unsigned>(in + step);
        if constexpr (Count == 2) {
            v[0] = v[2] = x;
            v[1] = v[3] = y;
        } else {
            v[0] = x;
            v[1] = y;
            v[2] = component<Bits, Unsigned>(in + 2 * step);
            v[3] = Count == 4 ? component<Bits, Unsigned>(in + 3 * step) : 0;
        }
    }
}

using Writer = void (*)(u8* memory, u32 mask, u32 a, u32 n, u32 cl, u32 wl, const u8* in);

// Unmasked, unmodified uploads with CL >= WL: whole qword stores, no per-component decisions.
template <u32 Bits, u32 Count, bool Unsigned>
void write_fast(u8* memory, u32 mask, u32 a, u32 n, u32 cl, u32 wl, const u8* in) {
    constexpr u32 stride = Bits / 8 * Count;
    if constexpr (Bits == 32 && Count == 4) {
        // V4-32 data already has memory's layout and equal CL and WL leave no gaps, so it is
        // copied in runs cut at the end of memory: four qwords from 0x3FE on VU1 go as two there
        // and two at 0.
        if (cl == wl) {
            while (n > 0) {
                const u32 at = a & mask;
                const u32 run = std::min(n, mask + 1 - at);
                std::memcpy(memory + std::size_t{16} * at, in, std::size_t{16} * run);
                in += std::size_t{16} * run;
                a += run;
                n -= run;
            }
            return;
        }
    }
    // Needs cl >= wl, which unpack checks, or the subtraction would wrap. CL 4 with WL 1 writes at
    // a, a + 4, a + 8; with WL 0 the test below never matches and the writes stay contiguous.
    const u32 skip = cl - wl;
    u32 c = 0;
    for (u32 k = 0; k < n; ++k, in += stride) {
        u32 v[4];
        read_vector<Bits, Count, Unsigned>(in, v);
        std::memcpy(memory + std::size_t{16} * (a & mask), v, 16);
        ++a;
        if (++c == wl) {
            c = 0;
            a += skip;
        }
    }
}

// Indexed by vn, the component count less one.
template <u32 Bits, bool Unsigned>
constexpr Writer kRow[4] = {write_fast<Bits, 1, Unsigned>, write_fast<Bits, 2, Unsigned>, write_fast<Bits, 3, Unsigned>,
                            write_fast<Bits, 4, Unsigned>};

// By vl (vl 3 takes the 16-bit row), USN and vn; the 32-bit writers ignore USN.
const Writer* const kWriters[3][2] = {
    {kRow<32, false>, kRow<32, false>},
    {kRow<16, false>, kRow<16, true>},
    {kRow<8, false>, kRow<8, true>},
};

// A component of the payload's bit stream: narrow ones fill a word from its low end.
u32 take(const u8* payload, u32& bit, u32 width) {
    // Widths of 8, 16 and 32 divide a word, so no component straddles two. Width 32 is handled
    // apart because 1u << 32 is undefined.
    const u32 word = load_le<u32>(payload + 4 * (bit / 32));
    const u32 value = width == 32 ? word : (word >> (bit % 32)) & ((1u << width) - 1);
    bit += width;
    return value;
}

}  // namespace

u32 unpack_payload_words(u32 command, u32 cycle) {
    const u32 n = vector_count(command);
    const u32 cl = cycle_length(cycle);
    const u32 wl = write_length(cycle);
    // When WL exceeds CL, only the first CL of each WL writes use payload. NUM 10, CL 2, WL 4
    // gives 2 * 2 + 2 = 6 vectors; as V3-8 they take 144 bits, rounded up to 5 words.
    const u32 vectors = wl > cl ? (n / wl) * cl + std::min(n % wl, cl) : n;
    const u32 bits = is_colour(command) ? 16 : component_width(command) * components(command);
    return (bits * vectors + 31) / 32;
}

void unpack_general(u32 unit, State& s, u32 command, const u32* payload, u8* memory) {
    const u32 mask = kQwordMask[unit & 1];
    if (memory == nullptr) memory = vu::data_memory[unit & 1];
    const u8* in = reinterpret_cast<const u8*>(payload);
    const u32 n = vector_count(command);
    const u32 cl = cycle_length(s.cycle);
    const u32 wl = write_length(s.cycle);
    const u32 width = component_width(command);
    const u32 count = components(command);
    const bool colour = is_colour(command);
    const bool sign = (command & kUnsignedBit) == 0 && width < 32;
    const bool masked = (command & kMaskedBit) != 0;
    const u32 mode = (s.mode & 3) == 3 ? 0 : s.mode & 3;
    u32 a = start_address(unit, s, command);
    u32 bit = 0;
    u32 c = 0;
    for (u32 k = 0; k < n; ++k) {
        // Past CL the cycle still writes a qword but takes nothing from the payload.
        const bool filling = cl < wl && c >= cl;
        u32 v[4] = {};
        if (!filling && colour) {
            const u32 p = take(in, bit, 16);
            // Each field moves to the top of its byte: 0xFFFF gives 0xF8, 0xF8, 0xF8, 0x80.
            v[0] = (p & 0x1F) << 3;
            v[1] = ((p >> 5) & 0x1F) << 3;
            v[2] = ((p >> 10) & 0x1F) << 3;
            v[3] = (p >> 15) << 7;
        } else if (!filling) {
            u32 x[4] = {};
            for (u32 i = 0; i < count; ++i) {
                x[i] = take(in, bit, width);
                if (sign && (x[i] >> (width - 1)) != 0) x[i] |= ~0u << width;
            }
            const u32 pick[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 2, 3}, {0, 1, 2, 3}};
            for (u32 i = 0; i < 4; ++i) v[i] = x[pick[count - 1][i]];
        }
        // MASK holds one byte per write of the cycle, two bits per component; the fourth byte also
        // serves later writes.
        const u32 r = std::min(c, 3u);
        u8* q = memory + std::size_t{16} * (a & mask);
        for (u32 i = 0; i < 4; ++i) {
            u32 mk = masked ? (s.mask >> (r * 8 + i * 2)) & 3 : 0;
            // A filling write has no data to select, so ROW stands in.
            if (filling && mk == 0) mk = 1;
            u32 value = 0;
            if (mk == 0) {
                value = v[i];
                if (mode != 0) value += s.row[i];
                // Mode 2 keeps a running sum: ROW 10 with inputs 1 and 2 writes 11, then 13.
                // Components not taken from data leave ROW alone.
                if (mode == 2) s.row[i] = value;
            } else if (mk == 1) {
                value = s.row[i];
            } else if (mk == 2) {
                value = s.col[r];
            } else {
                continue;
            }
            store_le(q + 4 * i, value);
        }
        ++a;
        if (++c == wl) {
            c = 0;
            if (cl >= wl) a += cl - wl;
        }
    }
    s.num = 0;
}

void unpack(u32 unit, State& s, u32 command, const u32* payload) {
    const u32 cl = cycle_length(s.cycle);
    const u32 wl = write_length(s.cycle);
    const u32 mode = s.mode & 3;
    // Mode 3 adds nothing, so it can go fast like mode 0.
    const bool fast = (command & kMaskedBit) == 0 && (mode == 0 || mode == 3) && cl >= wl && !is_colour(command);
    if (!fast) return unpack_general(unit, s, command, payload);
    const u32 vl = (command >> 24) & 3;
    const u32 vn = (command >> 26) & 3;
    const Writer* row = kWriters[vl == 3 ? 1 : vl][(command & kUnsignedBit) != 0 ? 1 : 0];
    row[vn](vu::data_memory[unit & 1], kQwordMask[unit & 1], start_address(unit, s, command), vector_count(command), cl, wl,
            reinterpret_cast<const u8*>(payload));
    s.num = 0;
}

}  // namespace ps2::vif
