/*
 * Reads the command line, opens a window if asked, registers the translated code, then runs the
 * emulation in that window or directly.
 */
#include "ee/registry.h"
#include "frontend/command_line.h"
#include "frontend/learn.h"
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
        std::string game_folder;
        ps2::learn_in_game_folder(game_folder);
        // Counted after learn mode may have set the recording folder and before the run adds
        // files.
        const ps2::u64 vu1_baseline = ps2::count_vu1_recordings();
        return run_window(run_and_report(&line.run, &vu1_baseline, &game_folder));
    }
    ps2::platform::exit_now(run_emulation(&line.run));
}
