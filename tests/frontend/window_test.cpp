// The window under a real X server (scripts/test.sh starts one): these tests fail when no display opens.
#include "frontend/window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ee/clock.h"
#include "frontend/host.h"
#include "frontend/input.h"
#include "frontend/title.h"
#include "iop/bus.h"
#include "sio2/pads.h"
#include "sio2/sio2.h"
#include "state/snapshot.h"
#include "support/test_support.h"

namespace {

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // Other tests' windows share the X server and may hold the focus; SDL drops controller presses
        // of an application without focus unless told otherwise.
        setenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1", 1);
        setenv("PS2_QUIT_PAD", "start+select", 1);
        setenv("PS2_STATE_DIR", "/tmp/velomar-saves", 1);
        opened = open_window(false);
    }
    void SetUp() override {
        ASSERT_TRUE(opened) << "no window: is DISPLAY set to a running X server?";
        // Without a display SDL falls back to its offscreen driver, which would hide the missing server.
        std::string driver = SDL_GetCurrentVideoDriver();
        ASSERT_TRUE(driver == "x11" || driver == "wayland") << "video driver " << driver << ": no display";
    }
    static bool opened;
};
bool WindowTest::opened = false;

// A virtual game controller with every button and axis; SDL reads it like a real one.
class VirtualController {
public:
    VirtualController() {
        SDL_VirtualJoystickDesc d{};
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = SDL_CONTROLLER_AXIS_MAX;
        d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        d.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
        d.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
        d.name = "velomar test pad";
        index_ = SDL_JoystickAttachVirtualEx(&d);
        joystick_ = SDL_JoystickOpen(index_);
        id_ = SDL_JoystickInstanceID(joystick_);
    }
    ~VirtualController() { detach(); }
    void detach() {
        if (joystick_ == nullptr) return;
        SDL_JoystickClose(joystick_);
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            if (SDL_JoystickGetDeviceInstanceID(i) == id_) SDL_JoystickDetachVirtual(i);
        }
        joystick_ = nullptr;
    }
    void button(SDL_GameControllerButton b, bool down) { SDL_JoystickSetVirtualButton(joystick_, b, down); }
    void axis(SDL_GameControllerAxis a, ps2::s16 v) { SDL_JoystickSetVirtualAxis(joystick_, a, v); }
    bool ok() const { return joystick_ != nullptr; }

private:
    int index_ = -1;
    SDL_Joystick* joystick_ = nullptr;
    SDL_JoystickID id_ = -1;
};

TEST_F(WindowTest, OpensAtTheDefaultSizeWithThePlainTitle) {
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(ps2::main_window(), &w, &h);
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 720);
    EXPECT_EQ(std::string(SDL_GetWindowTitle(ps2::main_window())), "tidewright");
}

