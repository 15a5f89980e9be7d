#include "frontend/window.h"

#include "common/log.h"

bool open_window(bool) {
    ps2::log("[window] this build has no window yet; run without --window\n");
    return false;
}

int run_window(std::function<int()> run) { return run(); }
