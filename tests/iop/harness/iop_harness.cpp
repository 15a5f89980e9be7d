// Boots the machine with the EE idle, loads and starts one IRX module, runs for a number of frames or
// EE cycles and exits. IOP console output appears as "[iop-tty]" lines on standard error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ee/boot.h"
#include "ee/clock.h"
#include "ee/run_loop.h"
#include "frontend/run_options.h"
#include "iop/modules.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: iop_harness [--trace-iop] [--trace-iop-hle] [--disc image.iso] [--frames N | --cycles N] [--arg TEXT]... "
                 "module.irx\n");
    return 2;
}

// Base 0 lets strtoull take decimal, 0x hexadecimal and leading-0 octal, so "0x10" is 16 and "010"
// is 8. Empty text fails because nothing was consumed, and "12x" fails because the parse stops
// before the end.
bool number(const char* text, ps2::u64& value) {
    char* end = nullptr;
    value = std::strtoull(text, &end, 0);
    return end != text && *end == 0;
}

}  // namespace

int main(int argc, char** argv) {
    ps2::u64 frames = 2;
    ps2::u64 cycles = 0;
    std::string arguments;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--trace-iop") {
            ps2::options.trace_iop = 1;
        } else if (a == "--trace-iop-hle") {
            ps2::options.trace_iop_hle = 1;
        } else if (a == "--disc" && has_value) {
            ps2::options.disc_path = argv[++i];
        } else if (a == "--frames" && has_value) {
            if (!number(argv[++i], frames)) return usage();
        } else if (a == "--cycles" && has_value) {
            if (!number(argv[++i], cycles)) return usage();
        } else if (a == "--arg" && has_value) {
            arguments += argv[++i];
            // Every argument keeps its own terminating zero byte, so "--arg a --arg bc" is handed
            // to the module as five bytes.
            arguments.push_back('\0');
        } else if (!a.empty() && a[0] != '-' && path.empty()) {
            // Only the first word without a dash is taken as the module; a second one ends in the
            // usage text, as does an option whose value is missing.
            path = a;
        } else {
            return usage();
        }
    }
    if (path.empty()) return usage();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "[harness] cannot open %s\n", path.c_str());
        return 1;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<ps2::u8> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    // A cycle limit takes precedence over --frames, and "--cycles 0" counts as not given.
    ps2::options.frame_limit = cycles != 0 ? 0 : frames;
    ps2::boot(ps2::ee::kIdlePc, {"iop_harness"});
    if (cycles != 0) ps2::hw::schedule_event(200, cycles, [] { ps2::halt("cycle limit reached"); });
    const ps2::s32 id = ps2::iop::load_module(image, path, arguments, [](ps2::s32 module, ps2::s32 result) {
        std::fprintf(stderr, "[harness] module %d result %d\n", module, result);
    });
    if (id < 0) {
        std::fprintf(stderr, "[harness] %s could not be loaded\n", path.c_str());
        return 1;
    }
    std::fprintf(stderr, "[harness] module %d loaded from %s\n", id, path.c_str());
    ps2::ee::run_loop();
    // _Exit runs no destructors or exit handlers and need not flush the streams, so buffered
    // output is written out first.
    std::fflush(nullptr);
    std::_Exit(0);
}
