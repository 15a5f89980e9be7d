#include "ee/registry.h"
#include "frontend/command_line.h"
#include "frontend/window.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    CommandLine line;
    if (!parse_command_line(argc, argv, line)) {
        print_usage();
        return 2;
    }
    if (line.window || line.fullscreen) {
        if (!open_window(line.fullscreen)) return 1;
    }
    register_translated_executables();
    register_translated_vu1_programs();
    if (line.window || line.fullscreen) {
        RunArgs* args = &line.run;
        return run_window([args] { return run_emulation(args); });
    }
    ps2::platform::exit_now(run_emulation(&line.run));
}
