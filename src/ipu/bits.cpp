// The IPU's bit reader over its input FIFO and the direct-indexed code tables of the MPEG-2 video syntax.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <numbers>
#include <string>

#include "common/log.h"
#include "dma/dmac.h"
#include "ipu/decoder.h"

namespace ps2::ipu {

// Feeds the decoder bits from state.in_fifo and turns the text of the variable-length codes into
// tables that a single index can search. A read that runs past the FIFO goes through pull_until,
// which calls this function for 16 more bytes at a time. State.bit is the shared read position,
// and it moves only once the bits are known to be there, so a read that ended in NeedData can be
// repeated from the same place. On the table side, make_tables sends each code list through parse
// and fill, and build_tables keeps the one result that VlcTable::decode and other readers index.
bool pull_qword() {
    u8 quadword[16];
    if (!dmac::ipu_pull(quadword)) return false;
    state.in_fifo.insert(state.in_fifo.end(), quadword, quadword + 16);
    return true;
}

namespace {

// Takes qwords from DMA channel 4 until the FIFO holds `bits` bits; false when the channel refuses first.
bool pull_until(u64 bits) {
    // The count is measured from the front of the FIFO, not from the read position, so callers
    // pass state.bit + n. Nothing is pulled when enough bytes are already there.
    while (state.in_fifo.size() * 8 < bits) {
        // Tested before the pull, so a qword that would not fit is never taken from the channel
        // and then lost. A FIFO of exactly kInputLimit bytes is still allowed.
        if (state.in_fifo.size() + 16 > kInputLimit) {
            log("[ipu] one unit of work needs more than %zu bytes of input\n", kInputLimit);
            throw BadCode{};
        }
        // Qwords appended before the refusal stay in the FIFO, so a later attempt carries on from
        // them.
        if (!pull_qword()) return false;
    }
    return true;
}

// Bits left between the read position and the end of the FIFO. The comparison keeps the unsigned
// subtraction from wrapping to a huge count if the position lies past the end.
u64 available_bits() {
    const u64 have = state.in_fifo.size() * 8;
    return have > state.bit ? have - state.bit : 0;
}

}  // namespace

void skip_bits(u32 n) {
    // The size test comes first so that the usual case makes no call. Either exception, NeedData
    // or the BadCode of pull_until, leaves before the position changes, so nothing is half
    // skipped.
    if (state.bit + n > state.in_fifo.size() * 8 && !pull_until(state.bit + n)) throw NeedData{};
    state.bit += n;
}

u32 peek_bits_pulled(u32 n) {
    // The pull has to come before bits_at, which would quietly read the absent bits as 0. The
    // position stays where it was; read_bits is what advances it.
    if (!pull_until(state.bit + n)) throw NeedData{};
    return bits_at(state.bit, n);
}

Peek try_peek_bits_pulled(u32 n) {
    try {
        // The result is ignored on purpose: a refusal is reported through the available count
        // instead. With 3 bits left and n = 11, the value holds those 3 bits at the top with 8
        // zeros below them, and available is 3.
        pull_until(state.bit + n);
    } catch (const BadCode&) {
        // At the input limit the bits present are all there is.
    }
    return {bits_at(state.bit, n), available_bits()};
}

// Peeks a full table width and lets the entry at that index say how long the code really is. Fewer
// than width bits may be enough: with a single 0 bit left, dmvector looks up index 00, finds
// length 1 and succeeds.
s32 VlcTable::decode() const {
    const Peek p = try_peek_bits(width);
    const VlcEntry& e = entries[p.value];
    if (e.length == 0) {
        // With a short peek the index contains padding zeros, so an empty entry proves nothing yet
        // and the command has to wait. Only when all width bits are real does an empty entry mean
        // that no code starts here.
        if (p.available < width) throw NeedData{};
        throw BadCode{};
    }
    // The match leaned on padding. With a single 1 bit left, dmvector looks up index 10 and finds
    // length 2, although the second bit has not arrived and could still be 1.
    if (e.length > p.available) throw NeedData{};
    // Consumes only the code itself; the other peeked bits belong to whatever follows it.
    state.bit += e.length;
    return e.value;
}

// Indexed by place in the scan, giving the place in the block as row * 8 + column. Entry 2 is 8,
// which is row 1, column 0.
const u8 kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Indexed the same way as kZigzag, but it runs down the first column before moving right: entries
// 0 to 3 are rows 0 to 3 of column 0.
const u8 kAlternateScan[64] = {0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
                               4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
                               52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};
// Stored row by row in block order, not in scan order, so it must not be indexed by a scan
// position.
const u8 kDefaultIntraMatrix[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                                    19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                                    22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                                    26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

namespace {

// Codes are written as in the standard's tables, spaces allowed.
struct Code {
    // Borrowed text that must stay valid until fill has parsed it.
    const char* bits;
    s32 value;
};
// The levels listed are all positive, because the sign bit that follows a coefficient code in the
// stream is not part of the code here.
struct DctCode {
    const char* bits;
    u8 run;
    s16 level;
};

// The length has to travel with the number, since leading zeros vanish from it: "01" and "0001"
// both give code 1, with lengths 2 and 4.
struct Parsed {
    u32 code;
    u32 length;
};
// Builds the code from its first bit down, so the result is right-aligned. "0000 11" gives code 3
// and length 6, and an empty text gives length 0.
Parsed parse(const char* bits) {
    Parsed p{0, 0};
    for (const char* c = bits; *c != 0; ++c) {
        if (*c == ' ') continue;
        // A character other than a space or '1' counts as a 0 bit; the text is not checked.
        p.code = p.code << 1 | (*c == '1' ? 1u : 0u);
        ++p.length;
    }
    return p;
}

// Fills the 2^(width - length) indexes each code starts; counts indexes a second code would take.
template <typename Entry, typename List, typename Make>
std::vector<Entry> fill(u32 width, const List& codes, Make make, u32& overlaps) {
    // Entries start out zeroed, and a length of 0 is what marks an index where no code starts.
    std::vector<Entry> entries(std::size_t{1} << width, Entry{});
    for (const auto& c : codes) {
        const Parsed p = parse(c.bits);
        // Moves the code to the top of the index, so that every value of the bits after it finds
        // the same entry. With width 2, "0" takes indexes 0 and 1, while "10" takes index 2 alone.
        // No code may be longer than width, or the subtraction wraps and the shift is invalid.
        const u32 first = p.code << (width - p.length);
        for (u32 i = 0; i < (1u << (width - p.length)); ++i) {
            Entry& e = entries[first + i];
            // Counted per index, not per code, and the later code replaces the earlier one. A list
            // in which no code begins another leaves the count unchanged.
            if (e.length != 0) ++overlaps;
            e = make(c, p.length);
        }
    }
    return entries;
}

// Values that VDEC hands back carry the code's length in bits 16-23.
VlcTable make_vlc(std::initializer_list<Code> codes, u32 width, bool with_length, u32& overlaps) {
    // A width of 0 asks for the length of the longest code in the list, which is the smallest
    // width that can tell all the codes apart.
    if (width == 0) {
        for (const Code& c : codes) width = std::max(width, parse(c.bits).length);
    }
    VlcTable t;
    t.width = width;
    t.entries = fill<VlcEntry>(
        width, codes,
        [with_length](const Code& c, u32 length) {
            // The mask keeps the sign bits of a negative value out of the length field. The
            // dmvector code "11" has value -1 and length 2, so it becomes 0x0002FFFF, and a reader
            // must sign-extend the low 16 bits to get -1 back.
            const s32 v = with_length ? static_cast<s32>(length << 16 | (static_cast<u32>(c.value) & 0xFFFF)) : c.value;
            return VlcEntry{static_cast<u8>(length), v};
        },
        overlaps);
    return t;
}

DctTable make_dct(std::initializer_list<DctCode> codes, u32& overlaps) {
    DctTable t;
    // The 16 must agree with the default width of DctTable, which is not set here. It is also the
    // length of the longest coefficient codes, and it makes 65536 entries of 4 bytes for each
    // table.
    t.entries = fill<DctEntry>(
        16, codes, [](const DctCode& c, u32 length) { return DctEntry{static_cast<u8>(length), c.run, c.level}; },
        overlaps);
    return t;
}

// The signed motion codes: magnitude code, then 0 for plus and 1 for minus.
VlcTable make_motion_code(u32& overlaps) {
    // The place in the array is the magnitude. Zero has no sign bit, so it is added on its own
    // before the loop.
    static const char* const magnitudes[17] = {
        "1",           "01",          "001",         "0001",        "0000 11",     "0000 101",
        "0000 100",    "0000 011",    "0000 0101 1", "0000 0101 0", "0000 0100 1", "0000 0100 01",
        "0000 0100 00", "0000 0011 11", "0000 0011 10", "0000 0011 01", "0000 0011 00"};
    // Code keeps only pointers, so the strings must neither move nor go away before fill has run.
    // A fixed array guarantees that, where a growing vector could relocate them. Magnitude m uses
    // slots 2m - 1 and 2m, up to 32, and slot 0 stays empty.
    static std::string texts[33];
    std::vector<Code> codes;
    codes.push_back({magnitudes[0], 0});
    for (int m = 1; m <= 16; ++m) {
        // For m = 1 the magnitude code "01" becomes "010" for +1 and "011" for -1.
        texts[2 * m - 1] = std::string(magnitudes[m]) + "0";
        texts[2 * m] = std::string(magnitudes[m]) + "1";
        codes.push_back({texts[2 * m - 1].c_str(), m});
        codes.push_back({texts[2 * m].c_str(), -m});
    }
    VlcTable t;
    // The longest magnitude code has 10 bits and the sign adds one.
    t.width = 11;
    t.entries = fill<VlcEntry>(
        11, codes,
        [](const Code& c, u32 length) {
            // The same packing as make_vlc with lengths. The value -16 with its 11 bits becomes
            // 0x000BFFF0.
            return VlcEntry{static_cast<u8>(length), static_cast<s32>(length << 16 | (static_cast<u32>(c.value) & 0xFFFF))};
        },
        overlaps);
    return t;
}

// Codes 12 bits and longer are the same in both coefficient tables.
#define VELOMAR_IPU_DCT_LONG_CODES                                                                               \
    {"0000 0001 1100", 3, 3}, {"0000 0001 0010", 4, 3}, {"0000 0001 1110", 6, 2}, {"0000 0001 0101", 7, 2},      \
        {"0000 0001 0001", 8, 2}, {"0000 0001 1111", 17, 1}, {"0000 0001 1010", 18, 1},                          \
        {"0000 0001 1001", 19, 1}, {"0000 0001 0111", 20, 1}, {"0000 0001 0110", 21, 1},                         \
        {"0000 0000 1011 0", 1, 6}, {"0000 0000 1010 1", 1, 7}, {"0000 0000 1010 0", 2, 5},                      \
        {"0000 0000 1001 1", 3, 4}, {"0000 0000 1001 0", 5, 3}, {"0000 0000 1000 1", 9, 2},                      \
        {"0000 0000 1000 0", 10, 2}, {"0000 0000 1111 1", 22, 1}, {"0000 0000 1111 0", 23, 1},                   \
        {"0000 0000 1110 1", 24, 1}, {"0000 0000 1110 0", 25, 1}, {"0000 0000 1101 1", 26, 1},                   \
        {"0000 0000 0111 11", 0, 16}, {"0000 0000 0111 10", 0, 17}, {"0000 0000 0111 01", 0, 18},                \
        {"0000 0000 0111 00", 0, 19}, {"0000 0000 0110 11", 0, 20}, {"0000 0000 0110 10", 0, 21},                \
        {"0000 0000 0110 01", 0, 22}, {"0000 0000 0110 00", 0, 23}, {"0000 0000 0101 11", 0, 24},                \
        {"0000 0000 0101 10", 0, 25}, {"0000 0000 0101 01", 0, 26}, {"0000 0000 0101 00", 0, 27},                \
        {"0000 0000 0100 11", 0, 28}, {"0000 0000 0100 10", 0, 29}, {"0000 0000 0100 01", 0, 30},                \
        {"0000 0000 0100 00", 0, 31}, {"0000 0000 0011 000", 0, 32}, {"0000 0000 0010 111", 0, 33},              \
        {"0000 0000 0010 110", 0, 34}, {"0000 0000 0010 101", 0, 35}, {"0000 0000 0010 100", 0, 36},             \
        {"0000 0000 0010 011", 0, 37}, {"0000 0000 0010 010", 0, 38}, {"0000 0000 0010 001", 0, 39},             \
        {"0000 0000 0010 000", 0, 40}, {"0000 0000 0011 111", 1, 8}, {"0000 0000 0011 110", 1, 9},               \
        {"0000 0000 0011 101", 1, 10}, {"0000 0000 0011 100", 1, 11}, {"0000 0000 0011 011", 1, 12},             \
        {"0000 0000 0011 010", 1, 13}, {"0000 0000 0011 001", 1, 14}, {"0000 0000 0001 0011", 1, 15},            \
        {"0000 0000 0001 0010", 1, 16}, {"0000 0000 0001 0001", 1, 17}, {"0000 0000 0001 0000", 1, 18},          \
        {"0000 0000 0001 0100", 6, 3}, {"0000 0000 0001 1010", 11, 2}, {"0000 0000 0001 1001", 12, 2},           \
        {"0000 0000 0001 1000", 13, 2}, {"0000 0000 0001 0111", 14, 2}, {"0000 0000 0001 0110", 15, 2},          \
        {"0000 0000 0001 0101", 16, 2}, {"0000 0000 0001 1111", 27, 1}, {"0000 0000 0001 1110", 28, 1},          \
        {"0000 0000 0001 1101", 29, 1}, {"0000 0000 0001 1100", 30, 1}, {"0000 0000 0001 1011", 31, 1},          \
    {                                                                                                            \
        "0000 01", kEscapeRun, 0                                                                                 \
    }

Tables make_tables() {
    Tables t{};
    // A reference into the result, so the overlaps of all the lists add up in one count that is
    // returned with the tables.
    u32& o = t.overlaps;
    // Stuffing and escape come back as the ordinary values 34 and 35, so the caller has to tell
    // them from real increments. The length is packed in as well: increment 33 is returned as
    // 0x000B0021.
    t.address_increment = make_vlc(
        {{"1", 1},
         {"011", 2},
         {"010", 3},
         {"0011", 4},
         {"0010", 5},
         {"0001 1", 6},
         {"0001 0", 7},
         {"0000 111", 8},
         {"0000 110", 9},
         {"0000 1011", 10},
         {"0000 1010", 11},
         {"0000 1001", 12},
         {"0000 1000", 13},
         {"0000 0111", 14},
         {"0000 0110", 15},
         {"0000 0101 11", 16},
         {"0000 0101 10", 17},
         {"0000 0101 01", 18},
         {"0000 0101 00", 19},
         {"0000 0100 11", 20},
         {"0000 0100 10", 21},
         {"0000 0100 011", 22},
         {"0000 0100 010", 23},
         {"0000 0100 001", 24},
         {"0000 0100 000", 25},
         {"0000 0011 111", 26},
         {"0000 0011 110", 27},
         {"0000 0011 101", 28},
         {"0000 0011 100", 29},
         {"0000 0011 011", 30},
         {"0000 0011 010", 31},
         {"0000 0011 001", 32},
         {"0000 0011 000", 33},
         {"0000 0001 111", 34},  // MPEG-1 macroblock_stuffing
         {"0000 0001 000", 35}},  // macroblock_escape
        11, true, o);
    // Index 00 is left empty, so two real zero bits end in BadCode.
    t.mb_type_i = make_vlc({{"1", 0x01}, {"01", 0x11}}, 2, true, o);
    t.mb_type_p = make_vlc({{"1", 0x0A},
                            {"01", 0x02},
                            {"001", 0x08},
                            {"0001 1", 0x01},
                            {"0001 0", 0x1A},
                            {"0000 1", 0x12},
                            {"0000 01", 0x11}},
                           6, true, o);
    // As in mb_type_p, six zero bits are the one index that no code covers.
    t.mb_type_b = make_vlc({{"10", 0x0C},
                            {"11", 0x0E},
                            {"010", 0x04},
                            {"011", 0x06},
                            {"0010", 0x08},
                            {"0011", 0x0A},
                            {"0001 1", 0x01},
                            {"0001 0", 0x1E},
                            {"0000 11", 0x1A},
                            {"0000 10", 0x16},
                            {"0000 01", 0x11}},
                           6, true, o);
    t.motion_code = make_motion_code(o);
    // These three codes fill all four indexes, so decoding can run out of input but cannot meet a
    // bad code.
    t.dmvector = make_vlc({{"0", 0}, {"10", 1}, {"11", -1}}, 2, true, o);
    // Built without lengths, so decode returns the bare pattern. Nine zero bits are the only empty
    // index; the code ending in 1 just above it stands for pattern 0.
    t.coded_block_pattern = make_vlc(
        {{"111", 60},         {"1101", 4},          {"1100", 8},          {"1011", 16},         {"1010", 32},
         {"1001 1", 12},      {"1001 0", 48},       {"1000 1", 20},       {"1000 0", 40},       {"0111 1", 28},
         {"0111 0", 44},      {"0110 1", 52},       {"0110 0", 56},       {"0101 1", 1},        {"0101 0", 61},
         {"0100 1", 2},       {"0100 0", 62},       {"0011 11", 24},      {"0011 10", 36},      {"0011 01", 3},
         {"0011 00", 63},     {"0010 111", 5},      {"0010 110", 9},      {"0010 101", 17},     {"0010 100", 33},
         {"0010 011", 6},     {"0010 010", 10},     {"0010 001", 18},     {"0010 000", 34},     {"0001 1111", 7},
         {"0001 1110", 11},   {"0001 1101", 19},    {"0001 1100", 35},    {"0001 1011", 13},    {"0001 1010", 49},
         {"0001 1001", 21},   {"0001 1000", 41},    {"0001 0111", 14},    {"0001 0110", 50},    {"0001 0101", 22},
         {"0001 0100", 42},   {"0001 0011", 15},    {"0001 0010", 51},    {"0001 0001", 23},    {"0001 0000", 43},
         {"0000 1111", 25},   {"0000 1110", 37},    {"0000 1101", 26},    {"0000 1100", 38},    {"0000 1011", 29},
         {"0000 1010", 45},   {"0000 1001", 53},    {"0000 1000", 57},    {"0000 0111", 30},    {"0000 0110", 46},
         {"0000 0101", 54},   {"0000 0100", 58},    {"0000 0011 1", 31},  {"0000 0011 0", 47},  {"0000 0010 1", 55},
         {"0000 0010 0", 59}, {"0000 0001 1", 27},  {"0000 0001 0", 39},  {"0000 0000 1", 0}},
        9, false, o);
    // The width comes out as 9 here and as 10 for chrominance. Both lists cover every index, so
    // any run of bits decodes to some size once enough input is present.
    t.dc_size_luminance = make_vlc({{"100", 0},
                                    {"00", 1},
                                    {"01", 2},
                                    {"101", 3},
                                    {"110", 4},
                                    {"1110", 5},
                                    {"1111 0", 6},
                                    {"1111 10", 7},
                                    {"1111 110", 8},
                                    {"1111 1110", 9},
                                    {"1111 1111 0", 10},
                                    {"1111 1111 1", 11}},
                                   0, false, o);
    t.dc_size_chrominance = make_vlc({{"00", 0},
                                      {"01", 1},
                                      {"10", 2},
                                      {"110", 3},
                                      {"1110", 4},
                                      {"1111 0", 5},
                                      {"1111 10", 6},
                                      {"1111 110", 7},
                                      {"1111 1110", 8},
                                      {"1111 1111 0", 9},
                                      {"1111 1111 10", 10},
                                      {"1111 1111 11", 11}},
                                     0, false, o);
    // End of block, "10" in this table, is not listed, so indexes beginning with 10 hold length 0.
    // Code that reads the table must recognise it before taking a zero length as an error. The
    // escape code comes in with the shared long codes and carries run 255, well above the largest
    // real run of 31.
    t.dct[0] = make_dct({{"11", 0, 1},
                         {"011", 1, 1},
                         {"0100", 0, 2},
                         {"0101", 2, 1},
                         {"0010 1", 0, 3},
                         {"0011 1", 3, 1},
                         {"0011 0", 4, 1},
                         {"0001 10", 1, 2},
                         {"0001 11", 5, 1},
                         {"0001 01", 6, 1},
                         {"0001 00", 7, 1},
                         {"0000 110", 0, 4},
                         {"0000 100", 2, 2},
                         {"0000 111", 8, 1},
                         {"0000 101", 9, 1},
                         {"0010 0110", 0, 5},
                         {"0010 0001", 0, 6},
                         {"0010 0101", 1, 3},
                         {"0010 0100", 3, 2},
                         {"0010 0111", 10, 1},
                         {"0010 0011", 11, 1},
                         {"0010 0010", 12, 1},
                         {"0010 0000", 13, 1},
                         {"0000 0010 10", 0, 7},
                         {"0000 0011 00", 1, 4},
                         {"0000 0010 11", 2, 3},
                         {"0000 0011 11", 4, 2},
                         {"0000 0010 01", 5, 2},
                         {"0000 0011 10", 14, 1},
                         {"0000 0011 01", 15, 1},
                         {"0000 0010 00", 16, 1},
                         {"0000 0001 1101", 0, 8},
                         {"0000 0001 1000", 0, 9},
                         {"0000 0001 0011", 0, 10},
                         {"0000 0001 0000", 0, 11},
                         {"0000 0001 1011", 1, 5},
                         {"0000 0001 0100", 2, 4},
                         {"0000 0000 1101 0", 0, 12},
                         {"0000 0000 1100 1", 0, 13},
                         {"0000 0000 1100 0", 0, 14},
                         {"0000 0000 1011 1", 0, 15},
                         VELOMAR_IPU_DCT_LONG_CODES},
                        o);
    // The short codes differ from dct[0], so the two tables cannot be swapped: run 0, level 4
    // takes 7 bits there and 5 here. End of block is "0110" in this one and is likewise left out.
    t.dct[1] = make_dct({{"10", 0, 1},
                         {"010", 1, 1},
                         {"110", 0, 2},
                         {"0010 1", 2, 1},
                         {"0111", 0, 3},
                         {"0011 1", 3, 1},
                         {"0001 10", 4, 1},
                         {"0011 0", 1, 2},
                         {"0001 11", 5, 1},
                         {"0000 110", 6, 1},
                         {"0000 100", 7, 1},
                         {"1110 0", 0, 4},
                         {"0000 111", 2, 2},
                         {"0000 101", 8, 1},
                         {"1111 000", 9, 1},
                         {"1110 1", 0, 5},
                         {"0001 01", 0, 6},
                         {"1111 001", 1, 3},
                         {"0010 0110", 3, 2},
                         {"1111 010", 10, 1},
                         {"0010 0001", 11, 1},
                         {"0010 0101", 12, 1},
                         {"0010 0100", 13, 1},
                         {"0001 00", 0, 7},
                         {"0010 0111", 1, 4},
                         {"1111 1100", 2, 3},
                         {"1111 1101", 4, 2},
                         {"0000 0010 0", 5, 2},
                         {"0000 0010 1", 14, 1},
                         {"0000 0011 1", 15, 1},
                         {"0000 0011 01", 16, 1},
                         {"1111 011", 0, 8},
                         {"1111 100", 0, 9},
                         {"0010 0011", 0, 10},
                         {"0010 0010", 0, 11},
                         {"0010 0000", 1, 5},
                         {"0000 0011 00", 2, 4},
                         {"1111 1010", 0, 12},
                         {"1111 1011", 0, 13},
                         {"1111 1110", 0, 14},
                         {"1111 1111", 0, 15},
                         VELOMAR_IPU_DCT_LONG_CODES},
                        o);
    // The angle is the integer (2x + 1)u times pi, then divided by 16.
    for (int x = 0; x < 8; ++x) {
        for (int u = 0; u < 8; ++u) {
            // The smaller factor for u = 0 gives all eight basis functions the same energy, so the
            // transform needs no further scaling.
            const double c = u == 0 ? 1.0 / std::sqrt(8.0) : 0.5;
            // For x = 0 and u = 4 the angle is 4 pi / 16, and the entry is 0.5 * cos(pi / 4),
            // about 0.354.
            t.idct_basis[x][u] = c * std::cos(static_cast<double>((2 * x + 1) * u) * std::numbers::pi / 16.0);
        }
    }
    return t;
}

#undef VELOMAR_IPU_DCT_LONG_CODES

}  // namespace

const Tables& build_tables() {
    // A local static is built during the first call, and the reference stays valid for the rest of
    // the run, so callers can keep it instead of copying large tables.
    static const Tables tables = make_tables();
    return tables;
}

}  // namespace ps2::ipu
