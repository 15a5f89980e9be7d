#pragma once
// Words of EE RAM as the SIF tests lay out packets, requests and answers.
#include <vector>

#include "common/guest_word.h"
#include "common/types.h"
#include "ee/memory.h"
#include "support/test_support.h"

namespace sif_test {

inline void put(ps2::u32 address, const std::vector<ps2::u32>& words) {
    for (ps2::u32 w : words) {
        ps2::store_le<ps2::u32>(ps2::ee::ram + address, w);
        address += 4;
    }
}
inline std::vector<ps2::u32> words_at(ps2::u32 address, ps2::u32 count) {
    std::vector<ps2::u32> out;
    for (ps2::u32 i = 0; i < count; ++i) out.push_back(test::word_at(address + 4 * i));
    return out;
}

}  // namespace sif_test
