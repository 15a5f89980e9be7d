// velomar's window driven from outside through the X server, as a desktop would: its size, the close
// button and the keyboard quit shortcut.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

// After GoogleTest: Xlib's macros (None, Bool ...) would rename its types.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

// One velomar run with a window, on a thread of its own so the test can act on the window meanwhile.
class WindowedRun {
public:
    WindowedRun(const std::string& title, std::vector<std::string> args, std::vector<std::string> env) {
        std::vector<std::string> all = {test::guest("idle.elf"), "--window", "--frames", "1500"};  // 30 s at most
        all.insert(all.end(), args.begin(), args.end());
        env.insert(env.end(), {"PS2_INTERP=1", "SDL_AUDIODRIVER=dummy", "PS2_WINDOW_TITLE=" + title});
        thread_ = std::thread([this, all, env] {
            result_ = test::run_velomar(all, env);
            ended_ = true;
        });
    }
    ~WindowedRun() {
        if (thread_.joinable()) thread_.join();
    }
    bool ended() const { return ended_.load(); }
    test::RunResult finish() {
        thread_.join();
        return result_;
    }

private:
    std::thread thread_;
    test::RunResult result_;
    std::atomic<bool> ended_{false};
};

class X11Window : public ::testing::Test {
protected:
    void SetUp() override {
        // Windows of runs that just ended vanish while the tree is read: such errors are no failure.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr) << "no X server: is DISPLAY set?";
    }
    void TearDown() override {
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    // velomar's window once it runs frames: its title then carries the figures after the name (SDL may
    // replace the first window it made when its renderer starts). 0 after 20 s.
    Window find(const std::string& title) {
        const std::string running = title + "  ";
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            Window root_return = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            Window found = 0;
            if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) {
                for (unsigned i = 0; i < count && found == 0; ++i) {
                    char* name = nullptr;
                    XWindowAttributes a{};
                    if (XFetchName(display_, children[i], &name) && name != nullptr) {
                        if (std::strncmp(name, running.c_str(), running.size()) == 0 &&
                            XGetWindowAttributes(display_, children[i], &a) && a.map_state == IsViewable) {
                            found = children[i];
                        }
                        XFree(name);
                    }
                }
                if (children != nullptr) XFree(children);
            }
            if (found != 0) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    void send_key(Window w, KeySym key, bool press) {
        XKeyEvent e{};
        e.type = press ? KeyPress : KeyRelease;
        e.display = display_;
        e.window = w;
        e.root = DefaultRootWindow(display_);
        e.same_screen = True;
        e.keycode = XKeysymToKeycode(display_, key);
        XSendEvent(display_, w, True, press ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&e));
        XFlush(display_);
    }

    void send_close(Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, w, False, NoEventMask, &e);
        XFlush(display_);
    }

    Display* display_ = nullptr;
};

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
