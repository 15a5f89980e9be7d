#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The guest's VU1 program has no translation: it is interpreted, and recorded once under its key and
// start address with the whole micro memory.
TEST(Vu1Record, UntranslatedProgramIsWrittenToTheRecordingFolder) {
    namespace fs = std::filesystem;
    const std::string dir = test::temp_path("vu1_record") + "/nested";
    const test::RunResult run = test::run_velomar({test::guest("vif1_xgkick.elf"), "--frames", "1"},
                                                  {"PS2_INTERP=1", "PS2_VU_RECORD=" + dir});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name.size(), 25u) << name;
    EXPECT_EQ(name.substr(16), "_0000.bin");
    EXPECT_EQ(fs::file_size(files[0]), 16384u);
}

}  // namespace
