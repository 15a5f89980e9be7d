#pragma once
#include <cstdlib>

namespace ps2 {

// Environment settings are read where they are used, once each, through a function-local static:
//   static const bool on = env_switch("PS2_X");
// The parsers are pure so tests can call them directly.

// A switch is on when the variable is present and is not a number equal to zero ("", "1", "yes" are on; "0" is off).
bool parse_switch(const char* text);

inline const char* env_text(const char* name) { return std::getenv(name); }
inline bool env_switch(const char* name) { return parse_switch(std::getenv(name)); }

}  // namespace ps2
