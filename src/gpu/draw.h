#pragma once
#include <array>
#include <optional>
#include <span>

#include "common/types.h"
#include "gpu/batch.h"

// The pieces of primitive setup that tests check one by one.
namespace ps2::gpu {

// A vertex with its position in pixels (XYOFFSET taken off).
struct Vertex2 {
    float x, y;
    u32 z;
    u32 rgba;
    float s, t, q;
    u32 u, v;
    u8 fog;
};

// A texel rectangle, corners inclusive.
struct TexelRect {
    s32 x0, y0, x1, y1;
};

// The texels a primitive may sample; none when they cannot be bounded.
std::optional<TexelRect> texel_rect(std::span<const u32, kSetupWords> setup, const Vertex2* v, s32 count, u32 type);
// The texture is the frame buffer itself (base, width and a format of the same layout).
bool same_surface(std::span<const u32, kSetupWords> setup);
// The primitive record of PRIM type `type`; false when the primitive draws nothing.
bool build_primitive(std::span<const u32, kSetupWords> setup, const Vertex2* v, s32 count, u32 type, u32 scale,
                     std::array<u32, kPrimWords>& record);

u32 scale_for_binning();
// Turns buffered host-to-local bytes into upload work.
void drain_transfer();

}  // namespace ps2::gpu
