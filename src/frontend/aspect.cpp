/*
 * Reads a width:height text as the picture's shape and falls back to a fixed ratio when the text
 * is unusable.
 */
#include "frontend/aspect.h"

#include <cstdio>
#include <cstdlib>

#include "frontend/run_options.h"

namespace ps2 {

float parse_display_aspect(const char* setting, bool widescreen) {
    float w = 0.0f;
    float h = 0.0f;
    if (setting != nullptr && std::sscanf(setting, "%f:%f", &w, &h) == 2 && w > 0.0f && h > 0.0f) {
        const float ratio = w / h;
        // For example, 16:9 gives about 1.78 and is kept, while 1:2 gives 0.5 and takes the
        // default.
        if (ratio >= 1.0f && ratio <= 4.0f) return ratio;
    }
    return widescreen ? 16.0f / 9.0f : 4.0f / 3.0f;
}

float compute_display_aspect() { return parse_display_aspect(std::getenv("PS2_ASPECT"), options.widescreen != 0); }

float display_aspect() {
    static const float aspect = compute_display_aspect();
    return aspect;
}

}  // namespace ps2
