#pragma once
// One snapshot section saved or loaded on its own.
#include <vector>

#include "common/types.h"
#include "state/snapshot.h"
#include "state/stream.h"

namespace test {

template <typename Section>
std::vector<ps2::u8> save_section(Section section) {
    ps2::state::Writer w;
    w.version = ps2::state::kFormatVersion;
    section(w);
    return w.bytes();
}

// Loads the section from bytes of that format version; the bytes left unread.
template <typename Section>
std::size_t load_section(const std::vector<ps2::u8>& bytes, Section section, ps2::u32 version = ps2::state::kFormatVersion) {
    ps2::state::Reader r(bytes.data(), bytes.size());
    r.version = version;
    section(r);
    return r.bytes_left();
}

}  // namespace test
