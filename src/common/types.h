#pragma once
#include <bit>
#include <cstdint>

namespace ps2 {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

// Guest words are little-endian and are moved with plain host loads.
static_assert(std::endian::native == std::endian::little, "velomar runs on little-endian hosts only");

}  // namespace ps2
