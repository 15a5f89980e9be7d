#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/guest_word.h"
#include "ee/memory.h"
#include "ee/store.h"
#include "frontend/run_options.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

class Store : public ::testing::Test {
protected:
    void SetUp() override { test::reset_machine(); }
};

TEST_F(Store, LittleEndianIntoRamAndScratchpad) {
    ee::store32(0x00100000, 0xFFFFFFFF12345678ull);
    const u8 word[] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(std::memcmp(ee::ram + 0x100000, word, 4), 0);
    EXPECT_EQ(ee::ram[0x100004], 0);

    ee::store8(0x00100011, 0x1FF);  // only the low bits of the value are stored
    ee::store16(0x00100013, 0xABCDEF);  // no alignment is enforced
    ee::store64(0x00100019, 0x8877665544332211ull);
    EXPECT_EQ(ee::ram[0x100010], 0);
    EXPECT_EQ(ee::ram[0x100011], 0xFF);
    EXPECT_EQ(ee::ram[0x100012], 0);
    EXPECT_EQ(load_le<u16>(ee::ram + 0x100013), 0xCDEF);
    EXPECT_EQ(ee::ram[0x100015], 0);
    EXPECT_EQ(load_le<u64>(ee::ram + 0x100019), 0x8877665544332211ull);

    u8 quad[16];
    for (int i = 0; i < 16; ++i) quad[i] = static_cast<u8>(0xA0 + i);
    ee::store128(0x70000010, quad);
    EXPECT_EQ(std::memcmp(ee::scratchpad + 0x10, quad, 16), 0);
}

TEST_F(Store, ScratchpadEndsAt70003FFF) {
    ee::store32(0x70003FFC, 0xCAFEF00D);
    EXPECT_EQ(load_le<u32>(ee::scratchpad + 0x3FFC), 0xCAFEF00Du);
    test::StderrCapture capture;
    ee::store32(0x70004000, 0x11111111);
    // 0x70004000 is not scratchpad: it takes the slow path, which finds nothing there.
    EXPECT_NE(capture.text().find("[mem] write at unmapped 0x70004000"), std::string::npos) << capture.text();
    EXPECT_EQ(load_le<u32>(ee::scratchpad), 0u);
    EXPECT_EQ(load_le<u32>(ee::scratchpad + 0x3FFC), 0xCAFEF00Du);
}

TEST_F(Store, SlowPathReachesRamThroughAMirror) {
    ee::store32(0x20100004, 0x01020304);  // uncached mirror of EE RAM
    ee::store16(0x80100008, 0xBEEF);      // kseg0
    EXPECT_EQ(load_le<u32>(ee::ram + 0x100004), 0x01020304u);
    EXPECT_EQ(load_le<u16>(ee::ram + 0x100008), 0xBEEFu);
}

TEST_F(Store, WatchLineComesBeforeTheWrite) {
    ASSERT_TRUE(ee::parse_watch("100000,10", ee::watch));
    store_le<u32>(ee::ram + 0x10000C, 0xDEADBEEF);
    test::StderrCapture capture;
    ee::store32(0x0010000C, 0x00C0FFEE);
    ee::store32(0x00100010, 0x12345678);  // just past the range
    ee::store8(0x0010000F, 0x1AB);
    const std::string text = capture.text();
    EXPECT_NE(text.find("[watch] write 0010000C = 00C0FFEE (was DEADBEEF) via store,"), std::string::npos) << text;
    // The old word at 0x10000F: the byte about to change (00) and the three stored just before.
    EXPECT_NE(text.find("[watch] write 0010000F = 000000AB (was 34567800) via store,"), std::string::npos) << text;
    EXPECT_EQ(text.find("00100010"), std::string::npos) << text;
    EXPECT_EQ(load_le<u32>(ee::ram + 0x100010), 0x12345678u);

    // The unaligned stores watch the aligned unit with the low word of the merged value.
    test::StderrCapture second;
    ee::swl(0xAABBCCDDull, 0x00100009);
    const std::string unaligned = second.text();
    EXPECT_NE(unaligned.find("[watch] write 00100008 = 0000AABB (was 00000000) via store,"), std::string::npos)
        << unaligned;
}

