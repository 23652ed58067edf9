/*
 * Implements the recording injector. Each synthesizing call is packed into an InjectorEvent and
 * appended to events through _record, which first runs the optional before_send hook. screen_size
 * only counts its calls and returns the configured size.
 */
#include "darrowin/input/recording_injector.h"

namespace darrowin {

ScreenSize RecordingInjector::screen_size() {
  ++screen_size_calls;
  return screen;
}

void RecordingInjector::_record(InjectorEvent event) {
  // The hook runs before the push, so a call whose hook throws leaves no event behind.
  if (before_send) before_send(event.kind);
  events.push_back(std::move(event));
}

void RecordingInjector::move_to(int x, int y) { _record({InjectorEvent::Kind::MOVE, x, y, {}, {}}); }

void RecordingInjector::click(MouseButton button) { _record({InjectorEvent::Kind::CLICK, 0, 0, button, {}}); }

void RecordingInjector::scroll(int amount) { _record({InjectorEvent::Kind::SCROLL, amount, 0, {}, {}}); }

void RecordingInjector::hotkey(std::span<const std::string_view> keys) {
  _record({InjectorEvent::Kind::HOTKEY, 0, 0, {}, std::vector<std::string>(keys.begin(), keys.end())});
}

void RecordingInjector::press(std::string_view key) {
  _record({InjectorEvent::Kind::PRESS, 0, 0, {}, {std::string(key)}});
}

}  // namespace darrowin
