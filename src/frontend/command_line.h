#pragma once
#include <string>
#include <vector>

#include "common/types.h"

// main's run record: what a run needs beyond the global run options.
struct RunArgs {
    char** argv = nullptr;
    std::vector<std::string> guest_args;  // the ELF path as given, then every --arg text
    std::string load_state_path;
    ps2::u64 run_count = 0;
};

struct CommandLine {
    RunArgs run;
    bool window = false;
    bool fullscreen = false;
};

void print_usage();
// Fills the run options and the command line; false at the first unrecognised option, option without
// its value or bad value (every earlier option has taken effect by then).
bool parse_command_line(int argc, char** argv, CommandLine& out);
int run_emulation(RunArgs* args);
