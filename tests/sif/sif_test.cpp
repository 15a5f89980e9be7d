// The SIF link driven as the EE kernel and IOP exports drive it: transfer lists, the packet queue and its
// pump, native RPC servers and the IOP reboot scan.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "disc/disc.h"
#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/hw/hw.h"
#include "ee/memory.h"
#include "iop/iop_support.h"
#include "sif/sif.h"
#include "sif/sif_support.h"
#include "state/stream.h"
#include "support/state_support.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
using iop_test::call_export;

constexpr u32 kList = 0x1000;      // descriptor lists
constexpr u32 kPacket = 0x2000;    // command packets the EE sends
constexpr u32 kReceive = 0x3000;   // the EE's receive buffer
constexpr u32 kCallData = 0x4000;  // send data of calls
constexpr u32 kAnswer = 0x5000;    // receive data of calls

using sif_test::put;
using sif_test::words_at;

// One descriptor list of (source, destination, size) triples.
u32 send(const std::vector<std::array<u32, 3>>& transfers, u32 count) {
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        put(kList + 16 * static_cast<u32>(i), {transfers[i][0], transfers[i][1], transfers[i][2], 0});
    }
    return sif::dma_from_ee(kList, count);
}
u32 send_packet(const std::vector<u32>& words) {
    put(kPacket, words);
    return send({{kPacket, 0x1E000, static_cast<u32>(4 * words.size())}}, 1);
}

// A bind request {header, rec id, packet address, RPC id, client, server id}.
std::vector<u32> bind_packet(u32 rpc_id, u32 server) {
    return {0x24, 0, 0x80000009, 0, 0, kPacket, rpc_id, 0x9000, server};
}

class Sif : public iop_test::Iop {
protected:
    void SetUp() override {
        test::reset_machine();
        Iop::SetUp();
        // The receive buffer the EE names with the initialise command.
        send_packet({0x14, 0, 0x80000002, 0, kReceive});
    }
    static void advance_ee(u64 cycles) { hw::clock_base += cycles; }
    // Takes the delivered packet as the EE's channel-5 handler does and re-arms the buffer.
    static std::vector<u32> take(u32 count) {
        std::vector<u32> packet = words_at(kReceive, count);
        std::memset(ee::ram + kReceive, 0, 4 * count);
        hw::ack_dmac(5);
        sif::set_dchain();
        return packet;
    }
};

TEST_F(Sif, ACountOfZeroMovesOneDescriptorAndEachListTakesTheNextId) {
    put(0x8000, {0x11111111, 0x22222222, 0x33333333, 0x44444444});
    put(0x8010, {0x55555555});
    put(kList + 16, {0x8010, 0x60010, 16, 0});
    const u32 first = send({{0x8000, 0x60000, 16}}, 0);
    EXPECT_EQ(iop::ram_read32(0x60000), 0x11111111u);
    EXPECT_EQ(iop::ram_read32(0x60010), 0u) << "only the first descriptor";
    EXPECT_EQ(sif::dma_from_ee(kList, 0), first + 1);
}

// A count near 4 GiB on either side is cut to the 32 descriptors a transfer queue holds.
TEST_F(Sif, ATransferListIsCutAt32Descriptors) {
    for (u32 i = 0; i < 40; ++i) {
        put(kList + 16 * i, {0x8000, 0x60000 + 16 * i, 16, 0});
        iop_test::put_code(0x30000 + 16 * i, {0x31000, 0x100000 + 16 * i, 16, 0});
    }
    put(0x8000, {0x77});
    iop::ram_write32(0x31000, 0x88);
    test::StderrCapture capture;
    sif::dma_from_ee(kList, 0xFFFFFFFF);
    call_export("sifman", 7, 0x30000, 0xFFFFFFFF);
    EXPECT_EQ(iop::ram_read32(0x60000 + 16 * 31), 0x77u);
    EXPECT_EQ(iop::ram_read32(0x60000 + 16 * 32), 0u);
    EXPECT_EQ(test::word_at(0x100000 + 16 * 31), 0x88u);
    EXPECT_EQ(test::word_at(0x100000 + 16 * 32), 0u);
    EXPECT_EQ(test::lines_of(capture.text()),
              (std::vector<std::string>{"[sif] SifSetDma of 4294967295 transfers: only the first 32 are made",
                                        "[sif] sceSifSetDma of 4294967295 transfers: only the first 32 are made"}));
}

TEST_F(Sif, DmaStatIsBusyForTwiceTheSizesPlus256CyclesAfterTheLaterOfThePreviousEndAndTheCall) {
    advance_ee(1000);
    const u32 first = send({{0x8000, 0x60000, 100}, {0x8000, 0x61000, 28}}, 2);  // busy until 1000 + 256 + 256
    advance_ee(100);
    const u32 second = send({{0x8000, 0x62000, 50}}, 1);  // from 1512: until 1512 + 100 + 256 = 1868
    EXPECT_EQ(sif::dma_stat(static_cast<s32>(first)), -1) << "an older list counts as done";
    hw::clock_base = 1867;
    EXPECT_EQ(sif::dma_stat(static_cast<s32>(second)), 0);
    hw::clock_base = 1868;
    EXPECT_EQ(sif::dma_stat(static_cast<s32>(second)), -1);
}

