/*
 * Turns the text of scripted input and patch files into records and applies the patches to guest
 * memory. The two parsers fill their output when the whole entry is accepted and leave it
 * untouched otherwise; the records are played back by the vblank handler. read_patches appends to
 * the shared run options, and apply_patches walks that list at boot and again on each frame,
 * storing in file order, so a later patch wins over an earlier one at the same address.
 */
#include "ee/script.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ee/store.h"
#include "frontend/run_options.h"
#include "platform/file.h"

namespace ps2 {

namespace {

// Index = button bit.
constexpr std::array<std::string_view, 16> kButtonNames = {
    "select", "l3", "r3", "start", "up", "right", "down", "left",
    "l2", "r2", "l1", "r1", "triangle", "circle", "cross", "square",
};
// The order fixes the bits of stick_flags, which the playback tests as 1, 2, 4 and 8.
constexpr std::array<std::string_view, 4> kStickNames = {"lup", "ldown", "lleft", "lright"};
// The index goes unchanged to the pad as its axis number, so the order matters.
constexpr std::array<std::string_view, 4> kAxisNames = {"rx", "ry", "lx", "ly"};

template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<int>(i);
    }
    return -1;
}

// Conversion stops at the first non-digit, so "120:cross" gives 120, and text without a leading
// number gives 0 rather than an error.
u64 to_u64(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }
u32 to_u32(const std::string& text) { return static_cast<u32>(std::strtoul(text.c_str(), nullptr, 10)); }

}  // namespace

// "120:cross+up:10" gives frame 120, 10 frames and buttons 0x4010 (bit 14 and bit 4). Without the
// last part the default of 6 frames stays.
bool parse_press(const std::string& text, PadPress& out) {
    std::size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    PadPress press;
    press.frame = to_u64(text);
    std::string rest = text.substr(colon + 1);
    std::string list = rest;
    if (std::size_t second = rest.find(':'); second != std::string::npos) {
        press.frames = to_u32(rest.substr(second + 1));
        list = rest.substr(0, second);
    }
    std::size_t start = 0;
    while (true) {
        std::size_t plus = list.find('+', start);
        std::string_view piece = std::string_view(list).substr(start, plus == std::string::npos ? plus : plus - start);
        if (int bit = index_of(kButtonNames, piece); bit >= 0) {
            press.buttons |= static_cast<u16>(1u << bit);
        } else if (int flag = index_of(kStickNames, piece); flag >= 0) {
            press.stick_flags |= static_cast<u8>(1u << flag);
        } else {
            // An empty piece matches no name either, so "120:" and "120:cross+" are refused.
            return false;
        }
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    out = press;
    return true;
}

bool parse_axis(const std::string& text, PadAxis& out) {
    std::size_t first = text.find(':');
    if (first == std::string::npos) return false;
    std::size_t second = text.find(':', first + 1);
    if (second == std::string::npos) return false;
    PadAxis axis;
    axis.frame = to_u64(text.substr(0, first));
    axis.axis = index_of(kAxisNames, std::string_view(text).substr(first + 1, second - first - 1));
    if (axis.axis < 0) return false;
    std::size_t third = text.find(':', second + 1);
    std::string value = text.substr(second + 1, third == std::string::npos ? third : third - second - 1);
    // Base 0 accepts decimal and 0x forms; the cast keeps the low 8 bits, so 300 becomes 44.
    axis.value = static_cast<u8>(std::strtoul(value.c_str(), nullptr, 0));
    if (third != std::string::npos) axis.frames = to_u32(text.substr(third + 1));
    // Refuses "0:lx:255:0", whereas "5:lx:255:0" passes but covers no frame.
    if (axis.frame == 0 && axis.frames == 0) return false;
    out = axis;
    return true;
}

bool read_patches(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    // On some platforms fopen succeeds on a directory, so it has to be ruled out separately.
    if (platform::is_directory(f)) {
        std::fclose(f);
        return false;
    }
    unsigned kind = 0;
    unsigned long address = 0;  // %lx stores a long
    unsigned width = 0;
    unsigned long long value = 0;
    // Kind and width are decimal, address and value hex, as in "1 100000 4 ff". Reading ends at
    // the first entry that does not fit; those before it stay and the result is still true.
    while (std::fscanf(f, "%u %lx %u %llx", &kind, &address, &width, &value) == 4) {
        options.patches.push_back(
            {static_cast<u8>(kind), static_cast<u8>(width), static_cast<u32>(address), static_cast<u64>(value)});
    }
    std::fclose(f);
    return true;
}

void apply_patches(bool at_boot) {
    // A patch is an ordinary guest store: the watch test, EE RAM, the scratchpad, else the slow path.
    for (const Patch& p : options.patches) {
        if ((at_boot && p.kind == 1) || (!at_boot && p.kind == 0)) continue;
        switch (p.width) {
        case 1: ee::store8(p.address, p.value); break;
        case 2: ee::store16(p.address, p.value); break;
        case 4: ee::store32(p.address, p.value); break;
        default: ee::store64(p.address, p.value); break;
        }
    }
}

}  // namespace ps2
