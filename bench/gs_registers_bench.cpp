// Cost of GS register writes on the render side (least, median and most of several rounds): PACKED
// triangle strips as a game's VU1 output carries them, and A+D register writes of drawing state. The
// renderer only counts, so the figures are the register file, the queue and the kick alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/guest_word.h"
#include "gs/gs.h"
#include "gs/renderer.h"
#include "gs/state.h"

namespace {

using namespace ps2;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr u32 kItems = 3'000'000;

class Counter final : public gs::Renderer {
public:
    void draw_primitive(const gs::RegisterState&, const gs::Vertex*, u32 count) override { vertices += count; }
    u64 vertices = 0;
};

struct Item {
    u32 descriptor;
    u8 bytes[16];
};

Item packed(u32 descriptor, u32 w0, u32 w1, u32 w2, u32 w3) {
    Item item{descriptor, {}};
    store_le(item.bytes, w0);
    store_le(item.bytes + 4, w1);
    store_le(item.bytes + 8, w2);
    store_le(item.bytes + 12, w3);
    return item;
}

template <typename Round>
void report(const char* what, Round round) {
    std::vector<double> ns;
    for (int i = 0; i < kRounds; ++i) {
        const Clock::time_point start = Clock::now();
        round();
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kItems);
    }
    std::sort(ns.begin(), ns.end());
    std::printf("%-34s %6.2f %6.2f %6.2f ns per item (least, median, most)\n", what, ns.front(), ns[ns.size() / 2],
                ns.back());
}

}  // namespace

int main() {
    gs::reset();
    Counter counter;
    gs::set_renderer(&counter);
    gs::set_vertex_hook(nullptr);

    // RGBAQ, ST, XYZ2 per vertex of a textured strip.
    std::vector<Item> strip;
    for (u32 i = 0; strip.size() < kItems; ++i) {
        strip.push_back(packed(0x2, 0x3F000000, 0x3F000000, 0x3F800000, 0));
        strip.push_back(packed(0x1, i & 0xFF, 0x80, 0x40, 0x80));
        strip.push_back(packed(0x5, (i * 16) & 0xFFFF, (i * 32) & 0xFFFF, 0x1000, 0));
    }
    gs::write_register(0x00, 0x14);  // textured triangle strip
    report("PACKED strip (ST, RGBAQ, XYZ2)", [&strip] {
        for (const Item& item : strip) gs::write_packed(item.descriptor, item.bytes);
    });

    // Drawing-state registers through A+D, TEX0 without a CLUT load among them.
    const u32 numbers[] = {0x4C, 0x4E, 0x42, 0x47, 0x08, 0x14, 0x18, 0x06, 0x40, 0x3F};
    std::vector<Item> state;
    for (u32 i = 0; state.size() < kItems; ++i) state.push_back(packed(0xE, i, 0, numbers[i % 10], 0));
    report("A+D drawing state", [&state] {
        for (const Item& item : state) gs::write_packed(item.descriptor, item.bytes);
    });

    std::printf("%llu vertices drawn\n", static_cast<unsigned long long>(counter.vertices));
    gs::set_renderer(nullptr);
    return 0;
}