TEST_F(WindowTest, FramesAreLetterboxedToTheDisplayAspect) {
    ASSERT_TRUE(ps2::create_sdl_presenter());
    SDL_Renderer* r = SDL_GetRenderer(ps2::main_window());
    ASSERT_NE(r, nullptr);
    struct Case {
        ps2::u32 width, height;
        int logical_width, logical_height;
    };
    for (Case c : {Case{640, 448, 640, 480}, Case{640, 224, 640, 480}, Case{512, 448, 512, 384}, Case{1, 1, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        std::vector<ps2::u32> pixels(std::size_t{c.width} * c.height, 0xFF0000FFu);
        ps2::present_sdl_frame(pixels.data(), c.width, c.height);
        int w = -1;
        int h = -1;
        SDL_RenderGetLogicalSize(r, &w, &h);
        EXPECT_EQ(w, c.logical_width);
        EXPECT_EQ(h, c.logical_height);
    }
}

TEST_F(WindowTest, TitleShowsTheFiguresOnceASecond) {
    ps2::update_title();
    ps2::update_title();
    EXPECT_EQ(std::string(SDL_GetWindowTitle(ps2::main_window())), "tidewright");
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    ps2::update_title();
    std::string title = SDL_GetWindowTitle(ps2::main_window());
    EXPECT_EQ(title.rfind("tidewright  ", 0), 0u) << title;
    EXPECT_NE(title.find(" fps  CPU "), std::string::npos) << title;
    EXPECT_NE(title.find(" audio 0 ms"), std::string::npos) << title;
}

TEST_F(WindowTest, ClosingTheWindowHaltsTheRun) {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    ps2::pump_events();
    EXPECT_TRUE(ps2::halted());
    EXPECT_EQ(ps2::halt_reason(), "window closed");
}

void press_key(SDL_Scancode key, bool repeat) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.scancode = key;
    e.key.repeat = repeat;
    SDL_PushEvent(&e);
}

TEST_F(WindowTest, F5AsksForOneSnapshotAtATime) {
    test::StderrCapture err;
    press_key(SDL_SCANCODE_F5, true);  // a key repeat does nothing
    ps2::pump_events();
    EXPECT_EQ(ps2::state::host_request.load(), 0u);
    press_key(SDL_SCANCODE_F5, false);
    ps2::pump_events();
    ASSERT_EQ(ps2::state::host_request.load(), 1u);
    const std::string path = ps2::state::request_path;
    EXPECT_EQ(path.rfind("/tmp/velomar-saves/state-", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 6), ".state");
    press_key(SDL_SCANCODE_F5, false);
    ps2::pump_events();
    EXPECT_EQ(err.text(), "[state] F5: outro estado ainda está sendo gravado\n");
    // Once the run loop has taken the request, the next F5 is a new one.
    ps2::state::host_request.store(0);
    press_key(SDL_SCANCODE_F5, false);
    ps2::pump_events();
    EXPECT_EQ(ps2::state::host_request.load(), 1u);
    ps2::state::host_request.store(0);
}

TEST_F(WindowTest, ControllerDrivesThePad) {
    VirtualController pad;
    ASSERT_TRUE(pad.ok()) << SDL_GetError();
    ps2::pump_events();
    ASSERT_EQ(ps2::open_controller_count(), 1u);
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    pad.button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    pad.axis(SDL_CONTROLLER_AXIS_RIGHTY, 32767);
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
    ps2::pump_events();
    const ps2::sio2::PadState& p = ps2::sio2::pad_state(0);
    EXPECT_EQ(p.buttons, (1u << 14) | (1u << 7) | (1u << 8));  // cross, left, L2
    EXPECT_EQ(p.axes[0], 128);
    EXPECT_EQ(p.axes[1], 255);
    EXPECT_EQ(p.axes[2], 0);
    EXPECT_EQ(p.axes[3], 128);
    pad.button(SDL_CONTROLLER_BUTTON_A, false);
    pad.button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, false);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 0);
    pad.axis(SDL_CONTROLLER_AXIS_RIGHTY, 0);
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);  // SDL reads a trigger's full range as 0-32767
    ps2::pump_events();
    EXPECT_EQ(p.buttons, 0);
    EXPECT_EQ(p.axes[1], 128);
    EXPECT_EQ(p.axes[2], 128);
}

// What the guest's pad module reads back through the SIO2 FIFOs from port 0: one transfer's reply.
std::vector<ps2::u8> pad_transfer(const std::vector<ps2::u8>& cmd, ps2::u32 reply_bytes) {
    ps2::iop::write32(0x1F808268, 0x0C);
    ps2::iop::write32(0x1F808200, static_cast<ps2::u32>(cmd.size()) << 8 | reply_bytes << 18);
    for (ps2::u8 b : cmd) ps2::iop::write32(0x1F808260, b);
    std::vector<ps2::u8> reply;
    for (ps2::u32 i = 0; i < reply_bytes; ++i) reply.push_back(static_cast<ps2::u8>(ps2::iop::read32(0x1F808264)));
    return reply;
}