// Each copy moves the size raised to 16 bytes, clipped where either RAM ends; nothing lands past the end.
TEST_F(Sif, CopiesAreRaisedTo16BytesAndClippedAtBothRamEnds) {
    struct Case {
        u32 source, destination, size, copied;
    };
    const Case cases[] = {
        {0x8000, 0x1FFFF0, 100, 16},       // IOP RAM ends
        {0x8000, 0x60000, 20, 32},         // an ordinary copy, raised
        {0x1FFFFF8, 0x60000, 64, 8},       // EE RAM ends
        {0x8000, 0xBFC60000, 16, 16},      // the destination is folded into IOP RAM
        {0x8000, 0x70000, 0x80000010, 16}, // bit 31 of the size ignored
    };
    for (const Case& c : cases) {
        std::memset(iop::ram, 0, iop::kRamSize + ee::kGuestSpare);
        std::memset(ee::ram + (c.source & 0x1FFFFFF), 0xA5, std::min<u32>(64, 0x2000000 - c.source));
        send({{c.source, c.destination, c.size}}, 1);
        const u32 at = c.destination & 0x1FFFFF;
        u32 n = 0;
        while (at + n < iop::kRamSize && iop::ram[at + n] == 0xA5) ++n;
        EXPECT_EQ(n, c.copied) << std::hex << c.source << " -> " << c.destination;
        for (u32 i = 0; i < ee::kGuestSpare; ++i) EXPECT_EQ(iop::ram[iop::kRamSize + i], 0) << "past IOP RAM";
    }
}

// The IOP's own copies at the ends of both RAMs: each moves only what lies inside both, and the spare
// bytes behind each array stay untouched (the sanitizer build checks the host side).
TEST_F(Sif, IopSideCopiesStopAtTheEndsOfBothRams) {
    const auto fill_iop_end = [] { std::memset(iop::ram + iop::kRamSize - 64, 0x5A, 64); };
    const auto ee_tail = [](u32 n) {
        u32 count = 0;
        for (u32 i = ee::kRamSize - n; i < ee::kRamSize; ++i) count += ee::ram[i] == 0x5A;
        return count;
    };
    const auto spares_clear = [] {
        for (u32 i = 0; i < ee::kGuestSpare; ++i) {
            if (ee::ram[ee::kRamSize + i] != 0 || iop::ram[iop::kRamSize + i] != 0) return false;
        }
        return true;
    };
    fill_iop_end();
    // sceSifSetDma: 8 bytes left in IOP RAM, 4 in EE RAM.
    iop_test::put_code(0x30000, {0x1FFFF8, 0x1FFFFFC, 0x100, 0});
    EXPECT_EQ(call_export("sifman", 7, 0x30000, 1), 1u);
    EXPECT_EQ(ee_tail(8), 4u);
    EXPECT_TRUE(spares_clear());
    // sceSifGetOtherData from the last 4 EE bytes into the last 16 IOP bytes.
    std::memset(iop::ram + iop::kRamSize - 16, 0, 16);
    call_export("sifcmd", 23, 0, 0x1FFFFFC, 0x1FFFF0, 0x1000);
    EXPECT_EQ(iop::ram_read32(0x1FFFF0), 0x5A5A5A5Au);
    EXPECT_EQ(iop::ram_read32(0x1FFFF4), 0u);
    // sceSifSendCmd: packet in the last 8 IOP bytes, extra data to the last 8 EE bytes.
    fill_iop_end();
    iop::cpu.gpr[iop::kSp] = 0x30100;
    iop_test::put_code(0x30110, {0x1FFFFF8, 64});
    call_export("sifcmd", 12, 0x40, 0x1FFFF8, 0x40, 0x1FFFF0);
    EXPECT_EQ(ee_tail(8), 8u);
    // The pump: a 48-byte end packet into a receive buffer 16 bytes before the end of EE RAM.
    send_packet({0x14, 0, 0x80000002, 0, 0x1FFFFF0});
    hw::ack_dmac(5);
    sif::set_dchain();
    send_packet(bind_packet(1, 0x80000001));
    EXPECT_EQ(test::word_at(0x1FFFFF8), 0x80000008u);
    EXPECT_TRUE(spares_clear());
}

TEST_F(Sif, InitialiseWithAnOptionAnswersWithSoftwareRegisterZeroAndKeepsTheReceiveBuffer) {
    send_packet({0x14, 0, 0x80000002, 1, 0x7000});
    EXPECT_EQ(words_at(kReceive, 6), (std::vector<u32>{0x18, 0, 0x80000001, 0, 0, 1}));
    EXPECT_EQ(test::word_at(0x7000), 0u);
    EXPECT_EQ(hw::d_stat & (1u << 5), 1u << 5);
}

