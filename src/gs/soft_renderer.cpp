#include "gs/renderer.h"

// Placeholder until the software rasterizer exists: primitives are counted by the core, not drawn.
namespace ps2::gs {

void soft_draw_primitive(const RegisterState&, const Vertex*, u32) {}

}  // namespace ps2::gs
