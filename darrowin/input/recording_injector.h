#pragma once
// An injector that records every call instead of synthesizing input: for tests and replay.
#include <functional>
#include <string>
#include <vector>

#include "darrowin/input/input_injector.h"

namespace darrowin {

struct InjectorEvent {
  enum class Kind { MOVE, CLICK, SCROLL, HOTKEY, PRESS };
  Kind kind;
  int x = 0;                      // MOVE: position; SCROLL: amount in x
  int y = 0;
  MouseButton button = MouseButton::LEFT;
  std::vector<std::string> keys;  // HOTKEY: chord tokens; PRESS: the one key

  bool operator==(const InjectorEvent&) const = default;
};

class RecordingInjector : public InputInjector {
 public:
  explicit RecordingInjector(ScreenSize screen = {1920, 1080}) : screen(screen) {}

  ScreenSize screen_size() override;
  void move_to(int x, int y) override;
  void click(MouseButton button) override;
  void scroll(int amount) override;
  void hotkey(std::span<const std::string_view> keys) override;
  void press(std::string_view key) override;
  void set_fail_safe(bool on) override { fail_safe = on; }

  ScreenSize screen;
  int screen_size_calls = 0;
  bool fail_safe = false;
  std::vector<InjectorEvent> events;
  // Called before each synthesizing call with its kind; may throw to simulate a failure.
  std::function<void(InjectorEvent::Kind)> before_send;

 private:
  void _record(InjectorEvent event);
};

}  // namespace darrowin