// Memory bytes 11 22 33 44 at 0x100000 (and 11 .. 88 for the doubleword); the register 0xAAAAAAAA_BBCCDDEE.
constexpr u64 kRegister = 0xAAAAAAAABBCCDDEEull;

void fill_unit() {
    for (u32 i = 0; i < 8; ++i) ee::ram[0x100000 + i] = static_cast<u8>(0x11 * (i + 1));
}

u64 sign_extend32(u64 v) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(static_cast<u32>(v)))); }

// The loads by their byte rule: register bytes [first, first + count) get memory bytes from mem_first on.
u64 merge_into_register(u64 reg, const u8* mem, u32 first, u32 mem_first, u32 count) {
    u8 bytes[8];
    std::memcpy(bytes, &reg, 8);
    for (u32 i = 0; i < count; ++i) bytes[first + i] = mem[mem_first + i];
    u64 out;
    std::memcpy(&out, bytes, 8);
    return out;
}

TEST_F(Store, UnalignedWordLoadsForEveryOffset) {
    const u8 mem[] = {0x11, 0x22, 0x33, 0x44};
    for (u32 base : {0x00100000u, 0x70000100u, 0x20100000u}) {
        for (u32 k = 0; k < 4; ++k) {
            test::reset_machine();
            fill_unit();
            std::memcpy(ee::scratchpad + 0x100, mem, 4);
            u64 reg = kRegister;
            ee::lwl(reg, base + k);
            // LWL: register bytes 3-k .. 3 get memory bytes 0 .. k, and the word is sign-extended.
            EXPECT_EQ(reg, sign_extend32(merge_into_register(kRegister, mem, 3 - k, 0, k + 1)))
                << std::hex << "lwl " << base + k;
            reg = kRegister;
            ee::lwr(reg, base + k);
            // LWR: register bytes 0 .. 3-k get memory bytes k .. 3; a whole word is sign-extended,
            // a partial one leaves bits 32-63 alone.
            const u64 merged = merge_into_register(kRegister, mem, 0, k, 4 - k);
            EXPECT_EQ(reg, k == 0 ? sign_extend32(merged) : merged) << std::hex << "lwr " << base + k;
        }
    }
    fill_unit();
    u64 reg = kRegister;
    ee::lwl(reg, 0x00100001);
    EXPECT_EQ(reg, 0x000000002211DDEEull);
    reg = kRegister;
    ee::lwr(reg, 0x00100002);
    EXPECT_EQ(reg, 0xAAAAAAAABBCC4433ull);
    reg = kRegister;
    ee::ram[0x100003] = 0x84;
    ee::lwr(reg, 0x00100000);
    EXPECT_EQ(reg, 0xFFFFFFFF84332211ull);
    reg = 0;
    ee::lwr(reg, 0x00100001);  // bit 31 loaded, but a partial word is not sign-extended
    EXPECT_EQ(reg, 0x0000000000843322ull);
}