TEST_F(Sif, TwoRepliesNeedOneDChainEachAndRaiseChannelFiveOncePerPacket) {
    send_packet({0x14, 0, 0x80000002, 1, 0});
    send_packet({0x14, 0, 0x80000002, 1, 0});
    EXPECT_EQ(sif::packets_waiting(), 1u);
    EXPECT_EQ(take(6)[2], 0x80000001u);
    EXPECT_EQ(hw::d_stat & (1u << 5), 1u << 5) << "raised again for the second";
    EXPECT_EQ(sif::packets_waiting(), 0u);
    EXPECT_EQ(take(6)[5], 1u);
    sif::set_dchain();
    EXPECT_EQ(hw::d_stat & (1u << 5), 0u) << "nothing left to deliver";
}

std::vector<u32> call_packet(u32 rpc_id, u32 server, u32 function, u32 send_size, u32 receive_size) {
    return {0x38, 0, 0x8000000A, 0, 0, kPacket, rpc_id, 0x9000, function, send_size, kAnswer, receive_size, 0,
            server ^ 0xACACACAC};
}
void call(u32 rpc_id, u32 server, u32 function, u32 send_size, u32 receive_size) {
    put(kPacket, call_packet(rpc_id, server, function, send_size, receive_size));
    send({{kCallData, 0xDEADBEF0, send_size}, {kPacket, 0x1E000, 56}}, 2);
}

TEST_F(Sif, ANativeBindIsAnsweredInsideTheTransferWithTheHandleAndBothBuffers) {
    sif::register_server(0x1234, [](u32, u32, u32, u32, u32) { return true; });
    send_packet(bind_packet(7, 0x1234));
    EXPECT_EQ(words_at(kReceive, 12), (std::vector<u32>{0x30, 0, 0x80000008, 0, 0, kPacket, 7, 0x9000, 0x80000009,
                                                        0x1234 ^ 0xACACACAC, 0xDEADBEF0, 0xDEADCAFE}));
}

TEST_F(Sif, AnAnsweredNativeCallLeaves1843IopCyclesLaterAndAnswersKeepCallOrder) {
    std::vector<u32> seen;
    sif::register_server(0x1234, [&seen](u32 function, u32 send, u32 size, u32 receive, u32 receive_size) {
        seen = {function, send, size, receive, receive_size, test::word_at(send)};
        store_le<u32>(ee::ram + receive, function * 10);
        return true;
    });
    put(kCallData, {0xCAFE0001});
    call(1, 0x1234, 3, 16, 4);
    EXPECT_EQ(seen, (std::vector<u32>{3, kCallData, 16, kAnswer, 4, 0xCAFE0001}));
    EXPECT_EQ(test::word_at(kAnswer), 30u);
    call(2, 0x1234, 4, 16, 4);
    EXPECT_EQ(test::word_at(kReceive), 0u) << "no end packet inside the transfer";
    EXPECT_EQ(sif::replies_waiting(), 2u);
    EXPECT_EQ(iop_test::next_event_due(), iop::cycles() + 1843);
    iop_test::run_iop_cycles(1842);
    sif::pump();
    EXPECT_EQ(test::word_at(kReceive), 0u);
    iop_test::run_iop_cycles(2);
    const std::vector<u32> first = take(12);
    EXPECT_EQ(first[6], 1u);
    EXPECT_EQ(first[8], 0x8000000Au);
    EXPECT_EQ(take(12)[6], 2u);
}

// A server that answers later: each call keeps its own answer, the oldest is finished first.
TEST_F(Sif, ASecondCallToAServerThatHasNotAnsweredKeepsItsOwnAnswer) {
    sif::register_server(0x42, [](u32, u32, u32, u32, u32) { return false; });
    test::StderrCapture capture;
    call(5, 0x42, 1, 0, 0);
    call(6, 0x42, 2, 0, 0);
    EXPECT_EQ(test::lines_starting(capture.text(), "[sif] call 2 to 0x00000042 arrives").size(), 1u);
    sif::finish_call(0x42);
    EXPECT_EQ(take(12)[6], 5u);
    sif::finish_call(0x42);
    EXPECT_EQ(take(12)[6], 6u);
    sif::finish_call(0x42);
    EXPECT_EQ(sif::packets_waiting(), 0u);
    EXPECT_EQ(test::word_at(kReceive), 0u) << "nothing left to answer";
}

TEST_F(Sif, ABindToAnAbsentServerTimesOutAfterFourSecondsWithHandleZero) {
    test::StderrCapture capture;
    send_packet(bind_packet(1, 0x777));
    hw::clock_base += 0x46500000;
    sif::pump();
    EXPECT_EQ(test::word_at(kReceive), 0u);
    hw::clock_base += 1;
    sif::pump();
    EXPECT_EQ(words_at(kReceive + 32, 4), (std::vector<u32>{0x80000009, 0, 0xDEADBEF0, 0xDEADCAFE}));
    EXPECT_EQ(test::lines_starting(capture.text(), "[sif] bind to 0x00000777 "),
              (std::vector<std::string>{"[sif] bind to 0x00000777 waits for the server",
                                        "[sif] bind to 0x00000777 timed out"}));
}

