// The console's LOADFILE, FILEIO and IOPHEAP services called as the RPC layer calls them, against a real
// disc image.
#include "sif/servers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdvd/disc_fixture.h"
#include "cdvd/ioman.h"
#include "common/guest_word.h"
#include "ee/memory.h"
#include "iop/iop_support.h"
#include "iop/irx_support.h"
#include "iop/kernel.h"
#include "iop/memory.h"
#include "sif/link.h"
#include "sif/sif.h"
#include "support/state_support.h"
#include "support/test_support.h"

namespace {

using namespace ps2;

// Transfer descriptors of four words each: source, destination, size in bytes and a last word left
// 0 here.
constexpr u32 kList = 0x1000;
constexpr u32 kPacket = 0x2000;
constexpr u32 kReceive = 0x3000;  // the EE's packet buffer
constexpr u32 kSend = 0x10000;
constexpr u32 kAnswer = 0x20000;
constexpr u32 kData = 0x30000;
// Where asynchronous FILEIO writes its results, once function 255 has named this address.
constexpr u32 kArea = 0x40000;

const std::string kFile = disc_test::pattern(5000, 5);
const std::string kChunks = disc_test::pattern(0x38000, 7);  // three and a half 64 KiB chunks
// Reboot images: a module list, then the modules' signatures with their versions.
const std::string kNewImage = std::string("FILEIO\0", 7) + std::string(57, '\0') + "PsIIfileio  2100PsIIloadfile2200";
// The 64 zero bytes leave out the module list, but the signatures start at offset 64 as in
// kNewImage, where 7 + 57 bytes come before them.
const std::string kOldImage = std::string(64, '\0') + "PsIIfileio  1600PsIIloadfile3000";

void put(u32 address, const std::vector<u32>& words) {
    for (u32 w : words) {
        store_le<u32>(ee::ram + address, w);
        address += 4;
    }
}
// Copies the terminating zero too, so a shorter text is not continued by what an earlier one left
// behind.
void put_text(u32 address, const std::string& text) { std::memcpy(ee::ram + address, text.c_str(), text.size() + 1); }
// Signed, so that error codes such as -2 compare directly.
s32 answer() { return static_cast<s32>(test::word_at(kAnswer)); }
std::vector<u32> words_at(u32 address, u32 count) {
    std::vector<u32> out;
    for (u32 i = 0; i < count; ++i) out.push_back(test::word_at(address + 4 * i));
    return out;
}

// Builds the disc image once for the suite and gives each test a reset machine with that disc
// mounted and the EE's packet buffer already named. Tests then call the servers directly with
// requests laid out at kSend, and find answers at kAnswer and notices at kReceive.
class Servers : public iop_test::Iop {
protected:
    static void SetUpTestSuite() {
        iso_ = disc_test::make_iso("servers", {{"DATA/FILE.BIN", kFile},
                                               {"BIG.BIN", kChunks},
                                               {"NEW.IMG", kNewImage},
                                               {"OLD.IMG", kOldImage}});
    }
    void SetUp() override {
        test::reset_machine();
        Iop::SetUp();
        disc_test::mount_iso(iso_);
        // The EE names its packet buffer, as its SIF initialisation does.
        put(kPacket, {0x14, 0, 0x80000002, 0, kReceive});
        // The size 0x14 is the five words of the packet just written.
        put(kList, {kPacket, 0x1E000, 0x14, 0});
        sif::dma_from_ee(kList, 1);
    }
    // Reads the delivered packet, clears its words so that a later one can be told from it, and
    // re-arms the buffer. Without the re-arming the next packet would stay queued.
    static std::vector<u32> take_packet(u32 count) {
        std::vector<u32> packet = words_at(kReceive, count);
        std::memset(ee::ram + kReceive, 0, 4 * count);
        sif::set_dchain();
        return packet;
    }
    // Sends one FILEIO request and gives the first answer word: the result itself in the
    // synchronous protocol, the acknowledgement 1 in the asynchronous one. The buffer is cleared
    // first, so words a test does not give are 0. The path is written after the words and would
    // overwrite any it overlaps; its offset depends on the protocol and function, such as 4 for a
    // synchronous open and 20 for an asynchronous one.
    static s32 fileio(u32 function, const std::vector<u32>& words, const std::string& path = "", u32 path_at = 4) {
        std::memset(ee::ram + kSend, 0, 0x1000);
        put(kSend, words);
        if (!path.empty()) put_text(kSend + path_at, path);
        EXPECT_TRUE(sif::fileio_server(function, kSend, 0x1000, kAnswer, 4));
        return answer();
    }
    static std::string iso_;
};
std::string Servers::iso_;

TEST_F(Servers, LoadfileAnswersNotSupportedAndZerosForOtherMethods) {
    EXPECT_TRUE(sif::loadfile_server(9, kSend, 0, kAnswer, 4));
    EXPECT_EQ(answer(), -202);
    // Nonzero filler, so the zeros found afterwards must have been written by the call.
    put(kAnswer, {1, 2, 3, 4});
    test::StderrCapture capture;
    EXPECT_TRUE(sif::loadfile_server(7, kSend, 0, kAnswer, 16));
    EXPECT_EQ(words_at(kAnswer, 4), (std::vector<u32>{0, 0, 0, 0}));
    EXPECT_EQ(test::lines_starting(capture.text(), "[loadfile] method 7").size(), 1u);
}

// The IOP reboot request names the image whose modules choose the FILEIO protocol and LOADFILE version.
TEST_F(Servers, TheRebootImageChoosesTheLoadfileVersionAndTheFileioProtocol) {
    // Lays out a reboot request: the text length at offset 16, the text at 24. "rom0:UDNL
    // cdrom0:\NEW.IMG;1" has 27 characters and ends at 51, well inside the 0x70 bytes sent.
    auto reboot = [](const std::string& image) {
        const std::string text = "rom0:UDNL cdrom0:\\" + image;
        std::memset(ee::ram + kData, 0, 256);
        put(kData + 16, {static_cast<u32>(text.size())});
        put_text(kData + 24, text);
        put(kList, {kData, 0, 0x70, 0});
        test::StderrCapture quiet;
        sif::dma_from_ee(kList, 1);
    };
    // Function 255 answers with four characters, not a number, so they are read as text.
    auto version = [] {
        EXPECT_TRUE(sif::loadfile_server(255, kSend, 0, kAnswer, 4));
        return std::string(reinterpret_cast<char*>(ee::ram + kAnswer), 4);
    };
    EXPECT_EQ(version(), "3000");
    EXPECT_EQ(fileio(0, {1}, "cdrom0:\\NONE"), -2) << "synchronous after boot";
    reboot("NEW.IMG;1");
    EXPECT_EQ(version(), "2200");
    // The same failing open now answers 1, an acknowledgement, and a notice packet follows. The
    // return to -2 after OLD.IMG shows that a reboot can also switch the protocol back.
    EXPECT_EQ(fileio(0, {0, 0, 0, 1}, "cdrom0:\\NONE", 20), 1);
    EXPECT_EQ(take_packet(4)[2], 0x80000011u);
    reboot("OLD.IMG;1");
    EXPECT_EQ(version(), "3000");
    EXPECT_EQ(fileio(0, {1}, "cdrom0:\\NONE"), -2);
}

// The image size comes from the ELF headers in IOP memory: the section table, program data and sections
// with file space, whichever ends last, cut at the end of IOP RAM.
TEST_F(Servers, LoadfileFromIopMemorySizesTheImageFromItsHeaders) {
    struct Case {
        u32 at;
        u32 program_end;  // p_offset + p_filesz of the one program header; 0: no ELF at all
        std::string line;
    };
    // The section table ends at 0x100 + 3 * 40 = 0x178 and section 1 at 0x400. A program end of
    // 0x9080 is the largest and gives 36992; one of 0x100 loses to section 1, giving 1024. At
    // 0x1FF000 only 0x1000 bytes of RAM are left, hence 4096.
    const Case cases[] = {
        {0x100000, 0, "[loadfile] buffer at 0x100000, 0 bytes"},
        {0x100000, 0x9080, "[loadfile] buffer at 0x100000, 36992 bytes"},
        {0x100000, 0x100, "[loadfile] buffer at 0x100000, 1024 bytes"},
        {0x1FF000, 0x9080, "[loadfile] buffer at 0x1FF000, 4096 bytes"},
    };
    for (const Case& c : cases) {
        Iop::SetUp();
        if (c.program_end != 0) {
            std::vector<u8> elf(0x300, 0);
            iop_test::put32(elf, 0, 0x464C457F);
            iop_test::put32(elf, 28, 52);     // e_phoff
            iop_test::put32(elf, 32, 0x100);  // e_shoff
            // Entry size and count of the program headers (32, 1), then of the section headers
            // (40, 3).
            iop_test::put16(elf, 42, 32);
            iop_test::put16(elf, 44, 1);
            iop_test::put16(elf, 46, 40);
            iop_test::put16(elf, 48, 3);
            // p_offset is 0x80, so the file size below is the wanted end less 0x80.
            iop_test::put32(elf, 52 + 4, 0x80);
            iop_test::put32(elf, 52 + 16, c.program_end - 0x80);
            // Section 1 ends at 0x400; section 2 has no file space and would end far later.
            iop_test::put32(elf, 0x100 + 40 + 4, 1);
            iop_test::put32(elf, 0x100 + 40 + 16, 0x200);
            iop_test::put32(elf, 0x100 + 40 + 20, 0x200);
            // Type 8 is SHT_NOBITS. If its size counted, the image would seem to end at 0x200 +
            // 0x100000.
            iop_test::put32(elf, 0x100 + 80 + 4, 8);
            iop_test::put32(elf, 0x100 + 80 + 16, 0x200);
            iop_test::put32(elf, 0x100 + 80 + 20, 0x100000);
            // Only 0x300 bytes are copied: the size must come from the header fields, whatever
            // data lies behind them.
            std::memcpy(iop::ram + c.at, elf.data(), elf.size());
        }
        put(kSend, {c.at, 0});
        test::StderrCapture capture;
        const bool now = sif::loadfile_server(6, kSend, 512, kAnswer, 8);
        EXPECT_EQ(test::lines_starting(capture.text(), "[loadfile] buffer"), std::vector<std::string>{c.line});
        // Only the case without an ELF checks the return value and the answer; the others check
        // the logged size alone.
        if (c.program_end == 0) {
            EXPECT_TRUE(now);
            EXPECT_EQ(answer(), -1);
            EXPECT_EQ(test::word_at(kAnswer + 4), 0u);
        }
    }
}

TEST_F(Servers, LoadfileByPathOfAMissingModuleAnswersAtOnceWithTheLoaderError) {
    put(kSend, {1000});
    // Here the path starts at offset 8 of the request, after two words.
    put_text(kSend + 8, "cdrom0:\\NONE.IRX;1");
    test::StderrCapture capture;
    EXPECT_TRUE(sif::loadfile_server(0, kSend, 512, kAnswer, 8));
    EXPECT_LT(answer(), 0);
    EXPECT_EQ(test::word_at(kAnswer + 4), 0u);
    EXPECT_EQ(test::lines_starting(capture.text(), "[loadfile] cdrom0:\\NONE.IRX;1").size(), 1u);
}

TEST_F(Servers, SynchronousFileioWorksOnTheOpenFileTable) {
    test::StderrCapture capture;
    EXPECT_EQ(fileio(0, {1}, "cdrom0:\\DATA\\MISSING.BIN;1"), -2);
    EXPECT_EQ(test::lines_starting(capture.text(), "[fileio] open "),
              std::vector<std::string>{"[fileio] open cdrom0:\\DATA\\MISSING.BIN;1 -> -2"});
    const s32 fd = fileio(0, {1}, "cdrom0:\\DATA\\FILE.BIN;1");
    // Stops the test on failure, because the calls below all use this descriptor.
    ASSERT_EQ(fd, 3);
    const u32 d = static_cast<u32>(fd);
    // Origin 2 counts from the end: 5000 - 40 = 4960, which leaves 40 bytes for the read of 100
    // that follows.
    EXPECT_EQ(fileio(4, {d, static_cast<u32>(-40), 2}), 4960);
    EXPECT_EQ(fileio(2, {d, kData, 100}), 40) << "a read 40 bytes before the end";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ee::ram + kData), 40), kFile.substr(4960));
    EXPECT_EQ(fileio(4, {d, 0, 0}), 0);
    // A guest count near 4 GiB: the read gives what the file holds and the host buffer stays that small.
    EXPECT_EQ(fileio(2, {d, kData, 0xFFFFFFF0}), 5000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ee::ram + kData), 5000), kFile);
    // Near the end of EE RAM the read stops where RAM does.
    EXPECT_EQ(fileio(4, {d, 0, 0}), 0);
    EXPECT_EQ(fileio(2, {d, ee::kRamSize - 8, 100}), 8);
    // A marker at the write's source address: the write answers 77 and must leave this memory as
    // it was.
    put(kData, {0xAAAA});
    EXPECT_EQ(fileio(3, {d, kData, 77}), 77) << "a write answers its length";
    EXPECT_EQ(test::word_at(kData), 0xAAAAu);
    EXPECT_EQ(fileio(1, {d}), 0);
    // The descriptor is closed by now, so a second close and a read both give -9.
    EXPECT_EQ(fileio(1, {d}), -9);
    EXPECT_EQ(fileio(2, {d, kData, 16}), -9);
    EXPECT_EQ(fileio(255, {}), 0);
    EXPECT_EQ(fileio(99, {}), -1);
    EXPECT_EQ(test::lines_starting(capture.text(), "[fileio] method 99").size(), 1u);
}

