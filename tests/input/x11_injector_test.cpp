// The XTest injector against a real X server (Xvfb under the test command): what it sends is
// read back through the server, by XQueryPointer and by a window of this test's own.
// gtest and the library first: Xlib's macros (None, Bool, ...) must not reach them.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "darrowin/config_defaults.h"
#include "darrowin/controller.h"
#include "darrowin/errors.h"
#include "darrowin/input/x11_injector_linux.h"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace darrowin {
namespace {

// A plain window of the test's own that records the events the server delivers to it.
class Receiver {
 public:
  Receiver() : _dpy(XOpenDisplay(nullptr)) {
    const int screen = DefaultScreen(_dpy);
    _win = XCreateSimpleWindow(_dpy, RootWindow(_dpy, screen), 100, 100, 400, 300, 0, 0, 0);
    XSelectInput(_dpy, _win, ButtonPressMask | KeyPressMask | StructureNotifyMask);
    XMapWindow(_dpy, _win);
    XEvent e;
    do XNextEvent(_dpy, &e);
    while (e.type != MapNotify);
    XSetInputFocus(_dpy, _win, RevertToPointerRoot, CurrentTime);
    XSync(_dpy, False);
  }
  ~Receiver() {
    XDestroyWindow(_dpy, _win);
    XCloseDisplay(_dpy);
  }

  // Events of `type` that arrive within `ms` milliseconds.
  std::vector<XEvent> collect(int type, int ms = 300) {
    std::vector<XEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(_dpy)) {
        XEvent e;
        XNextEvent(_dpy, &e);
        if (e.type == type) out.push_back(e);
      }
      pollfd p{ConnectionNumber(_dpy), POLLIN, 0};
      poll(&p, 1, 20);
    }
    return out;
  }
  KeySym keysym(XKeyEvent& e) { return XLookupKeysym(&e, 0); }

 private:
  Display* _dpy;
  Window _win;
};

class X11InjectorTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (the test command starts Xvfb)";
    injector = std::make_unique<X11Injector>();
    query = XOpenDisplay(nullptr);
  }
  void TearDown() override {
    if (query) XCloseDisplay(query);
  }
  std::pair<int, int> pointer() {
    Window r, c;
    int x, y, wx, wy;
    unsigned m;
    XQueryPointer(query, DefaultRootWindow(query), &r, &c, &x, &y, &wx, &wy, &m);
    return {x, y};
  }

  std::unique_ptr<X11Injector> injector;
  Display* query = nullptr;
};

TEST_F(X11InjectorTest, MovesThePointerAndClampsToTheScreen) {
  const ScreenSize s = injector->screen_size();
  EXPECT_EQ(s.width, DisplayWidth(query, DefaultScreen(query)));
  injector->move_to(123, 77);
  EXPECT_EQ(pointer(), std::make_pair(123, 77));
  injector->move_to(99999, -50);  // would wrap around as 16-bit values without the clamp
  EXPECT_EQ(pointer(), std::make_pair(s.width - 1, 0));
}

TEST_F(X11InjectorTest, ClicksScrollsAndKeysReachAWindow) {
  Receiver receiver;
  injector->move_to(200, 200);  // over the receiver
  injector->click(MouseButton::LEFT);
  injector->click(MouseButton::RIGHT);
  injector->scroll(450);  // 3 notches up, 90 units carried
  injector->scroll(30);   // the carry completes a fourth notch
  injector->scroll(-240);
  std::vector<unsigned> buttons;
  for (auto& e : receiver.collect(ButtonPress)) buttons.push_back(e.xbutton.button);
  EXPECT_EQ(buttons, (std::vector<unsigned>{1, 3, 4, 4, 4, 4, 5, 5}));

  const std::string_view chord[] = {"ctrl", "c"};
  injector->hotkey(chord);
  injector->press("esc");
  injector->press("volumeup");
  auto keys = receiver.collect(KeyPress);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(receiver.keysym(keys[0].xkey), static_cast<KeySym>(XK_Control_L));
  EXPECT_EQ(receiver.keysym(keys[1].xkey), static_cast<KeySym>(XK_c));
  EXPECT_TRUE(keys[1].xkey.state & ControlMask);
  EXPECT_EQ(receiver.keysym(keys[2].xkey), static_cast<KeySym>(XK_Escape));
  EXPECT_EQ(receiver.keysym(keys[3].xkey), static_cast<KeySym>(XF86XK_AudioRaiseVolume));
}

TEST_F(X11InjectorTest, EveryControllerKeyTokenHasAKeyCode) {
  for (const auto& binding : KEY_ACTIONS)
    for (int i = 0; i < binding.key_count; ++i)
      EXPECT_FALSE(X11Injector::keysym_name(binding.keys[i]).empty()) << binding.keys[i];
  EXPECT_EQ(X11Injector::keysym_name("playpause"), "XF86AudioPlay");
  EXPECT_THROW(injector->press("hyperdrive"), ValueError);
}

TEST_F(X11InjectorTest, FailSafeStopsInputInACorner) {
  injector->move_to(0, 0);
  injector->set_fail_safe(true);
  EXPECT_THROW(injector->move_to(500, 500), FailSafeError);
  EXPECT_EQ(pointer(), std::make_pair(0, 0));  // nothing was sent
  EXPECT_THROW(injector->click(MouseButton::LEFT), FailSafeError);
  injector->set_fail_safe(false);
  injector->move_to(500, 500);
  injector->set_fail_safe(true);
  EXPECT_NO_THROW(injector->move_to(600, 400));
}

TEST_F(X11InjectorTest, ControllerObtainsThePlatformInjectorWithFailSafeOn) {
  GestureController c(DEFAULT_CONFIG, CursorSmoother(1.0));
  c.safety().enable();
  injector->move_to(0, 0);
  EXPECT_FALSE(c.execute_action("copy"));  // the corner fail-safe refuses, caught as a failure
  EXPECT_EQ(c.newest_log_entry()->blocked_reason, "exception");
  injector->move_to(300, 300);
  EXPECT_TRUE(c.execute_action("copy"));
}

TEST(X11InjectorUnavailable, NamesTheMissingDisplay) {
  try {
    X11Injector injector(":97");
    FAIL() << "opened a display that does not exist";
  } catch (const InjectorUnavailableError& e) {
    EXPECT_NE(std::string(e.what()).find(":97"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace darrowin
