#pragma once
// Real ISO 9660 images made at test time with genisoimage, mounted as the console's disc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "disc/disc.h"
#include "support/test_support.h"

namespace disc_test {

// Files by relative path (folders are made as needed) -> contents; the image's path.
inline std::string make_iso(const std::string& name, const std::map<std::string, std::string>& files) {
    const std::filesystem::path root = test::temp_path(name + "_root");
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    for (const auto& [path, contents] : files) {
        std::filesystem::create_directories((root / path).parent_path());
        test::write_text((root / path).string(), contents);
    }
    const std::string iso = test::temp_path(name + ".iso");
    const std::string command = "genisoimage -quiet -o '" + iso + "' '" + root.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return iso;
}

inline void mount_iso(const std::string& iso) {
    test::StderrCapture quiet;
    ASSERT_TRUE(ps2::disc::open(iso));
}

// Bytes that differ from one offset to the next, so a read from the wrong place shows.
inline std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
    return s;
}

}  // namespace disc_test