TEST_F(Servers, SynchronousStatWritesModeAndSizeOrLeavesTheRecord) {
    struct Case {
        std::string path;
        s32 result;
        std::vector<u32> record;
    };
    // Word 0 of the record is the mode and word 2 the size: 5000 for the file, 2048 for the
    // directory. Failing paths must leave all ten filler words, which shows that nothing is
    // written on an error.
    const Case cases[] = {
        {"cdrom0:\\DATA\\FILE.BIN;1", 0, {0x17, 0, 5000, 0, 0, 0, 0, 0, 0, 0}},
        {"cdrom0:\\DATA", 0, {0x27, 0, 2048, 0, 0, 0, 0, 0, 0, 0}},
        {"cdrom0:\\NONE", -2, std::vector<u32>(10, 0xEEEEEEEE)},
        {"host0:FILE.BIN", -2, std::vector<u32>(10, 0xEEEEEEEE)},
    };
    for (const Case& c : cases) {
        put(kData, std::vector<u32>(10, 0xEEEEEEEE));
        EXPECT_EQ(fileio(12, {kData}, c.path), c.result) << c.path;
        EXPECT_EQ(words_at(kData, 10), c.record) << c.path;
    }
}

TEST_F(Servers, AsynchronousFileioAcknowledgesThenWritesTheResultAreaAndSendsTheNotice) {
    // Switches the protocol directly, without a reboot image.
    sif::link::state.fileio_async = true;
    // Before the result area is named, the notice still comes but nothing is written.
    EXPECT_EQ(fileio(0, {0xA1, 0xA2, 0xA3, 1}, "cdrom0:\\DATA\\FILE.BIN;1", 20), 1);
    EXPECT_EQ(take_packet(4), (std::vector<u32>{0x10, 0, 0x80000011, 0}));
    EXPECT_EQ(words_at(kArea, 8), std::vector<u32>(8, 0));

    // The returned value is ignored, as the answer holds version text here.
    fileio(255, {kArea});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ee::ram + kAnswer), 4), "3000")
        << "the LOADFILE version over the acknowledgement";
    EXPECT_EQ(sif::packets_waiting(), 0u);
    EXPECT_EQ(test::word_at(kReceive), 0u) << "initialising sends no notice";

    // Uses descriptor 3 by number, because the asynchronous open above answered only its
    // acknowledgement.
    EXPECT_EQ(fileio(2, {0xB1, 0xB2, 0xB3, 3, kData, 10}), 1);
    // The area takes the first request word, the function number, the next two request words and
    // then the result, here 10 bytes read.
    EXPECT_EQ(words_at(kArea, 8), (std::vector<u32>{0xB1, 2, 0xB2, 0xB3, 10, 0, 0, 0}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ee::ram + kData), 10), kFile.substr(0, 10));
    EXPECT_EQ(take_packet(4)[2], 0x80000011u);

    EXPECT_EQ(fileio(12, {0, 0, 0, 0x5A}, "cdrom0:\\DATA\\FILE.BIN;1", 16), 1);
    // For a stat the result is followed by the request's fourth word, 0x5A, and then the ten words
    // of the record.
    EXPECT_EQ(words_at(kArea + 16, 12), (std::vector<u32>{0, 0x5A, 0x17, 0, 5000, 0, 0, 0, 0, 0, 0, 0}));
    take_packet(4);
    EXPECT_EQ(fileio(12, {0, 0, 0, 0x5B}, "cdrom0:\\NONE", 16), 1);
    // Unlike the synchronous stat, a failure clears the record: the 0x17 and 5000 of the call
    // before are gone.
    EXPECT_EQ(words_at(kArea + 16, 5), (std::vector<u32>{static_cast<u32>(-2), 0x5B, 0, 0, 0}));
    take_packet(4);
    // An unknown function is acknowledged too; its -1 appears only in the result area.
    EXPECT_EQ(fileio(50, {}), 1);
    EXPECT_EQ(test::word_at(kArea + 16), static_cast<u32>(-1));
}

