// The console's file services through the real velomar: an interpreted EE program loads two modules
// from the disc with LOADFILE, calls the RPC server one of them starts, and reads a disc file through
// FILEIO. The bytes it read, taken from the memory dump, are compared with dd of the image itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cdvd/disc_fixture.h"
#include "common/types.h"
#include "iop/irx_support.h"
#include "support/test_support.h"

namespace {

using ps2::u32;

std::string fixture_text(const std::string& name) {
    const std::vector<ps2::u8> bytes = iop_test::fixture(name);
    return std::string(bytes.begin(), bytes.end());
}

std::string command_output(const std::string& command) {
    std::string out;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

TEST(FileServicesRun, AnEeProgramLoadsModulesFromTheDiscAndReadsAFileThroughFileio) {
    const std::string data = disc_test::pattern(5000, 9);
    const std::string iso = disc_test::make_iso("file_services", {{"SLOW.IRX", fixture_text("slow_start.irx")},
                                                                  {"RPC.IRX", fixture_text("rpc_server.irx")},
                                                                  {"DATA/FILE.BIN", data}});
    const std::string dump = test::temp_path("file_services.dump");
    const test::RunResult r = test::run_velomar({test::guest("file_services.elf"), "--disc", iso, "--frames", "30"},
                                                {"PS2_INTERP=1", "PS2_PEEK=190000,80", "PS2_DUMP=" + dump});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::map<u32, u32> w = test::peeked_words(r.err);
    const auto result = [&w](u32 n) { return w[0x190000 + 4 * n]; };
    ASSERT_EQ(result(31), 0xD0Eu) << r.err;
    EXPECT_EQ(result(0), 0x30303033u) << "\"3000\"";
    // The start routine waits 20 ms of IOP time: the answer cannot come sooner, and carries its result.
    EXPECT_GT(static_cast<ps2::s32>(result(1)), 0);
    EXPECT_EQ(result(2), 127u * 0x100) << "the module's path and the 126 strings of the first 252 bytes";
    EXPECT_GE(result(3), 294912000u / 50);
    EXPECT_GT(result(4), result(1));
    EXPECT_EQ(result(5), 0u);
    EXPECT_EQ(static_cast<ps2::s32>(result(7)), -1) << "a module missing from the disc";
    EXPECT_EQ(result(8), 0u);
    EXPECT_EQ(result(10), 100u) << "the sum from the module's own server";
    EXPECT_EQ(result(11), 0x5EED0001u);

    EXPECT_EQ(result(12), 3u);
    EXPECT_EQ(result(13), 100u);
    EXPECT_EQ(result(14), 4900u);
    EXPECT_EQ(result(15), 5000u);
    EXPECT_EQ(result(16), 0u);
    EXPECT_EQ(result(17), 0x17u);
    EXPECT_EQ(result(18), 5000u);
    EXPECT_EQ(result(19), 0u);
    EXPECT_EQ(static_cast<ps2::s32>(result(20)), -2);
    EXPECT_EQ(result(21), 0u);
    EXPECT_EQ(result(22), 0x27u);
    EXPECT_EQ(test::lines_starting(r.err, "[fileio] open cdrom0:\\DATA\\MISSING.BIN;1 -> -2").size(), 1u) << r.err;
    EXPECT_EQ(test::lines_starting(r.err, "[loadfile] cdrom0:\\SLOW.IRX;1").size(), 1u);

    // The file's first sector from isoinfo's listing, then dd of the image from that sector + 100.
    std::smatch m;
    const std::string listing = command_output("isoinfo -l -i '" + iso + "'");
    ASSERT_TRUE(std::regex_search(listing, m, std::regex(R"(\[\s*(\d+)\s+\d+\]\s+FILE\.BIN;1)"))) << listing;
    const std::string reference = command_output("dd if='" + iso + "' bs=1 skip=" +
                                                 std::to_string(std::stoul(m[1]) * 2048 + 100) +
                                                 " count=4900 status=none");
    ASSERT_EQ(reference, data.substr(100));
    const std::string memory = test::read_text(dump);
    std::remove(dump.c_str());
    ASSERT_GE(memory.size(), 0x180000u + 4900);
    EXPECT_EQ(memory.substr(0x180000, 4900), reference);
}

}  // namespace
