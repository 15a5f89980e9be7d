/*
 * Checks each argument against a table of option rules, whose small functions store the result in
 * the caller's CommandLine or in the global options. The walk goes once from left to right, so a
 * repeated option that sets a single value keeps the last one, while --arg, --press and --axis add
 * to a list. A new option needs a row in the table and its mention in the usage text.
 */
#include "frontend/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ee/script.h"
#include "frontend/run_options.h"

using ps2::options;

void print_usage() {
    static const char kUsage[] =
        "usage: velomar <elf> [--arg text]... [--frames n] [--run n] [--ntsc] [--misses file]\n"
        "              [--disc image.iso] [--memcard card.ps2] [--pal | --ntsc] [--trace-syscalls] [--trace-io] "
        "[--trace-threads]\n"
        "              [--trace-iop] [--trace-iop-hle] [--frames-dir dir] [--frame-every n]\n"
        "              [--press frame:button[+button][:frames]]... [--window] [--fullscreen]\n"
        "              [--save-state frame:file] [--load-state file] [--widescreen] [--patches file]\n"
        "with --load-state, the frames of --frames, --press, --axis and --save-state count on from the snapshot's\n";
    // sizeof counts the terminating zero, so one byte less is written.
    std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr);
}

namespace {

// Numbers are not validated: leading digits are taken, anything else gives 0.
ps2::u64 to_u64(const char* text) { return std::strtoull(text, nullptr, 10); }
// Where unsigned long has 64 bits, the cast keeps the low 32: 4294967297 becomes 1.
ps2::u32 to_u32(const char* text) { return static_cast<ps2::u32>(std::strtoul(text, nullptr, 10)); }

// One row of the table. The function gets a null value when takes_value is false, so such a rule
// must not read it; returning false rejects the value and ends the parse.
struct OptionRule {
    const char* name;
    bool takes_value;
    bool (*apply)(CommandLine& line, const char* value);
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointers of
// OptionRule. --pal and --ntsc write the same two fields, so the later one on the line decides.
const OptionRule kOptions[] = {
    {"--arg", true, [](CommandLine& l, const char* v) { l.run.guest_args.emplace_back(v); return true; }},
    {"--frames", true, [](CommandLine&, const char* v) { options.frame_limit = to_u64(v); return true; }},
    {"--run", true, [](CommandLine& l, const char* v) { l.run.run_count = to_u64(v); return true; }},
    {"--pal", false, [](CommandLine&, const char*) { options.pal = 1; options.video_mode_forced = 1; return true; }},
    {"--ntsc", false, [](CommandLine&, const char*) { options.pal = 0; options.video_mode_forced = 1; return true; }},
    {"--misses", true, [](CommandLine&, const char* v) { options.misses_path = v; return true; }},
    {"--disc", true, [](CommandLine&, const char* v) { options.disc_path = v; return true; }},
    {"--memcard", true, [](CommandLine&, const char* v) { options.memcard_path = v; return true; }},
    {"--trace-syscalls", false, [](CommandLine&, const char*) { options.trace_syscalls = 1; return true; }},
    {"--trace-io", false, [](CommandLine&, const char*) { options.trace_io = 1; return true; }},
    {"--trace-threads", false, [](CommandLine&, const char*) { options.trace_threads = 1; return true; }},
    {"--trace-iop", false, [](CommandLine&, const char*) { options.trace_iop = 1; return true; }},
    {"--trace-iop-hle", false, [](CommandLine&, const char*) { options.trace_iop_hle = 1; return true; }},
    {"--frames-dir", true, [](CommandLine&, const char* v) { options.frames_dir = v; return true; }},
    {"--frame-every", true, [](CommandLine&, const char* v) { options.frame_every = to_u32(v); return true; }},
    {"--press", true,
     [](CommandLine&, const char* v) {
         // Parsed into a local first, so a malformed text adds no entry to the list.
         ps2::PadPress press;
         if (!ps2::parse_press(v, press)) return false;
         options.presses.push_back(press);
         return true;
     }},
    {"--axis", true,
     [](CommandLine&, const char* v) {
         ps2::PadAxis axis;
         if (!ps2::parse_axis(v, axis)) return false;
         options.axes.push_back(axis);
         return true;
     }},
    {"--window", false, [](CommandLine& l, const char*) { l.window = true; return true; }},
    {"--fullscreen", false, [](CommandLine& l, const char*) { l.fullscreen = true; return true; }},
    {"--save-state", true,
     [](CommandLine&, const char* v) {
         // The split is at the first colon, so the path may hold more of them: "120:a:b" gives
         // frame 120 and path "a:b".
         const char* colon = std::strchr(v, ':');
         if (colon == nullptr) return false;
         options.save_state_frame = to_u64(std::string(v, colon).c_str());
         options.save_state_path = colon + 1;
         return true;
     }},
    {"--load-state", true, [](CommandLine& l, const char* v) { l.run.load_state_path = v; return true; }},
    {"--widescreen", false, [](CommandLine&, const char*) { options.widescreen = 1; return true; }},
    {"--patches", true, [](CommandLine&, const char* v) { return ps2::read_patches(v); }},
};

}  // namespace

bool parse_command_line(int argc, char** argv, CommandLine& out) {
    // The first argument after the program name is the ELF path, whatever it looks like; options
    // start at index 2.
    if (argc < 2) return false;
    out.run.argv = argv;
    // assign replaces the list with this one entry, so the path is at the front, where
    // run_emulation reads it, and the --arg texts follow in order.
    out.run.guest_args.assign(1, argv[1]);
    for (int i = 2; i < argc; ++i) {
        const OptionRule* rule = nullptr;
        // The names in the table differ from each other, so at most one row matches and the scan
        // needs no early exit.
        for (const OptionRule& r : kOptions) {
            if (std::strcmp(argv[i], r.name) == 0) rule = &r;
        }
        if (rule == nullptr) return false;
        const char* value = nullptr;
        if (rule->takes_value) {
            if (i + 1 >= argc) return false;
            // The next argument is taken as it is, even with leading dashes: "--arg --window"
            // hands "--window" to the guest. Advancing i keeps the loop from reading it again as
            // an option.
            value = argv[++i];
        }
        if (!rule->apply(out, value)) return false;
    }
    return true;
}
