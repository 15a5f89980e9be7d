// scripts/demo.sh on this build: a newcomer's first run must say plainly whether the demo came out right
// and where the scene's pictures are.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

struct ScriptRun {
    int exit_code = -1;
    std::string out;
};

std::string build_folder() {
    const std::string velomar = VELOMAR_BIN;
    return velomar.substr(0, velomar.rfind('/'));
}

ScriptRun run_demo_script(const std::string& options) {
    const std::string command = std::string(SOURCE_DIR) + "/scripts/demo.sh --run '" + build_folder() + "' " + options;
    ScriptRun run;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) run.out += chunk;
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The script's output with the colour count of its picture line taken out, which depends on the
// renderer's rounding rather than on whether the scene was drawn.
std::vector<std::string> output_lines(const std::string& out) {
    std::vector<std::string> lines = test::lines_of(out);
    for (std::string& line : lines) line = std::regex_replace(line, std::regex("picture of [0-9]+ colours"), "picture of N colours");
    return lines;
}

TEST(DemoScript, SaysWhatEachGuestDidAndWhetherItIsRight) {
    const std::string build = build_folder();
    // A patch applied every frame overwrites the guest's sum, as a broken translation would.
    const std::string patches = test::temp_path("demo_patches.txt");
    test::write_text(patches, "1 00180000 4 0\n");
    const std::string sum_right = "demo: the guest program summed 1..100 in translated code: 5050 (right)";
    const std::string picture_right = "demo: frame_00060.ppm is a 640x448 picture of N colours (right)";
    const struct {
        const char* what;
        std::string options;
        std::string sum_line;
        std::string picture_line;
        int exit_code;
    } cases[] = {
        {"as built", "", sum_right, picture_right, 0},
        {"sum overwritten", "--patches " + patches,
         "demo: the guest program summed 1..100 in translated code: 0 (wrong: 5050 expected)", picture_right, 1},
        {"no picture where the script looks", "--frame-every 1000", sum_right,
         "demo: no frame_00060.ppm was written (wrong: a 640x448 picture expected)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptRun run = run_demo_script(c.options);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
        // The runs' own end-of-run lines stay in their logs.
        EXPECT_EQ(output_lines(run.out),
                  (std::vector<std::string>{
                      "demo: ran the demo guest program headless for 3 frames",
                      c.sum_line,
                      "demo: the run's own log is in " + build + "/demo.log",
                      "demo: drew the scene for 180 frames; frame images are in " + build +
                          "/demo-frames (frame_00060.ppm shows it best)",
                      "demo: the scene drew a new picture every frame: 180 (right)",
                      c.picture_line,
                      "demo: the scene's own log is in " + build + "/demo-scene.log",
                  }));
    }
    std::remove(patches.c_str());
}

}  // namespace
