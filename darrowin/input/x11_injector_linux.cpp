/*
 * Synthesizes pointer and keyboard input on an X11 display through XTest. The constructor opens
 * the display and verifies XTest, and the destructor closes it. Every synthesizing method runs
 * _check_fail_safe first, then sends fake events and ends with _flush, an XSync round trip. Key
 * tokens go through token_keysym to a keysym, then through _keycode to a key code of the current
 * keyboard map. Scroll amounts accumulate in _scroll_remainder across calls, so only whole wheel
 * notches are sent.
 */
#include "darrowin/input/x11_injector_linux.h"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "darrowin/errors.h"

namespace darrowin {
namespace {

struct KeyToken {
  std::string_view token;
  KeySym keysym;
};

// The key vocabulary of the controller's key tables, plus the common named keys.
constexpr KeyToken kNamedKeys[] = {
    {"ctrl", XK_Control_L},     {"control", XK_Control_L},
    {"alt", XK_Alt_L},          {"shift", XK_Shift_L},
    {"win", XK_Super_L},        {"super", XK_Super_L},
    {"left", XK_Left},          {"right", XK_Right},
    {"up", XK_Up},              {"down", XK_Down},
    {"esc", XK_Escape},         {"escape", XK_Escape},
    {"enter", XK_Return},       {"return", XK_Return},
    {"tab", XK_Tab},            {"space", XK_space},
    {"backspace", XK_BackSpace}, {"delete", XK_Delete},
    {"home", XK_Home},          {"end", XK_End},
    {"pageup", XK_Page_Up},     {"pagedown", XK_Page_Down},
    {"volumeup", XF86XK_AudioRaiseVolume},
    {"volumedown", XF86XK_AudioLowerVolume},
    {"volumemute", XF86XK_AudioMute},
    {"playpause", XF86XK_AudioPlay},
    {"nexttrack", XF86XK_AudioNext},
    {"prevtrack", XF86XK_AudioPrev},
};

// Named tokens come from kNamedKeys. Otherwise a lowercase letter or digit is its own keysym name,
// and "f" plus one or two digits looks up "F" plus those digits. Other tokens give NoSymbol, as
// does any name X does not know.
KeySym token_keysym(std::string_view token) {
  for (const auto& k : kNamedKeys)
    if (k.token == token) return k.keysym;
  // Single letters and digits, and function keys f1..f24, by their keysym names.
  const bool single = token.size() == 1 && ((token[0] >= 'a' && token[0] <= 'z') || (token[0] >= '0' && token[0] <= '9'));
  const bool function_key = token.size() >= 2 && token.size() <= 3 && token[0] == 'f' &&
                            std::all_of(token.begin() + 1, token.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (single) return XStringToKeysym(std::string(token).c_str());
  // X function-key names are capitalized, so "f12" must be looked up as "F12".
  if (function_key) return XStringToKeysym(("F" + std::string(token.substr(1))).c_str());
  return NoSymbol;
}

}  // namespace

X11Injector::X11Injector(const char* display_name) {
  // name serves only the error message; XOpenDisplay itself falls back to DISPLAY when given
  // nullptr.
  const char* name = display_name ? display_name : std::getenv("DISPLAY");
  _display = XOpenDisplay(display_name);
  if (!_display) {
    throw InjectorUnavailableError(name && *name ? "Cannot open X display " + std::string(name) + " for input synthesis"
                                                 : std::string("No X display for input synthesis: DISPLAY is not set"));
  }
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(_display, &event_base, &error_base, &major, &minor)) {
    // The display is closed and the pointer cleared before throwing, because a constructor that
    // throws never reaches the destructor.
    XCloseDisplay(_display);
    _display = nullptr;
    throw InjectorUnavailableError("The X display has no XTest extension for input synthesis");
  }
}

X11Injector::~X11Injector() {
  if (_display) XCloseDisplay(_display);
}

// Uses no display connection, which is what lets it be static.
std::string X11Injector::keysym_name(std::string_view token) {
  const KeySym sym = token_keysym(token);
  if (sym == NoSymbol) return {};
  const char* name = XKeysymToString(sym);
  return name ? name : "";
}

ScreenSize X11Injector::screen_size() {
  const int screen = DefaultScreen(_display);
  return {DisplayWidth(_display, screen), DisplayHeight(_display, screen)};
}

void X11Injector::_check_fail_safe() {
  if (!_fail_safe) return;
  Window root_return, child_return;
  int root_x = 0, root_y = 0, win_x, win_y;
  unsigned mask;
  XQueryPointer(_display, DefaultRootWindow(_display), &root_return, &child_return, &root_x, &root_y, &win_x,
                &win_y, &mask);
  // XQueryPointer reports root-window coordinates, the same space as screen_size, so the corner
  // test compares like with like.
  if (is_screen_corner(screen_size(), root_x, root_y)) {
    throw FailSafeError("Fail-safe triggered: the pointer is in a screen corner (" + std::to_string(root_x) + ", " +
                        std::to_string(root_y) + ")");
  }
}

// A round trip, not just a flush: when a call returns, the server has acted on it, so
// whoever looks next (the fail-safe, another client) sees the pointer where it now is.
void X11Injector::_flush() { XSync(_display, False); }

void X11Injector::move_to(int x, int y) {
  _check_fail_safe();
  // XTest coordinates travel as 16-bit values: clamp to the screen before sending.
  const ScreenSize s = screen_size();
  // std::max keeps the upper bound at least 0, so a zero-sized screen still gives clamp a valid
  // range and the pointer lands at 0.
  x = std::clamp(x, 0, std::max(0, s.width - 1));
  y = std::clamp(y, 0, std::max(0, s.height - 1));
  XTestFakeMotionEvent(_display, -1, x, y, CurrentTime);
  _flush();
}

void X11Injector::click(MouseButton button) {
  _check_fail_safe();
  // Button1 is the left button and Button3 the right; the press and release both go out before one
  // flush.
  const unsigned b = button == MouseButton::LEFT ? Button1 : Button3;
  XTestFakeButtonEvent(_display, b, True, CurrentTime);
  XTestFakeButtonEvent(_display, b, False, CurrentTime);
  _flush();
}

void X11Injector::scroll(int amount) {
  _check_fail_safe();
  // X11 scrolls in whole notches (buttons 4 up, 5 down); carry the rest to the next call.
  _scroll_remainder += amount;
  // Division truncates toward zero. With 60 then 60, the first call sends nothing and keeps 60,
  // and the second reaches 120 and sends one notch. A call with -200 sends one notch down and
  // keeps -80.
  const int notches = _scroll_remainder / WHEEL_DELTA;
  _scroll_remainder -= notches * WHEEL_DELTA;
  // With zero notches the button choice does not matter, since the loop sends nothing; the call
  // still flushes.
  const unsigned b = notches > 0 ? Button4 : Button5;
  for (int i = 0; i < std::abs(notches); ++i) {
    XTestFakeButtonEvent(_display, b, True, CurrentTime);
    XTestFakeButtonEvent(_display, b, False, CurrentTime);
  }
  _flush();
}

unsigned X11Injector::_keycode(std::string_view token) {
  const KeySym sym = token_keysym(token);
  if (sym == NoSymbol) throw ValueError("Unknown key: " + std::string(token));
  const KeyCode code = XKeysymToKeycode(_display, sym);
  // Key code 0 means the keysym is absent from the current keyboard map.
  if (code == 0) {
    throw std::runtime_error("Key " + std::string(token) + " (" + XKeysymToString(sym) +
                             ") has no key code in the current keyboard map");
  }
  return code;
}

void X11Injector::hotkey(std::span<const std::string_view> keys) {
  _check_fail_safe();
  // Resolve every key before pressing any, so a bad token never leaves a key held down.
  std::vector<unsigned> codes;
  codes.reserve(keys.size());
  for (std::string_view k : keys) codes.push_back(_keycode(k));
  for (unsigned c : codes) XTestFakeKeyEvent(_display, c, True, CurrentTime);
  // Releases go in reverse order of the presses, so modifiers pressed first are released last.
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(_display, *it, False, CurrentTime);
  _flush();
}

void X11Injector::press(std::string_view key) {
  _check_fail_safe();
  const unsigned code = _keycode(key);
  XTestFakeKeyEvent(_display, code, True, CurrentTime);
  XTestFakeKeyEvent(_display, code, False, CurrentTime);
  _flush();
}

// Opens the display named by DISPLAY; a missing display or XTest surfaces as
// InjectorUnavailableError from the constructor.
std::shared_ptr<InputInjector> default_input_injector() { return std::make_shared<X11Injector>(); }

}  // namespace darrowin