TEST_F(Sif, BindsAndCallsOfIopCodeShareOneRpcIdCounterFromOneAfterEachBoot) {
    for (int boot = 0; boot < 2; ++boot) {
        if (boot == 1) iop::kernel::reset();
        call_export("sifcmd", 15, 0x9000, 0x80000001, 1);
        iop::ram_write32(0x20000, 0);
        call_export("sifcmd", 16, 0x9100, 0, 1, 0);
        EXPECT_EQ(iop::ram_read32(0x9000 + 4), 1u);
        EXPECT_EQ(sif::packets_waiting(), boot == 0 ? 1u : 2u) << "no receive buffer after a boot";
        if (boot == 0) {
            EXPECT_EQ(take(9)[6], 1u);
            EXPECT_EQ(take(14)[6], 2u);
        }
    }
}

TEST_F(Sif, SendCmdCapsThePacketAtItsSizeFieldAndTheThreeEntriesQueueTheSamePacket) {
    for (u32 i = 0; i < 80; ++i) iop::ram_write32(0x30000 + 4 * i, 0x1000 + i);
    std::vector<std::vector<u32>> packets;
    for (u32 number : {12u, 13u, 28u}) {
        call_export("sifcmd", number, 0x12, 0x30000, 0x10C, 0);
        packets.push_back(take(67));
    }
    EXPECT_EQ(packets[0], packets[1]);
    EXPECT_EQ(packets[0], packets[2]);
    EXPECT_EQ(packets[0][0], 0x0Cu) << "only the low byte of the size";
    EXPECT_EQ(packets[0][2], 0x12u);
    EXPECT_EQ(packets[0][3], 0x1003u);
}

TEST_F(Sif, TheTracesShowCommandsPacketsToTheEeAndWaitingPackets) {
    sif::register_server(0x1234, [](u32, u32, u32, u32, u32) { return false; });
    iop::kernel::set_trace(true, true);
    test::StderrCapture capture;
    send_packet(bind_packet(7, 0x1234));
    put(kCallData, {1, 2, 3, 4, 5, 6, 7, 8});
    call(8, 0x1234, 3, 32, 4);
    send_packet({0x18, 0, 0x80000001, 0, 2, 9});
    sif::finish_call(0x1234);
    iop::kernel::set_trace(false, false);
    EXPECT_EQ(test::lines_of(capture.text()),
              (std::vector<std::string>{
                  "[sif] bind 0x00001234",
                  "[sif] to EE: command 0x80000008: 00000030 00000000 80000008 00000000 00000000 00002000 00000007 "
                  "00009000 80000009 ACACBE98 DEADBEF0 DEADCAFE",
                  "[sif] call server 0x00001234 fn 3 send 32 recv 4 mode 0 args 00000001 00000002 00000003 00000004 "
                  "00000005 00000006 00000007 00000008",
                  // Words 6 on are what the call packet left behind.
                  "[sif] command 0x80000001: 00000018 00000000 80000001 00000000 00000002 00000009 00000008 00009000 "
                  "00000003 00000020 00005000 00000004 00000000 ACACBE98",
                  "[sif] 1 packets wait for the EE"}));
    EXPECT_EQ(sif::software_register(2), 9u);
}

// Other data: IOP memory copied to the EE, clipped at both ends, then the end packet of the request.
TEST_F(Sif, AnOtherDataRequestCopiesIopMemoryAndAnswersWithItsEnd) {
    struct Case {
        u32 source, destination, size, copied;
    };
    const Case cases[] = {{0x30000, 0x8000, 6, 6}, {0x1FFFFC, 0x8000, 64, 4}, {0x30000, 0x1FFFFFE, 64, 2}};
    for (const Case& c : cases) {
        std::memset(iop::ram + c.source, 0x3C, std::min<u32>(64, iop::kRamSize - c.source));
        std::memset(ee::ram + 0x8000, 0, 64);
        std::memset(ee::ram + 0x1FFFFF0, 0, 16);
        send_packet({0x2C, 0, 0x8000000C, 0, 0, kPacket, 4, 0x9000, c.source, c.destination, c.size});
        u32 n = 0;
        while (c.destination + n < ee::kRamSize && ee::ram[c.destination + n] == 0x3C) ++n;
        EXPECT_EQ(n, c.copied) << std::hex << c.source << " -> " << c.destination;
        EXPECT_EQ(ee::ram[ee::kRamSize], 0);
        EXPECT_EQ(take(12), (std::vector<u32>{0x30, 0, 0x80000008, 0, 0, kPacket, 4, 0x9000, 0x8000000C, 0, 0, 0}));
    }
}

