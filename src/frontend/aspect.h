#pragma once

namespace ps2 {

// The shape of the displayed picture, width / height: PS2_ASPECT ("%f:%f", a ratio from 1 to 4) when it
// gives one, else 16:9 with --widescreen and 4:3 without. Computed at the first call, after the command
// line, and the same for the whole run.
float display_aspect();
float compute_display_aspect();
float parse_display_aspect(const char* setting, bool widescreen);

}  // namespace ps2