TEST_F(Servers, TheFileioProtocolAndResultAreaSurviveASnapshot) {
    sif::link::state.fileio_async = true;
    fileio(255, {kArea});
    const std::vector<u8> saved = test::save_section(sif::save_state);
    // The native servers stay registered, as in a booted machine that loads a snapshot.
    sif::link::state.fileio_async = false;
    // Both fields are changed before the load, so the comparison after it shows that they were
    // really restored.
    sif::link::state.fileio_result_area = 0;
    EXPECT_EQ(test::load_section(saved, sif::save_state), 0u);
    EXPECT_EQ(test::save_section(sif::save_state), saved);
    // A write of 9 bytes, its length in the sixth word, proves that the restored protocol and area
    // work and not only that the bytes match.
    EXPECT_EQ(fileio(3, {0xC1, 0, 0, 0, 0, 9}), 1);
    EXPECT_EQ(words_at(kArea, 5), (std::vector<u32>{0xC1, 3, 0, 0, 9}));
    // Files of earlier versions end before the FILEIO fields, which stay as they are: the tag, then
    // three registers, the receive flag and the last transfer id.
    sif::reset();
    std::vector<u8> old(saved.begin(), saved.begin() + 8);
    // 8 bytes of tag, then 3 * 4 + 1 + 4 = 17 bytes of fields.
    old.resize(8 + 17, 0);
    EXPECT_EQ(test::load_section(old, sif::save_state, 9), 0u);
    EXPECT_FALSE(sif::fileio_asynchronous());
}