TEST_F(Sif, TheExportsAreInstalledInTableOrder) {
    const std::vector<std::pair<std::string, u32>> order = {
        {"sifman", 4},  {"sifman", 5},  {"sifman", 6},  {"sifman", 7},  {"sifman", 8},  {"sifman", 29},
        {"sifman", 32}, {"sifman", 23}, {"sifman", 24}, {"sifcmd", 4},  {"sifcmd", 6},  {"sifcmd", 7},
        {"sifcmd", 8},  {"sifcmd", 10}, {"sifcmd", 11}, {"sifcmd", 12}, {"sifcmd", 13}, {"sifcmd", 14},
        {"sifcmd", 15}, {"sifcmd", 16}, {"sifcmd", 18}, {"sifcmd", 17}, {"sifcmd", 19}, {"sifcmd", 22},
        {"sifcmd", 23}, {"sifcmd", 24}, {"sifcmd", 25}, {"sifcmd", 28}};
    const s32 first = iop::kernel::hle_ids.at(order.front());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(iop::kernel::hle_ids.at(order[i]), first + static_cast<s32>(i)) << order[i].first << " " << order[i].second;
    }
    EXPECT_EQ(iop::kernel::native_libraries.at("sifman"), 0x101u);
    EXPECT_EQ(iop::kernel::native_libraries.at("sifcmd"), 0x101u);
}

TEST_F(Sif, RemoveRpcNeverRemovesANativeServer) {
    sif::register_server(0x55, [](u32, u32, u32, u32, u32) { return true; });
    call_export("sifcmd", 24, 0);
    send_packet(bind_packet(1, 0x55));
    EXPECT_EQ(test::word_at(kReceive + 36), 0x55u ^ 0xACACACACu);
}

// A disc with the reboot images the scan reads: an ISO 9660 volume of a root directory and three files.
void mount_reboot_disc() {
    constexpr u32 kSector = disc::kSectorSize;
    auto bytes = std::make_shared<std::vector<u8>>(24 * kSector, 0);
    auto record = [](std::vector<u8>& b, std::size_t at, const std::string& id, u32 extent, u32 size, u8 flags) {
        const std::size_t length = (33 + id.size() + 1) & ~std::size_t{1};
        b[at] = static_cast<u8>(length);
        store_le<u32>(&b[at + 2], extent);
        store_le<u32>(&b[at + 10], size);
        b[at + 25] = flags;
        b[at + 32] = static_cast<u8>(id.size());
        std::memcpy(&b[at + 33], id.data(), id.size());
        return at + length;
    };
    std::vector<u8>& b = *bytes;
    u8* d = &b[16 * kSector];
    d[0] = 1;
    std::memcpy(d + 1, "CD001", 5);
    d[6] = 1;
    store_le<u32>(d + 80, 24);
    record(b, 16 * kSector + 156, std::string(1, '\0'), 18, kSector, 2);
    std::size_t at = 18 * kSector;
    at = record(b, at, std::string(1, '\0'), 18, kSector, 2);
    at = record(b, at, std::string(1, '\1'), 18, kSector, 2);
    at = record(b, at, "IOPRP.IMG;1", 20, 200, 0);
    at = record(b, at, "OLD.IMG;1", 21, 100, 0);
    record(b, at, "HUGE.IMG;1", 22, 0xFFFFFF00, 0);
    // The module list, then the signatures with their versions.
    std::memcpy(&b[20 * kSector], "SYSMEM\0\0\0\0\0\0\0\0\0\0FILEIO\0", 23);
    std::memcpy(&b[20 * kSector + 64], "PsIIfileio  2100PsIIloadfile2200", 32);
    std::memcpy(&b[21 * kSector], "FILEIO\0", 7);
    std::memcpy(&b[21 * kSector + 64], "PsIIfileio  1600", 16);
    disc::mount("reboot.iso", b.size(),
                [bytes](u64 offset, void* destination, u64 count) -> u64 {
                    if (offset >= bytes->size()) return 0;
                    const u64 n = std::min<u64>(count, bytes->size() - offset);
                    std::memcpy(destination, bytes->data() + offset, n);
                    return n;
                },
                nullptr);
}

std::string reboot(const std::string& text, u32 length) {
    std::memset(ee::ram + 0x6000, 0, 256);
    store_le<u32>(ee::ram + 0x6010, length);
    std::memcpy(ee::ram + 0x6018, text.data(), text.size());
    test::StderrCapture capture;
    send({{0x6000, 0, 0x70}}, 1);
    return capture.text();
}

