/*
 * Ends the process early, or mutes standard error by pointing its descriptor at /dev/null and
 * later back at a saved duplicate.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace ps2::platform {

void exit_now(int code) {
    std::fflush(nullptr);
    _exit(code);
}

StderrSilenced::StderrSilenced() : saved_(-1) {
    std::fflush(stderr);
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere < 0) return;
    // Stays -1 if dup fails; the destructor then restores nothing.
    saved_ = dup(STDERR_FILENO);
    if (saved_ >= 0) dup2(nowhere, STDERR_FILENO);
    close(nowhere);
}

StderrSilenced::~StderrSilenced() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
}

}  // namespace ps2::platform
