// A guest that ends with hostile values in every register and in every thread's saved stack pointer:
// the end-of-run reports read guest memory from them and must stay inside the guest arrays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using test::lines_starting;

TEST(HostileRegisters, EndOfRunReportsSurviveThem) {
    const struct {
        const char* what;
        std::vector<std::string> env;
    } cases[] = {
        {"the thread dump alone", {}},
        {"a peek that wraps the address space", {"PS2_PEEK=FFFFFFF8,10"}},
        {"a watch whose end would wrap", {"PS2_WATCH=1FFFFFC,FFFFFFFF"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> env = c.env;
        env.push_back("PS2_INTERP=1");
        const test::RunResult r = test::run_velomar({test::guest("hostile_registers.elf")}, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::vector<std::string> last = lines_starting(r.err, "[ee] stopped after ");
        ASSERT_EQ(last.size(), 1u) << r.err;
        EXPECT_NE(last[0].find(" cycles: Exit"), std::string::npos) << last[0];
        // The boot thread with sp 0xFFFFFFFC and the four never-run threads, each with its stack line.
        EXPECT_EQ(lines_starting(r.err, "[thread] 1 status 1 prio 0 ").size(), 1u) << r.err;
        EXPECT_EQ(lines_starting(r.err, "[thread]   stack:").size(), 5u) << r.err;
    }
}

}  // namespace
