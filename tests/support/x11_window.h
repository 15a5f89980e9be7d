// velomar's window driven from outside through the X server, as a desktop would: a run on a thread of
// its own, and a fixture that finds the window, sends it events and reads its picture.
#pragma once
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
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace test {

// One velomar run with a window, on a thread of its own so the test can act on the window meanwhile.
class WindowedRun {
public:
    // 1500 frames (30 s) at most, unless args give --frames again.
    WindowedRun(const std::string& title, std::vector<std::string> args, std::vector<std::string> env,
                const std::string& program = "idle.elf") {
        std::vector<std::string> all = {test::guest(program), "--window", "--frames", "1500"};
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

    // The window's picture as the X server holds it, one 0xRRGGBB word a pixel; empty when it cannot be read.
    std::vector<unsigned long> screenshot(Window w, int& width, int& height) {
        XWindowAttributes a{};
        std::vector<unsigned long> pixels;
        width = 0;
        height = 0;
        if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable) return pixels;
        XImage* image = XGetImage(display_, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                  AllPlanes, ZPixmap);
        if (image == nullptr) return pixels;
        width = a.width;
        height = a.height;
        pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) pixels.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
        }
        XDestroyImage(image);
        return pixels;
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

}  // namespace test
