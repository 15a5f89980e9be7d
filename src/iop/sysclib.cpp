/*
 * Provides the IOP's C string, memory and number conversion routines as host code registered under
 * "sysclib". Each export takes its arguments from a0-a2 of the calling Cpu, works on guest memory
 * and leaves any result in v0. Many text routines first copy guest text into host strings, which
 * cuts long texts at a limit, and write back only afterwards; block routines bound their length
 * first and go either straight to RAM or byte by byte over the bus. The one state kept between
 * calls is the position of the strtok scan, which installing the library resets.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/guest_span.h"
#include "iop/bus.h"
#include "iop/memory.h"
#include "iop/native.h"
#include "iop/objects.h"

namespace ps2::iop::kernel {

u32 strtok_next = 0;

namespace {

constexpr u32 kRamMask = kRamSize - 1;
// A text with no zero byte within its limit is simply cut there, so a stray guest pointer cannot
// make a host string grow without bound. The short limit serves number texts and strtok's
// delimiter set.
constexpr std::size_t kTextLimit = 4096;
constexpr std::size_t kLengthLimit = 65536;
constexpr std::size_t kShortLimit = 256;
// A bus walk with no limit of its own ends once it has covered the whole address space.
constexpr u64 kBusLimit = u64{1} << 32;

// The text and its terminator from the masked address, wrapping within RAM.
void write_ram_text(u32 address, const std::string& text) {
    u32 p = address & kRamMask;
    for (char ch : text) {
        ram[p] = static_cast<u8>(ch);
        p = (p + 1) & kRamMask;
    }
    ram[p] = 0;
}

// Every block length a routine is given is cut to what IOP RAM holds: past 2 MB a block only goes over
// the same bytes again (RAM blocks wrap, and the bus mirrors RAM), and a length near 4 GiB would walk the
// bus for minutes.
u32 block_length(u32 length) { return static_cast<u32>(std::min<u64>(length, kRamSize)); }

// Whether the block lies in the first 2 MB, where a host operation on RAM does what the bus would.
bool in_low_ram(u32 address, u32 length) { return span_fits(address & 0x1FFFFFFF, length, kRamSize); }
// Dropping the top three address bits folds the cached and uncached segments onto one byte:
// 0x80001000 and 0xA0001000 both give ram + 0x1000. Call it only after in_low_ram has accepted the
// whole block, since nothing wraps here.
u8* low_ram(u32 address) { return ram + (address & 0x1FFFFFFF); }

// memcpy, memmove, bcopy and _wmemcopy: overlap-safe on both paths.
void move_block(u32 destination, u32 source, u32 length) {
    length = block_length(length);
    if (in_low_ram(destination, length) && in_low_ram(source, length)) {
        std::memmove(low_ram(destination), low_ram(source), length);
        return;
    }
    // The direction keeps source bytes from being overwritten before they are read. Copying 8
    // bytes from 0x100 to 0x104 must run from the end; going upwards, the first write would
    // destroy the byte at 0x104 that is still to be copied.
    const BusWalk walk(length);
    if (destination < source) {
        for (u32 i = 0; i < length; ++i) write8(destination + i, read8(source + i));
    } else {
        for (u32 i = length; i-- > 0;) write8(destination + i, read8(source + i));
    }
}

constexpr u8 kUpper = 0x01, kLower = 0x02, kDigit = 0x04, kSpace = 0x08, kPunct = 0x10, kControl = 0x20,
             kHex = 0x40;

// The C locale's classes, by byte value; bytes from 0x80 belong to none.
u8 ctype_bits(u8 ch) {
    // Classes add up, and guest code sees the sum through look_ctype_table: 'F' gives 0x41 (upper
    // and hex), '7' gives 0x44 and a tab gives 0x28 (space and control).
    u8 bits = 0;
    if (ch >= 'A' && ch <= 'Z') bits |= kUpper;
    if (ch >= 'a' && ch <= 'z') bits |= kLower;
    if (ch >= '0' && ch <= '9') bits |= kDigit | kHex;
    if ((ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')) bits |= kHex;
    if (ch == ' ' || (ch >= '\t' && ch <= '\r')) bits |= kSpace;
    if (ch < 0x20 || ch == 0x7F) bits |= kControl;
    // This test must stay last, because punctuation is whatever printable character the earlier
    // tests left without a letter or digit bit.
    if (ch > 0x20 && ch < 0x7F && (bits & (kUpper | kLower | kDigit)) == 0) bits |= kPunct;
    return bits;
}

u32 upper(u32 ch) { return ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch; }
u32 lower(u32 ch) { return ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch; }

u32 sign(int v) { return v < 0 ? static_cast<u32>(-1) : v > 0 ? 1 : 0; }

// strcmp and strncmp over the texts read, bytes taken as 0 to 255.
u32 compare_texts(const std::string& a, const std::string& b, u64 count) {
    // Positions past the end read as 0, so a shorter text sorts first: "ab" against "abc" compares
    // 0 with 'c' at index 2 and answers -1. Two equal texts end at that shared 0, so a huge count
    // costs no extra steps.
    for (u64 i = 0; i < count; ++i) {
        const u8 x = i < a.size() ? static_cast<u8>(a[i]) : 0;
        const u8 y = i < b.size() ? static_cast<u8>(b[i]) : 0;
        if (x != y) return sign(x - y);
        if (x == 0) return 0;
    }
    return 0;
}

// Turns a host string position back into a guest address, with 0 as the guest's null pointer for
// "not found".
u32 found_at(u32 base, std::size_t position) {
    return position == std::string::npos ? 0 : base + static_cast<u32>(position);
}

struct Conversion {
    u32 value = 0;
    std::size_t consumed = 0;  // 0 when nothing was converted
};

int digit_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
    // Larger than the highest base, 36, so any other character, including the '\0' that convert
    // reads past the end of its text, stops the digit loop.
    return 99;
}

// strtol and strtoul with a 32-bit long: out-of-range values saturate, and strtoul takes a minus sign
// modulo 2 to the 32nd.
Conversion convert(const std::string& text, s32 base, bool is_signed) {
    std::size_t i = 0;
    while (i < text.size() && (ctype_bits(static_cast<u8>(text[i])) & kSpace) != 0) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // An unusable base converts nothing, which string_to_number reports as value 0 and an end
    // pointer at the start of the text.
    if (base != 0 && (base < 2 || base > 36)) return {};
    auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
    // "0x" counts as a prefix only when a hexadecimal digit follows; otherwise the 0 alone converts.
    if ((base == 0 || base == 16) && at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X') &&
        digit_value(at(i + 2)) < 16) {
        i += 2;
        base = 16;
    } else if (base == 0) {
        // With base 0 a leading zero selects octal, and that zero is itself a digit. So "0"
        // converts to 0 with one character consumed, and "0xg" does the same, stopping at the x.
        base = at(i) == '0' ? 8 : 10;
    }
    const std::size_t start = i;
    u64 magnitude = 0;
    for (; digit_value(at(i)) < base; ++i) {
        // The cap at 2 to the 33rd keeps the product within 64 bits however many digits follow,
        // yet stays above each 32-bit limit, so a capped value still saturates below. Digits go on
        // being consumed after the cap, which puts the end pointer behind the whole number.
        magnitude = std::min<u64>(magnitude * static_cast<u64>(base) + static_cast<u64>(digit_value(at(i))),
                                  u64{1} << 33);
    }
    // Returning the empty result discards the spaces and sign already skipped: "  -x" consumes 0
    // characters, not 3.
    if (i == start) return {};
    Conversion r;
    r.consumed = i;
    if (is_signed) {
        if (negative) {
            r.value = magnitude >= 0x80000000u ? 0x80000000u : static_cast<u32>(0 - magnitude);
        } else {
            r.value = magnitude >= 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<u32>(magnitude);
        }
    } else if (magnitude > 0xFFFFFFFFu) {
        r.value = 0xFFFFFFFFu;
    } else {
        // For strtoul, "-1" gives 0xFFFFFFFF; a magnitude above 32 bits has already saturated
        // above, whatever its sign.
        r.value = negative ? 0u - static_cast<u32>(magnitude) : static_cast<u32>(magnitude);
    }
    return r;
}

void string_to_number(Cpu& c, bool is_signed) {
    const Conversion r = convert(read_text(c.gpr[kA0], kShortLimit), static_cast<s32>(c.gpr[kA2]), is_signed);
    // The end pointer is optional. The consumed count includes leading spaces, sign and prefix, so
    // adding it to a0 gives the first unconverted character.
    if (c.gpr[kA1] != 0) write32(c.gpr[kA1], c.gpr[kA0] + static_cast<u32>(r.consumed));
    c.gpr[kV0] = r.value;
}

void copy_block(Cpu& c) {
    move_block(c.gpr[kA0], c.gpr[kA1], c.gpr[kA2]);
    c.gpr[kV0] = c.gpr[kA0];
}

// The jump buffer's words in order: ra, sp, fp, s0-s7, gp.
constexpr u32 kJumpRegisters[12] = {31, 29, 30, 16, 17, 18, 19, 20, 21, 22, 23, 28};

void strtok(Cpu& c) {
    // A null text continues the previous scan. For ",a,b" with "," the first call skips offset 0,
    // zeroes the comma at 2, stores 3 and answers 1; the second answers 3 and stores 4, the
    // terminator; the third finds no token and answers 0.
    const u32 start = c.gpr[kA0] != 0 ? c.gpr[kA0] : strtok_next;
    const std::string delimiters = read_text(c.gpr[kA1], kShortLimit);
    // Zero is never a delimiter, so both scans stop at the terminator instead of running past it.
    auto is_delimiter = [&](u8 ch) { return ch != 0 && delimiters.find(static_cast<char>(ch)) != std::string::npos; };
    c.gpr[kV0] = 0;
    // Cleared before the early returns, so that once a text is exhausted, further calls with a
    // null text keep answering 0.
    strtok_next = 0;
    if (start == 0) return;
    u32 p = start;
    // One step budget covers both scans, so together they cannot circle the address space
    // repeatedly.
    u64 steps = 0;
    while (steps++ < kBusLimit && is_delimiter(read8(p))) ++p;
    if (read8(p) == 0) return;
    u32 q = p;
    while (steps++ < kBusLimit && read8(q) != 0 && !is_delimiter(read8(q))) ++q;
    // Only a delimiter is overwritten and stepped over. At the terminator q stays put, and the
    // next call sees the end of the text there.
    if (is_delimiter(read8(q))) write8(q++, 0);
    strtok_next = q;
    c.gpr[kV0] = p;
}

}  // namespace

void install_sysclib() {
    // The position is a guest address from the previous boot and would mean nothing in the new
    // one.
    strtok_next = 0;
    register_native_library("sysclib", 0x103);
    def("sysclib", 4, "setjmp", [](Cpu& c) {
        // The buffer takes 12 words, 48 bytes, in the order longjmp reads them back; the two loops
        // must share one register table.
        for (u32 i = 0; i < 12; ++i) write32(c.gpr[kA0] + 4 * i, c.gpr[kJumpRegisters[i]]);
        c.gpr[kV0] = 0;
    });
    def("sysclib", 5, "longjmp", [](Cpu& c) {
        const u32 buffer = c.gpr[kA0];
        const u32 value = c.gpr[kA1];
        for (u32 i = 0; i < 12; ++i) c.gpr[kJumpRegisters[i]] = read32(buffer + 4 * i);
        // The ra just restored is the return address of the setjmp call, so execution resumes
        // behind it. Both pc and next_pc are set because the CPU tracks the following instruction
        // separately for branch delay slots.
        c.pc = c.gpr[kRa];
        c.next_pc = c.pc + 4;
        // A value of 0 becomes 1, since 0 is how the guest recognises the direct return from
        // setjmp.
        c.gpr[kV0] = value != 0 ? value : 1;
    });
    def("sysclib", 6, "_toupper", [](Cpu& c) { c.gpr[kV0] = upper(c.gpr[kA0] & 0xFF); });
    def("sysclib", 7, "_tolower", [](Cpu& c) { c.gpr[kV0] = lower(c.gpr[kA0] & 0xFF); });
    def("sysclib", 8, "look_ctype_table", [](Cpu& c) { c.gpr[kV0] = ctype_bits(c.gpr[kA0] & 0xFF); });
    def("sysclib", 10, "memchr", [](Cpu& c) {
        const u8 wanted = c.gpr[kA1] & 0xFF;
        const u32 length = block_length(c.gpr[kA2]);
        const BusWalk walk(length);
        // Set first so that a length of 0, like a failed search, answers null.
        c.gpr[kV0] = 0;
        for (u32 i = 0; i < length; ++i) {
            if (read8(c.gpr[kA0] + i) == wanted) {
                c.gpr[kV0] = c.gpr[kA0] + i;
                return;
            }
        }
    });
    def("sysclib", 11, "memcmp", [](Cpu& c) {
        const u32 length = block_length(c.gpr[kA2]);
        const BusWalk walk(length);
        c.gpr[kV0] = 0;
        for (u32 i = 0; i < length; ++i) {
            const u8 x = read8(c.gpr[kA0] + i);
            const u8 y = read8(c.gpr[kA1] + i);
            if (x != y) {
                // Answers the byte difference itself, unlike strcmp, which reduces it to -1, 0 or
                // 1: 0x10 against 0x20 gives 0xFFFFFFF0.
                c.gpr[kV0] = static_cast<u32>(x - y);
                return;
            }
        }
    });
    def("sysclib", 12, "memcpy", copy_block);
    def("sysclib", 13, "memmove", copy_block);
    def("sysclib", 14, "memset", [](Cpu& c) {
        const u32 destination = c.gpr[kA0];
        const u32 length = block_length(c.gpr[kA2]);
        const u8 byte = c.gpr[kA1] & 0xFF;
        if (in_low_ram(destination, length)) {
            std::memset(low_ram(destination), byte, length);
        } else {
            const BusWalk walk(length);
            for (u32 i = 0; i < length; ++i) write8(destination + i, byte);
        }
        c.gpr[kV0] = destination;
    });
    def("sysclib", 15, "bcmp", [](Cpu& c) {
        const u32 length = block_length(c.gpr[kA2]);
        c.gpr[kV0] = 0;
        for (u32 i = 0; i < length; ++i) {
            // Goes straight to RAM with each address wrapped, not over the bus. The answer only
            // tells equal from different, without an order.
            if (ram[(c.gpr[kA0] + i) & kRamMask] != ram[(c.gpr[kA1] + i) & kRamMask]) {
                c.gpr[kV0] = 1;
                return;
            }
        }
    });
    // The source comes first here, the reverse of memcpy, hence the swapped registers; v0 is left
    // as it was.
    def("sysclib", 16, "bcopy", [](Cpu& c) { move_block(c.gpr[kA1], c.gpr[kA0], c.gpr[kA2]); });
    def("sysclib", 17, "bzero", [](Cpu& c) {
        const u32 length = block_length(c.gpr[kA1]);
        for (u32 i = 0; i < length; ++i) ram[(c.gpr[kA0] + i) & kRamMask] = 0;
    });
    def("sysclib", 19, "sprintf", [](Cpu& c) {
        // Variable arguments start at index 2, so they come from a2, a3 and then the stack from sp
        // + 16. The text is complete before anything is written, so the destination may overlap
        // the format.
        const std::string text = format(c.gpr[kA1], c, 2);
        write_ram_text(c.gpr[kA0], text);
        c.gpr[kV0] = static_cast<u32>(text.size());
    });
    def("sysclib", 20, "strcat", [](Cpu& c) {
        const u32 end = c.gpr[kA0] + static_cast<u32>(read_text(c.gpr[kA0], kTextLimit).size());
        // The source is copied to the host before the write, so appending a text to itself ends
        // properly: "ab" becomes "abab".
        write_ram_text(end, read_text(c.gpr[kA1], kTextLimit));
        c.gpr[kV0] = c.gpr[kA0];
    });
    def("sysclib", 21, "strchr", [](Cpu& c) {
        const u8 wanted = c.gpr[kA1] & 0xFF;
        c.gpr[kV0] = 0;
        u32 p = c.gpr[kA0];
        for (u64 steps = 0; steps < kBusLimit; ++steps, ++p) {
            const u8 ch = read8(p);
            // Tested before the terminator check, so searching for 0 finds the terminator's
            // address.
            if (ch == wanted) {
                c.gpr[kV0] = p;
                return;
            }
            if (ch == 0) return;
        }
    });
    def("sysclib", 22, "strcmp", [](Cpu& c) {
        const std::string a = read_text(c.gpr[kA0], kTextLimit);
        // The extra position lets two texts cut at the limit reach their implied zeros.
        c.gpr[kV0] = compare_texts(a, read_text(c.gpr[kA1], kTextLimit), kTextLimit + 1);
    });
    def("sysclib", 23, "strcpy", [](Cpu& c) {
        write_ram_text(c.gpr[kA0], read_text(c.gpr[kA1], kTextLimit));
        c.gpr[kV0] = c.gpr[kA0];
    });
    def("sysclib", 25, "index", [](Cpu& c) {
        const char wanted = static_cast<char>(c.gpr[kA1] & 0xFF);
        c.gpr[kV0] = wanted == 0 ? 0 : found_at(c.gpr[kA0], read_text(c.gpr[kA0], kTextLimit).find(wanted));
    });
    def("sysclib", 27, "strlen",
        [](Cpu& c) { c.gpr[kV0] = static_cast<u32>(read_text(c.gpr[kA0], kLengthLimit).size()); });
    def("sysclib", 28, "strncat", [](Cpu& c) {
        const u32 end = c.gpr[kA0] + static_cast<u32>(read_text(c.gpr[kA0], kTextLimit).size());
        // The count bounds only the bytes taken; a terminator is always added. "ab" with "cdef"
        // and a count of 2 becomes "abcd" plus a zero.
        write_ram_text(end, read_text(c.gpr[kA1], block_length(c.gpr[kA2])));
        c.gpr[kV0] = c.gpr[kA0];
    });
    def("sysclib", 29, "strncmp", [](Cpu& c) {
        c.gpr[kV0] = compare_texts(read_text(c.gpr[kA0], kTextLimit), read_text(c.gpr[kA1], kTextLimit), c.gpr[kA2]);
    });
    def("sysclib", 30, "strncpy", [](Cpu& c) {
        const u32 count = block_length(c.gpr[kA2]);
        const std::string source = read_text(c.gpr[kA1], count);
        const BusWalk walk(count);
        // Exactly count bytes are written: a short source is padded with zeros, while one that
        // fills the count gets no terminator.
        for (u32 i = 0; i < count; ++i) write8(c.gpr[kA0] + i, i < source.size() ? static_cast<u8>(source[i]) : 0);
        c.gpr[kV0] = c.gpr[kA0];
    });
    def("sysclib", 32, "strrchr", [](Cpu& c) {
        const char wanted = static_cast<char>(c.gpr[kA1] & 0xFF);
        c.gpr[kV0] = wanted == 0 ? 0 : found_at(c.gpr[kA0], read_text(c.gpr[kA0], kTextLimit).rfind(wanted));
    });
    def("sysclib", 34, "strstr", [](Cpu& c) {
        const std::string sought = read_text(c.gpr[kA1], kTextLimit);
        // An empty search text matches at the very start.
        c.gpr[kV0] = sought.empty() ? c.gpr[kA0] : found_at(c.gpr[kA0], read_text(c.gpr[kA0], kTextLimit).find(sought));
    });
    def("sysclib", 35, "strtok", strtok);
    def("sysclib", 36, "strtol", [](Cpu& c) { string_to_number(c, true); });
    def("sysclib", 38, "strtoul", [](Cpu& c) { string_to_number(c, false); });
    def("sysclib", 40, "_wmemcopy", copy_block);
    def("sysclib", 41, "_wmemset", [](Cpu& c) {
        // The offset in 64 bits: a length just below the cut must end, not wrap around for ever.
        const u32 length = block_length(c.gpr[kA2]);
        const BusWalk walk(length);
        for (u64 offset = 0; offset < length; offset += 4) {
            write32(c.gpr[kA0] + static_cast<u32>(offset), c.gpr[kA1]);
        }
        c.gpr[kV0] = c.gpr[kA0];
    });
    def("sysclib", 42, "vsprintf", [](Cpu& c) {
        // Here a2 is the address of the argument words, not the first argument as in sprintf.
        const std::string text = format_words(c.gpr[kA1], c.gpr[kA2]);
        write_ram_text(c.gpr[kA0], text);
        c.gpr[kV0] = static_cast<u32>(text.size());
    });
}

}  // namespace ps2::iop::kernel