TEST_F(Store, UnalignedDoublewordLoadsForEveryOffset) {
    const u8 mem[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (u32 base : {0x00100000u, 0x70000100u, 0x20100000u}) {
        for (u32 k = 0; k < 8; ++k) {
            test::reset_machine();
            fill_unit();
            std::memcpy(ee::scratchpad + 0x100, mem, 8);
            u64 reg = kRegister;
            ee::ldl(reg, base + k);
            EXPECT_EQ(reg, merge_into_register(kRegister, mem, 7 - k, 0, k + 1)) << std::hex << "ldl " << base + k;
            reg = kRegister;
            ee::ldr(reg, base + k);
            EXPECT_EQ(reg, merge_into_register(kRegister, mem, 0, k, 8 - k)) << std::hex << "ldr " << base + k;
        }
    }
    fill_unit();
    u64 reg = 0;
    ee::ldl(reg, 0x00100007);
    EXPECT_EQ(reg, 0x8877665544332211ull);
    reg = 0;
    ee::ldr(reg, 0x00100000);
    EXPECT_EQ(reg, 0x8877665544332211ull);
}

// The stores by their byte rule: memory bytes [first, first + count) get register bytes from reg_first on.
void expect_unit(u32 address, const u8* background, u32 size, u32 first, u32 reg_first, u32 count, u64 reg,
                 const char* what) {
    u8 expected[8];
    std::memcpy(expected, background, size);
    for (u32 i = 0; i < count; ++i) expected[first + i] = static_cast<u8>(reg >> (8 * (reg_first + i)));
    const u8* memory = address >= 0x70000000 ? ee::scratchpad + (address & 0x3FF8)
                                             : ee::ram + ((address & 0x1FFFFFF) & ~(size - 1));
    for (u32 i = 0; i < size; ++i) {
        EXPECT_EQ(memory[i], expected[i]) << what << std::hex << " at 0x" << address << " byte " << i;
    }
}

TEST_F(Store, UnalignedStoresForEveryOffset) {
    const u8 mem[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (u32 base : {0x00100000u, 0x70000100u, 0x20100000u}) {
        for (u32 k = 0; k < 8; ++k) {
            auto prepare = [&] {
                test::reset_machine();
                fill_unit();
                std::memcpy(ee::scratchpad + 0x100, mem, 8);
            };
            const u32 a = base + k;
            if (k < 4) {
                prepare();
                ee::swl(kRegister, a);
                expect_unit(a, mem, 4, 0, 3 - k, k + 1, kRegister, "swl");
                prepare();
                ee::swr(kRegister, a);
                expect_unit(a, mem, 4, k, 0, 4 - k, kRegister, "swr");
            }
            prepare();
            ee::sdl(kRegister, a);
            expect_unit(a, mem, 8, 0, 7 - k, k + 1, kRegister, "sdl");
            prepare();
            ee::sdr(kRegister, a);
            expect_unit(a, mem, 8, k, 0, 8 - k, kRegister, "sdr");
        }
    }
    fill_unit();
    ee::swl(kRegister, 0x00100000);  // only the top byte of the low word, into byte 0
    EXPECT_EQ(load_le<u32>(ee::ram + 0x100000), 0x443322BBu);
    fill_unit();
    ee::swr(kRegister, 0x00100003);  // only the lowest byte, into byte 3
    EXPECT_EQ(load_le<u32>(ee::ram + 0x100000), 0xEE332211u);
    fill_unit();
    ee::sdl(kRegister, 0x00100007);
    EXPECT_EQ(load_le<u64>(ee::ram + 0x100000), kRegister);
    fill_unit();
    ee::sdr(kRegister, 0x00100000);
    EXPECT_EQ(load_le<u64>(ee::ram + 0x100000), kRegister);
}

// An unaligned store to a device register is a read of the aligned unit, then a write of the merged one.
TEST_F(Store, UnalignedStoreToADeviceReadsThenWrites) {
    options.trace_io = true;  // every access, not only the first per address
    test::StderrCapture capture;
    ee::swr(0x12345678, 0x1000F402);
    const std::string text = capture.text();
    const auto read = text.find("[io] read 0x1000F400");
    const auto write = text.find("[io] write 0x1000F400");
    EXPECT_NE(read, std::string::npos) << text;
    EXPECT_NE(write, std::string::npos) << text;
    EXPECT_LT(read, write) << text;
}

// Every access at the last bytes of EE RAM and the scratchpad stays inside the host arrays (the
// sanitizer build checks); the bytes that fit land at the end.
TEST_F(Store, LastBytesStayInsideTheArrays) {
    u8 quad[16];
    std::memset(quad, 0x5A, sizeof quad);
    for (u32 last : {ee::kRamSize - 1, 0x70003FFFu}) {
        u8* end = last < ee::kRamSize ? ee::ram + last : ee::scratchpad + 0x3FFF;
        for (u32 back = 0; back < 16; ++back) {
            const u32 a = last - back;
            ee::store8(a, 0x01);
            ee::store16(a, 0x0202);
            ee::store32(a, 0x03030303);
            ee::store64(a, 0x0404040404040404ull);
            ee::store128(a & ~15u, quad);
            u64 reg = kRegister;
            ee::ldl(reg, a);
            ee::ldr(reg, a);
            ee::lwl(reg, a);
            ee::lwr(reg, a);
            ee::sdl(reg, a);
            ee::sdr(reg, a);
            ee::swl(reg, a);
            ee::swr(reg, a);
            (void)ee::load_sized<u64>(a);
            (void)ee::load_sized<u32>(a);
        }
        ee::store32(last - 1, 0xAABBCCDD);
        EXPECT_EQ(end[-1], 0xDD);
        EXPECT_EQ(end[0], 0xCC);
    }
}

}  // namespace
