#pragma once
// Input synthesis on an X11 display through the XTest extension.
#include <memory>
#include <string>

#include "darrowin/input/input_injector.h"

typedef struct _XDisplay Display;

namespace darrowin {

class X11Injector : public InputInjector {
 public:
  // Connects to `display_name` (nullptr: $DISPLAY). Throws InjectorUnavailableError when the
  // display cannot be opened or has no XTest extension.
  explicit X11Injector(const char* display_name = nullptr);
  ~X11Injector() override;
  X11Injector(const X11Injector&) = delete;
  X11Injector& operator=(const X11Injector&) = delete;

  ScreenSize screen_size() override;
  void move_to(int x, int y) override;
  void click(MouseButton button) override;
  void scroll(int amount) override;
  void hotkey(std::span<const std::string_view> keys) override;
  void press(std::string_view key) override;
  void set_fail_safe(bool on) override { _fail_safe = on; }

  // The X keysym name a key token maps to ("ctrl" -> "Control_L"); empty for unknown tokens.
  static std::string keysym_name(std::string_view token);

 private:
  void _check_fail_safe();
  unsigned _keycode(std::string_view token);
  void _flush();

  Display* _display = nullptr;
  bool _fail_safe = false;
  int _scroll_remainder = 0;  // wheel-delta units not yet sent as a whole notch
};

}  // namespace darrowin
