// scripts/demo.sh on this build: a newcomer's first run must say plainly whether the demo came out right.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/test_support.h"

namespace {

struct ScriptRun {
    int exit_code = -1;
    std::string out;
};

ScriptRun run_demo_script(const std::string& options) {
    const std::string velomar = VELOMAR_BIN;
    const std::string build = velomar.substr(0, velomar.rfind('/'));
    const std::string command = std::string(SOURCE_DIR) + "/scripts/demo.sh --run '" + build + "' " + options;
    ScriptRun run;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) run.out += chunk;
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(DemoScript, SaysWhetherTheGuestsSumIsRight) {
    // A patch applied every frame overwrites the guest's sum, as a broken translation would.
    const std::string patches = test::temp_path("demo_patches.txt");
    test::write_text(patches, "1 00180000 4 0\n");
    const struct {
        const char* what;
        std::string options;
        const char* line;
        int exit_code;
    } cases[] = {
        {"as built", "", "demo: the guest program summed 1..100 in translated code: 5050 (right)", 0},
        {"sum overwritten", "--patches " + patches,
         "demo: the guest program summed 1..100 in translated code: 0 (wrong: 5050 expected)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptRun run = run_demo_script(c.options);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
        EXPECT_EQ(test::lines_starting(run.out, "demo: the guest program"), std::vector<std::string>{c.line});
        // The run's own end-of-run lines stay in its log.
        EXPECT_EQ(run.out.find("[ee]"), std::string::npos) << run.out;
    }
    std::remove(patches.c_str());
}

}  // namespace
