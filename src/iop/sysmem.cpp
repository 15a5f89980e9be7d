/*
 * Renders format strings from IOP memory into host text, collects console output into log lines
 * and registers the sysmem exports. Both public formatters run the same loop and differ in the
 * style of conversion they accept and in where arguments come from: numbered call arguments or
 * consecutive words in memory. A conversion is collected as text, parsed into a Spec, rendered to
 * a piece, cut to the piece limit and appended. Kprintf hands the result to the console, whose
 * unfinished line outlives the call, so output from several calls can join into one log line.
 */
#include <functional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "iop/bus.h"
#include "iop/native.h"
#include "iop/objects.h"
#include "iop/thbase.h"

namespace ps2::iop::kernel {

namespace {

constexpr std::size_t kFormatLimit = 1024;
constexpr std::size_t kStringLimit = 256;
constexpr std::size_t kPieceLimit = 511;

struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    bool has_width = false;
    bool has_precision = false;
    u64 width = 0;
    u64 precision = 0;
};

// Widths and precisions beyond a piece's room cannot change what is kept of it.
u64 clamp_number(u64 v) { return v > kPieceLimit + 1 ? kPieceLimit + 1 : v; }

// The first sign_length characters are a sign or radix prefix that zeros must follow: "-42" at
// width 6 becomes "-00042" with the 0 flag, but "   -42" with spaces. Left alignment wins over the
// 0 flag.
void pad_to(std::string& piece, const Spec& s, std::size_t sign_length) {
    if (!s.has_width || piece.size() >= s.width) return;
    const std::size_t fill = s.width - piece.size();
    if (s.left) {
        piece.append(fill, ' ');
    } else if (s.zero) {
        piece.insert(sign_length, fill, '0');
    } else {
        piece.insert(0, fill, ' ');
    }
}

std::string digits(u32 value, u32 radix, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    // The body runs before the test, so 0 yields "0" and the result is never empty; integer()
    // relies on that when it looks at body[0].
    do {
        out.insert(out.begin(), set[value % radix]);
        value /= radix;
    } while (value != 0);
    return out;
}

std::string integer(const Spec& s, char conversion, u32 value) {
    std::string prefix;
    std::string body;
    bool negative = false;
    if (conversion == 'd') {
        const s32 v = static_cast<s32>(value);
        negative = v < 0;
        // Negating as unsigned keeps the lowest value defined: 0x80000000 maps to itself and
        // prints as 2147483648 behind the minus sign.
        body = digits(negative ? 0u - value : value, 10, false);
        if (negative) {
            prefix = "-";
        } else if (s.plus) {
            prefix = "+";
        } else if (s.space) {
            prefix = " ";
        }
    } else {
        const u32 radix = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
        body = digits(value, radix, conversion == 'X');
        // The octal mark is a digit of the body, not a prefix, so it counts towards the precision:
        // 8 with "%#.3o" gives "010".
        if (s.alternate && conversion == 'o' && body[0] != '0') body.insert(0, "0");
        if (s.alternate && value != 0 && (conversion == 'x' || conversion == 'X')) {
            prefix = conversion == 'x' ? "0x" : "0X";
        }
    }
    if (s.has_precision) {
        if (s.precision == 0 && value == 0 && !(s.alternate && conversion == 'o')) body.clear();
        // Precision is a minimum count of digits and leaves the prefix out: -5 with "%.3d" gives
        // "-005".
        if (body.size() < s.precision) body.insert(0, s.precision - body.size(), '0');
    }
    std::string piece = prefix + body;
    Spec padding = s;
    if (s.has_precision) padding.zero = false;  // as printf: a precision turns the 0 flag off
    pad_to(piece, padding, prefix.size());
    return piece;
}

std::string text_piece(const Spec& s, std::string text) {
    // For text the precision is a maximum: "abc" with "%.2s" gives "ab".
    if (s.has_precision && text.size() > s.precision) text.resize(s.precision);
    Spec padding = s;
    padding.zero = false;
    pad_to(text, padding, 0);
    return text;
}

// Reads flags, width and precision from the conversion text, "%" first. vsprintf collects them in any
// mix: a flag counts wherever it stands, except a 0, which is a digit once a number has begun.
Spec parse(const std::string& conversion) {
    Spec s;
    u64* target = &s.width;
    bool in_number = false;
    for (std::size_t i = 1; i < conversion.size(); ++i) {
        const char c = conversion[i];
        if (c == '-') {
            s.left = true;
        } else if (c == '+') {
            s.plus = true;
        } else if (c == ' ') {
            s.space = true;
        } else if (c == '#') {
            s.alternate = true;
        } else if (c == '0' && !in_number) {
            s.zero = true;
        } else if (c == '.') {
            // A later point starts the precision afresh, and a point with no digits after it means
            // precision 0.
            s.has_precision = true;
            s.precision = 0;
            target = &s.precision;
            in_number = true;
        } else {
            // What reaches this branch is a digit, since format_text collects nothing but flags,
            // digits and points. A flag does not end a number, so "%5-3d" means left-aligned at
            // width 53. Clamping at each digit holds the sum to 512 * 10 + 9 at most, so a long
            // run of digits cannot overflow.
            if (target == &s.width) s.has_width = true;
            in_number = true;
            *target = clamp_number(*target * 10 + static_cast<u64>(c - '0'));
        }
    }
    return s;
}

// Kprintf, printf and sprintf: flags first, then width and precision; only the listed conversions take
// an argument. vsprintf: flags, digits and points in one run; every conversion but %% takes a word.
enum class Style { kernel, words };

bool takes_argument(Style style, char k) {
    if (k == '%') return false;
    return style == Style::words || std::string_view("diuxXocsp").find(k) != std::string_view::npos;
}

bool is_number_part(char ch) { return (ch >= '0' && ch <= '9') || ch == '.'; }

// Calls next_argument at most once per conversion, from left to right; the callers' lambdas step
// to the next argument on each call and depend on this.
std::string format_text(const std::string& f, Style style, const std::function<u32()>& next_argument) {
    std::string out;
    std::size_t i = 0;
    while (i < f.size()) {
        if (f[i] != '%') {
            out.push_back(f[i++]);
            continue;
        }
        std::string conversion = "%";
        ++i;
        constexpr std::string_view kFlags = " #+-0";
        if (style == Style::kernel) {
            while (i < f.size() && kFlags.find(f[i]) != std::string_view::npos) conversion.push_back(f[i++]);
            while (i < f.size() && is_number_part(f[i])) conversion.push_back(f[i++]);
        } else {
            while (i < f.size() && (kFlags.find(f[i]) != std::string_view::npos || is_number_part(f[i])))
                conversion.push_back(f[i++]);
        }
        while (i < f.size() && (f[i] == 'l' || f[i] == 'h')) ++i;
        if (i >= f.size()) break;  // an unfinished conversion is dropped
        const char k = f[i++];
        // One word is taken whatever l or h came before the letter; those are skipped and do not
        // reach the conversion text.
        const bool uses_word = takes_argument(style, k);
        const u32 value = uses_word ? next_argument() : 0;
        std::string piece;
        switch (uses_word || k == '%' ? k : '\0') {  // '\0': written as it is
            case '%':
                piece = "%";
                break;
            case 'd':
            case 'i':
                piece = integer(parse(conversion), 'd', value);
                break;
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                piece = integer(parse(conversion), k, value);
                break;
            case 'c':
                piece = text_piece(parse(conversion), std::string(1, static_cast<char>(value & 0xFF)));
                break;
            case 's':
                piece = text_piece(parse(conversion), read_text(value, kStringLimit));
                break;
            case 'p':
                // Flags, width and precision are ignored. A 32-bit value has at most 8 hex digits,
                // so the fill count cannot go below zero: 0x1f00 gives "00001f00".
                piece = digits(value, 16, false);
                piece.insert(0, 8 - piece.size(), '0');
                break;
            default:
                piece = conversion + k;  // written as it is; vsprintf has taken its word all the same
                break;
        }
        if (piece.size() > kPieceLimit) piece.resize(kPieceLimit);
        // A piece ends at its first zero byte, as a C string would: "%c" of 0 adds nothing, and
        // "%3c" of 0 adds just its two spaces of padding.
        if (std::size_t zero = piece.find('\0'); zero != std::string::npos) piece.resize(zero);
        out += piece;
    }
    return out;
}

std::string console_line;

}  // namespace

