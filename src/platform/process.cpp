#include "platform/process.h"

#include <cstdio>
#include <unistd.h>

namespace ps2::platform {

void exit_now(int code) {
    std::fflush(nullptr);
    _exit(code);
}

}  // namespace ps2::platform
