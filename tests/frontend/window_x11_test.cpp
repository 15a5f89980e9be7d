// velomar's window driven from outside through the X server, as a desktop would: its size, the close
// button and the keyboard quit shortcut.
#include "support/x11_window.h"

namespace {

using test::WindowedRun;
using test::X11Window;

TEST_F(X11Window, SizeFollowsTheAspect) {
    struct Case {
        const char* title;
        std::vector<std::string> args;
        int width, height;
    };
    const Case cases[] = {
        {"velomar size 4:3", {}, 960, 720},
        {"velomar size 16:9", {"--widescreen"}, 1280, 720},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        WindowedRun run(c.title, c.args, {});
        Window w = find(c.title);
        ASSERT_NE(w, 0u);
        XWindowAttributes a{};
        XGetWindowAttributes(display_, w, &a);
        EXPECT_EQ(a.width, c.width);
        EXPECT_EQ(a.height, c.height);
        send_close(w);
        EXPECT_EQ(run.finish().exit_code, 0);
    }
}

TEST_F(X11Window, ClosingTheWindowEndsTheRun) {
    for (const char* mode : {"threaded", "one thread"}) {
        SCOPED_TRACE(mode);
        const std::string title = std::string("velomar close ") + mode;
        std::vector<std::string> env;
        if (std::strcmp(mode, "one thread") == 0) env.push_back("PS2_ONE_THREAD=1");
        WindowedRun run(title, {}, env);
        Window w = find(title);
        ASSERT_NE(w, 0u);
        send_close(w);
        test::RunResult r = run.finish();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(test::lines_starting(r.err, "[ee] halted:"), std::vector<std::string>{"[ee] halted: window closed"});
        std::vector<std::string> last = test::lines_starting(r.err, "[ee] stopped after");
        ASSERT_EQ(last.size(), 1u) << r.err;
        EXPECT_NE(last[0].find(": window closed"), std::string::npos) << last[0];
    }
}

TEST_F(X11Window, F5AsksTheRunLoopForASnapshot) {
    const std::string title = "velomar quick save";
    const std::string folder = test::temp_path("quick_saves");
    WindowedRun run(title, {}, {"PS2_STATE_DIR=" + folder});
    Window w = find(title);
    ASSERT_NE(w, 0u);
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    send_key(w, XK_F5, true);
    send_key(w, XK_F5, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send_close(w);
    test::RunResult r = run.finish();
    EXPECT_EQ(r.exit_code, 0);
    // The line says whether the snapshot could be written; either way it names the request's file.
    std::vector<std::string> lines = test::lines_starting(r.err, "[state] F5: ");
    ASSERT_EQ(lines.size(), 1u) << r.err;
    const std::string& line = lines[0];
    const std::string path_start = " " + folder + "/state-";
    EXPECT_TRUE(line.rfind("[state] F5: gravado" + path_start, 0) == 0 ||
                line.rfind("[state] F5: FALHOU" + path_start, 0) == 0)
        << line;
    EXPECT_EQ(line.substr(line.size() - 6), ".state");
}

TEST_F(X11Window, KeyboardQuitShortcutEndsTheRun) {
    const std::string title = "velomar quit keys";
    WindowedRun run(title, {}, {"PS2_QUIT_KEYS=ctrl+q"});
    Window w = find(title);
    ASSERT_NE(w, 0u);
    // Other tests' windows come and go on the same server: hold the focus, so that no focus change
    // clears the keys SDL has seen, and press until the run ends.
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 100 && !run.ended(); ++i) {
        send_key(w, XK_q, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        send_key(w, XK_Control_R, true);  // either Ctrl
        std::this_thread::sleep_for(std::chrono::milliseconds(70));
    }
    test::RunResult r = run.finish();
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> lines = test::lines_starting(r.err, "[window] quit shortcut");
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(lines[0], "[window] quit shortcut (keyboard)");
    EXPECT_EQ(test::lines_starting(r.err, "[ee] halted:"), std::vector<std::string>{"[ee] halted: quit shortcut"});
}

}  // namespace
