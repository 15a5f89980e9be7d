#pragma once
#include "common/types.h"
#include "gs/state.h"

namespace ps2::gs {

// What draws the primitives the GS kicks. The software and GPU renderers implement it, and "both"
// calls the two; the GS core never asks which one it has.
class Renderer {
public:
    virtual ~Renderer() = default;
    virtual void draw_primitive(const RegisterState& state, const Vertex* vertices, u32 count) = 0;
};

// The renderer the GS draws with: the one chosen at init unless another is installed (tests record
// primitives this way); null restores the chosen one.
Renderer& renderer();
void set_renderer(Renderer* installed);

// The software renderer's entry point: draws one primitive into local memory.
void soft_draw_primitive(const RegisterState& state, const Vertex* vertices, u32 count);
Renderer& software_renderer();

}  // namespace ps2::gs