TEST_F(Sif, TheRebootScanReadsTheFileioProtocolAndLoadfileVersionFromTheImage) {
    test::StderrCapture mounted;
    mount_reboot_disc();
    struct Case {
        std::string text;
        u32 length;
        bool asynchronous;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"rom0:UDNL cdrom0:\\IOPRP.IMG;1", 80, true,
         {"[sif] IOP reboot requested with \"rom0:UDNL cdrom0:\\IOPRP.IMG;1\"",
          "[sif] FILEIO from cdrom0:\\IOPRP.IMG;1 reports 2100, asynchronous protocol",
          "[sif] LOADFILE from cdrom0:\\IOPRP.IMG;1 reports 2200"}},
        {"rom0:UDNL cdrom0:\\OLD.IMG;1", 80, false,
         {"[sif] IOP reboot requested with \"rom0:UDNL cdrom0:\\OLD.IMG;1\"",
          "[sif] FILEIO from cdrom0:\\OLD.IMG;1 reports 1600, synchronous protocol"}},
        // The text alone: the name says IOPRP, the file is missing.
        {"rom0:UDNL cdrom0:\\IOPRP300.IMG;1", 80, true,
         {"[sif] IOP reboot requested with \"rom0:UDNL cdrom0:\\IOPRP300.IMG;1\""}},
        // A size field near 4 GiB is not rounded to 0 and no buffer is made for it.
        {"rom0:UDNL cdrom0:\\HUGE.IMG;1", 80, false, {"[sif] IOP reboot requested with \"rom0:UDNL cdrom0:\\HUGE.IMG;1\""}},
        // Cut at the argument length, then at 80 bytes.
        {"rom0:UDNL cdrom0:\\IOPRP.IMG;1", 9, false, {"[sif] IOP reboot requested with \"rom0:UDNL\""}},
        {std::string(100, 'x'), 200, false, {"[sif] IOP reboot requested with \"" + std::string(80, 'x') + "\""}},
    };
    for (const Case& c : cases) {
        iop::kernel::reset();
        EXPECT_EQ(test::lines_of(reboot(c.text, c.length)), c.lines) << c.text;
        EXPECT_EQ(sif::fileio_asynchronous(), c.asynchronous) << c.text;
    }
    EXPECT_EQ(sif::loadfile_version(), "2200") << "an IOP boot keeps it";
    EXPECT_EQ(sif::packets_waiting(), 0u);
}

TEST_F(Sif, AGuestCommandHandlerGetsAtMost1024BytesAndAnUnknownIdIsLogged) {
    // handler: v0 := a1; store a0 and a1 at 0x30100
    using namespace iop_test::enc;
    iop_test::put_code(0x30000, {lui(8, 3), sw(4, 8, 0x100), sw(5, 8, 0x104), jr(31), kNop});
    call_export("sifcmd", 10, 0x20, 0x30000, 0xD47A);
    std::vector<u32> big(300, 0x77777777);
    big[2] = 0x20;
    put(kPacket, big);
    send({{kPacket, 0x1E000, 1200}}, 1);
    EXPECT_EQ(iop::ram_read32(0x30100), 0x1E000u);
    EXPECT_EQ(iop::ram_read32(0x30104), 0xD47Au);
    EXPECT_EQ(iop::ram_read32(0x1E000 + 1020), 0x77777777u);
    EXPECT_EQ(iop::ram_read32(0x1E000 + 1024), 0u);
    call_export("sifcmd", 11, 0x20);
    test::StderrCapture capture;
    send({{kPacket, 0x1E000, 16}}, 1);
    EXPECT_EQ(test::lines_of(capture.text()),
              (std::vector<std::string>{"[sif] command 0x00000020 has no handler (from ee buffer 0x00002000)"}));
}

}  // namespace

