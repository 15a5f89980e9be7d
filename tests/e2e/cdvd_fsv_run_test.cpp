// A disc file read through the CD/DVD file server by an interpreted EE program on the real velomar: the
// sectors it receives are the image's own, as dd cuts them out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "cdvd/disc_fixture.h"
#include "common/types.h"
#include "support/test_support.h"

namespace {

using ps2::u32;

// A file that can't be opened gives an empty string rather than an error, so the caller has to
// check the size.
std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(CdvdFsvRun, AnN1ReadDeliversTheSectorsDdCutsFromTheImage) {
    // 5 * 2048 + 300 = 10540 bytes fill five sectors and 300 bytes of a sixth, so the read also
    // has to cope with a partly used last sector.
    const std::string contents = disc_test::pattern(5 * 2048 + 300, 9);
    const std::string iso = disc_test::make_iso("fsv_run", {{"DATA/FILE.BIN", contents}, {"SYSTEM.CNF", "BOOT2\r\n"}});
    const std::string dump = test::temp_path("fsv_run.dump");
    const test::RunResult r = test::run_velomar({test::guest("cdvd_fsv_read.elf"), "--frames", "30", "--disc", iso},
                                                {"PS2_INTERP=1", "PS2_PEEK=190000,80", "PS2_DUMP=" + dump});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::map<u32, u32> w = test::peeked_words(r.err);
    // Word n of the guest's results, so result(31) is at 0x19007C. Indexing the map yields 0 for
    // an absent word, so the checks for 0 below mean something only once the nonzero word 31 has
    // been seen.
    const auto result = [&w](u32 n) { return w[0x190000 + 4 * n]; };
    ASSERT_EQ(result(31), 0xD0Eu) << r.err;
    EXPECT_EQ(result(0), 1u);
    EXPECT_EQ(result(2), contents.size());
    EXPECT_EQ(result(3), 0u);
    EXPECT_EQ(result(4), 0u) << "a missing file is not found";
    EXPECT_EQ(test::lines_starting(r.err, "[cdvdfsv] search"),
              (std::vector<std::string>{"[cdvdfsv] search \\DATA\\FILE.BIN;1 -> found",
                                        "[cdvdfsv] search \\MISSING.BIN;1 -> missing"}));

    const std::string cut = test::temp_path("fsv_run.dd");
    // result(1) is the sector the guest reports for the file, and six sectors are 10540 bytes
    // rounded up.
    const std::string command = "dd if='" + iso + "' of='" + cut + "' bs=2048 skip=" + std::to_string(result(1)) +
                                " count=6 status=none";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string expected = file_bytes(cut);
    // dd also succeeds when the image ends early, so a short cut has to be caught here.
    ASSERT_EQ(expected.size(), 6u * 2048);
    // Ties the reported sector to the file itself; without this, a wrong sector read consistently
    // by both sides would pass.
    EXPECT_EQ(expected.substr(0, contents.size()), contents);
    EXPECT_EQ(file_bytes(dump).substr(0x200000, expected.size()), expected);
}

}  // namespace
