// Time to mount a disc image whose root fans out: a root of N sectors (argument, 400 by default, about
// 800 KB) packed with directory records that each start at one of the root's own sectors and run to its
// end. A mount that walked each of them whole would grow with the square of the image.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "disc/disc.h"

namespace {

using namespace ps2;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr u32 kRoot = 20;

void put_record(std::vector<u8>& image, std::size_t& at, const std::string& id, u32 extent, u32 size) {
    const std::size_t length = (33 + id.size() + 1) & ~std::size_t{1};
    if (at % disc::kSectorSize + length > disc::kSectorSize) at = (at / disc::kSectorSize + 1) * disc::kSectorSize;
    u8* r = image.data() + at;
    r[0] = static_cast<u8>(length);
    store_le<u32>(r + 2, extent);
    store_le<u32>(r + 10, size);
    r[25] = 2;  // directory
    r[32] = static_cast<u8>(id.size());
    std::memcpy(r + 33, id.data(), id.size());
    at += length;
}

std::vector<u8> fan_out_image(u32 root_sectors, u32& records) {
    const u32 end = kRoot + root_sectors;
    std::vector<u8> image(static_cast<std::size_t>(end) * disc::kSectorSize, 0);
    u8* d = image.data() + 16 * disc::kSectorSize;
    d[0] = 1;
    std::memcpy(d + 1, "CD001", 5);
    store_le<u32>(d + 80, end);
    d[156] = 34;
    store_le<u32>(d + 158, kRoot);
    store_le<u32>(d + 166, root_sectors * disc::kSectorSize);
    std::size_t at = static_cast<std::size_t>(kRoot) * disc::kSectorSize;
    records = 0;
    // Stop a sector short of the end so the last record surely fits.
    while (at < (end - 1) * static_cast<std::size_t>(disc::kSectorSize)) {
        const u32 target = kRoot + records % root_sectors;
        put_record(image, at, "N" + std::to_string(records), target, (end - target) * disc::kSectorSize);
        ++records;
    }
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    const u32 root_sectors = argc > 1 ? static_cast<u32>(std::strtoul(argv[1], nullptr, 10)) : 400;
    u32 records = 0;
    const std::vector<u8> image = fan_out_image(std::max(root_sectors, 2u), records);
    std::vector<double> ms;
    std::size_t entries = 0;
    for (int round = 0; round < kRounds; ++round) {
        const Clock::time_point start = Clock::now();
        disc::mount(
            "fan.iso", image.size(),
            [&image](u64 offset, void* destination, u64 count) -> u64 {
                if (offset >= image.size()) return 0;
                const u64 n = std::min<u64>(count, image.size() - offset);
                std::memcpy(destination, image.data() + offset, n);
                return n;
            },
            nullptr);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        entries = disc::files().size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("fan-out image of %zu KB, %u directory records: %zu entries; mount ms min %.2f median %.2f max %.2f\n",
                image.size() / 1024, records, entries, ms.front(), ms[ms.size() / 2], ms.back());
    return 0;
}