TEST_F(Servers, AsynchronousDeviceControlKnowsOnlyTheCdromDevice) {
    struct Case {
        std::string name;
        u32 command;
        s32 result;
        u32 output;  // the word written at the output buffer
    };
    // The result depends on the device name: "cdrom" is enough without its colon, "cdro" gives
    // -19. The output word is written even then, as 0x4322 still stores 10 for "cdro"; 0x430C
    // leaves the filler.
    const Case cases[] = {
        {"cdrom0:", 0x4322, 0, 10}, {"cdrom", 0x4325, 0, 2},     {"cdro", 0x4322, -19, 10},
        {"mc0:", 0x430C, -19, 0xEEEEEEEE}, {"cdrom0:", 0x4320, 0, 0},
    };
    sif::link::state.fileio_async = true;
    fileio(255, {kArea});
    for (const Case& c : cases) {
        put(kData, {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE});
        std::memset(ee::ram + kSend, 0, 0x1000);
        put_text(kSend + 12, c.name);
        // The command lies at offset 2060 and the output address two words later, at 2068, too far
        // on for the fileio helper.
        put(kSend + 2060, {c.command, 0, kData});
        EXPECT_TRUE(sif::fileio_server(23, kSend, 0x1000, kAnswer, 4));
        EXPECT_EQ(static_cast<s32>(test::word_at(kArea + 16)), c.result) << c.name;
        EXPECT_EQ(test::word_at(kData), c.output) << c.name;
        take_packet(4);
    }
    test::StderrCapture capture;
    // Replaces only the command word. The name of the last case is still in the buffer, which is
    // why the logged line says cdrom0:.
    put(kSend + 2060, {0x1234});
    sif::fileio_server(23, kSend, 0x1000, kAnswer, 4);
    EXPECT_EQ(test::lines_starting(capture.text(), "[fileio] devctl cdrom0: 0x1234").size(), 1u);
}

