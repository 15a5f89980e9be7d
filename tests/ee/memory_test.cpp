/*
 * Checks where guest loads and stores of every width from 8 to 128 bits end up and what else they
 * cause. An address is folded to its physical form and then reaches RAM, the scratchpad, a VU
 * memory, the register map or nothing. Host arrays are inspected directly for the memories,
 * hw::io_values for registers, and the captured stderr for reports. Tests reset the machine first,
 * because remembered register values and the set of already reported addresses outlive an access
 * and would change what the next one prints.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "ee/cpu.h"
#include "ee/hw/hw.h"
#include "ee/memory.h"
#include "frontend/run_options.h"
#include "support/test_support.h"
#include "vu/registers.h"

namespace {

using namespace ps2;

// The first six have a host array behind them; registers and unmapped addresses do not, and
// memory_of gives nullptr for those two.
enum class Lands { ram, scratchpad, vu0_micro, vu0_data, vu1_micro, vu1_data, registers, unmapped };

struct RouteCase {
    u32 address;
    Lands lands;
    u32 at;  // offset inside the memory, or the register address
};

u8* memory_of(Lands lands) {
    switch (lands) {
    case Lands::ram: return ee::ram;
    case Lands::scratchpad: return ee::scratchpad;
    case Lands::vu0_micro: return vu::micro_memory[0];
    case Lands::vu0_data: return vu::data_memory[0];
    case Lands::vu1_micro: return vu::micro_memory[1];
    case Lands::vu1_data: return vu::data_memory[1];
    default: return nullptr;
    }
}

// Sum over every guest array, spare bytes included: shows that a store changed nothing at all.
u64 all_memory_sum() {
    u64 sum = 0;
    auto add = [&sum](const u8* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) sum += p[i];
    };
    add(ee::ram, sizeof ee::ram);
    add(ee::scratchpad, sizeof ee::scratchpad);
    // The VU arrays have one row per unit. Starting at the first element with the size of the
    // whole array covers both rows.
    add(&vu::micro_memory[0][0], sizeof vu::micro_memory);
    add(&vu::data_memory[0][0], sizeof vu::data_memory);
    return sum;
}

std::string hex(u32 v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Addresses are multiples of 16, so one table serves both word and quadword accesses. RAM offsets
// are the address modulo 0x2000000: 0x0FFFFFF0 gives 0x1FFFFF0. KSEG0 and KSEG1 keep the low 29
// bits, so 0xB000F410 is register 0x1000F410. VU offsets count from the start of their memory:
// 0x1100B010 - 0x11008000 = 0x3010.
const RouteCase kRoutes[] = {
    {0x00001000, Lands::ram, 0x1000},
    {0x01FFFFF0, Lands::ram, 0x1FFFFF0},
    {0x02001000, Lands::ram, 0x1000},  // 0x00000000-0x0FFFFFFF shows EE RAM eight times
    {0x0FFFFFF0, Lands::ram, 0x1FFFFF0},
    {0x20001000, Lands::ram, 0x1000},
    {0x30001000, Lands::ram, 0x1000},
    {0x3E001000, Lands::ram, 0x1000},
    {0x80001000, Lands::ram, 0x1000},
    {0x8E001000, Lands::ram, 0x1000},
    {0xA0001000, Lands::ram, 0x1000},
    {0x70000010, Lands::scratchpad, 0x10},
    {0x70003FF0, Lands::scratchpad, 0x3FF0},
    {0x11000010, Lands::vu0_micro, 0x10},
    {0x11004010, Lands::vu0_data, 0x10},
    {0x11008010, Lands::vu1_micro, 0x10},
    {0x1100B010, Lands::vu1_micro, 0x3010},
    {0x1100C010, Lands::vu1_data, 0x10},
    {0x1100F010, Lands::vu1_data, 0x3010},
    {0x91008010, Lands::vu1_micro, 0x10},
    {0xB100C010, Lands::vu1_data, 0x10},
    // Registers no device handles, so that the value is remembered where the access arrived.
    {0x10000040, Lands::registers, 0x10000040},
    {0x9000F400, Lands::registers, 0x1000F400},
    {0xB000F410, Lands::registers, 0x1000F410},
    {0x11001000, Lands::registers, 0x11001000},  // empty VU slots
    {0x11007000, Lands::registers, 0x11007000},
    {0x11010000, Lands::registers, 0x11010000},
    {0x12FFFFF0, Lands::registers, 0x12FFFFF0},
    {0x13000000, Lands::unmapped, 0},
    {0x1FC00000, Lands::unmapped, 0},  // boot ROM area
    {0x9FC00100, Lands::unmapped, 0},
    {0xBFC00000, Lands::unmapped, 0},
    {0x40000000, Lands::unmapped, 0},
    {0x70004000, Lands::unmapped, 0},  // 0x7xxxxxxx outside the scratchpad page
    {0x7FFF0000, Lands::unmapped, 0},
    {0xC0000000, Lands::unmapped, 0},
    {0xF0000010, Lands::unmapped, 0},
    {0xFFFFFFF0, Lands::unmapped, 0},
};

TEST(MemoryRouting, StoresAndLoadsLandWhereTheAddressSays) {
    for (const RouteCase& c : kRoutes) {
        SCOPED_TRACE(hex(c.address));
        test::reset_machine();
        test::StderrCapture capture;
        // The value differs for each address, so data from another row cannot pass. Its low byte
        // is never zero, since the addresses end in a zero digit, so it cannot be confused with
        // the 0 of an unmapped read either.
        const u32 value = 0x8badf00d ^ c.address;
        const u64 before = all_memory_sum();
        ee::write32(c.address, value);
        switch (c.lands) {
        case Lands::registers:
            EXPECT_EQ(all_memory_sum(), before);
            // Must stop the test on failure: indexing the map on the next line would itself add
            // the missing entry.
            ASSERT_EQ(hw::io_values.count(c.at), 1u);
            EXPECT_EQ(hw::io_values[c.at], value);
            EXPECT_EQ(ee::read32(c.address), value);
            break;
        case Lands::unmapped:
            EXPECT_EQ(all_memory_sum(), before);
            EXPECT_TRUE(hw::io_values.empty());
            // Reading back 0 shows that a store to nowhere is dropped, not remembered like a
            // register's.
            EXPECT_EQ(ee::read32(c.address), 0u);
            break;
        default:
            EXPECT_TRUE(hw::io_values.empty());
            EXPECT_EQ(load_le<u32>(memory_of(c.lands) + c.at), value);
            EXPECT_EQ(ee::read32(c.address), value);
            break;
        }
    }
}

TEST(MemoryRouting, Quadwords) {
    for (const RouteCase& c : kRoutes) {
        SCOPED_TRACE(hex(c.address));
        test::reset_machine();
        test::StderrCapture capture;
        u8 source[16];
        // Sixteen different bytes reveal swapped halves or words that a uniform pattern would
        // hide.
        for (int i = 0; i < 16; ++i) source[i] = static_cast<u8>(0xA0 + i);
        const u64 before = all_memory_sum();
        ee::write128(c.address, source);
        u8 back[16];
        // The filler makes sure that read128 really writes its zeros and does not just leave the
        // buffer untouched.
        std::memset(back, 0xCD, sizeof back);
        ee::read128(c.address, back);
        if (u8* memory = memory_of(c.lands)) {
            EXPECT_EQ(std::memcmp(memory + c.at, source, 16), 0);
            EXPECT_EQ(std::memcmp(back, source, 16), 0);
        } else {
            // FIFO writes are not remembered; register and unmapped reads give zeros.
            EXPECT_EQ(all_memory_sum(), before);
            EXPECT_TRUE(hw::io_values.empty());
            const u8 zero[16] = {};
            EXPECT_EQ(std::memcmp(back, zero, 16), 0);
        }
    }
}

// The store covers 0x103 to 0x10A, and each load goes through a different view of the same RAM.
// For example, 0x105 and 0x106 hold 0x66 and 0x55, which read as 0x5566.
TEST(MemoryRouting, WidthsAreLittleEndianAtAnyAlignment) {
    test::reset_machine();
    ee::write64(0xA0000103, 0x1122334455667788ull);
    const u8 expected[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(ee::ram + 0x103, expected, 8), 0);
    EXPECT_EQ(ee::read8(0x00000104), 0x77u);
    EXPECT_EQ(ee::read16(0x20000105), 0x5566u);
    EXPECT_EQ(ee::read32(0x80000107), 0x11223344u);
    EXPECT_EQ(ee::read64(0x00000103), 0x1122334455667788ull);

    ee::write8(0x70000001, 0xFE);
    ee::write16(0x70000003, 0xBEEF);
    // Bytes 1 and 3 are 0xFE and 0xEF, hence 0xEF00FE00. The upper half of 0xBEEF crosses the word
    // boundary into byte 4.
    EXPECT_EQ(ee::read32(0x70000000), 0xEF00FE00u);
    EXPECT_EQ(ee::scratchpad[4], 0xBE);
}

// 0x80000000-0xBFFFFFFF keeps 29 bits, but 0x20000000-0x3FFFFFFF keeps only 28: 0x3FFFFFFF becomes
// 0x0FFFFFFF. With 29 bits, RAM views from 0x30000000 up would turn into register addresses.
// Everything else, the scratchpad included, passes unchanged, and RAM mirrors are not reduced
// here.
TEST(MemoryRouting, PhysicalAddress) {
    const struct {
        u32 virtual_address;
        u32 physical;
    } cases[] = {
        {0x00100000, 0x00100000}, {0x7FFFFFFF, 0x7FFFFFFF}, {0x80100000, 0x00100000}, {0x9FC00000, 0x1FC00000},
        {0xA0100000, 0x00100000}, {0xBFFFFFFF, 0x1FFFFFFF}, {0x20100000, 0x00100000}, {0x3FFFFFFF, 0x0FFFFFFF},
        {0x1FFFFFFF, 0x1FFFFFFF}, {0xC0000000, 0xC0000000}, {0x70000000, 0x70000000}, {0x40000000, 0x40000000},
    };
    for (const auto& c : cases) EXPECT_EQ(ee::physical_address(c.virtual_address), c.physical) << hex(c.virtual_address);
}

// Narrow reads of the boot ROM area are silent and give 0, while writes there are reported.
// read128 is silent at every unmapped address. A 64-bit access makes one line, not one for each
// half.
TEST(MemorySlowPath, UnmappedReportLines) {
    const u8 source[16] = {1, 2, 3};
    const struct {
        const char* what;
        // Lambdas without captures convert to plain function pointers, so the source bytes have to
        // be passed in as an argument.
        void (*access)(u32 address, const u8* source);
        u32 address;
        const char* line;  // nullptr: silent
    } cases[] = {
        {"read32 boot ROM", [](u32 a, const u8*) { EXPECT_EQ(ee::read32(a), 0u); }, 0x1FC00000, nullptr},
        {"read8 boot ROM via KSEG1", [](u32 a, const u8*) { EXPECT_EQ(ee::read8(a), 0u); }, 0xBFC00003, nullptr},
        {"read64 boot ROM end", [](u32 a, const u8*) { EXPECT_EQ(ee::read64(a), 0u); }, 0x1FFFFFF8, nullptr},
        {"write32 boot ROM", [](u32 a, const u8*) { ee::write32(a, 1); }, 0x1FC00000, "write"},
        {"write64 boot ROM via KSEG0", [](u32 a, const u8*) { ee::write64(a, 1); }, 0x9FC00000, "write"},
        {"read64", [](u32 a, const u8*) { EXPECT_EQ(ee::read64(a), 0u); }, 0x13000000, "read"},
        {"read16", [](u32 a, const u8*) { EXPECT_EQ(ee::read16(a), 0u); }, 0xC0000000, "read"},
        {"read8 past scratchpad", [](u32 a, const u8*) { EXPECT_EQ(ee::read8(a), 0u); }, 0x70004000, "read"},
        {"write8", [](u32 a, const u8*) { ee::write8(a, 1); }, 0x70004000, "write"},
        {"write16", [](u32 a, const u8*) { ee::write16(a, 1); }, 0x40000000, "write"},
        {"read128", [](u32 a, const u8*) { u8 d[16]; ee::read128(a, d); }, 0x13000000, nullptr},
        {"read128 high", [](u32 a, const u8*) { u8 d[16]; ee::read128(a, d); }, 0xFFFFFFF0, nullptr},
        {"write128", [](u32 a, const u8* s) { ee::write128(a, s); }, 0x13000000, "write128"},
        {"write128 boot ROM", [](u32 a, const u8* s) { ee::write128(a, s); }, 0xBFC00000, "write128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::reset_machine();
        ee::cpu.pc = 0x00123450;
        test::StderrCapture capture;
        c.access(c.address, source);
        std::string expected;
        if (c.line != nullptr) {
            char text[128];
            // The line shows the address as the guest used it, for example 0xBFC00000, not its
            // physical form.
            std::snprintf(text, sizeof text, "[mem] %s at unmapped 0x%08X (pc 0x00123450)\n", c.line, c.address);
            expected = text;
        }
        EXPECT_EQ(capture.text(), expected);
    }
}

TEST(MemorySlowPath, MappedAccessesPrintNothing) {
    test::reset_machine();
    test::StderrCapture capture;
    u8 q[16] = {};
    // RAM through three views, the scratchpad, VU0 micro memory and VU1 data memory. Only the
    // silence matters here, so the loaded values are dropped.
    for (u32 a : {0x00000010u, 0x20000010u, 0x80000010u, 0x70000010u, 0x11000010u, 0x1100C010u}) {
        ee::write8(a, 1);
        ee::write64(a, 2);
        ee::write128(a, q);
        ee::read16(a);
        ee::read64(a);
        ee::read128(a, q);
    }
    EXPECT_EQ(capture.text(), "");
}

TEST(MemorySlowPath, RegisterAddressesPassAsTheTextSays) {
    test::reset_machine();
    test::StderrCapture capture;
    // Seeded directly to keep the reads apart from the write path. Offset 3 shifts the word by 24
    // bits and leaves 0xAA, offset 1 by 8 gives 0xCC in the low byte, and offset 2 by 16 gives
    // 0xAABB.
    hw::io_values[0x1000F400] = 0xAABBCCDD;
    // Narrow reads ask for the aligned word and shift the wanted bytes down.
    EXPECT_EQ(ee::read32(0x1000F403), 0xAAu);
    EXPECT_EQ(ee::read8(0x1000F401), 0xCCu);
    EXPECT_EQ(ee::read16(0xB000F402), 0xAABBu);
    EXPECT_EQ(hw::io_values.count(0x1000F403), 0u);

    // Narrow writes pass the address unaligned and the value zero-extended.
    ee::write32(0x1000F003, 0x12345678);
    ee::write8(0x1000F001, 0xFF);
    ee::write16(0x1000F102, 0x8001);
    EXPECT_EQ(hw::io_values[0x1000F003], 0x12345678u);
    EXPECT_EQ(hw::io_values[0x1000F001], 0xFFu);
    EXPECT_EQ(hw::io_values[0x1000F102], 0x8001u);
    // Narrow writes are not merged into the aligned word: each is an entry of its own under the
    // exact address.
    EXPECT_EQ(hw::io_values.count(0x1000F000), 0u);

    // 64-bit accesses are two words starting at the address as it is.
    ee::write64(0x1000F481, 0x0000000200000001ull);
    EXPECT_EQ(hw::io_values[0x1000F481], 1u);
    EXPECT_EQ(hw::io_values[0x1000F485], 2u);
    // Unlike a 32-bit read, a 64-bit read does not align the address; it fetches the entries at
    // 0x1000F481 and 0x1000F485.
    EXPECT_EQ(ee::read64(0x9000F481), 0x0000000200000001ull);
}

// Each unit's generation counter tells whether its microcode may have changed. A narrow store
// moves it by exactly one, even at 64 bits. Quadword stores do not move it, nor do stores to VU
// data memory, empty slots or RAM.
TEST(MemorySlowPath, OnlyNarrowStoresIntoMicroMemoryNoteAChange) {
    const u8 q[16] = {9, 9, 9};
    const struct {
        const char* what;
        void (*store)(u32 address, const u8* source);
        u32 address;
        int unit;  // -1: nobody is notified
    } cases[] = {
        {"write8 VU0 micro", [](u32 a, const u8*) { ee::write8(a, 1); }, 0x11000000, 0},
        {"write16 VU0 micro end", [](u32 a, const u8*) { ee::write16(a, 1); }, 0x11000FFE, 0},
        {"write32 VU1 micro", [](u32 a, const u8*) { ee::write32(a, 1); }, 0x11008004, 1},
        {"write64 VU1 micro end", [](u32 a, const u8*) { ee::write64(a, 1); }, 0x1100BFF8, 1},
        {"write32 VU1 micro via KSEG1", [](u32 a, const u8*) { ee::write32(a, 1); }, 0xB100A000, 1},
        {"write32 VU0 data", [](u32 a, const u8*) { ee::write32(a, 1); }, 0x11004000, -1},
        {"write32 VU1 data", [](u32 a, const u8*) { ee::write32(a, 1); }, 0x1100C004, -1},
        {"write64 VU1 data end", [](u32 a, const u8*) { ee::write64(a, 1); }, 0x1100FFF8, -1},
        {"write128 VU1 micro", [](u32 a, const u8* s) { ee::write128(a, s); }, 0x11008000, -1},
        {"write128 VU0 micro", [](u32 a, const u8* s) { ee::write128(a, s); }, 0x11000000, -1},
        {"write32 empty slot", [](u32 a, const u8*) { ee::write32(a, 1); }, 0x11001000, -1},
        {"write32 RAM", [](u32 a, const u8*) { ee::write32(a, 1); }, 0x00008004, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::reset_machine();
        test::StderrCapture capture;
        // Comparing differences avoids assuming that a reset starts the counters at 0.
        const u32 before[2] = {vu::micro_generation(0), vu::micro_generation(1)};
        c.store(c.address, q);
        // Both units are looked at in every case, so notifying the wrong one fails too.
        for (u32 unit = 0; unit < 2; ++unit) {
            EXPECT_EQ(vu::micro_generation(unit) - before[unit], c.unit == static_cast<int>(unit) ? 1u : 0u)
                << "unit " << unit;
        }
    }
    test::reset_machine();
    // The quadword does arrive in micro memory, so the -1 of its rows above is not due to a
    // dropped store.
    ee::write128(0x11008000, q);
    EXPECT_EQ(std::memcmp(vu::micro_memory[1], q, 16), 0);
}

// The pc in the text is fixed, so tests that use this must set ee::cpu.pc to 0x2000 before the
// first access.
std::string io_line(const char* operation, u32 address, unsigned long long value) {
    char text[128];
    std::snprintf(text, sizeof text, "[io] %s 0x%08X = 0x%llX (pc 0x00002000)\n", operation, address, value);
    return text;
}

// The first access to an address prints, whatever its kind or width. After write32 has reported
// 0x11001000, the later read and both quadword accesses there are silent, while 0x11001004 counts
// as a new address.
TEST(RegisterReport, OnceByAddressAcrossAllOperations) {
    test::reset_machine();
    ee::cpu.pc = 0x2000;
    test::StderrCapture capture;
    u8 q[16];
    for (int i = 0; i < 16; ++i) q[i] = static_cast<u8>(i + 1);

    ee::write32(0x11001000, 0x1234);  // an empty VU slot is an unknown register
    ee::write128(0x11003000, q);
    EXPECT_EQ(ee::read32(0x11001000), 0x1234u);
    ee::write128(0x11001000, q);
    ee::read128(0x11001000, q);
    EXPECT_EQ(ee::read32(0x11001004), 0u);
    // The buffer was already used by the previous read128; refilling it proves that the zeros
    // compared at the end come from the next one.
    std::memset(q, 0xEE, sizeof q);
    ee::read128(0x11002000, q);

    // For a quadword the line shows only the low eight bytes: 1 to 8 in little-endian order give
    // 0x0807060504030201.
    EXPECT_EQ(capture.text(), io_line("write", 0x11001000, 0x1234) +
                                  io_line("write128", 0x11003000, 0x0807060504030201ull) +
                                  io_line("read", 0x11001004, 0) + io_line("read128", 0x11002000, 0));
    // A read of an unknown register creates no entry; a quadword write is not remembered.
    EXPECT_EQ(hw::io_values.count(0x11001004), 0u);
    EXPECT_EQ(hw::io_values.count(0x11003000), 0u);
    EXPECT_EQ(hw::io_values[0x11001000], 0x1234u);
    const u8 zero[16] = {};
    EXPECT_EQ(std::memcmp(q, zero, 16), 0);
}

TEST(RegisterReport, TraceIoPrintsEveryTimeAndLeavesTheSetAlone) {
    test::reset_machine();
    options.trace_io = 1;
    ee::cpu.pc = 0x2000;
    test::StderrCapture capture;
    ee::write32(0x11001000, 7);
    ee::write32(0x11001000, 8);
    EXPECT_EQ(ee::read32(0x11001000), 8u);
    EXPECT_EQ(capture.text(),
              io_line("write", 0x11001000, 7) + io_line("write", 0x11001000, 8) + io_line("read", 0x11001000, 8));
    // Traced accesses do not count as sightings. Otherwise the report expected after tracing stops
    // would be missing.
    EXPECT_TRUE(hw::io_logged.empty());

    // Once tracing stops, the first sighting still prints.
    options.trace_io = 0;
    ee::read32(0x11001000);
    // Silent, because the read before it has entered the address into the set.
    ee::read32(0x11001000);
    EXPECT_EQ(capture.text(), io_line("write", 0x11001000, 7) + io_line("write", 0x11001000, 8) +
                                  io_line("read", 0x11001000, 8) + io_line("read", 0x11001000, 8));
}

TEST(RegisterReport, SbusWordsF130F520F590) {
    test::reset_machine();
    ee::cpu.pc = 0x2000;
    test::StderrCapture capture;

    // F520 reads what was written to F590 and creates its entry when there is none; neither read reports.
    EXPECT_EQ(ee::read32(0xB000F520), 0u);
    // The entry belongs to F590, not to the F520 that was read, and the KSEG1 address was folded
    // before the lookup.
    EXPECT_EQ(hw::io_values.count(0x1000F590), 1u);
    EXPECT_EQ(ee::read32(0x1000F130), 0u);
    EXPECT_EQ(capture.text(), "");

    ee::write32(0x1000F590, 0xDEAD0001);
    EXPECT_EQ(ee::read32(0x1000F520), 0xDEAD0001u);
    // A narrow read works on the substituted word as well: 0xDEAD0001 shifted down by 16 bits.
    EXPECT_EQ(ee::read16(0x1000F522), 0xDEADu);

    // Writes to all three are reported and remembered; F130 still reads 0.
    ee::write32(0x1000F130, 5);
    ee::write32(0x1000F520, 6);
    EXPECT_EQ(hw::io_values[0x1000F130], 5u);
    EXPECT_EQ(ee::read32(0x1000F130), 0u);
    // The 6 written to F520 is remembered under its own address but does not show in a read, which
    // still follows F590.
    EXPECT_EQ(ee::read32(0x1000F520), 0xDEAD0001u);
    EXPECT_EQ(capture.text(), io_line("write", 0x1000F590, 0xDEAD0001) + io_line("write", 0x1000F130, 5) +
                                  io_line("write", 0x1000F520, 6));
}

// Accesses that start at the last byte of a guest memory stay inside the host arrays (the spare bytes).
TEST(MemoryBounds, AccessesAtTheLastBytesStayInTheHostArrays) {
    // Each address makes at least one access cross the end. A quadword at 0x01FFFFFF needs 15
    // bytes beyond RAM, while 0x01FFFFF9 with 64 bits and 0x70003FF1 with 128 bits run over by
    // exactly one.
    const u32 last_bytes[] = {
        0x01FFFFFF, 0x01FFFFF9, 0x0FFFFFFF, 0x3FFFFFFF, 0x81FFFFFF, 0xAFFFFFFF,  // EE RAM and its views
        0x70003FFF, 0x70003FF1,                                                  // scratchpad
        0x11000FFF, 0x11004FFF, 0x1100BFFF, 0x1100FFFF, 0x9100FFFF,              // VU memories
    };
    for (u32 a : last_bytes) {
        SCOPED_TRACE(hex(a));
        test::reset_machine();
        u8 q[16];
        for (int i = 0; i < 16; ++i) q[i] = static_cast<u8>(0x10 + i);
        ee::write8(a, 0x5A);
        EXPECT_EQ(ee::read8(a), 0x5Au);
        ee::write16(a, 0x1234);
        EXPECT_EQ(ee::read16(a), 0x1234u);
        ee::write32(a, 0x89ABCDEF);
        EXPECT_EQ(ee::read32(a), 0x89ABCDEFu);
        ee::write64(a, 0x0123456789ABCDEFull);
        EXPECT_EQ(ee::read64(a), 0x0123456789ABCDEFull);
        ee::write128(a, q);
        u8 back[16];
        // Store and load have to treat the end alike: if only one of them wrapped or clipped, the
        // comparison would differ.
        ee::read128(a, back);
        EXPECT_EQ(std::memcmp(back, q, 16), 0);
    }
    // The first byte lands at the end of the memory itself.
    test::reset_machine();
    ee::write32(0x81FFFFFF, 0x11223344);
    // The lowest byte, 0x44, belongs to the addressed location; the other three go into the spare
    // bytes behind the array.
    EXPECT_EQ(ee::ram[0x1FFFFFF], 0x44);
    ee::write32(0x1100FFFF, 0x11223344);
    EXPECT_EQ(vu::data_memory[1][0x3FFF], 0x44);
}

}  // namespace
