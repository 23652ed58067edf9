#pragma once
// The desktop's input-synthesis facility, behind a small interface so the gesture core
// runs and is tested without a desktop.
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace darrowin {

// The scroll unit on every platform: one wheel notch.
inline constexpr int WHEEL_DELTA = 120;

enum class MouseButton { LEFT, RIGHT };

struct ScreenSize {
  int width = 0;
  int height = 0;
};

// The fail-safe fired: the real pointer stands in a screen corner, so nothing was sent.
class FailSafeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The platform's injector cannot be obtained (no display, no XTest, ...).
class InjectorUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Width and height of the whole screen in pixels.
  virtual ScreenSize screen_size() = 0;
  // Places the pointer at (x, y) at once; coordinates are clamped to the screen.
  virtual void move_to(int x, int y) = 0;
  // One press and release of `button` where the pointer is.
  virtual void click(MouseButton button) = 0;
  // Scrolls by `amount` wheel-delta units (WHEEL_DELTA a notch); positive scrolls up.
  virtual void scroll(int amount) = 0;
  // Presses `keys` together as one chord (in order), then releases them in reverse.
  virtual void hotkey(std::span<const std::string_view> keys) = 0;
  // One press and release of `key`.
  virtual void press(std::string_view key) = 0;
  // Switches the fail-safe on or off: while on, every synthesizing call raises
  // FailSafeError before sending anything when the pointer stands in a screen corner.
  virtual void set_fail_safe(bool on) = 0;
};

// The platform's injector (XTest on Linux, SendInput on Windows).
// Throws InjectorUnavailableError naming what is missing.
std::shared_ptr<InputInjector> default_input_injector();

// True when (x, y) is one of the four corner pixels of `screen`.
bool is_screen_corner(ScreenSize screen, int x, int y);

}  // namespace darrowin