namespace {

// A guest server on queue key 0x38000 whose thread sits in sceSifRpcLoop; the bind came before it.
class SifGuestServer : public Sif {
protected:
    void SetUp() override {
        Sif::SetUp();
        iop_test::put_code(0x31000, {iop_test::enc::kNop});
        thread = iop_test::running_thread(0x31000, 40);
        send_packet(bind_packet(1, 0x5EED));
    }
    void register_server(u32 buffer) {
        iop::cpu.gpr[iop::kSp] = 0x30100;
        iop_test::put_code(0x30118, {0x38000});
        call_export("sifcmd", 19, 0x38000, static_cast<u32>(thread));
        call_export("sifcmd", 17, 0x37000, 0x5EED, 0x32000, buffer);
    }
    s32 thread = 0;
};

TEST_F(SifGuestServer, ABindWaitingForTheServerIsAnsweredWhenItRegisters) {
    EXPECT_EQ(test::word_at(kReceive), 0u);
    register_server(0x40000);
    EXPECT_EQ(test::word_at(kReceive + 36), 0x5EEDu ^ 0xACACACACu);
    EXPECT_EQ(iop::ram_read32(0x37000), 0x5EEDu) << "the server-data block";
    EXPECT_EQ(iop::ram_read32(0x37004), 0x32000u);
    EXPECT_EQ(iop::ram_read32(0x37008), 0x40000u);
}

// The loop stub hands each queued call to the server function; the return stub sends the answer back.
TEST_F(SifGuestServer, TheLoopServesQueuedCallsAndTheReturnStubCopiesTheAnswer) {
    struct Case {
        u32 buffer, answer, receive_size;
        bool data_copied, answer_copied;
    };
    const Case cases[] = {
        {0x40000, 0x41000, 6, true, true},    // answer raised to 8 bytes
        {0, 0x41000, 8, false, true},         // no receive buffer: called with the size, no data
        {0x40000, 0, 8, true, false},         // the server answers 0
        {0x40000, 0x41000, 0, true, false},   // nothing asked back
    };
    for (const Case& c : cases) {
        SetUp();  // each case on a freshly booted machine
        register_server(c.buffer);
        take(12);
        call_export("sifcmd", 22, 0x38000);
        iop::kernel::Thread* t = iop::kernel::find_thread(thread);
        ASSERT_EQ(t->status, iop::kernel::kWait);
        EXPECT_EQ(t->wait_kind, 8);
        put(kCallData, {11, 22, 33, 44});
        put(kAnswer, {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE});
        call(2, 0x5EED, 7, 16, c.receive_size);
        EXPECT_EQ(t->status, iop::kernel::kReady) << "the call releases the loop's thread";
        iop_test::switch_now();
        iop::Cpu& cpu = iop::cpu;
        ps2::sif::serve_next_request(cpu);
        EXPECT_EQ(cpu.pc, 0x32000u);
        EXPECT_EQ(cpu.gpr[iop::kA0], 7u);
        EXPECT_EQ(cpu.gpr[iop::kA1], c.buffer);
        EXPECT_EQ(cpu.gpr[iop::kA2], 16u);
        EXPECT_EQ(iop::ram_read32(0x40008), c.data_copied ? 33u : 0u);
        for (u32 i = 0; i < 3; ++i) iop::ram_write32(0x41000 + 4 * i, 0xA0 + i);
        cpu.gpr[iop::kV0] = c.answer;
        EXPECT_EQ(test::word_at(kReceive), 0u) << "no answer before the server returns";
        ps2::sif::finish_guest_call(cpu);
        EXPECT_EQ(words_at(kAnswer, 3), c.answer_copied ? (std::vector<u32>{0xA0, 0xA1, 0xEEEEEEEE})
                                                        : (std::vector<u32>{0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}));
        EXPECT_EQ(words_at(kReceive + 24, 3), (std::vector<u32>{2, 0x9000, 0x8000000A}));
        // Back to the loop stub, which blocks again with the queue empty.
        ps2::sif::serve_next_request(cpu);
        EXPECT_EQ(t->status, iop::kernel::kWait);
    }
}

// The IOP's own client: a bind without waiting is busy until the EE's end packet fills in the server.
TEST_F(Sif, AnIopBindWithoutWaitingIsBusyUntilTheEeAnswers) {
    call_export("sifcmd", 15, 0x9000, 0x1234, 1);
    EXPECT_EQ(call_export("sifcmd", 18, 0x9000), 1u);
    EXPECT_EQ(take(9), (std::vector<u32>{0x24, 0, 0x80000009, 0, 0, 0x9000, 1, 0x9000, 0x1234}));
    send_packet({0x30, 0, 0x80000008, 0, 0, 0x9000, 1, 0x9000, 0x80000009, 0x77, 0x1000, 0x2000});
    EXPECT_EQ(call_export("sifcmd", 18, 0x9000), 0u);
    EXPECT_EQ(iop::ram_read32(0x9000 + 36), 0x77u);
    EXPECT_EQ(iop::ram_read32(0x9000 + 20), 0x1000u);
    EXPECT_EQ(iop::ram_read32(0x9000 + 24), 0x2000u);
}

TEST_F(Sif, SetDmaIntrRunsItsCallback32IopCyclesLater) {
    using namespace iop_test::enc;
    iop_test::put_code(0x30000, {lui(8, 3), sw(4, 8, 0x100), jr(31), kNop});
    iop_test::put_code(0x30200, {0x30300, 0x8000, 4, 0});
    const u32 first = call_export("sifman", 32, 0x30200, 1, 0x30000, 0x99);
    EXPECT_EQ(call_export("sifman", 32, 0x30200, 1, 0, 0), first + 1);
    EXPECT_EQ(iop_test::next_event_due(), iop::cycles() + 32);
    EXPECT_EQ(iop::kernel::event_heap.size(), 1u) << "callback 0 schedules nothing";
    iop_test::run_iop_cycles(33);
    EXPECT_EQ(iop::ram_read32(0x30100), 0x99u);
    EXPECT_EQ(call_export("sifman", 8, first), static_cast<u32>(-1));
}

}  // namespace

namespace {

// The IOP's own call in wait mode: the thread waits for the EE's end packet, which runs the end function
// when there is one and releases the thread.
TEST_F(Sif, AnIopCallWaitsForTheEeEndAndRunsItsEndFunction) {
    using namespace iop_test::enc;
    for (const u32 end_function : {0u, 0x30000u}) {
        SetUp();  // each case on a freshly booted machine
        iop_test::put_code(0x30000, {lui(8, 3), sw(4, 8, 0x100), jr(31), kNop});
        iop_test::put_code(0x31000, {kNop});
        const s32 thread = iop_test::running_thread(0x31000, 40);
        iop::ram_write32(0x9000 + 20, 0x00A00000);  // the EE buffer of the bind
        iop::ram_write32(0x9000 + 36, 0x1234);
        iop_test::put_code(0x32000, {0xF00D, 0xBEEF});
        iop::cpu.gpr[iop::kSp] = 0x30400;
        iop_test::put_code(0x30410, {8, 0x00B00000, 16, end_function, 0x77});
        call_export("sifcmd", 16, 0x9000, 2, 0, 0x32000);
        iop::kernel::Thread* t = iop::kernel::find_thread(thread);
        EXPECT_EQ(t->status, iop::kernel::kWait);
        EXPECT_EQ(words_at(0x00A00000, 2), (std::vector<u32>{0xF00D, 0xBEEF})) << "the send data";
        EXPECT_EQ(take(14), (std::vector<u32>{0x38, 0, 0x8000000A, 0, 0, 0x9000, 1, 0x9000, 2, 8, 0x00B00000, 16, 1,
                                              0x1234}));
        send_packet({0x30, 0, 0x80000008, 0, 0, 0x9000, 1, 0x9000, 0x8000000A, 0, 0, 0});
        EXPECT_EQ(t->status, iop::kernel::kReady);
        EXPECT_EQ(iop::ram_read32(0x9000), 0u) << "not busy";
        EXPECT_EQ(iop::ram_read32(0x30100), end_function != 0 ? 0x77u : 0u);
    }
}

}  // namespace