std::string format(u32 format_address, const Cpu& c, u32 first) {
    // Kprintf starts at 1 because argument 0 is the format itself.
    u32 n = first;
    return format_text(read_text(format_address, kFormatLimit), Style::kernel, [&] { return argument(c, n++); });
}

std::string format_words(u32 format_address, u32 argument_words) {
    u32 at = argument_words;
    return format_text(read_text(format_address, kFormatLimit), Style::words, [&] {
        const u32 word = read32(at);
        at += 4;
        return word;
    });
}

constexpr std::size_t kConsoleLineLimit = 64 * 1024;

void tty_put(const std::string& text) {
    for (char ch : text) {
        // Dropped so that "\r\n" ends a line just as "\n" does.
        if (ch == '\r') continue;
        if (ch == '\n') {
            log("[iop-tty] %s\n", console_line.c_str());
            console_line.clear();
            continue;
        }
        console_line.push_back(ch);
        // A module that never ends its line must not grow host memory without bound: a line this long
        // goes out as it stands.
        if (console_line.size() >= kConsoleLineLimit) {
            log("[iop-tty] %s\n", console_line.c_str());
            // The next character starts a new line, so a newline right after a forced flush logs
            // an empty one.
            console_line.clear();
        }
    }
}

void install_sysmem() {
    register_native_library("sysmem", 0x101);
    def("sysmem", 4, "AllocSysMemory",
        [](Cpu& c) { c.gpr[kV0] = alloc(c.gpr[kA1], static_cast<s32>(c.gpr[kA0]), c.gpr[kA2]); });
    def("sysmem", 5, "FreeSysMemory", [](Cpu& c) {
        // The address also leaves any heap that listed it, or a later DeleteHeap would free it a
        // second time.
        free(c.gpr[kA0]);
        forget_heap_block(c.gpr[kA0]);
        c.gpr[kV0] = 0;
    });
    def("sysmem", 6, "QueryMemSize", [](Cpu& c) { c.gpr[kV0] = 0x200000; });
    def("sysmem", 7, "QueryMaxFreeMemSize", [](Cpu& c) { c.gpr[kV0] = max_free_memory(); });
    def("sysmem", 8, "QueryTotalFreeMemSize", [](Cpu& c) { c.gpr[kV0] = total_free_memory(); });
    def("sysmem", 9, "QueryBlockTopAddress", [](Cpu& c) { c.gpr[kV0] = c.gpr[kA0]; });
    def("sysmem", 10, "QueryBlockSize", [](Cpu& c) { c.gpr[kV0] = 0; });
    def("sysmem", 14, "Kprintf", [](Cpu& c) {
        tty_put(format(c.gpr[kA0], c, 1));
        c.gpr[kV0] = 0;
    });
}

}  // namespace ps2::iop::kernel
