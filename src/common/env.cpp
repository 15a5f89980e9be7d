/*
 * Reads switch text as a C-style number, so "0x0" and "00" are also off.
 */
#include "common/env.h"

namespace ps2 {

bool parse_switch(const char* text) {
    if (text == nullptr) return false;
    char* end = nullptr;
    long value = std::strtol(text, &end, 0);
    if (end != text && *end == '\0') return value != 0;
    return true;
}

}  // namespace ps2
