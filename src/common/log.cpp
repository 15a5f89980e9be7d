/*
 * Hands printf-style arguments to vfprintf as they come; callers supply the newline.
 */
#include "common/log.h"

#include <cstdarg>
#include <cstdio>

namespace ps2 {

void log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

}  // namespace ps2