TEST_F(Servers, IopheapAllocatesFreesAndReportsItsSizes) {
    auto call = [](u32 function, u32 word0) {
        put(kSend, {word0});
        EXPECT_TRUE(sif::iopheap_server(function, kSend, 0, kAnswer, 4));
        return test::word_at(kAnswer);
    };
    const u32 a = call(1, 0x1000);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(call(2, a), 0u);
    // Also shows that the free worked: the same size gets the same address again.
    EXPECT_EQ(call(4, 0x1000), a) << "function 4 is function 1";
    EXPECT_EQ(call(5, 0), 0x200000u);
    EXPECT_EQ(call(6, 0), iop::kernel::max_free_memory());
    EXPECT_EQ(call(7, 0), iop::kernel::total_free_memory());
    put(kAnswer, {1, 2, 3, 4});
    test::StderrCapture capture;
    call(8, 0);
    EXPECT_EQ(words_at(kAnswer, 4), (std::vector<u32>{0, 0, 0, 0}));
    EXPECT_EQ(test::lines_starting(capture.text(), "[iopheap] method 8").size(), 1u);
}

TEST_F(Servers, IopheapLoadsAFileInChunksAndWrapsPastTheEndOfIopRamWithALine) {
    // Function 3 takes the IOP address in the first word and the path right behind it.
    auto load = [](u32 address, const std::string& path) {
        put(kSend, {address});
        put_text(kSend + 4, path);
        EXPECT_TRUE(sif::iopheap_server(3, kSend, 0, kAnswer, 4));
        return answer();
    };
    test::StderrCapture capture;
    EXPECT_EQ(load(0x100000, "cdrom0:\\BIG.BIN;1"), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(iop::ram) + 0x100000, kChunks.size()), kChunks);
    EXPECT_EQ(test::lines_starting(capture.text(), "[iopheap]").size(), 0u);
    // The open gets 3 only if that descriptor is free again. It is closed at once so that later
    // loads start the same way.
    EXPECT_EQ(iop::kernel::io_open("cdrom0:\\BIG.BIN;1", 1), 3) << "the load closed its descriptor";
    iop::kernel::io_close(3);

    // Clears the earlier load, so the zero checked below shows that the failed one wrote nothing.
    std::memset(iop::ram, 0, iop::kRamSize);
    EXPECT_EQ(load(0x100000, "cdrom0:\\NONE.BIN;1"), -2);
    EXPECT_EQ(iop::ram[0x100000], 0);

    // 0x1000 bytes fit before the end of RAM; the rest goes on at address 0, so the byte at file
    // offset 0x1000 lands there.
    const u32 at = iop::kRamSize - 0x1000;
    EXPECT_EQ(load(at, "cdrom0:\\BIG.BIN;1"), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(iop::ram) + at, 0x1000), kChunks.substr(0, 0x1000));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(iop::ram), 0x100), kChunks.substr(0x1000, 0x100));
    EXPECT_EQ(test::lines_starting(capture.text(), "[iopheap] cdrom0:\\BIG.BIN;1 loaded at 0x1FF000 runs past"
                                                   " the end of IOP RAM")
                  .size(),
              1u);
}

}  // namespace
