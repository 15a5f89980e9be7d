/*
 * Loads the ELF, boots it, applies a snapshot if one is named, and returns the run loop's result.
 */
#include <cstdio>

#include "ee/boot.h"
#include "ee/elf.h"
#include "ee/run_loop.h"
#include "frontend/command_line.h"
#include "frontend/run_options.h"
#include "state/snapshot.h"

using ps2::options;

int run_emulation(RunArgs* args) {
    const std::string& elf = args->guest_args.front();
    ps2::u32 entry = 0;
    if (!ps2::load_elf_file(elf, entry)) {
        std::fprintf(stderr, "cannot load %s\n", elf.c_str());
        return 1;
    }
    ps2::boot(entry, args->guest_args);
    if (!args->load_state_path.empty()) {
        if (!ps2::state::load_file(args->load_state_path)) return 1;
        // Frame numbers on the command line count on from the snapshot's frame.
        ps2::u64 c = ps2::frame_count();
        // Zero means not set and stays zero. With a snapshot at frame 1000, a limit of 60 becomes
        // 1060.
        if (options.frame_limit != 0) options.frame_limit += c;
        if (options.save_state_frame != 0) options.save_state_frame += c;
        for (ps2::PadPress& p : options.presses) p.frame += c;
        for (ps2::PadAxis& a : options.axes) a.frame += c;
    }
    // Comes after the snapshot so that the count starts at the restored frame; it replaces a
    // --frames limit.
    if (args->run_count != 0) options.frame_limit = ps2::frame_count() + args->run_count;
    return ps2::ee::run_loop();
}