TEST_F(WindowTest, ControllerButtonsAndSticksReachTheGuestAndItsRumbleComesBack) {
    VirtualController pad;
    ASSERT_TRUE(pad.ok()) << SDL_GetError();
    ps2::sio2::reset();
    ps2::pump_events();
    // The guest puts the pad in pressure mode and maps the motors, as a game's pad module does.
    pad_transfer({0x01, 0x43, 0x00, 0x01}, 4);
    pad_transfer({0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0}, 9);
    pad_transfer({0x01, 0x4F, 0x00, 0xFF, 0xFF, 0x03, 0, 0, 0}, 9);
    pad_transfer({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, 9);
    pad_transfer({0x01, 0x43, 0x00, 0x00}, 4);
    pad.button(SDL_CONTROLLER_BUTTON_B, true);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTY, 32767);
    pad.axis(SDL_CONTROLLER_AXIS_RIGHTX, -32768);
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    ps2::pump_events();
    std::vector<ps2::u8> read(21, 0);
    read[0] = 0x01;
    read[1] = 0x42;
    read[3] = 0x01;  // small motor on
    read[4] = 0xA0;  // large motor
    const std::vector<ps2::u8> reply = pad_transfer(read, 21);
    // circle (bit 13) and R2 (bit 9) pressed read as 0 bits; rx 0, ry 128, lx 128, ly 255; the
    // pressure bytes of circle (0xFF: a button) and R2 (the trigger's depth).
    const std::vector<ps2::u8> want = {0xFF, 0x79, 0x5A, 0xFF, 0xDD, 0x00, 0x80, 0x80, 0xFF, 0, 0, 0, 0,
                                       0, 0xFF, 0, 0, 0, 0, 0, 0xFF};
    EXPECT_EQ(reply, want);
    EXPECT_EQ(ps2::sio2::pad_rumble(0), 0xA001) << "what the window's next poll hands to SDL";
    pad.button(SDL_CONTROLLER_BUTTON_B, false);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTY, 0);
    pad.axis(SDL_CONTROLLER_AXIS_RIGHTX, 0);
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    ps2::pump_events();
}

TEST_F(WindowTest, SecondControllerConnectsPortOneAndAThirdIsIgnored) {
    VirtualController first;
    VirtualController second;
    VirtualController third;
    ASSERT_TRUE(first.ok() && second.ok() && third.ok()) << SDL_GetError();
    ps2::pump_events();
    EXPECT_EQ(ps2::open_controller_count(), 2u);
    EXPECT_EQ(ps2::sio2::pad_state(1).present, 1);
    second.button(SDL_CONTROLLER_BUTTON_Y, true);
    third.button(SDL_CONTROLLER_BUTTON_X, true);
    ps2::pump_events();
    EXPECT_EQ(ps2::sio2::pad_state(1).buttons, 1u << 12);  // triangle from the second; the third feeds nothing
    EXPECT_EQ(ps2::sio2::pad_state(0).buttons, 0);
    second.detach();
    ps2::pump_events();
    EXPECT_EQ(ps2::open_controller_count(), 1u);
    EXPECT_EQ(ps2::sio2::pad_state(1).present, 0);
    // The third is not taken into the free slot until SDL reports it added again.
    EXPECT_EQ(ps2::open_controller_count(), 1u);
}

TEST_F(WindowTest, ControllerQuitShortcutNeedsAOneSecondHold) {
    VirtualController pad;
    ASSERT_TRUE(pad.ok()) << SDL_GetError();
    pad.button(SDL_CONTROLLER_BUTTON_START, true);
    pad.button(SDL_CONTROLLER_BUTTON_BACK, true);
    test::StderrCapture err;
    ps2::pump_events();
    ps2::pump_events();
    EXPECT_EQ(err.text().find("quit shortcut"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    ps2::pump_events();
    std::string log = err.text();
    EXPECT_NE(log.find("[window] quit shortcut (controller)\n"), std::string::npos) << log;
    EXPECT_TRUE(ps2::halted());
    EXPECT_EQ(ps2::halt_reason(), "quit shortcut");
}

TEST_F(WindowTest, IdleWaitEndsAtTheWakeUp) {
    // The waker goes on waking until the wait is over: on a loaded machine its first wake-up can come
    // before the wait has begun, and that one is rightly not seen.
    std::atomic<bool> over{false};
    std::thread waker([&over] {
        while (!over.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ps2::wake_window();
        }
    });
    auto start = std::chrono::steady_clock::now();
    ps2::wait_for_gs_work(10000);
    auto waited = std::chrono::steady_clock::now() - start;
    over.store(true);
    waker.join();
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_GT(ps2::wait_time_ms(2), 0.0);
}

}  // namespace
