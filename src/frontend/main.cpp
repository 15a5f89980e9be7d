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
    const bool windowed = line.window || line.fullscreen;
    if (windowed && !open_window(line.fullscreen)) return 1;
    register_translated_executables();
    register_translated_vu1_programs();
    if (!windowed) ps2::platform::exit_now(run_emulation(&line.run));
    // The window run: the run function reports after the emulation ends.
    RunArgs* args = &line.run;
    std::function<int()> run_and_report = [args] { return run_emulation(args); };
    return run_window(run_and_report);
}