namespace {

std::vector<u8> save_sif() {
    return test::save_section([](state::Stream& s) { sif::save_state(s); });
}
std::size_t load_sif(const std::vector<u8>& bytes, u32 version = state::kFormatVersion) {
    return test::load_section(bytes, [](state::Stream& s) { sif::save_state(s); }, version);
}

TEST_F(SifGuestServer, TheSectionSavesLoadsAndSavesTheSameBytesEmptyAndPopulated) {
    // A booted link with only the bind of the fixture waiting.
    const std::vector<u8> early = save_sif();
    EXPECT_EQ(load_sif(early), 0u);
    EXPECT_EQ(save_sif(), early);
    // Then: a guest server with a queued call, a native server with two calls waiting for their answers,
    // replies of a third, packets waiting for the EE, a command handler.
    register_server(0x40000);
    sif::register_server(0x42, [](u32, u32, u32, u32, u32) { return false; });
    sif::register_server(0x43, [](u32, u32, u32, u32, u32) { return true; });
    put(kCallData, {1, 2, 3, 4});
    call(2, 0x5EED, 7, 16, 8);
    call(3, 0x42, 1, 0, 0);
    call(4, 0x42, 2, 0, 0);
    call(5, 0x43, 3, 0, 0);
    sif::add_command_handler(0x10, {0x33000, 0x44});
    const std::vector<u8> populated = save_sif();
    ASSERT_GT(populated.size(), early.size() + 200);
    EXPECT_EQ(sif::replies_waiting(), 1u);
    // Changes after the save are undone by the load.
    call(6, 0x42, 5, 0, 0);
    call(7, 0x43, 6, 0, 0);
    sif::remove_command_handler(0x10);
    sif::set_software_register(3, 0x99);
    ASSERT_NE(save_sif(), populated);
    EXPECT_EQ(load_sif(populated), 0u);
    EXPECT_EQ(save_sif(), populated);
    EXPECT_EQ(sif::replies_waiting(), 1u);
    test::StderrCapture err;
    sif::dump();
    EXPECT_EQ(err.text(),
              "[sif] call to 0x00000042 fn 1 is waiting for its reply\n"
              "[sif] call to 0x00000042 fn 2 is waiting for its reply\n"
              "[sif] queue 0x00038000 has 1 requests\n"
              "[sif] 0 packets wait for the EE (processed 0)\n");
}

TEST_F(Sif, ALoadNamingANativeServerThisProgramLacksFails) {
    sif::register_server(0x77, [](u32, u32, u32, u32, u32) { return true; });
    const std::vector<u8> bytes = save_sif();
    sif::reset();
    try {
        load_sif(bytes);
        ADD_FAILURE() << "the load went through";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "an HLE RPC server is missing");
    }
}

TEST_F(Sif, AnEarlierFileEmptiesTheReplyQueue) {
    sif::register_server(0x43, [](u32, u32, u32, u32, u32) { return true; });
    call(5, 0x43, 3, 0, 0);
    ASSERT_EQ(sif::replies_waiting(), 1u);
    // The layout of the earlier files: registers, receive flag, last transfer id, FILEIO fields.
    state::Writer w;
    w.section("sif");
    const u32 words[3] = {0x1000, 0x20, 0x30};
    w.io(const_cast<u32*>(words), sizeof words);
    u8 armed = 1;
    u32 last = 9;
    u8 async = 1;
    u32 area = 0x7000;
    w.io_field(armed);
    w.io_field(last);
    w.io_field(async);
    w.io_field(area);
    EXPECT_EQ(load_sif(w.bytes(), 13), 0u);
    EXPECT_EQ(sif::replies_waiting(), 0u);
    EXPECT_EQ(sif::read_reg(1), 0x1000u);
    EXPECT_TRUE(sif::fileio_asynchronous());
}

TEST_F(Sif, CountsPastTheEndOfTheSectionAreRefused) {
    std::vector<u8> bytes = save_sif();
    // The packet count follows the tag and the six fields before it (5 words and a flag).
    const std::size_t at = 8 + 5 * 4 + 1;
    bytes[at + 3] = 0x40;
    EXPECT_THROW(load_sif(bytes), std::runtime_error);
}

TEST_F(Sif, TheStatusAlwaysEndsWithThePacketLine) {
    test::StderrCapture err;
    sif::dump();
    EXPECT_EQ(err.text(), "[sif] 0 packets wait for the EE (processed 1)\n");
}

}  // namespace
