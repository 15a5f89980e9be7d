// The byte stream under every snapshot section: section tags as they lie in the file, and a reader
// that runs out of bytes.
#include "state/stream.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ps2;

struct Tag {
    const char* name;
    // Exactly eight bytes. The entries holding NULs pass the length 8 explicitly, because a plain
    // literal would stop at its first NUL and leave "ee" with only two.
    std::string bytes;
};

const Tag kTags[] = {
    {"ee", std::string("ee\0\0\0\0\0\0", 8)},
    {"iopkern", std::string("iopkern\0", 8)},
    {"eight_ch", "eight_ch"},
    {"longer_than_eight", "longer_t"},
};

TEST(StreamSection, TagsAreEightBytesPaddedWithNulOrCutWithoutOne) {
    for (const Tag& t : kTags) {
        state::Writer w;
        w.section(t.name);
        EXPECT_EQ(std::string(w.bytes().begin(), w.bytes().end()), t.bytes) << t.name;
        state::Reader r(w.bytes().data(), w.bytes().size());
        EXPECT_NO_THROW(r.section(t.name)) << t.name;
        EXPECT_EQ(r.bytes_left(), 0u);
    }
}

TEST(StreamSection, AnotherTagIsAMismatchNamingTheExpectedSection) {
    state::Writer w;
    w.section("vif");
    state::Reader r(w.bytes().data(), w.bytes().size());
    // Caught by hand because the text matters: the error names the section asked for, "vu", not
    // the "vif" that lies in the bytes.
    try {
        r.section("vu");
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "state section mismatch at vu");
    }
}

TEST(StreamReader, ARequestLongerThanWhatIsLeftMovesNothing) {
    const std::vector<u8> bytes = {1, 2, 3};
    state::Reader r(bytes.data(), bytes.size());
    // Four bytes are asked for with three left. The pattern shows that no partial copy reached the
    // field before the throw, and the unchanged count shows that the position stayed.
    u32 word = 0xAAAAAAAA;
    EXPECT_THROW(r.io_field(word), std::runtime_error);
    EXPECT_EQ(word, 0xAAAAAAAAu);
    EXPECT_EQ(r.bytes_left(), 3u);
    u8 none = 0;
    r.io(&none, 0);
    EXPECT_EQ(r.bytes_left(), 3u);
}

}  // namespace
